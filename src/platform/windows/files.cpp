// The log's reads on Windows (at an offset, or front to back from a pipe
// or a device), and the CSV's writes.
#include <algorithm>
#include <optional>

#include "platform/files.hpp"
#include "platform/windows/native.hpp"
#include "platform/writing.hpp"

namespace keldro::platform {

// The 128-bit file id is unique on every file system; the older 64-bit
// index is not (ReFS), so it is only the fallback where the id is not
// supported (before Windows 8).
bool same_file(HANDLE a, HANDLE b) {
  FILE_ID_INFO id_a{};
  FILE_ID_INFO id_b{};
  if (GetFileInformationByHandleEx(a, FileIdInfo, &id_a, sizeof id_a) &&
      GetFileInformationByHandleEx(b, FileIdInfo, &id_b, sizeof id_b)) {
    return id_a.VolumeSerialNumber == id_b.VolumeSerialNumber &&
           std::equal(std::begin(id_a.FileId.Identifier), std::end(id_a.FileId.Identifier),
                      std::begin(id_b.FileId.Identifier));
  }
  BY_HANDLE_FILE_INFORMATION info_a{};
  BY_HANDLE_FILE_INFORMATION info_b{};
  if (!GetFileInformationByHandle(a, &info_a) || !GetFileInformationByHandle(b, &info_b)) {
    return true;
  }
  return info_a.dwVolumeSerialNumber == info_b.dwVolumeSerialNumber &&
         info_a.nFileIndexHigh == info_b.nFileIndexHigh &&
         info_a.nFileIndexLow == info_b.nFileIndexLow;
}

namespace {

// Where read_fully reads: at an offset (a disk file), or what comes next
// from a pipe or from another kind of file (a device such as NUL or CON).
struct Source {
  std::optional<std::uint64_t> offset;
  bool pipe = false;
};

// Reads until `len` bytes are in, the file ends or a read fails. A pipe
// ends when its writer closes its end (ERROR_BROKEN_PIPE): a read of 0
// bytes there only means that the writer wrote 0 bytes, so reading goes on.
// Anything else ends at a read of 0 bytes; the NUL and CON devices give
// that every time, and must not be waited on.
ReadResult read_fully(HANDLE h, unsigned char* buffer, std::size_t len, Source from) {
  std::size_t done = 0;
  while (done < len) {
    OVERLAPPED where{};
    if (from.offset) {
      const std::uint64_t at = *from.offset + done;
      where.Offset = static_cast<DWORD>(at);
      where.OffsetHigh = static_cast<DWORD>(at >> 32);
    }
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(len - done, 1u << 30));
    DWORD got = 0;
    if (!ReadFile(h, buffer + done, want, &got, from.offset ? &where : nullptr)) {
      const DWORD error = GetLastError();
      if (error == ERROR_HANDLE_EOF || error == ERROR_BROKEN_PIPE) break;
      // A message-mode pipe: the message goes on in the next read.
      if (error == ERROR_MORE_DATA && from.pipe) {
        done += got;
        continue;
      }
      return {done, true};
    }
    if (got == 0 && !from.pipe) break;
    done += got;
  }
  return {done, false};
}

}  // namespace

static_assert(sizeof(HANDLE) == sizeof(FileHandle::Native),
              "a HANDLE fits FileHandle, and INVALID_HANDLE_VALUE is its -1");

void FileHandle::reset(Native handle) {
  if (native_ != closed) CloseHandle(as_handle(native_));
  native_ = handle;
}

std::optional<InputFile> InputFile::open(std::string_view utf8_name) {
  const HANDLE h = CreateFileW(to_wide(utf8_name).c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  // Pipes and character devices are read front to back.
  return InputFile(owned(h), GetFileType(h) == FILE_TYPE_DISK);
}

ReadResult InputFile::read_at(std::uint64_t offset, unsigned char* buffer,
                              std::size_t len) const {
  return read_fully(as_handle(handle_.get()), buffer, len, Source{offset, false});
}

ReadResult InputFile::read_next(unsigned char* buffer, std::size_t len) {
  const HANDLE h = as_handle(handle_.get());
  return read_fully(h, buffer, len, Source{std::nullopt, GetFileType(h) == FILE_TYPE_PIPE});
}

std::uint64_t InputFile::size() const {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(as_handle(handle_.get()), &size) || size.QuadPart < 0) return 0;
  return static_cast<std::uint64_t>(size.QuadPart);
}

Written write_some(FileHandle::Native file, const unsigned char* data, std::size_t len) {
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(len, 1u << 30));
  DWORD put = 0;
  const bool ok = WriteFile(as_handle(file), data, want, &put, nullptr) != 0;
  return {put, !ok || put == 0};
}

bool cut_file(FileHandle::Native file, std::uint64_t size) {
  const HANDLE h = as_handle(file);
  if (GetFileType(h) != FILE_TYPE_DISK) return false;
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(size);
  return SetFilePointerEx(h, at, nullptr, FILE_BEGIN) && SetEndOfFile(h);
}

bool close_file(FileHandle& file) { return CloseHandle(as_handle(file.release())) != 0; }

}  // namespace keldro::platform

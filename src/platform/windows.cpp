// The platform layer on Windows: the C runtime's wide-character command
// line, files opened through the wide-character (UTF-16) interfaces, and
// plain reads (no mapped views).
#include "platform.hpp"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <cstdio>

#include "platform/wtf8.hpp"

// MinGW's start-up may expand wildcards in argv; a pattern typed as the name
// must reach the program unchanged.
extern "C" {
int _dowildcard = 0;
}

namespace keldro::platform {

namespace {

HANDLE as_handle(FileHandle::Native handle) { return reinterpret_cast<HANDLE>(handle); }

FileHandle::Native owned(HANDLE handle) { return reinterpret_cast<FileHandle::Native>(handle); }

std::wstring to_wide(std::string_view utf8) {
  const std::u16string utf16 = utf16_from_wtf8(utf8);
  return std::wstring(utf16.begin(), utf16.end());
}

std::string to_utf8(const wchar_t* wide) {
  std::u16string utf16;
  for (const wchar_t* p = wide; *p != 0; ++p) utf16 += static_cast<char16_t>(*p);
  return wtf8_from_utf16(utf16);
}

// The C runtime's own wide-character split of the command line; the last
// argument 0 asks it to expand no wildcards.
struct StartupInfo {
  int newmode;
};
extern "C" int __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** env,
                              int expand_wildcards, StartupInfo* info);

// Whether two open handles are one file. The 128-bit file id is unique on
// every file system; the older 64-bit index is not (ReFS), so it is only
// the fallback where the id is not supported (before Windows 8). When
// neither can be had, the answer is "same": refusing is safer than
// truncating what may be the log.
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

// Reads until `len` bytes are in, the file ends or a read fails: at `offset`
// when one is given (a disk file), else what comes next (a pipe, whose
// writer closing its end is the end of the data).
ReadResult read_fully(HANDLE h, unsigned char* buffer, std::size_t len,
                      std::optional<std::uint64_t> offset) {
  std::size_t done = 0;
  while (done < len) {
    OVERLAPPED where{};
    if (offset) {
      const std::uint64_t at = *offset + done;
      where.Offset = static_cast<DWORD>(at);
      where.OffsetHigh = static_cast<DWORD>(at >> 32);
    }
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(len - done, 1u << 30));
    DWORD got = 0;
    if (!ReadFile(h, buffer + done, want, &got, offset ? &where : nullptr)) {
      const DWORD error = GetLastError();
      if (error == ERROR_HANDLE_EOF || error == ERROR_BROKEN_PIPE) break;
      return {done, true};
    }
    if (got == 0) break;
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

std::vector<std::string> start_process(int, char**) {
  int argc = 0;
  wchar_t** argv = nullptr;
  wchar_t** env = nullptr;
  StartupInfo info{0};
  std::vector<std::string> args;
  if (__wgetmainargs(&argc, &argv, &env, 0, &info) < 0 || argv == nullptr) return args;
  for (int i = 0; i < argc && argv[i] != nullptr; ++i) args.push_back(to_utf8(argv[i]));
  return args;
}

void write_console(std::string_view text) {
  // A console shows UTF-8 bytes in its own code page, which garbles a log's
  // name outside ASCII: a console is written in UTF-16. Anything else (a
  // pipe, a file) gets the UTF-8 bytes. Either way each LF becomes CR LF
  // (stdout is in text mode).
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (out != nullptr && out != INVALID_HANDLE_VALUE && GetConsoleMode(out, &mode)) {
    std::wstring wide;
    for (const wchar_t c : to_wide(text)) {
      if (c == L'\n') wide += L'\r';
      wide += c;
    }
    std::fflush(stdout);
    DWORD put = 0;
    WriteConsoleW(out, wide.data(), static_cast<DWORD>(wide.size()), &put, nullptr);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void wait_for_key() {
  const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (in == nullptr || in == INVALID_HANDLE_VALUE) return;  // no input to wait on
  DWORD mode = 0;
  if (!GetConsoleMode(in, &mode)) {
    char byte = 0;
    DWORD got = 0;
    ReadFile(in, &byte, 1, &got, nullptr);
    return;
  }
  // Keys pressed while the logs were converted do not count.
  FlushConsoleInputBuffer(in);
  for (;;) {
    INPUT_RECORD record{};
    DWORD got = 0;
    if (!ReadConsoleInputW(in, &record, 1, &got)) return;
    if (got != 1 || record.EventType != KEY_EVENT || !record.Event.KeyEvent.bKeyDown) continue;
    // Shift, Ctrl, Alt, the Windows keys and the locks alone are no answer,
    // as with `pause`.
    switch (record.Event.KeyEvent.wVirtualKeyCode) {
      case VK_SHIFT: case VK_CONTROL: case VK_MENU: case VK_LWIN: case VK_RWIN:
      case VK_CAPITAL: case VK_NUMLOCK: case VK_SCROLL:
        continue;
      default:
        return;
    }
  }
}

std::size_t name_units(std::string_view utf8_name) { return utf16_from_wtf8(utf8_name).size(); }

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
  return read_fully(as_handle(handle_.get()), buffer, len, offset);
}

ReadResult InputFile::read_next(unsigned char* buffer, std::size_t len) {
  return read_fully(as_handle(handle_.get()), buffer, len, std::nullopt);
}

std::uint64_t InputFile::size() const {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(as_handle(handle_.get()), &size) || size.QuadPart < 0) return 0;
  return static_cast<std::uint64_t>(size.QuadPart);
}

// Reading in large blocks is fast enough here, and a mapped view would need
// the same care for a file cut short as on POSIX: so no mapping.
FileView FileView::map(const InputFile&, std::uint64_t, std::size_t) { return {}; }

bool FileView::cut_short() const { return false; }

void FileView::release() {}

std::optional<OutputFile> OutputFile::create(std::string_view utf8_name,
                                             const InputFile& source) {
  // Opened without truncating: whether this is the log itself is known only
  // once it is open, and by then truncation would have destroyed it.
  const HANDLE h = CreateFileW(to_wide(utf8_name).c_str(), GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  OutputFile out(owned(h));
  // Devices such as NUL cannot be truncated and need not be.
  if (GetFileType(h) == FILE_TYPE_DISK &&
      (same_file(h, as_handle(source.native())) || !SetEndOfFile(h))) {
    return std::nullopt;
  }
  return out;
}

bool OutputFile::write(const unsigned char* data, std::size_t len) {
  while (len > 0) {
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(len, 1u << 30));
    DWORD put = 0;
    if (!WriteFile(as_handle(handle_.get()), data, want, &put, nullptr) || put == 0) return false;
    data += put;
    len -= put;
  }
  return true;
}

bool OutputFile::close() { return CloseHandle(as_handle(handle_.release())) != 0; }

// Windows file names ignore case: trip.kvl is trip.KVL already.
std::string with_extension_case_found(std::string_view utf8_name) {
  return std::string(utf8_name);
}

}  // namespace keldro::platform

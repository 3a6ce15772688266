// The CSV's replacement on Windows, step by step (the policy is in
// replacing.cpp): the old CSV held open from the start and shared for
// deletion, files made new and shared for deletion, ReplaceFileW and then
// a rename, or a copy into the old CSV where another program holds it open.
// Each step is the same call, with the same arguments and in the same order,
// as the program has always made (Wine cannot show ReplaceFileW's and
// sharing's real behaviour: keep them so).
#include <algorithm>
#include <string>
#include <vector>

#include "platform/replacing.hpp"
#include "platform/windows/native.hpp"

namespace keldro::platform {

namespace {

// Replacing is safe only for a plain file that this name reaches directly
// (not through a symbolic link or junction), with no other name, that we
// may delete and that nobody holds open without sharing its deletion.
bool safe_to_replace(HANDLE opened, const std::wstring& name) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(opened, &info) || info.nNumberOfLinks != 1 ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return false;
  }
  const HANDLE named = CreateFileW(name.c_str(), DELETE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (named == INVALID_HANDLE_VALUE) return false;
  const bool same = same_file(opened, named);
  CloseHandle(named);
  return same;
}

bool write_all(HANDLE h, const unsigned char* data, std::size_t len) {
  while (len > 0) {
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(len, 1u << 30));
    DWORD put = 0;
    if (!WriteFile(h, data, want, &put, nullptr) || put == 0) return false;
    data += put;
    len -= put;
  }
  return true;
}

// The last way to put the new lines in place when no rename can replace
// the file (another program has it open): copies the unfinished file
// `from` into the open file `to`, cut to the copy's length, and flushes it.
// The room the copy needs beyond the old file's size is taken first, so
// that a full disk stops it before the old file is touched.
// @return done; no_room with `to` unchanged; failed with `to` spoilt.
Copy copy_file_into(const std::wstring& from, HANDLE to) {
  const HANDLE in = CreateFileW(from.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (in == INVALID_HANDLE_VALUE) return Copy::no_room;
  const FileHandle owner(owned(in));
  LARGE_INTEGER source{};
  LARGE_INTEGER target{};
  if (!GetFileSizeEx(in, &source) || !GetFileSizeEx(to, &target)) return Copy::no_room;
  if (source.QuadPart > target.QuadPart) {
    // An allocation below the file's size would cut it: only ever more.
    FILE_ALLOCATION_INFO room{};
    room.AllocationSize = source;
    if (!SetFileInformationByHandle(to, FileAllocationInfo, &room, sizeof room)) {
      const DWORD error = GetLastError();
      if (error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL) return Copy::no_room;
    }
  }
  LARGE_INTEGER start{};
  if (!SetFilePointerEx(to, start, nullptr, FILE_BEGIN)) return Copy::no_room;
  std::vector<unsigned char> buffer(1 << 20);
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(in, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
      return Copy::failed;
    }
    if (got == 0) break;
    if (!write_all(to, buffer.data(), got)) return Copy::failed;
  }
  return SetEndOfFile(to) && FlushFileBuffers(to) ? Copy::done : Copy::failed;
}

}  // namespace

Found open_old(std::string_view name, const InputFile&, FileHandle& old, FileIdentity&) {
  // Shared for deletion, so that a rename may replace it while it is held
  // open.
  const HANDLE h = CreateFileW(to_wide(name).c_str(), GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    old = FileHandle(owned(h));
    return Found::file;
  }
  // Anything but "no such file" (a folder, denied, a name too long for
  // MAX_PATH) is a failure to open.
  return GetLastError() == ERROR_FILE_NOT_FOUND ? Found::none : Found::failed;
}

Standing standing_of(const FileHandle& old, std::string_view name, const InputFile& log) {
  const HANDLE h = as_handle(old.get());
  const bool disk = GetFileType(h) == FILE_TYPE_DISK;
  if (disk && same_file(h, as_handle(log.native()))) return Standing::the_log;
  // Devices such as NUL cannot be truncated and need not be.
  if (!disk) return Standing::device;
  return safe_to_replace(h, to_wide(name)) ? Standing::replaceable : Standing::in_place;
}

bool empty_in_place(const FileHandle& old) { return SetEndOfFile(as_handle(old.get())) != 0; }

Made make_unfinished(std::string_view temp, bool, FileHandle& file) {
  const HANDLE h = CreateFileW(to_wide(temp).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                               FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    file = FileHandle(owned(h));
    return Made::made;
  }
  const DWORD error = GetLastError();
  if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) return Made::name_taken;
  return error == ERROR_ACCESS_DENIED ? Made::not_permitted : Made::failed;
}

// Held open all along: ReplaceFileW and the copy need it, and it keeps
// others from deleting it without our knowing.
void hold_while_writing(FileHandle&) {}

OldCsv ready_old(std::string_view, const FileIdentity&, FileHandle::Native, FileHandle&,
                 bool& renamable, FileIdentity&) {
  renamable = true;  // ReplaceFileW keeps the old file's attributes and ACL
  return OldCsv::ready;
}

void give_new_file_mode(FileHandle::Native) {}

bool flush_file(FileHandle::Native file) { return FlushFileBuffers(as_handle(file)) != 0; }

FileHandle keep_for_copy(FileHandle::Native) { return FileHandle(); }

void before_replace(FileHandle&) {}

Replaced replace(std::string_view temp, std::string_view name) {
  const std::wstring wide_name = to_wide(name);
  const std::wstring wide_temp = to_wide(temp);
  // ReplaceFileW keeps the old file's attributes and permissions (its ACL);
  // a rename over it is the next best. Either fails when another program
  // holds the file open without sharing its deletion: the lines are then
  // copied into the file we hold open.
  const bool replaced = ReplaceFileW(wide_name.c_str(), wide_temp.c_str(), nullptr,
                                     REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr) ||
                        MoveFileExW(wide_temp.c_str(), wide_name.c_str(),
                                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
  return replaced ? Replaced::done : Replaced::refused;
}

void reopen_after_refusal(std::string_view, const FileIdentity&, const FileIdentity&,
                          FileHandle&) {}

bool name_lost(std::string_view) { return false; }

Copy copy_into(const FileHandle&, std::string_view temp, const FileHandle& old) {
  return copy_file_into(to_wide(temp), as_handle(old.get()));
}

bool move_over(std::string_view temp, std::string_view name) {
  return MoveFileExW(to_wide(temp).c_str(), to_wide(name).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

void remove_file(std::string_view name) { DeleteFileW(to_wide(name).c_str()); }

// MoveFileExW and ReplaceFileW write through.
void flush_folder(std::string_view) {}

}  // namespace keldro::platform

// The platform layer on Windows: the C runtime's wide-character command
// line, files opened through the wide-character (UTF-16) interfaces, and
// plain reads.
#include "platform.hpp"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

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

unsigned usable_processors() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  unsigned count = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) {
    for (; process != 0; process &= process - 1) ++count;
  }
  return count > 0 ? count : 1u;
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

namespace {

// The unfinished file of the OutputFile being written, for the console
// control handler, which runs on a thread of its own and can reach nothing
// else: the one piece of process-wide state here. The lock makes the
// handler's work and the run's own creation, rename or removal of the file
// one or the other.
struct PendingTemp {
  std::mutex lock;
  std::wstring name;  // empty when there is nothing to remove
  // Where there was no CSV before: the name the unfinished file takes when
  // the run is interrupted (its partial output stays, named as the CSV).
  std::wstring final_name;
  bool keep = false;
};
PendingTemp& pending_temp() {
  static PendingTemp pending;
  return pending;
}

// Where there was no CSV before, a failed run's lines take its name, unless
// another file took it meanwhile: that one stays, and these lines go. A run
// that wrote no line leaves no CSV: an empty one would read as a log
// without points.
void keep_as_csv(const std::wstring& temp, const std::wstring& name) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(temp.c_str(), GetFileExInfoStandard, &data) ||
      (data.nFileSizeHigh == 0 && data.nFileSizeLow == 0)) {
    DeleteFileW(temp.c_str());
    return;
  }
  if (!MoveFileExW(temp.c_str(), name.c_str(), MOVEFILE_WRITE_THROUGH)) {
    const DWORD error = GetLastError();
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) DeleteFileW(temp.c_str());
  }
}

// Ctrl+C, Ctrl+Break, a closed console window, logoff or shutdown ends the
// run as a failure: the unfinished file goes (the old CSV is untouched), or
// takes the CSV's name where there was none before.
// The run's own handle keeps the file until the process ends a moment
// later, since it was opened shared for deletion. FALSE: the next handler,
// the system's, then ends the process.
BOOL WINAPI on_console_event(DWORD) {
  PendingTemp& pending = pending_temp();
  const std::lock_guard<std::mutex> held(pending.lock);
  if (!pending.name.empty()) {
    if (pending.keep) {
      keep_as_csv(pending.name, pending.final_name);
    } else {
      DeleteFileW(pending.name.c_str());
    }
    pending.name.clear();
  }
  return FALSE;
}

void disarm(const std::wstring& temp) {
  PendingTemp& pending = pending_temp();
  if (pending.name == temp) pending.name.clear();
}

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

// Creates a new unfinished file beside `name` (CREATE_NEW: a file or link
// put there in advance is never written), shared for deletion so that the
// console handler can remove it while it is open, and arms the handler
// with it: the handler's lock is held from before the file exists.
// @return its handle and name, or a closed handle and the last error when
// none can be made.
std::pair<FileHandle, std::string> create_temp(std::string_view utf8_name, bool keep) {
  static const bool installed = SetConsoleCtrlHandler(on_console_event, TRUE) != 0;
  (void)installed;
  const std::wstring final_name = to_wide(utf8_name);
  // Like mkstemp: many random names, so that leftovers of killed runs never
  // stand in the way.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string temp = unfinished_name(utf8_name, next_unfinished_random());
    const std::wstring wide = to_wide(temp);
    PendingTemp& pending = pending_temp();
    const std::lock_guard<std::mutex> held(pending.lock);
    const HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                                 FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      if (pending.name.empty()) {
        pending.name = wide;
        pending.final_name = final_name;
        pending.keep = keep;
      }
      return {FileHandle(owned(h)), std::move(temp)};
    }
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
      SetLastError(error);
      break;
    }
  }
  return {FileHandle(), std::string()};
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

enum class Copy { done, no_room, failed };

// The last way to put the new lines in place when no rename can replace
// the file (another program has it open): copies the unfinished file
// `from` into the open file `to`, cut to the copy's length, and flushes it.
// The room the copy needs beyond the old file's size is taken first, so
// that a full disk stops it before the old file is touched.
// @return done; no_room with `to` unchanged; failed with `to` spoilt.
Copy copy_into(const std::wstring& from, HANDLE to) {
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

// Console events come on a thread of their own, never on the caller's.
InterruptsHeld::InterruptsHeld() {}
InterruptsHeld::~InterruptsHeld() {}

std::optional<OutputFile> OutputFile::create(std::string_view utf8_name,
                                             const InputFile& source) {
  const std::wstring name = to_wide(utf8_name);
  // Nothing is made under the name itself before the run ends. An existing
  // file is opened without truncating: whether this is the log itself, and
  // whether it is safe to replace, is known only once it is open. Shared for
  // deletion, so that a rename may replace it while it is held open.
  const HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  const bool existed = h != INVALID_HANDLE_VALUE;
  // Anything but "no such file" (a folder, denied, a name too long for
  // MAX_PATH) is a failure to open.
  if (!existed && GetLastError() != ERROR_FILE_NOT_FOUND) return std::nullopt;
  FileHandle owner(existed ? owned(h) : FileHandle::closed);
  if (existed) {
    const bool disk = GetFileType(h) == FILE_TYPE_DISK;
    if (disk && same_file(h, as_handle(source.native()))) return std::nullopt;
    if (!disk || !safe_to_replace(h, name)) {
      // Written in place. Devices such as NUL cannot be truncated and need
      // not be.
      if (disk && !SetEndOfFile(h)) return std::nullopt;
      return OutputFile(std::move(owner), FileHandle(), std::string(utf8_name), std::string());
    }
  }
  auto [temp, temp_name] = create_temp(utf8_name, !existed);
  if (temp.get() == FileHandle::closed) {
    // Only a folder where no new file may be made at all, with the CSV
    // itself writable, is written in place. No room for one (a full disk,
    // a full FAT root folder, a name past MAX_PATH) fails here, before
    // anything is changed.
    if (!existed || GetLastError() != ERROR_ACCESS_DENIED) return std::nullopt;
    if (!SetEndOfFile(as_handle(owner.get()))) return std::nullopt;
    return OutputFile(std::move(owner), FileHandle(), std::string(utf8_name), std::string());
  }
  OutputFile output(std::move(temp), std::move(owner), std::string(utf8_name),
                    std::move(temp_name));
  output.new_file_ = !existed;
  return output;
}

bool OutputFile::write(const unsigned char* data, std::size_t len) {
  const HANDLE h = as_handle(handle_.get());
  // The console handler may give the unfinished file the CSV's name: keep
  // it waiting until a failed write is cut back to whole lines, so that no
  // cut line is ever named. A write to a local file does not wait on anyone.
  std::unique_lock<std::mutex> held(pending_temp().lock, std::defer_lock);
  if (!temp_name_.empty()) held.lock();
  while (len > 0) {
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(len, 1u << 30));
    DWORD put = 0;
    const bool ok = WriteFile(h, data, want, &put, nullptr) != 0;
    accepted(data, put);
    if (!ok || put == 0) {
      cut_to_whole_lines();
      return false;
    }
    data += put;
    len -= put;
  }
  return true;
}

void OutputFile::cut_to_whole_lines() {
  // Pipes and devices cannot be cut; what they took is gone already.
  const HANDLE h = as_handle(handle_.get());
  if (whole_lines_ == written_ || GetFileType(h) != FILE_TYPE_DISK) return;
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(whole_lines_);
  if (SetFilePointerEx(h, at, nullptr, FILE_BEGIN) && SetEndOfFile(h)) written_ = whole_lines_;
}

bool OutputFile::close_written() {
  const bool closed = CloseHandle(as_handle(handle_.release())) != 0;
  return closed && !std::exchange(fail_close_, false);
}

bool OutputFile::close() {
  finished_ = true;
  if (!replacing_) return close_written();
  const std::wstring name = to_wide(name_);
  const std::wstring temp = to_wide(temp_name_);
  bool flushed = FlushFileBuffers(as_handle(handle_.get())) != 0;
  flushed = close_written() && flushed;
  PendingTemp& pending = pending_temp();
  const std::lock_guard<std::mutex> held(pending.lock);
  if (new_file_) {
    // No earlier file to keep: the lines take the name whatever happened,
    // and only a failed rename leaves them under the unfinished name.
    const bool moved = MoveFileExW(temp.c_str(), name.c_str(),
                                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
    disarm(temp);
    return flushed && moved;
  }
  bool renamed = false;
  bool copied = false;
  if (flushed) {
    // ReplaceFileW keeps the old file's attributes and permissions (its
    // ACL); a rename over it is the next best. Either fails when another
    // program holds the file open without sharing its deletion: the lines
    // are then copied into the file we hold open, as before this file was
    // written beside it, and the unfinished file goes only once the copy is
    // complete.
    renamed = ReplaceFileW(name.c_str(), temp.c_str(), nullptr,
                           REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr) ||
              MoveFileExW(temp.c_str(), name.c_str(),
                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    const Copy copy = renamed ? Copy::done : copy_into(temp, as_handle(existing_.get()));
    copied = !renamed && copy == Copy::done;
    // A copy cut short has spoilt the old file: the unfinished one then
    // holds the only whole copy of the lines, and stays. No room for the
    // copy leaves the old file as it was.
    if (copy == Copy::failed) {
      disarm(temp);
      existing_ = FileHandle();
      return false;
    }
  }
  if (!renamed) DeleteFileW(temp.c_str());
  disarm(temp);
  existing_ = FileHandle();
  return renamed || copied;
}

bool OutputFile::abandon() {
  if (std::exchange(finished_, true)) return true;
  if (!replacing_) return close_written();
  const bool closed = close_written();
  existing_ = FileHandle();
  const std::wstring temp = to_wide(temp_name_);
  PendingTemp& pending = pending_temp();
  const std::lock_guard<std::mutex> held(pending.lock);
  if (new_file_) {
    // The partial output (whole lines) takes the name, unless another run
    // made a CSV there meanwhile.
    keep_as_csv(temp, to_wide(name_));
  } else {
    DeleteFileW(temp.c_str());
  }
  disarm(temp);
  return new_file_ ? closed : true;
}

// Windows file names ignore case: trip.kvl is trip.KVL already.
std::string with_extension_case_found(std::string_view utf8_name) {
  return std::string(utf8_name);
}

}  // namespace keldro::platform

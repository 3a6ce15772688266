// The one file that knows which operating system it runs on.
#include "platform.hpp"

#include <cstdio>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>

// MinGW's start-up may expand wildcards in argv; a pattern typed as the name
// must reach the program unchanged.
extern "C" {
int _dowildcard = 0;
}
#else
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace keldro::platform {

void write_console(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

#ifdef _WIN32

namespace {

HANDLE as_handle(FileHandle::Native handle) { return reinterpret_cast<HANDLE>(handle); }

FileHandle::Native owned(HANDLE handle) { return reinterpret_cast<FileHandle::Native>(handle); }

// Names travel as WTF-8: UTF-8 that also carries the unpaired surrogates a
// Windows name may hold, so that every name the user can type converts back
// to the very same UTF-16 name.
std::string to_utf8(const wchar_t* wide) {
  std::string out;
  for (const wchar_t* p = wide; *p != 0; ++p) {
    std::uint32_t c = static_cast<std::uint16_t>(*p);
    if (c >= 0xD800 && c <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<std::uint16_t>(p[1]) - 0xDC00u);
      ++p;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | c >> 18);
      out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The inverse of to_utf8. A byte that starts no valid sequence stands for
// itself (as Latin-1), so no name is ever refused here.
std::wstring to_wide(std::string_view utf8) {
  std::wstring out;
  std::size_t i = 0;
  while (i < utf8.size()) {
    const auto b0 = static_cast<unsigned char>(utf8[i]);
    const int extra = b0 >= 0xF0 && b0 < 0xF8 ? 3 : b0 >= 0xE0 ? 2 : b0 >= 0xC0 ? 1 : 0;
    std::uint32_t c = b0;
    bool valid = extra > 0 && i + static_cast<std::size_t>(extra) < utf8.size();
    if (valid) {
      c = b0 & (0x3Fu >> extra);
      for (int k = 1; k <= extra && valid; ++k) {
        const auto b = static_cast<unsigned char>(utf8[i + static_cast<std::size_t>(k)]);
        valid = (b & 0xC0) == 0x80;
        c = c << 6 | (b & 0x3Fu);
      }
    }
    if (!valid) {
      out += static_cast<wchar_t>(b0);
      ++i;
      continue;
    }
    i += static_cast<std::size_t>(extra) + 1;
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<wchar_t>(0xD800 + (c >> 10));
      out += static_cast<wchar_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<wchar_t>(c);
    }
  }
  return out;
}

// The C runtime's own wide-character split of the command line; the last
// argument 0 asks it to expand no wildcards.
struct StartupInfo {
  int newmode;
};
extern "C" int __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** env,
                              int expand_wildcards, StartupInfo* info);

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

std::size_t name_units(std::string_view utf8_name) { return to_wide(utf8_name).size(); }

std::optional<InputFile> InputFile::open(std::string_view utf8_name) {
  const HANDLE h = CreateFileW(to_wide(utf8_name).c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  return InputFile(owned(h));
}

ReadResult InputFile::read_at(std::uint64_t offset, unsigned char* buffer,
                              std::size_t len) const {
  std::size_t done = 0;
  while (done < len) {
    const std::uint64_t at = offset + done;
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(at);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(len - done, 1u << 30));
    DWORD got = 0;
    if (!ReadFile(as_handle(handle_.get()), buffer + done, want, &got, &where)) {
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      return {done, true};
    }
    if (got == 0) break;
    done += got;
  }
  return {done, false};
}

std::optional<OutputFile> OutputFile::create(std::string_view utf8_name,
                                             const InputFile& source) {
  // Opened without truncating: whether this is the log itself is known only
  // once it is open, and by then truncation would have destroyed it.
  const HANDLE h = CreateFileW(to_wide(utf8_name).c_str(), GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  OutputFile out(owned(h));
  BY_HANDLE_FILE_INFORMATION a{};
  BY_HANDLE_FILE_INFORMATION b{};
  if (GetFileType(h) == FILE_TYPE_DISK) {
    const bool same_file =
        !GetFileInformationByHandle(h, &a) ||
        !GetFileInformationByHandle(as_handle(source.native()), &b) ||
        (a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
         a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow);
    if (same_file || !SetEndOfFile(h)) return std::nullopt;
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

bool OutputFile::close() {
  return CloseHandle(as_handle(handle_.release())) != 0;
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

#else  // POSIX

namespace {

int fd_of(FileHandle::Native handle) { return static_cast<int>(handle); }

// Windows names use backslashes; a name typed for the sounder's PC
// ("logs\trip") reaches the same file here. A drive prefix is left alone.
std::string native_name(std::string_view utf8_name) {
  std::string name(utf8_name);
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  return name;
}


// The view being read, for the SIGBUS handler. A signal handler can reach
// nothing else, so this is the one piece of process-wide state; FileView
// keeps it to a single view at a time.
struct MappedRange {
  std::atomic<std::uintptr_t> begin{0};
  std::atomic<std::uintptr_t> end{0};
  std::atomic<bool> cut{false};
};
MappedRange mapped_range;
std::uintptr_t page_size = 4096;

// Setting up the page tables of a whole view at once is far cheaper than
// taking a fault every few pages.
#ifdef MAP_POPULATE
constexpr int map_populate = MAP_POPULATE;
#else
constexpr int map_populate = 0;
#endif
struct sigaction previous_sigbus {};

// A page of the view vanished (the file was cut short by someone else):
// put zeros in its place and in the rest of the view, note it, and let the
// read finish. mmap is a plain system call on the systems we build for.
void on_sigbus(int, siginfo_t* info, void*) {
  const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  const std::uintptr_t begin = mapped_range.begin.load();
  const std::uintptr_t end = mapped_range.end.load();
  if (address >= begin && address < end) {
    const std::uintptr_t page = address & ~(page_size - 1);
    if (::mmap(reinterpret_cast<void*>(page), end - page, PROT_READ,
               MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
      mapped_range.cut.store(true);
      return;
    }
  }
  // Not ours: the previous action (normally: terminate) takes the repeat.
  ::sigaction(SIGBUS, &previous_sigbus, nullptr);
}

bool sigbus_handled() {
  static const bool installed = [] {
    page_size = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    struct sigaction action {};
    action.sa_sigaction = on_sigbus;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    return ::sigaction(SIGBUS, &action, &previous_sigbus) == 0;
  }();
  return installed;
}

}  // namespace

void FileHandle::reset(Native handle) {
  if (native_ != closed) ::close(fd_of(native_));
  native_ = handle;
}

std::vector<std::string> start_process(int argc, char** argv) {
  // The exit status must stay 0 and the CSV must be reported on: a reader
  // that went away or a size limit is a failed write, not a dead process.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc && argv[i] != nullptr; ++i) args.emplace_back(argv[i]);
  return args;
}

std::size_t name_units(std::string_view utf8_name) { return utf8_name.size(); }

std::optional<InputFile> InputFile::open(std::string_view utf8_name) {
  const std::string name = native_name(utf8_name);
  int fd;
  do {
    fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  return InputFile(fd);
}

ReadResult InputFile::read_at(std::uint64_t offset, unsigned char* buffer,
                              std::size_t len) const {
  std::size_t done = 0;
  while (done < len) {
    const std::uint64_t at = offset + done;
    if (at > static_cast<std::uint64_t>(INT64_MAX)) break;  // beyond any file
    const ssize_t got = ::pread(fd_of(handle_.get()), buffer + done, len - done,
                                static_cast<off_t>(at));
    if (got > 0) {
      done += static_cast<std::size_t>(got);
    } else if (got == 0) {
      break;
    } else if (errno != EINTR) {
      return {done, true};
    }
  }
  return {done, false};
}

std::optional<OutputFile> OutputFile::create(std::string_view utf8_name,
                                             const InputFile& source) {
  const std::string name = native_name(utf8_name);
  // Opened without O_TRUNC: whether this is the log itself is known only
  // once it is open, and by then truncation would have destroyed it.
  int fd;
  do {
    fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  struct stat out {};
  struct stat in {};
  const bool same_file = ::fstat(fd, &out) != 0 ||
                         ::fstat(fd_of(source.native()), &in) != 0 ||
                         (out.st_dev == in.st_dev && out.st_ino == in.st_ino);
  // Devices such as /dev/null cannot be truncated and need not be.
  if (same_file || (S_ISREG(out.st_mode) && ::ftruncate(fd, 0) != 0)) {
    ::close(fd);
    return std::nullopt;
  }
  return OutputFile(fd);
}

bool OutputFile::write(const unsigned char* data, std::size_t len) {
  while (len > 0) {
    const ssize_t put = ::write(fd_of(handle_.get()), data, len);
    if (put > 0) {
      data += put;
      len -= static_cast<std::size_t>(put);
    } else if (put == 0 || errno != EINTR) {
      return false;
    }
  }
  return true;
}

std::uint64_t InputFile::size() const {
  struct stat st {};
  if (::fstat(fd_of(handle_.get()), &st) != 0 || st.st_size < 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

FileView FileView::map(const InputFile& file, std::uint64_t offset, std::size_t len) {
  if (len == 0 || offset > static_cast<std::uint64_t>(INT64_MAX) || !sigbus_handled()) {
    return {};
  }
  void* address = ::mmap(nullptr, len, PROT_READ, MAP_SHARED | map_populate,
                         fd_of(file.native()), static_cast<off_t>(offset));
  if (address == MAP_FAILED) return {};
  FileView view;
  view.data_ = static_cast<const unsigned char*>(address);
  view.size_ = len;
  mapped_range.cut.store(false);
  mapped_range.begin.store(reinterpret_cast<std::uintptr_t>(address));
  mapped_range.end.store(reinterpret_cast<std::uintptr_t>(address) + len);
  return view;
}

bool FileView::cut_short() const {
  return data_ != nullptr && mapped_range.cut.load(std::memory_order_relaxed);
}

void FileView::release() {
  if (data_ == nullptr) return;
  // Forget the range only if it is still this view's: a view mapped since
  // (moved in over this one) keeps its own protection.
  if (mapped_range.begin.load() == reinterpret_cast<std::uintptr_t>(data_)) {
    mapped_range.begin.store(0);
    mapped_range.end.store(0);
    mapped_range.cut.store(false);
  }
  ::munmap(const_cast<unsigned char*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
}

bool OutputFile::close() {
  const int fd = fd_of(handle_.release());
  // After a failed close the descriptor is gone on Linux; never retry it.
  return ::close(fd) == 0 || errno == EINTR;
}

#endif  // POSIX


FileView::FileView(FileView&& other) noexcept : data_(other.data_), size_(other.size_) {
  other.data_ = nullptr;
  other.size_ = 0;
}

FileView& FileView::operator=(FileView&& other) noexcept {
  if (this != &other) {
    release();
    data_ = other.data_;
    size_ = other.size_;
    other.data_ = nullptr;
    other.size_ = 0;
  }
  return *this;
}

FileView::~FileView() { release(); }

}  // namespace keldro::platform

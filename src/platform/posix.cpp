// The platform layer on Linux and other POSIX systems: plain file
// descriptors, positioned reads, and mapped views of the log guarded
// against a file cut short under them.
#include "platform.hpp"

#include <atomic>
#include <cerrno>
#include <climits>
#include <memory>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

// Logs of several GiB are common. A 32-bit build whose off_t stayed 32 bits
// would refuse them at open (EOVERFLOW) or wrap positions: build with
// _FILE_OFFSET_BITS=64 there.
static_assert(sizeof(off_t) >= 8, "file offsets must be 64-bit on every target");

namespace keldro::platform {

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

// Ends the process as an unhandled SIGBUS would: the default action, with
// the signal raised again (it is blocked while this handler runs, so it
// lands as soon as the handler returns; a real fault would recur anyway).
void die_of_sigbus() {
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(SIGBUS, &fallback, nullptr);
  ::raise(SIGBUS);
}

// A page of the view vanished (another program cut the file short): put
// zeros in its place and in the rest of the view, note it, and let the read
// finish. Only a fault the kernel raised for an address inside the current
// view is ours; a SIGBUS sent by kill() or sigqueue() (si_code SI_USER,
// SI_QUEUE, ... all <= 0) or a fault anywhere else ends the process as it
// would without this handler. mmap is a plain system call on the systems we
// build for.
void on_sigbus(int, siginfo_t* info, void*) {
  const int saved_errno = errno;
  const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  const std::uintptr_t begin = mapped_range.begin.load();
  const std::uintptr_t end = mapped_range.end.load();
  const bool ours = info->si_code > 0 && address >= begin && address < end;
  if (ours) {
    const std::uintptr_t page = address & ~(page_size - 1);
    if (::mmap(reinterpret_cast<void*>(page), end - page, PROT_READ,
               MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
      mapped_range.cut.store(true);
      errno = saved_errno;
      return;
    }
  }
  die_of_sigbus();
  errno = saved_errno;
}

bool sigbus_handled() {
  static const bool installed = [] {
    page_size = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    struct sigaction action {};
    action.sa_sigaction = on_sigbus;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    return ::sigaction(SIGBUS, &action, nullptr) == 0;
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

void write_console(std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t put = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (put > 0) {
      done += static_cast<std::size_t>(put);
    } else if (put == 0 || errno != EINTR) {
      return;  // nobody to tell
    }
  }
}

// A terminal hands over what was typed only at Enter; that is the key here.
void wait_for_key() {
  char byte;
  while (::read(STDIN_FILENO, &byte, 1) < 0 && errno == EINTR) {
  }
}

std::size_t name_units(std::string_view utf8_name) { return utf8_name.size(); }

std::optional<InputFile> InputFile::open(std::string_view utf8_name) {
  const std::string name = native_name(utf8_name);
  int fd;
  do {
    fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  FileHandle owner(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
  // A pipe, socket or terminal refuses to seek: it is read front to back.
  const bool positionable = ::lseek(fd, 0, SEEK_CUR) != -1;
  return InputFile(owner.release(), positionable);
}

// Calls read_some(done) (a read() or pread() of the rest after `done`
// bytes) until `len` bytes are in, the file ends, or it fails (EINTR is
// retried).
template <class ReadSome>
ReadResult read_fully(std::size_t len, ReadSome read_some) {
  std::size_t done = 0;
  while (done < len) {
    const ssize_t got = read_some(done);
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

ReadResult InputFile::read_at(std::uint64_t offset, unsigned char* buffer,
                              std::size_t len) const {
  if (offset > static_cast<std::uint64_t>(INT64_MAX) - len) return {0, false};  // beyond any file
  return read_fully(len, [&](std::size_t done) {
    return ::pread(fd_of(handle_.get()), buffer + done, len - done,
                   static_cast<off_t>(offset + done));
  });
}

ReadResult InputFile::read_next(unsigned char* buffer, std::size_t len) {
  return read_fully(len, [&](std::size_t done) {
    return ::read(fd_of(handle_.get()), buffer + done, len - done);
  });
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
  FileHandle owner(fd);
  struct stat out {};
  struct stat in {};
  const bool same_file = ::fstat(fd, &out) != 0 ||
                         ::fstat(fd_of(source.native()), &in) != 0 ||
                         (out.st_dev == in.st_dev && out.st_ino == in.st_ino);
  // Devices such as /dev/null cannot be truncated and need not be.
  if (same_file || (S_ISREG(out.st_mode) && ::ftruncate(fd, 0) != 0)) return std::nullopt;
  return OutputFile(owner.release());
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

bool OutputFile::close() {
  const int fd = fd_of(handle_.release());
  // After a failed close the descriptor is gone on Linux; never retry it.
  return ::close(fd) == 0 || errno == EINTR;
}

namespace {

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Whether `entry` is `wanted` with only the letters after its last '.'
// in another case.
bool same_but_extension_case(std::string_view entry, std::string_view wanted) {
  const std::size_t dot = wanted.rfind('.');
  if (dot == std::string_view::npos || entry.size() != wanted.size() ||
      entry.substr(0, dot + 1) != wanted.substr(0, dot + 1)) {
    return false;
  }
  for (std::size_t i = dot + 1; i < wanted.size(); ++i) {
    if (ascii_upper(entry[i]) != ascii_upper(wanted[i])) return false;
  }
  return true;
}

}  // namespace

std::string with_extension_case_found(std::string_view utf8_name) {
  const std::string name = native_name(utf8_name);
  struct stat st {};
  // Only a name that does not exist is looked for in other cases: a log
  // that exists but cannot be read is refused as it is.
  if (::lstat(name.c_str(), &st) == 0 || errno != ENOENT) return std::string(utf8_name);
  const std::size_t slash = name.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : name.substr(0, slash + 1);
  const std::string_view wanted = std::string_view(name).substr(slash + 1);

  struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
  };
  const std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  if (!dir) return std::string(utf8_name);
  std::string found;
  int matches = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (same_but_extension_case(entry->d_name, wanted)) {
      found = entry->d_name;
      ++matches;
    }
  }
  // Two or more (trip.kvl and trip.Kvl): which one was meant is unknown.
  if (matches != 1) return std::string(utf8_name);
  return name.substr(0, slash + 1) + found;
}

}  // namespace keldro::platform

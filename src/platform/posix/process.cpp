// The process on POSIX: its arguments as they come, and the wait for a key.
// The console itself is standard output's descriptor (fd/console.cpp).
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "platform/fd/fd.hpp"
#include "platform/process.hpp"

namespace keldro::platform {

std::vector<std::string> start_process(int argc, char** argv) {
  // The exit status must stay 0 and the CSV must be reported on: a reader
  // of standard output that went away (SIGPIPE) or a file size limit
  // (SIGXFSZ) is a failed write, not a dead process.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  return copy_arguments(argc, argv);
}

// A terminal hands over what was typed only at Enter; that is the key here.
void wait_for_key() {
  char byte;
  while (::read(STDIN_FILENO, &byte, 1) < 0 && errno == EINTR) {
  }
}

}  // namespace keldro::platform

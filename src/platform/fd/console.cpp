// The console where it is standard output's file descriptor: POSIX and the
// browser build (whose module's standard output goes to the page).
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fd/fd.hpp"
#include "platform/process.hpp"

namespace keldro::platform {

std::vector<std::string> copy_arguments(int argc, char** argv) {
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

}  // namespace keldro::platform

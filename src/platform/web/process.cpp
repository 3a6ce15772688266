// The process in the browser (Emscripten): the page's worker calls the
// module, which has no arguments of its own, no console input and one
// thread. Its console is standard output (fd/console.cpp).
#include "platform/fd/fd.hpp"
#include "platform/process.hpp"
#include "platform/processors.hpp"

namespace keldro::platform {

std::vector<std::string> start_process(int argc, char** argv) {
  return copy_arguments(argc, argv);
}

// A page has no console input to wait on: nobody could answer.
void wait_for_key() {}

unsigned usable_processors() { return 1; }  // a page's module runs in one thread

}  // namespace keldro::platform

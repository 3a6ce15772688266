#include "cli.hpp"

namespace keldro {

int run_cli(const std::vector<std::string>& args) {
  if (args.size() < 2) {
    platform::write_console(banner() + "Usage: KELDRO ***.KVL \n");
    return 0;
  }
  if (args.size() > 2) {
    platform::write_console("Too many option!\n");
    return 0;
  }
  // Scripts learn of a failure from the message alone: the status stays 0.
  convert_log(args[1]);
  return 0;
}

}  // namespace keldro

int main(int argc, char** argv) {
  return keldro::run_cli(keldro::platform::start_process(argc, argv));
}

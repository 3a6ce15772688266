#include "drop.hpp"

#include "cli.hpp"

namespace keldro {

int run_drop(const std::vector<std::string>& args) {
  if (args.size() < 2) {
    platform::write_console(banner() + "Drop .KVL logs on KELDRO-DROP.EXE to convert them.\n\n");
  }
  // Explorer passes one full path per dropped file, in no particular order;
  // each name heads its own summary, so the order does not matter.
  for (std::size_t i = 1; i < args.size(); ++i) {
    platform::write_console(args[i] + "\n");
    convert_log(args[i]);
    platform::write_console("\n");
  }
  platform::write_console(drop_prompt);
  platform::wait_for_key();
  return 0;
}

}  // namespace keldro

int main(int argc, char** argv) {
  return keldro::run_drop(keldro::platform::start_process(argc, argv));
}

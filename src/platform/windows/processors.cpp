// The processors a Windows process may run on: its affinity, as
// `start /affinity` sets it.
#include "platform/processors.hpp"
#include "platform/windows/native.hpp"

namespace keldro::platform {

unsigned usable_processors() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  unsigned count = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) {
    for (; process != 0; process &= process - 1) ++count;
  }
  return count > 0 ? count : 1u;
}

}  // namespace keldro::platform

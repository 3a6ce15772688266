// How many processors the conversion may count on: whether reading ahead in
// a second thread can pay.
#pragma once

namespace keldro::platform {

// @return how many processors this process may run on now, at least 1: its
// affinity, as `taskset` or `start /affinity` set it, and on Linux no more
// than the CPU quota of its cgroups gives (`docker --cpus=1` shows every
// processor and gives one). 1 in the browser, whose module has one thread.
unsigned usable_processors();

}  // namespace keldro::platform

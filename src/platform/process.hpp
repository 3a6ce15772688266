// What the front ends need of the process: its arguments, the console they
// print on, and a wait for a key.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace keldro::platform {

// Prepares the process and returns its arguments as UTF-8 strings, program
// path first. On Windows the C runtime's wide-character split is used (quotes
// group, "" counts, no wildcard expansion); elsewhere argv is taken as it is.
// On POSIX a reader of standard output that went away (SIGPIPE) and a file
// size limit (SIGXFSZ) then make writes fail instead of killing the process;
// a closed standard output already makes them fail (EBADF).
std::vector<std::string> start_process(int argc, char** argv);

// Writes text to standard output (text mode: on Windows each LF becomes CR LF)
// and flushes it. Failures are ignored: the messages are all we can report.
void write_console(std::string_view text);

// Waits for the user, as cmd's `pause` does. With a console as standard
// input: until a key is pressed (keys typed before the call do not count;
// a POSIX terminal passes on nothing before Enter).
// Otherwise (a pipe, a file, NUL, /dev/null): until one byte can be read
// from it, or it ends or fails, so a program run with its input redirected
// never waits for a key nobody can press.
void wait_for_key();

}  // namespace keldro::platform

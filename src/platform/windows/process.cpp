// The process on Windows: the C runtime's wide-character command line, the
// console written in UTF-16, and a wait for a key as `pause` waits.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "platform/windows/native.hpp"

// MinGW's start-up may expand wildcards in argv; a pattern typed as the name
// must reach the program unchanged.
extern "C" {
int _dowildcard = 0;
}

namespace keldro::platform {

namespace {

// The C runtime's own wide-character split of the command line; the last
// argument 0 asks it to expand no wildcards.
struct StartupInfo {
  int newmode;
};
extern "C" int __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** env,
                              int expand_wildcards, StartupInfo* info);

}  // namespace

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

void write_console(std::string_view text) {
  // A console shows UTF-8 bytes in its own code page, which garbles a log's
  // name outside ASCII: a console is written in UTF-16. Anything else (a
  // pipe, a file) gets the UTF-8 bytes. Either way each LF becomes CR LF
  // (stdout is in text mode).
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (out != nullptr && out != INVALID_HANDLE_VALUE && GetConsoleMode(out, &mode)) {
    std::wstring wide;
    for (const wchar_t c : to_wide(text)) {
      if (c == L'\n') wide += L'\r';
      wide += c;
    }
    std::fflush(stdout);
    DWORD put = 0;
    WriteConsoleW(out, wide.data(), static_cast<DWORD>(wide.size()), &put, nullptr);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void wait_for_key() {
  const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (in == nullptr || in == INVALID_HANDLE_VALUE) return;  // no input to wait on
  DWORD mode = 0;
  if (!GetConsoleMode(in, &mode)) {
    char byte = 0;
    DWORD got = 0;
    ReadFile(in, &byte, 1, &got, nullptr);
    return;
  }
  // Keys pressed while the logs were converted do not count.
  FlushConsoleInputBuffer(in);
  for (;;) {
    INPUT_RECORD record{};
    DWORD got = 0;
    if (!ReadConsoleInputW(in, &record, 1, &got)) return;
    if (got != 1 || record.EventType != KEY_EVENT || !record.Event.KeyEvent.bKeyDown) continue;
    // Shift, Ctrl, Alt, the Windows keys and the locks alone are no answer,
    // as with `pause`.
    switch (record.Event.KeyEvent.wVirtualKeyCode) {
      case VK_SHIFT: case VK_CONTROL: case VK_MENU: case VK_LWIN: case VK_RWIN:
      case VK_CAPITAL: case VK_NUMLOCK: case VK_SCROLL:
        continue;
      default:
        return;
    }
  }
}

}  // namespace keldro::platform

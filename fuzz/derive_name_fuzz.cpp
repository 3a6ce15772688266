// Any bytes as a typed name: derive_name must never overrun, must refuse
// exactly the names whose parts or result exceed the limits, and must split
// as a second, deliberately plain reading of the splitting rules does.
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "convert.hpp"
#include "platform/files.hpp"

namespace {

void require(bool ok, const char* what, std::string_view typed) {
  if (ok) return;
  std::fprintf(stderr, "derive_name: %s for a name of %zu bytes\n", what, typed.size());
  std::abort();
}

bool is_separator(char c) { return c == '\\' || c == '/'; }

// The rules read literally, one character at a time from the end.
struct Split {
  std::string drive, directory, base, extension;
};

Split plain_split(std::string_view name) {
  Split s;
  if (name.size() >= 2 && name[1] == ':') {
    s.drive = std::string(name.substr(0, 2));
    name = name.substr(2);
  }
  std::size_t start = name.size();
  while (start > 0 && !is_separator(name[start - 1])) --start;
  const std::string head(name.substr(0, start));
  const std::string last(name.substr(start));
  if (last == "." || last == "..") {
    s.directory = head + last;
    return s;
  }
  std::size_t dot = last.size();
  while (dot > 0 && last[dot - 1] != '.') --dot;
  std::string rest = last;
  if (dot > 0) {
    s.extension = last.substr(dot - 1);
    rest = last.substr(0, dot - 1);
  }
  if (rest == "." || rest == "..") {
    s.directory = head + rest;
  } else {
    s.directory = head;
    s.base = rest;
  }
  return s;
}

std::optional<std::string> plain_derive(std::string_view typed, const char* extension) {
  using keldro::platform::name_units;
  if (name_units(typed) > 259) return std::nullopt;
  const Split s = plain_split(typed);
  // The typed extension is dropped, whatever its length.
  if (name_units(s.directory) > 255 || name_units(s.base) > 255) return std::nullopt;
  std::string out = s.drive + s.directory;
  if (!s.directory.empty() && !is_separator(s.directory.back())) out += '\\';
  out += s.base + "." + extension;
  if (name_units(out) > 259) return std::nullopt;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string typed(reinterpret_cast<const char*>(data), size);
  if (typed.find('\0') != std::string::npos) return 0;  // argv holds no NUL

  const auto log = keldro::derive_name(typed, "KVL");
  const auto csv = keldro::derive_name(typed, "CSV");
  require(log == plain_derive(typed, "KVL"), "KVL name differs from the rules", typed);
  require(csv == plain_derive(typed, "CSV"), "CSV name differs from the rules", typed);
  require(log.has_value() == csv.has_value(), "one name refused, not the other", typed);
  if (!log) return 0;
  require(log->size() >= 4 && log->compare(log->size() - 4, 4, ".KVL") == 0,
          "no .KVL extension", typed);
  require(log->substr(0, log->size() - 3) == csv->substr(0, csv->size() - 3),
          "the two names differ before the extension", typed);
  require(keldro::platform::name_units(*log) <= keldro::max_name_units, "too long", typed);
  // Deriving again changes nothing: the derived name is its own log name.
  require(keldro::derive_name(*log, "KVL") == log, "not stable when derived again", typed);
  return 0;
}

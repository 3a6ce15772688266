// The names of unfinished CSVs: written beside the CSV they replace, under a
// name no user would pick. Internal to src/platform/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace keldro::platform {

// @return the name of an unfinished file for the CSV `utf8_name`, in its
// folder, drawn from `random`: "KL" and then capital letters and digits,
// 8 characters in all, or as many as the CSV's own name has where that is
// fewer (at least 4: ".CSV"). A plain DOS name of capitals, no extension:
// one directory entry on FAT, and it fits wherever the CSV's name fits.
std::string unfinished_name(std::string_view utf8_name, std::uint64_t random);

// @return where the file's own name begins in `utf8_name`, after its
// folder: after the last slash or backslash, and on Windows after a drive's
// colon ("D:trip.CSV" is in drive D's current folder, not in this one).
std::size_t own_name_start(std::string_view utf8_name);

// @return a fresh random number for unfinished_name. Thread-safe.
std::uint64_t next_unfinished_random();

}  // namespace keldro::platform

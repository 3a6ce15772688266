// One conversion run: NAME.KVL in, NAME.CSV out, and its report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kvl_log.hpp"
#include "platform/output_file.hpp"

namespace keldro {

// Longest name the program handles, typed or derived, in the platform's name
// units (bytes on POSIX, UTF-16 units on Windows).
inline constexpr std::size_t max_name_units = 259;

// Replaces the extension of the typed name (drive, directory, base name and
// extension split as on Windows, '\' and '/' both separators) with
// `extension`, e.g. ("C:\logs\trip.kvl", "KVL") -> "C:\logs\trip.KVL".
// The typed extension may be of any length, since it is dropped.
// @return the derived name, or nullopt when the typed name or the result is
// longer than max_name_units (a cut name could be another file's).
std::optional<std::string> derive_name(std::string_view typed,
                                       std::string_view extension);

// Longest line format_line writes, CR LF included.
inline constexpr std::size_t max_line_size = 34;  // "-35791.39413" twice, "6553.5"

// Writes the CSV line "latitude,longitude,depth\r\n" for `fix` (five, five
// and one decimals, '.' as separator, computed exactly from the raw values)
// into `out`, which holds at least max_line_size bytes.
// @return the number of bytes written.
std::size_t format_line(const Sounding& fix, char* out);

enum class RunStatus {
  done,              // scanned to the end of the log
  cannot_open_log,   // missing, a directory, not permitted, name too long
  cannot_open_csv,   // a directory, not permitted, the log itself
  cannot_read_log,   // a read failed before the end of the log
  cannot_write_csv,  // a write, flush, close or the replacement of the CSV failed
};

struct RunReport {
  RunStatus status;
  std::int64_t records;  // records scanned (index of the record where data ran out)
  std::int64_t points;   // CSV lines written
  // With cannot_read_log: the lines read before the failure were to stay in
  // the CSV, but writing them failed too, so it lacks some of them.
  bool csv_lost_too = false;
};

// Told how far a run has got: once when the log is open, then once per
// block of the log scanned, never per record.
class ProgressObserver {
 public:
  virtual ~ProgressObserver() = default;
  // The log `log_name` (as opened) is open, `size` bytes long then; 0 when
  // its size is not known (a pipe, a device).
  virtual void started(std::string_view log_name, std::uint64_t size) = 0;
  // `bytes` of the log are scanned and `points` lines written so far.
  virtual void advanced(std::uint64_t bytes, std::int64_t points) = 0;
};

// Converts the open `log` into the open `csv` (as run_conversion opens it)
// and closes the CSV: replaced on success; on failure an earlier CSV left as
// it was, or the lines written so far kept. Prints nothing; tells
// `progress`, where given, how far it has got.
// @return what happened and the counts.
RunReport convert_files(LogStream& log, platform::OutputFile csv,
                        ProgressObserver* progress = nullptr);

// Converts the log named by `name` (typed form, any extension) into the CSV
// beside it (see platform/output_file.hpp for how an existing one is replaced).
// Prints nothing; tells `progress`, where given, how far it has got.
// @return what happened and the counts.
RunReport run_conversion(std::string_view name, ProgressObserver* progress = nullptr);

// @return the console text for a report: the two summary lines, or the
// message that says what failed (two lines when a read error also cost
// lines of the CSV, in the order the failures happened).
std::string report_text(const RunReport& report);

}  // namespace keldro

#include "convert.hpp"

#include <charconv>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/files.hpp"
#include "platform/output_file.hpp"
#include "platform/processors.hpp"

namespace keldro {

namespace {

bool is_separator(char c) { return c == '\\' || c == '/'; }

struct NameParts {
  std::string_view drive;  // "X:" or empty
  std::string_view directory;
  std::string_view base;
  std::string_view extension;  // from the last dot of the last component
};

NameParts split_name(std::string_view name) {
  NameParts parts;
  // Any character followed by a colon is a drive; a colon elsewhere is not.
  if (name.size() >= 2 && name[1] == ':') {
    parts.drive = name.substr(0, 2);
    name.remove_prefix(2);
  }
  const std::size_t separator = name.find_last_of("\\/");
  const std::size_t last_start = separator == std::string_view::npos ? 0 : separator + 1;
  const std::string_view last = name.substr(last_start);
  if (last == "." || last == "..") {
    parts.directory = name;
    return parts;
  }
  const std::size_t dot = last.rfind('.');
  const std::string_view stem = last.substr(0, dot);
  if (dot != std::string_view::npos) parts.extension = last.substr(dot);
  if (stem == "." || stem == "..") {
    // "..x" names the directory "." with extension ".x", as Windows has it.
    parts.directory = name.substr(0, last_start + stem.size());
  } else {
    parts.directory = name.substr(0, last_start);
    parts.base = stem;
  }
  return parts;
}

bool fits(std::string_view name, std::size_t limit) {
  return platform::name_units(name) <= limit;
}

// "00" to "99": two digits at a time halve the divisions.
constexpr char digit_pairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

char* put_two_digits(char* out, std::uint32_t value) {  // value < 100
  std::memcpy(out, digit_pairs + 2 * value, 2);
  return out + 2;
}

char* put_unsigned(char* out, std::uint32_t value) {
  if (value < 10) {
    *out = static_cast<char>('0' + value);
    return out + 1;
  }
  if (value < 100) return put_two_digits(out, value);
  if (value < 1000) {
    *out = static_cast<char>('0' + value / 100);
    return put_two_digits(out + 1, value % 100);
  }
  return std::to_chars(out, out + 10, value).ptr;
}

// A position as text: raw / 60000 degrees to five decimals, that is
// round(5 * raw / 3) hundred-thousandths. The fraction of 5 * raw / 3 is 0,
// 1/3 or 2/3, so rounding never meets a tie, and a non-zero raw never
// rounds to 0 (no "-0.00000").
struct Degrees {
  bool negative;
  std::uint32_t whole;
  std::uint32_t fraction;  // hundred-thousandths
};

Degrees degrees_text(std::int32_t raw) {
  const std::int64_t scaled = 5 * static_cast<std::int64_t>(raw);
  const std::uint64_t magnitude = static_cast<std::uint64_t>(scaled < 0 ? -scaled : scaled);
  // At most 5 * 2^31 / 3 + 1, which fits 32 bits.
  const auto units = static_cast<std::uint32_t>((magnitude + 1) / 3);
  return {scaled < 0, units / 100000, units % 100000};
}

char* put_degrees(char* out, const Degrees& d) {
  if (d.negative) *out++ = '-';
  out = put_unsigned(out, d.whole);
  *out++ = '.';
  *out++ = static_cast<char>('0' + d.fraction / 10000);
  out = put_two_digits(out, d.fraction / 100 % 100);
  return put_two_digits(out, d.fraction % 100);
}

// Buffers the CSV so that a large log costs few writes. A failed write is
// remembered; nothing more is written after it.
class CsvWriter {
 public:
  explicit CsvWriter(platform::OutputFile file)
      : file_(std::move(file)), buffer_(new char[buffer_size]) {}

  // @return false once any write has failed.
  bool put(const Sounding& fix) {
    if (used_ + max_line_size > buffer_size) flush();
    used_ += format_line(fix, buffer_.get() + used_);
    return ok_;
  }

  // After a successful scan: writes what is buffered and makes it the CSV.
  // @return false when any write, this flush or the close failed.
  bool finish() {
    flush();
    if (!ok_) {
      file_.abandon();  // some lines are missing: an earlier CSV stays
      return false;
    }
    return file_.close();
  }

  // After a failed scan: keeps the lines put so far where a failed run
  // keeps them (written in place), else drops them and leaves the CSV that
  // was there before as it was. @return false when some of the lines that
  // should stay were lost (a write or the close failed).
  bool give_up() {
    if (!file_.keeps_partial_output()) {
      file_.abandon();
      return true;
    }
    flush();
    const bool closed = file_.abandon();
    return ok_ && closed;
  }

 private:
  void flush() {
    if (ok_ && used_ > 0) {
      ok_ = file_.write(reinterpret_cast<const unsigned char*>(buffer_.get()), used_);
    }
    used_ = 0;
  }

  platform::OutputFile file_;
  static constexpr std::size_t buffer_size = 256 * 1024;
  std::unique_ptr<char[]> buffer_;  // uninitialised: pages are touched as filled
  std::size_t used_ = 0;
  bool ok_ = true;
};

// Keeps a fix unless it repeats the last line written, which is how
// repeats are judged (not against the last record).
class FixFilter {
 public:
  bool is_new(const Sounding& fix) const { return !have_last_ || !(last_ == fix); }
  void written(const Sounding& fix) {
    last_ = fix;
    have_last_ = true;
  }

 private:
  Sounding last_{};
  bool have_last_ = false;
};

// One pass over the records: depth, then latitude, then longitude, each
// test leaving the record at once; only the end of the data stops the scan.
// Most records are decoded where they lie in the block read; the record
// where a block begins, and one the end of the log cuts, go through the
// field readers, which read them the same way, field by field.
// GCC takes a function called once from main as cold and compiles it for
// size (divisions for the digits); this one is where the time goes.
// `progress` hears of each block once its records are scanned: a pointer
// test per block, nothing per record.
[[gnu::hot, gnu::noinline]] RunReport scan(LogStream& log, CsvWriter& csv,
                                           ProgressObserver* progress) {
  RunReport report{RunStatus::done, 0, 0};
  FixFilter filter;
  // The scan ends at record n: where the data ran out, a read failed, or a
  // line could not be written.
  const auto end_at = [&](std::int64_t n, RunStatus status) {
    report.records = n;
    report.status = status;
    return report;
  };
  const auto read_stop = [&](std::int64_t n, ReadStatus why) {
    return end_at(n, why == ReadStatus::read_error ? RunStatus::cannot_read_log
                                                   : RunStatus::done);
  };
  const auto put = [&](const Sounding& fix) {
    if (!csv.put(fix)) return false;
    filter.written(fix);
    ++report.points;
    return true;
  };
  for (std::int64_t n = 0;; ++n) {
    const RecordRun run = log.records_from(n);
    const unsigned char* record = run.data;
    for (std::int64_t i = 0; i < run.count; ++i, record += record_size) {
      if (!depth_raw_valid(depth_raw_in(record))) continue;
      const std::int32_t latitude = latitude_raw_in(record);
      if (!latitude_valid(latitude)) continue;
      const std::int32_t longitude = longitude_raw_in(record);
      if (!longitude_valid(longitude)) continue;
      const Sounding fix{latitude, longitude, depth_raw_in(record)};
      if (filter.is_new(fix) && !put(fix)) return end_at(n + i, RunStatus::cannot_write_csv);
    }
    if (run.count > 0) {
      n += run.count - 1;
      if (progress != nullptr) {
        progress->advanced(static_cast<std::uint64_t>((n + 1) * record_size), report.points);
      }
      continue;
    }

    const auto depth = read_depth_raw(log, n);
    if (depth.status != ReadStatus::ok) return read_stop(n, depth.status);
    if (!depth_raw_valid(depth.value)) continue;
    const auto latitude = read_latitude_raw(log, n);
    if (latitude.status != ReadStatus::ok) return read_stop(n, latitude.status);
    if (!latitude_valid(latitude.value)) continue;
    const auto longitude = read_longitude_raw(log, n);
    if (longitude.status != ReadStatus::ok) return read_stop(n, longitude.status);
    if (!longitude_valid(longitude.value)) continue;
    const Sounding fix{latitude.value, longitude.value, depth.value};
    if (filter.is_new(fix) && !put(fix)) return end_at(n, RunStatus::cannot_write_csv);
  }
}

}  // namespace

std::optional<std::string> derive_name(std::string_view typed,
                                       std::string_view extension) {
  // A longer argument would have to be cut, and a cut name may be another
  // file's: refuse it.
  if (!fits(typed, max_name_units)) return std::nullopt;
  const NameParts parts = split_name(typed);
  // The typed extension is dropped, so its length never matters (cutting it
  // to 255 would name the same file). A directory or base name over 255 needs
  // no test of its own: the derived name holds it whole plus ".KVL", and is
  // refused below.
  std::string name;
  name.reserve(typed.size() + extension.size() + 2);
  name += parts.drive;
  name += parts.directory;
  if (!parts.directory.empty() && !is_separator(parts.directory.back())) name += '\\';
  name += parts.base;
  name += '.';
  name += extension;
  if (!fits(name, max_name_units)) return std::nullopt;
  return name;
}

std::size_t format_line(const Sounding& fix, char* out) {
  // Both positions are worked out before either is written, so that the
  // two chains of multiplications run side by side.
  const Degrees latitude = degrees_text(fix.latitude);
  const Degrees longitude = degrees_text(fix.longitude);
  char* p = put_degrees(out, latitude);
  *p++ = ',';
  p = put_degrees(p, longitude);
  *p++ = ',';
  p = put_unsigned(p, fix.depth / 10u);
  *p++ = '.';
  *p++ = static_cast<char>('0' + fix.depth % 10u);
  // CR LF written as bytes: the file is binary on every platform.
  *p++ = '\r';
  *p++ = '\n';
  return static_cast<std::size_t>(p - out);
}

RunReport convert_files(LogStream& log, platform::OutputFile csv_file,
                        ProgressObserver* progress) {
  CsvWriter csv(std::move(csv_file));
  RunReport report = scan(log, csv, progress);
  if (report.status == RunStatus::done) {
    if (!csv.finish()) report.status = RunStatus::cannot_write_csv;
  } else if (!csv.give_up() && report.status == RunStatus::cannot_read_log) {
    // The lines before a read error were lost as well: say so too.
    report.csv_lost_too = true;
  }
  return report;
}

RunReport run_conversion(std::string_view name, ProgressObserver* progress) {
  const auto log_name = derive_name(name, "KVL");
  if (!log_name) return {RunStatus::cannot_open_log, 0, 0};
  // Reading ahead pays only with a second processor to read on; on one it
  // would just take turns with the scan, at the cost of the switches.
  const auto reading = platform::usable_processors() > 1 ? BlockReader::Mode::read_ahead
                                                         : BlockReader::Mode::same_thread;
  const std::string log_name_found = platform::with_extension_case_found(*log_name);
  auto log = LogStream::open(log_name_found, reading);
  if (!log) return {RunStatus::cannot_open_log, 0, 0};

  const auto csv_name = derive_name(name, "CSV");
  auto csv_file = csv_name ? platform::OutputFile::create(*csv_name, log->file())
                           : std::nullopt;
  if (!csv_file) return {RunStatus::cannot_open_csv, 0, 0};
  if (progress != nullptr) {
    // Its own name, without the folder: the line has little room.
    progress->started(std::string_view(log_name_found)
                          .substr(log_name_found.find_last_of("\\/") + 1),
                      log->file().size());
  }
  // The CSV is closed first, then the log (when `log` goes out of scope).
  return convert_files(*log, std::move(*csv_file), progress);
}

std::string report_text(const RunReport& report) {
  switch (report.status) {
    case RunStatus::done:
      return "data number " + std::to_string(report.records) + "\nvalid data " +
             std::to_string(report.points) + "\n";
    case RunStatus::cannot_open_log:
      return "Can't open .KVL file!\n";
    case RunStatus::cannot_open_csv:
      return "Can't open .CSV file!\n";
    case RunStatus::cannot_read_log:
      return report.csv_lost_too ? "Can't read .KVL file!\nCan't write .CSV file!\n"
                                 : "Can't read .KVL file!\n";
    case RunStatus::cannot_write_csv:
      return "Can't write .CSV file!\n";
  }
  return {};
}

}  // namespace keldro

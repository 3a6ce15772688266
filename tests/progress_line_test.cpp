// The progress line's text: sizes as people read them, the share read, and
// a line cut to the terminal's width.
#include "progress_line.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace keldro {
namespace {

TEST(ProgressLine, SizesInBinaryUnitsCutNotRounded) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  };
  const Case cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1535, "1.4 KiB"},           // 1.499: cut, never rounded up
      {10 * 1024 - 1, "9.9 KiB"},
      {10 * 1024, "10 KiB"},
      {1024 * 1024 - 1, "1023 KiB"},
      {1024 * 1024, "1.0 MiB"},
      {512ull << 20, "512 MiB"},
      {(1ull << 30) * 14 / 10, "1.3 GiB"},  // 1.39999 GiB
      {3ull << 40, "3.0 TiB"},
      {UINT64_MAX, "15 EiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(size_text(c.bytes), c.text);
  }
}

TEST(ProgressLine, TextShowsTheShareOnlyOfAKnownSize) {
  struct Case {
    std::uint64_t bytes;
    std::uint64_t size;
    std::int64_t points;
    const char* text;
  };
  const Case cases[] = {
      {512ull << 20, (1ull << 30) * 3 / 2, 1204118, "trip.KVL  33 %  512 MiB of 1.5 GiB  1,204,118 points"},
      {0, 1000, 0, "trip.KVL  0 %  0 B of 1000 B  0 points"},
      {999, 1000, 999, "trip.KVL  99 %  999 B of 1000 B  999 points"},
      {1000, 1000, 1000, "trip.KVL  100 %  1000 B of 1000 B  1,000 points"},
      // A log still growing: more read than it had at open, capped.
      {3000, 1000, 100, "trip.KVL  100 %  2.9 KiB of 1000 B  100 points"},
      // A pipe or a device: no size, no share.
      {5ull << 20, 0, 12, "trip.KVL  5.0 MiB  12 points"},
      {UINT64_MAX, UINT64_MAX - 1, 123456789012, "trip.KVL  100 %  15 EiB of 15 EiB  123,456,789,012 points"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(progress_text("trip.KVL", c.bytes, c.size, c.points), c.text);
  }
}

// A name is shown so that it cannot move the cursor, and a character
// other than ASCII is counted as wide as any can be: the line never wraps,
// and its wipe covers all of it.
TEST(ProgressLine, NamesShowNoControlAndCountEveryCharacterAtItsWidest) {
  struct Case {
    const char* name;
    const char* shown;
    std::size_t columns;
  };
  const Case cases[] = {
      {"trip.KVL", "trip.KVL", 8},
      {"f\xc3\xb8r.KVL", "f\xc3\xb8r.KVL", 8},            // ø: 2 bytes, counted 2
      {"\xe8\x88\xaa\xe6\xb5\xb7.KVL", "\xe8\x88\xaa\xe6\xb5\xb7.KVL", 8},  // 航海: wide
      {"\xf0\x9f\x9a\xa4.KVL", "\xf0\x9f\x9a\xa4.KVL", 6},    // an emoji
      {"a\nb\x1b[2J.KVL", "a?b?[2J.KVL", 11},                   // C0: line feed, escape
      {"x\xc2\x9b" "A\xc2\x85y.KVL", "x?A?y.KVL", 9},            // C1: CSI, NEL
      {"del\x7f.KVL", "del?.KVL", 8},
      {"\xb5\xb5x.KVL", "??x.KVL", 7},                          // stray bytes
      {"cut\xe6\xb8", "cut??", 5},                               // a character cut short
      {"\xc0\xafx", "??x", 3},                                  // an overlong lead
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    const std::string shown = display_name(c.name);
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(columns_of(shown), c.columns);
  }
}

TEST(ProgressLine, FitCutsWholeCharactersToTheColumns) {
  struct Case {
    const char* text;
    std::size_t columns;
    const char* fitted;
  };
  const Case cases[] = {
      {"trip.KVL  5 points", 80, "trip.KVL  5 points"},
      {"trip.KVL  5 points", 8, "trip.KVL"},
      {"trip.KVL", 0, ""},
      {"f\xc3\xb8r.KVL", 3, "f\xc3\xb8"},        // ø counted 2 columns
      {"f\xc3\xb8r.KVL", 2, "f"},                 // never half a character
      {"\xe6\xb8\xaf.KVL", 1, ""},
      {"\xe6\xb8\xaf.KVL", 2, "\xe6\xb8\xaf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string_view fitted = fit_columns(c.text, c.columns);
    EXPECT_EQ(fitted, c.fitted);
    EXPECT_LE(columns_of(fitted), c.columns);
  }
}

}  // namespace
}  // namespace keldro

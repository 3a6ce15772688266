// Names between UTF-16 and WTF-8: every UTF-16 name survives the round trip,
// and bytes that are not UTF-8 stand for themselves, one unit each.
#include "platform/wtf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace keldro::platform {
namespace {

TEST(Wtf8, Utf16RoundTripsUnchanged) {
  // utf16                                   wtf8
  const struct {
    std::u16string utf16;
    std::string wtf8;
  } cases[] = {
      {u"trip.KVL", "trip.KVL"},
      {u"\u00e4", "\xc3\xa4"},
      {u"\u6771\u4eac", "\xe6\x9d\xb1\xe4\xba\xac"},
      {u"\U0001F6A2", "\xf0\x9f\x9a\xa2"},             // a pair: one 4-byte sequence
      {std::u16string(1, u'\xd800'), "\xed\xa0\x80"},  // unpaired high surrogate
      {std::u16string(1, u'\xdc00') + u"x", "\xed\xb0\x80x"},
      {u"\uffff", "\xef\xbf\xbf"},
      {u"\U0010FFFF", "\xf4\x8f\xbf\xbf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wtf8);
    EXPECT_EQ(wtf8_from_utf16(c.utf16), c.wtf8);
    EXPECT_EQ(utf16_from_wtf8(c.wtf8), c.utf16);
  }
}

TEST(Wtf8, BytesThatStartNoSequenceStandForThemselves) {
  // wtf8 bytes                 utf16 units
  const struct {
    std::string wtf8;
    std::u16string utf16;
  } cases[] = {
      {"\x80", u"\u0080"},                        // stray continuation byte
      {"\xc3", u"\u00c3"},                        // cut short at the end
      {"\xe6\x9d", u"\u00e6\u009d"},
      {"\xc3x", u"\u00c3x"},                      // not followed by a continuation
      {"\xf8\x88\x80\x80\x80", u"\u00f8\u0088\u0080\u0080\u0080"},  // F8 to FF lead no sequence
      {"\xfc\x80\x80", u"\u00fc\u0080\u0080"},
      {"\xf8\x88\x80", u"\u00f8\u0088\u0080"},    // not a 3-byte lead (U+8200)
      {"\xfc\x80\x80\x80", u"\u00fc\u0080\u0080\u0080"},  // nor a 4-byte one (U+100000)
      {"\xff\xfe", u"\u00ff\u00fe"},
      {"\xc0\xaf", u"\u00c0\u00af"},              // overlong '/'
      {"\xc1\xbf", u"\u00c1\u00bf"},
      {"\xe0\x80\xaf", u"\u00e0\u0080\u00af"},    // overlong, 3 bytes
      {"\xf0\x80\x80\xaf", u"\u00f0\u0080\u0080\u00af"},  // overlong, 4 bytes
      {"\xf4\x90\x80\x80", u"\u00f4\u0090\u0080\u0080"},  // above U+10FFFF
      {"\xf7\xbf\xbf\xbf", u"\u00f7\u00bf\u00bf\u00bf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.wtf8));
    EXPECT_EQ(utf16_from_wtf8(c.wtf8), c.utf16);
  }
}

}  // namespace
}  // namespace keldro::platform

/*
 * Converts names between UTF-16 and WTF-8 with no shared state. wtf8_from_utf16 joins each valid
 * surrogate pair into one code point and encodes every other unit as it stands. utf16_from_wtf8
 * steps through the bytes with decode; a length of 0 makes a byte one Latin-1 unit.
 */
#include "platform/wtf8.hpp"

#include <cstddef>
#include <cstdint>

namespace keldro::platform {

std::string wtf8_from_utf16(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    std::uint32_t c = utf16[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
        utf16[i + 1] <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<std::uint32_t>(utf16[i + 1]) - 0xDC00);
      ++i;
    }
    // A lone surrogate lands in the 3-byte branch, since it is below 0x10000.
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | c >> 18);
      out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

namespace {

// The code point of the sequence starting at `at`, and its length in bytes;
// length 0 when the bytes there start no valid sequence.
struct Decoded {
  std::uint32_t code_point;
  std::size_t length;
};

Decoded decode(std::string_view s, std::size_t at) {
  const auto lead = static_cast<unsigned char>(s[at]);
  std::size_t length;
  std::uint32_t smallest;  // below this the sequence is overlong
  if (lead >= 0xC0 && lead < 0xE0) {
    length = 2;
    smallest = 0x80;
  } else if (lead >= 0xE0 && lead < 0xF0) {
    length = 3;
    smallest = 0x800;
  } else if (lead >= 0xF0 && lead < 0xF8) {
    length = 4;
    smallest = 0x10000;
  } else {
    return {lead, 0};  // ASCII, a continuation byte, or F8 to FF
  }
  // The caller keeps at below s.size(), so this subtraction cannot wrap.
  if (s.size() - at < length) return {lead, 0};
  // Keeps the lead's payload bits: 0x1F for length 2, 0x0F for 3, 0x07 for 4.
  std::uint32_t c = lead & (0x7Fu >> length);
  for (std::size_t k = 1; k < length; ++k) {
    const auto b = static_cast<unsigned char>(s[at + k]);
    if ((b & 0xC0) != 0x80) return {lead, 0};
    c = c << 6 | (b & 0x3Fu);
  }
  // C0 80 decodes to 0, below 0x80, so it is refused as overlong. Surrogates D800 to DFFF pass,
  // which lets unpaired ones round-trip.
  if (c < smallest || c > 0x10FFFF) return {lead, 0};
  return {c, length};
}

}  // namespace

std::u16string utf16_from_wtf8(std::string_view wtf8) {
  std::u16string out;
  out.reserve(wtf8.size());
  std::size_t i = 0;
  while (i < wtf8.size()) {
    const Decoded d = decode(wtf8, i);
    if (d.length == 0) {  // ASCII, or a byte standing for itself
      out += static_cast<char16_t>(static_cast<unsigned char>(wtf8[i]));
      ++i;
      continue;
    }
    i += d.length;
    // 0x1F600 gives c = 0xF600, which splits into D83D and DE00.
    if (d.code_point >= 0x10000) {
      const std::uint32_t c = d.code_point - 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(d.code_point);
    }
  }
  return out;
}

}  // namespace keldro::platform

// Names between Windows' UTF-16 and the UTF-8 the rest of the program uses.
// WTF-8 is UTF-8 that may also carry unpaired surrogates, which Windows
// names can hold: every UTF-16 name survives the round trip unchanged.
#pragma once

#include <string>
#include <string_view>

namespace keldro::platform {

// @return `utf16` as WTF-8: surrogate pairs as one 4-byte sequence, an
// unpaired surrogate as its own 3-byte sequence. Never fails.
std::string wtf8_from_utf16(std::u16string_view utf16);

// The inverse of wtf8_from_utf16. A byte that starts no valid sequence
// (a stray continuation byte, a lead byte F8 to FF, a sequence cut short,
// overlong or above U+10FFFF) stands for itself as a Latin-1 character, so
// no name is ever refused here. @return the UTF-16 text.
std::u16string utf16_from_wtf8(std::string_view wtf8);

}  // namespace keldro::platform

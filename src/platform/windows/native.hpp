// What the Windows sources share: handles as FileHandle holds them, names
// between UTF-8 (WTF-8) and the wide-character (UTF-16) calls, and whether
// two handles are one file. Internal to src/platform/windows/.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <string>
#include <string_view>

#include "platform/files.hpp"
#include "platform/wtf8.hpp"

namespace keldro::platform {

inline HANDLE as_handle(FileHandle::Native handle) { return reinterpret_cast<HANDLE>(handle); }

inline FileHandle::Native owned(HANDLE handle) {
  return reinterpret_cast<FileHandle::Native>(handle);
}

inline std::wstring to_wide(std::string_view utf8) {
  const std::u16string utf16 = utf16_from_wtf8(utf8);
  return std::wstring(utf16.begin(), utf16.end());
}

inline std::string to_utf8(const wchar_t* wide) {
  std::u16string utf16;
  for (const wchar_t* p = wide; *p != 0; ++p) utf16 += static_cast<char16_t>(*p);
  return wtf8_from_utf16(utf16);
}

// @return whether two open handles are one file; "same" when it cannot be
// told, since refusing is safer than truncating what may be the log.
bool same_file(HANDLE a, HANDLE b);

}  // namespace keldro::platform

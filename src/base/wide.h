/*
 * Converts between UTF-8 and UTF-16 and reads environment variables, each time with one Win32 call
 * for the length and a second to fill a string of that size.
 */
#pragma once

// UTF-8 inside the agent, UTF-16 at Win32 calls.

#include <windows.h>

#include <string>
#include <string_view>

namespace agent {

inline std::wstring widen(std::string_view s) {
  // The conversion call treats a length of zero as an error, so empty text returns early.
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

inline std::string narrow(std::wstring_view w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

inline std::wstring envW(const wchar_t* name) {
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring v(n, L'\0');
  n = GetEnvironmentVariableW(name, v.data(), n);
  // The first count included the closing zero, the second does not; resizing cuts it off.
  v.resize(n);
  return v;
}

}  // namespace agent

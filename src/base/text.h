#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace agent {

// White space as the C locale knows it: blank, tab, line feed, carriage return, form feed, vertical tab.
bool isSpace(char c);
std::string trim(std::string_view s);
std::string trimRight(std::string_view s, std::string_view chars);
std::string lower(std::string_view s);
bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
// A number written in decimal digits only, at most 19 of them (no sign, no blanks); none otherwise.
std::optional<uint64_t> decimalNumber(std::string_view s);

// Quoted: between double quotation marks, with a backslash before a quotation mark or backslash,
// and characters that do not print as escapes: \n, \t and the like, \uXXXX or \UXXXXXXXX for
// other characters, and \xXX for each byte that is not UTF-8 ("a \"b\"\n").
std::string quote(std::string_view s);

// Every byte but letters, digits and "-", ".", "_", "~" as "%" and two upper-case hex digits;
// with blankAsPlus a blank as "+" (the form encoding).
std::string percentEscape(std::string_view s, bool blankAsPlus = false);

// Lowercase hexadecimal, two digits per byte, high half first.
std::string hexEncode(std::string_view bytes);
// Decodes an even number of hex digits; returns false on anything else.
bool hexDecode(std::string_view hex, std::string& out);

// The clock text shown to the shop keeper: 9:05:07 PM, local time.
std::string clockText(std::chrono::system_clock::time_point t);
std::string clockText(int hour24, int minute, int second);
// The local date of a time as "2025-06-14": the shop's day.
std::string dateText(std::chrono::system_clock::time_point t);

// Replaces every byte sequence that is not valid UTF-8 with U+FFFD, one per maximal bad part,
// as a lenient decoder does.
std::string toValidUtf8(std::string_view s);

// Non-blank lines, trimmed, in order; carriage returns are dropped first.
std::vector<std::string> splitLines(std::string_view s);

}  // namespace agent

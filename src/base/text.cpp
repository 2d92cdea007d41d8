/*
 * Plain text helpers that take views and, hexDecode apart, return fresh strings. One strict
 * reader, utf8SeqLen, serves both toValidUtf8 and quote, which differ in what they do when it
 * finds no valid sequence: the first writes one replacement character and skips the whole bad
 * part, the second escapes a single byte and tries again at the next. quote and hexEncode share
 * one hex digit writer. The time functions turn a time point into local time first, and both
 * clockText forms end in the same twelve-hour wording.
 */
#include "base/text.h"

#include <ctime>

namespace agent {

// Compared by hand, so the locale plays no part and a byte of 0x80 or above, possibly negative as
// a char, is simply not white space.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string trim(std::string_view s) {
  // The ends close in on each other and stop when they meet, so text of blanks only gives an empty
  // string.
  size_t b = 0, e = s.size();
  while (b < e && isSpace(s[b])) ++b;
  while (e > b && isSpace(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

// chars is a set of characters, not a suffix: "a/b//" with "/" gives "a/b".
std::string trimRight(std::string_view s, std::string_view chars) {
  size_t e = s.size();
  while (e > 0 && chars.find(s[e - 1]) != std::string_view::npos) --e;
  return std::string(s.substr(0, e));
}

std::string lower(std::string_view s) {
  std::string out(s);
  // Only ASCII letters change, so the bytes of longer UTF-8 sequences and the length stay as they
  // were.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool endsWith(std::string_view s, std::string_view p) {
  // The size test comes first because the subtraction would wrap around for a suffix longer than
  // s.
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

std::optional<uint64_t> decimalNumber(std::string_view s) {
  // Nineteen nines still fit in 64 bits, so the loop below cannot overflow; twenty digits could.
  if (s.empty() || s.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
size_t utf8SeqLen(std::string_view s, size_t i, uint32_t* cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  // The lead byte sets the length n, the first bits of v, and min, the smallest code point that
  // needs that length. C3 A9 starts with v = 3 and ends as 3 * 64 + 0x29 = 0xE9.
  size_t n;
  uint32_t v;
  uint32_t min;
  if ((c & 0xE0) == 0xC0) {
    n = 2, v = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, v = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, v = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Must come before the loop, which reads up to s[i + n - 1].
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(i + k) & 0x3F);
  }
  // Refuses overlong forms, surrogates and values past the end of Unicode: C0 AF would give 0x2F,
  // below its min of 0x80.
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return n;
}

// How many bytes a lenient decoder swallows for one bad sequence at s[i]: the longest prefix
// that could still have begun a valid sequence, at least one byte.
size_t badSeqLen(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  // C0, C1 and F5 upwards can begin no valid sequence, so they count as one bad byte alone, as
  // does a stray continuation byte.
  size_t n = (c & 0xE0) == 0xC0 && c >= 0xC2 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 1;
  if (n == 1) return 1;
  size_t k = 1;
  for (; k < n && i + k < s.size(); ++k) {
    unsigned char d = b(i + k);
    unsigned char lo = 0x80, hi = 0xBF;
    // After these four leads the second byte has a narrower range: E0 and F0 would otherwise allow
    // overlong forms, ED surrogates, and F4 values above U+10FFFF.
    if (k == 1) {
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    if (d < lo || d > hi) break;
  }
  // For E2 82 41 the loop accepts 82 and stops at 41, giving 2: one replacement for two bytes, and
  // the "A" survives.
  return k;
}

}  // namespace

std::string toValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    uint32_t cp;
    size_t n = utf8SeqLen(s, i, &cp);
    if (n > 0) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      // These bytes are U+FFFD in UTF-8. badSeqLen gives at least 1, so the loop moves on.
      out.append("\xEF\xBF\xBD");
      i += badSeqLen(s, i);
    }
  }
  return out;
}

namespace {

bool isPrintableRune(uint32_t cp) {
  // What prints, for the characters an order or printer name carries: not the controls (C0, DEL
  // and C1), the soft hyphen, the line and paragraph separators, the byte-order mark, the
  // private-use area, the two non-characters at the end of the plane, nor the spaces and
  // zero-width marks from U+2000 to U+200F.
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return false;
  if (cp == 0xAD) return false;
  if (cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;
  if (cp == 0xFFFE || cp == 0xFFFF) return false;
  if (cp >= 0x2000 && cp <= 0x200F) return false;
  return true;
}

void appendHex(std::string& out, uint32_t v, int digits) {
  static const char* kHex = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(v >> (i * 4)) & 0xF]);
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    uint32_t cp;
    size_t n = utf8SeqLen(s, i, &cp);
    // Only one byte is passed over, so a cut-off sequence E2 82 comes out as two escapes,
    // \xe2\x82.
    if (n == 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    if (cp == '"' || cp == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (isPrintableRune(cp)) {
      out.append(s.substr(i, n));
    } else {
      switch (cp) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (cp < 0x80) {
            out += "\\x";
            appendHex(out, cp, 2);
          } else if (cp < 0x10000) {
            out += "\\u";
            appendHex(out, cp, 4);
          } else {
            out += "\\U";
            appendHex(out, cp, 8);
          }
      }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

std::string hexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) appendHex(out, c, 2);
  return out;
}

bool hexDecode(std::string_view hex, std::string& out) {
  if (hex.size() % 2) return false;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // An odd length returns before this and leaves out untouched; a bad digit later leaves the pairs
  // decoded so far in it.
  out.clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    int h = val(hex[i]), l = val(hex[i + 1]);
    if (h < 0 || l < 0) return false;
    out.push_back(static_cast<char>(h * 16 + l));
  }
  return true;
}

std::string clockText(int hour24, int minute, int second) {
  // Hours 0 and 12 both leave 0 and are shown as 12, so 0:05:07 reads "12:05:07 AM" and 13 becomes
  // 1 PM.
  int h = hour24 % 12;
  if (h == 0) h = 12;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%d:%02d:%02d %s", h, minute, second, hour24 < 12 ? "AM" : "PM");
  return buf;
}

namespace {

std::tm localTime(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  // The two platforms take the arguments in opposite order; both fill this local tm rather than a
  // buffer shared between threads.
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &tt);
#else
  localtime_r(&tt, &tm);
#endif
  return tm;
}

}  // namespace

std::string clockText(std::chrono::system_clock::time_point t) {
  std::tm tm = localTime(t);
  return clockText(tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string dateText(std::chrono::system_clock::time_point t) {
  std::tm tm = localTime(t);
  char buf[32];
  // tm counts years from 1900 and months from 0, so 125 and 5 print as 2025-06.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

std::vector<std::string> splitLines(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (char c : text)
    if (c != '\r') s.push_back(c);
  std::vector<std::string> out;
  size_t start = 0;
  // With <= the text after the last line feed gets its turn too; start then becomes size + 1 and
  // ends the loop.
  while (start <= s.size()) {
    size_t e = s.find('\n', start);
    if (e == std::string::npos) e = s.size();
    std::string line = trim(std::string_view(s).substr(start, e - start));
    if (!line.empty()) out.push_back(std::move(line));
    start = e + 1;
  }
  return out;
}

std::string percentEscape(std::string_view s, bool blankAsPlus) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    // Unsigned, so that c >> 4 stays within 0 to 15 as an index; C3 becomes "%C3".
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(ch);
    } else if (c == ' ' && blankAsPlus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace agent

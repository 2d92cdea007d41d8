/*
 * Runs the text helpers on small inputs with known results: quoting, trimming, lower case, clock
 * times, UTF-8 repair, line splitting and hex. Inputs holding a zero byte are built with an
 * explicit length, since a plain literal would end at that byte.
 */
#include <gtest/gtest.h>

#include "base/text.h"

using namespace agent;

TEST(Text, Quote) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"HP LaserJet", R"("HP LaserJet")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\Users\Shop)", R"("C:\\Users\\Shop")"},
      {"tab\there\nnl", R"("tab\there\nnl")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", R"("bad\xff")"},
      {"\xc2\x85", R"("\u0085")"},
      {".docx", R"(".docx")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

TEST(Text, TrimAndCase) {
  EXPECT_EQ(trim("  a b \t\r\n"), "a b");
  EXPECT_EQ(trim(" \n "), "");
  EXPECT_EQ(trimRight("https://x//", "/"), "https://x");
  // Only the ASCII letters change; the Ü keeps its case.
  EXPECT_EQ(lower("AbC-Ü"), "abc-Ü");
}

// Hours 0 and 12 both show as 12, and 21 becomes 9 PM. Minutes and seconds are padded to two
// digits, the hour is not.
TEST(Text, ClockText) {
  struct Case {
    int h, m, s;
    const char* want;
  } cases[] = {
      {21, 5, 7, "9:05:07 PM"},    {0, 0, 0, "12:00:00 AM"}, {12, 30, 59, "12:30:59 PM"},
      {11, 59, 59, "11:59:59 AM"}, {1, 2, 3, "1:02:03 AM"},
  };
  for (const auto& c : cases) EXPECT_EQ(clockText(c.h, c.m, c.s), c.want);
}

TEST(Text, ValidUtf8) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b"},
      {"\xe2\x82", "\xef\xbf\xbd"},                              // a cut three-byte sequence is one replacement
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                  // overlong form: each byte on its own
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(toValidUtf8(c.in), c.want);
}

TEST(Text, SplitLines) {
  EXPECT_EQ(splitLines("Name\r\nHP One \r\n\r\n  Office Jet\n"),
            (std::vector<std::string>{"Name", "HP One", "Office Jet"}));
  // A carriage return inside a line is dropped and does not split it.
  EXPECT_EQ(splitLines("a\rb\n"), (std::vector<std::string>{"ab"}));
  EXPECT_TRUE(splitLines(" \n\t\n").empty());
}

TEST(Text, Hex) {
  EXPECT_EQ(hexEncode(std::string("\x00\xab\x10", 3)), "00ab10");
  std::string out;
  EXPECT_TRUE(hexDecode("00AB10", out));
  EXPECT_EQ(out, std::string("\x00\xab\x10", 3));
  // An odd number of digits is refused, as is a character that is no hex digit.
  EXPECT_FALSE(hexDecode("abc", out));
  EXPECT_FALSE(hexDecode("zz", out));
}

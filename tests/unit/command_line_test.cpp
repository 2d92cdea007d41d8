#include "platform/command_line.h"

#include <gtest/gtest.h>

#include <random>

#ifdef _WIN32
// shellapi.h needs windows.h first.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include "base/wide.h"
#endif

using namespace agent;

namespace {

// How CommandLineToArgvW splits a line, written out independently of the builder: the program
// runs to the next quotation mark (when it starts with one) or blank; after it, 2n backslashes
// and a quotation mark give n backslashes and toggle quoting, 2n+1 give n and a literal mark,
// other backslashes are literal, and inside quotes runs of marks follow the every-third-one rule.
std::vector<std::string> splitLikeWindows(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  std::string prog;
  if (i < s.size() && s[i] == '"') {
    ++i;
    while (i < s.size() && s[i] != '"') prog.push_back(s[i++]);
    if (i < s.size()) ++i;
  } else {
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') prog.push_back(s[i++]);
  }
  out.push_back(prog);
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  if (i >= s.size()) return out;
  out.emplace_back();
  int qcount = 0;
  size_t bcount = 0;
  while (i < s.size()) {
    char c = s[i];
    if ((c == ' ' || c == '\t') && qcount == 0) {
      bcount = 0;
      while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
      if (i < s.size()) out.emplace_back();
    } else if (c == '\\') {
      out.back().push_back(c);
      ++bcount;
      ++i;
    } else if (c == '"') {
      std::string& d = out.back();
      if (bcount % 2 == 0) {
        d.resize(d.size() - bcount / 2);
        ++qcount;
      } else {
        d.resize(d.size() - bcount / 2 - 1);
        d.push_back('"');
      }
      ++i;
      bcount = 0;
      while (i < s.size() && s[i] == '"') {
        if (++qcount == 3) {
          d.push_back('"');
          qcount = 0;
        }
        ++i;
      }
      if (qcount == 2) qcount = 0;
    } else {
      out.back().push_back(c);
      bcount = 0;
      ++i;
    }
  }
  return out;
}

#ifdef _WIN32
std::vector<std::string> splitBySystem(const std::string& line) {
  int n = 0;
  LPWSTR* w = CommandLineToArgvW(widen(line).c_str(), &n);
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(narrow(w[i]));
  LocalFree(w);
  return out;
}
#endif

std::vector<std::string> split(const std::string& line) {
#ifdef _WIN32
  return splitBySystem(line);
#else
  return splitLikeWindows(line);
#endif
}

std::string randomText(std::mt19937& rng, size_t maxLen) {
  // The characters the rules care about, often, and some that they must leave alone.
  static const std::vector<std::string> kPieces = {
      "a", "b", " ", "\t", "\"", "\\", "\\\\", "\"\"", "\xC3\xA9", "\xE2\x82\xAC", "x y", "\\\"", "'", "%", "^", "&"};
  std::uniform_int_distribution<size_t> len(0, maxLen), pick(0, kPieces.size() - 1);
  std::string s;
  for (size_t n = len(rng); n > 0; --n) s += kPieces[pick(rng)];
  return s;
}

}  // namespace

TEST(CommandLine, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::string arg, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", "plain"},
      {"-print-to", "-print-to"},
      {"fit,simplex", "fit,simplex"},
      {"Office Laser", R"("Office Laser")"},
      {"tab\there", "\"tab\there\""},
      {"line\nbreak", "\"line\nbreak\""},
      {R"(C:\no\blank\)", R"(C:\no\blank\)"},  // backslashes without a quotation mark are literal
      {R"(C:\Program Files\x\)", R"("C:\Program Files\x\\")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a\"b)", R"("a\\\"b")"},
      {R"(\\srv\Office "Laser" 2)", R"("\\srv\Office \"Laser\" 2")"},
      {R"(end\\)", R"(end\\)"},
      {R"(end\\ )", R"("end\\ ")"},
      {"\"", R"("\"")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quoteWindowsArg(c.arg), c.want) << c.arg;
    auto back = splitLikeWindows("p " + quoteWindowsArg(c.arg));
    ASSERT_EQ(back.size(), 2u) << c.arg;
    EXPECT_EQ(back[1], c.arg);
  }
}

TEST(CommandLine, ProgramFollowsItsOwnRules) {
  EXPECT_EQ(buildCommandLine(R"(C:\Windows\reg.exe)", {"query"}), R"(C:\Windows\reg.exe query)");
  EXPECT_EQ(buildCommandLine(R"(C:\Program Files\Kovra\SumatraPDF-3.6.1-64.exe)", {"-silent", "a b"}),
            R"("C:\Program Files\Kovra\SumatraPDF-3.6.1-64.exe" -silent "a b")");
  // A trailing backslash is not doubled in the program: nothing is escaped there.
  EXPECT_EQ(buildCommandLine(R"(C:\odd dir\)", {}), R"("C:\odd dir\")");
  EXPECT_EQ(buildCommandLine("", {"x"}), R"("" x)");
}

// Random argument lists come back whole: on Linux through the rules written out above, under
// Wine through the system's own CommandLineToArgvW.
TEST(CommandLine, RoundTripsRandomArguments) {
  std::mt19937 rng(20240607);
  const std::vector<std::string> programs = {R"(C:\Windows\system32\reg.exe)", R"(C:\Program Files\A B\x.exe)",
                                             R"(Z:\tmp\kpa test\SumatraPDF-3.6.1-64.exe)"};
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::string> args;
    std::uniform_int_distribution<int> count(0, 5);
    for (int n = count(rng); n > 0; --n) args.push_back(randomText(rng, 8));
    const std::string& program = programs[static_cast<size_t>(round) % programs.size()];
    std::string line = buildCommandLine(program, args);
    auto back = split(line);
    std::vector<std::string> want = {program};
    want.insert(want.end(), args.begin(), args.end());
    ASSERT_EQ(back, want) << "line: " << line;
  }
}

#ifdef _WIN32
// The written-out rules are what the system does, even for lines the builder never makes; so the
// Linux round trip above checks against Windows' behaviour, not against the builder's own idea.
TEST(CommandLine, WrittenOutRulesMatchTheSystem) {
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    std::string line = "prog " + randomText(rng, 12);
    ASSERT_EQ(splitLikeWindows(line), splitBySystem(line)) << "line: " << line;
  }
  for (std::string line : {R"("C:\a b\p.exe" x)", R"("C:\a b\p.exe"x y)", "p", "p  ", "\"p\""})
    EXPECT_EQ(splitLikeWindows(line), splitBySystem(line)) << line;
}
#endif

// The command line: the input is split at NUL bytes into arguments and parsed with the agent's
// five flags. Every outcome is Ok, Help or Bad with its one line; parsing the same arguments
// again gives the same; plain decimal numbers read as the standard library reads them.

#include <charconv>
#include <string>
#include <vector>

#include "check.h"
#include "startup/startup.h"

using namespace agent;

namespace {

// Empty pieces are kept: "a\0\0b" gives "a", "" and "b", and a NUL at the end adds a last empty
// argument. Empty input gives no arguments, not one empty one.
std::vector<std::string> splitArgs(std::string_view in) {
  std::vector<std::string> args;
  if (in.empty()) return args;
  size_t start = 0;
  for (;;) {
    size_t nul = in.find('\0', start);
    args.emplace_back(in.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  return args;
}

struct Run {
  FlagSet::Parsed parsed;
  Flags flags;
  std::vector<std::string> rest;
};

Run run(const std::vector<std::string>& args) {
  Run r;
  FlagSet fs("kovra-print-agent");
  defineFlags(fs, r.flags);
  r.parsed = fs.parse(args);
  r.rest = fs.rest();
  FUZZ_CHECK(!fs.usage().empty(), "the usage text is never empty");
  return r;
}

// True for "0", "-0" and "-12"; false for "", "-", "+5" and "007". Length is not limited, so
// numbers too big for 64 bits pass and reach the range check below.
bool plainDecimal(std::string_view s) {
  if (s.starts_with('-')) s.remove_prefix(1);
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  auto args = splitArgs(fuzzInput(data, size));
  Run a = run(args);
  switch (a.parsed.outcome) {
    case FlagSet::Outcome::Ok:
    case FlagSet::Outcome::Help: FUZZ_CHECK(a.parsed.error.empty(), "only a refusal has an error line"); break;
    case FlagSet::Outcome::Bad: FUZZ_CHECK(!a.parsed.error.empty(), "a refusal says why"); break;
    default: FUZZ_CHECK(false, "an outcome outside Ok, Help and Bad");
  }
  if (a.parsed.outcome == FlagSet::Outcome::Ok) {
    // Must come before the loop: a longer rest would wrap the unsigned subtraction in the index.
    // With five arguments and a rest of two, rest[0] is compared with args[3].
    FUZZ_CHECK(a.rest.size() <= args.size(), "the rest is part of the arguments");
    for (size_t i = 0; i < a.rest.size(); ++i)
      FUZZ_CHECK(a.rest[i] == args[args.size() - a.rest.size() + i], "the rest is the tail of the arguments");
  }
  // The second run starts from a new FlagSet and new Flags, so a difference means the result hangs
  // on something besides the arguments.
  Run b = run(args);
  FUZZ_CHECK(b.parsed.outcome == a.parsed.outcome && b.parsed.error == a.parsed.error, "parsing is repeatable");
  FUZZ_CHECK(b.flags.port == a.flags.port && b.flags.dataDir == a.flags.dataDir && b.flags.server == a.flags.server &&
                 b.flags.noBrowser == a.flags.noBrowser && b.flags.background == a.flags.background,
             "parsing is repeatable");

  // Each argument is also tried as a number and as a boolean, whatever the flag parser made of it.
  for (const auto& s : args) {
    int64_t v = 0;
    bool range = false;
    bool ok = parseInt64(s, v, range);
    FUZZ_CHECK(!(ok && range), "an out-of-range number is not accepted");
    if (plainDecimal(s)) {
      int64_t want = 0;
      // For "9223372036854775808", one past the largest int64_t, from_chars reports
      // result_out_of_range, so ok must be false and range true.
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), want);
      bool stdOk = ec == std::errc() && p == s.data() + s.size();
      FUZZ_CHECK(ok == stdOk, "a plain decimal is accepted exactly when it fits");
      FUZZ_CHECK(range == (ec == std::errc::result_out_of_range), "out of range exactly when it does not fit");
      if (ok) FUZZ_CHECK(v == want, "a plain decimal reads as its value");
    }
    // The result is ignored; this only runs parseBool on arbitrary text to catch a crash.
    bool bv = false;
    (void)parseBool(s, bv);
  }
  return 0;
}

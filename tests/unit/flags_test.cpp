/*
 * Tests how the command line becomes a Flags value: the defaults, the accepted spellings, the
 * refusals with their exact messages, and the usage text. The parsing cases go through run, which
 * starts from a new Flags and FlagSet, so nothing set by one case reaches the next.
 */
#include <gtest/gtest.h>

#include "startup/startup.h"

using namespace agent;

namespace {

struct Outcome {
  FlagSet::Outcome outcome;
  std::string error;
  Flags flags;
};

// defineFlags has to come before parse, because it ties the names to the fields of f. Parse then
// writes through that tie, which is why f is read only after it and must live as long as fs is
// parsing.
Outcome run(std::vector<std::string> args) {
  Flags f;
  FlagSet fs("kovra-print-agent");
  defineFlags(fs, f);
  auto p = fs.parse(args);
  return {p.outcome, p.error, f};
}

}  // namespace

TEST(Flags, Defaults) {
  auto o = run({});
  EXPECT_EQ(o.outcome, FlagSet::Outcome::Ok);
  EXPECT_EQ(o.flags.port, 47631);
  EXPECT_FALSE(o.flags.noBrowser);
  EXPECT_FALSE(o.flags.background);
  EXPECT_EQ(o.flags.dataDir, "");
  EXPECT_EQ(o.flags.server, "");
  EXPECT_FALSE(o.flags.quit);
}

TEST(Flags, Forms) {
  // Port and dataDir hold the default wherever a row does not set them, so a row also proves that
  // the other flags stayed untouched. In "--data-dir=a=b" only the first equals sign separates,
  // leaving "a=b" as the value. After "-no-browser false" parsing stops with Ok, so the later
  // "-port 1" is ignored and the port stays 47631.
  struct Case {
    std::vector<std::string> args;
    int64_t port;
    bool noBrowser, background;
    std::string dataDir;
    bool quit = false;
  } cases[] = {
      {{"-port", "0"}, 0, false, false, ""},
      {{"--port=8080"}, 8080, false, false, ""},
      {{"-port=0x10"}, 16, false, false, ""},
      {{"--background"}, 47631, false, true, ""},
      {{"-no-browser=false", "-background=1"}, 47631, false, true, ""},
      {{"-no-browser", "-data-dir", "C:\\Shop Data"}, 47631, true, false, "C:\\Shop Data"},
      {{"--data-dir=a=b"}, 47631, false, false, "a=b"},
      // A true/false flag takes no separate value: "false" ends the flags.
      {{"-no-browser", "false", "-port", "1"}, 47631, true, false, ""},
      {{"--", "-port", "1"}, 47631, false, false, ""},
      {{"-quit", "-data-dir", "D"}, 47631, false, false, "D", true},
      {{"--quit=false"}, 47631, false, false, "", false},
  };
  for (const auto& c : cases) {
    auto o = run(c.args);
    // A refused row ends the whole test here, since its flags would mean nothing.
    ASSERT_EQ(o.outcome, FlagSet::Outcome::Ok) << o.error;
    EXPECT_EQ(o.flags.port, c.port);
    EXPECT_EQ(o.flags.noBrowser, c.noBrowser);
    EXPECT_EQ(o.flags.background, c.background);
    EXPECT_EQ(o.flags.dataDir, c.dataDir);
    EXPECT_EQ(o.flags.quit, c.quit);
  }
}

TEST(Flags, Refusals) {
  // A number that is not one and a number that does not fit get different messages:
  // 99999999999999999999 is all digits but exceeds the 64-bit maximum of 9223372036854775807.
  // Asking for help is an outcome of its own and carries no error text.
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    std::string error;
  } cases[] = {
      {{"-h"}, FlagSet::Outcome::Help, ""},
      {{"--help"}, FlagSet::Outcome::Help, ""},
      {{"-bogus"}, FlagSet::Outcome::Bad, "flag provided but not defined: -bogus"},
      {{"-port"}, FlagSet::Outcome::Bad, "flag needs an argument: -port"},
      {{"-port", "abc"}, FlagSet::Outcome::Bad, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port=99999999999999999999"},
       FlagSet::Outcome::Bad,
       "invalid value \"99999999999999999999\" for flag -port: value out of range"},
      {{"-background=yes"}, FlagSet::Outcome::Bad, "invalid boolean value \"yes\" for -background: parse error"},
      {{"---port=1"}, FlagSet::Outcome::Bad, "bad flag syntax: ---port=1"},
      {{"-=1"}, FlagSet::Outcome::Bad, "bad flag syntax: -=1"},
  };
  for (const auto& c : cases) {
    auto o = run(c.args);
    // The first argument labels a failure, so every row needs at least one.
    EXPECT_EQ(o.outcome, c.outcome) << c.args[0];
    EXPECT_EQ(o.error, c.error);
  }
}

TEST(Flags, UsageListsEveryFlagWithItsDefault) {
  Flags f;
  FlagSet fs("kovra-print-agent");
  defineFlags(fs, f);
  std::string u = fs.usage();
  // The whole text is compared, so a change to the order, tabs or wording of any flag must be
  // repeated here. Only the port shows a default, as the others start out false or empty.
  EXPECT_EQ(u,
            "Usage of kovra-print-agent:\n"
            "  -port int\n    \tlocal port for the agent window (0 = any free port) (default 47631)\n"
            "  -no-browser\n    \tdo not open the window\n"
            "  -background\n    \tstart without opening the window (used by 'start with Windows')\n"
            "  -data-dir string\n    \tfolder for the saved settings\n"
            "  -server string\n    \tportal address to use for a new set-up (testing)\n"
            "  -quit\n    \task the running agent of the data folder to quit and wait until it has ended (for "
            "installers and scripts)\n");
}

// The command runner, driven through the stand-in print program so the same cases run on Linux
// and under Wine.

#include "platform/process.h"

#include <gtest/gtest.h>

#include <random>

#include "platform_test_support.h"

using namespace agent;
using namespace std::chrono_literals;

namespace {

class Runner : public ::testing::Test {
 protected:
  std::string program() const { return pathToUtf8(fake.program()); }
  RunOptions options(Capture capture, std::chrono::milliseconds limit = 20s) const {
    RunOptions o;
    o.capture = capture;
    o.limit = limit;
    return o;
  }
  FakePrintFolder fake;
};

}  // namespace

TEST_F(Runner, CapturesWhatWasAskedFor) {
  ScopedEnv err("KPA_FAKE_PRINT_STDERR", "to-err;");
  ScopedEnv out("KPA_FAKE_PRINT_STDOUT", "to-out;");
  struct Case {
    Capture capture;
    std::string out, err;
  } cases[] = {
      {Capture::None, "", ""},
      {Capture::Stdout, "to-out;", ""},
      {Capture::Apart, "to-out;", "to-err;"},
      {Capture::Together, "to-err;to-out;", ""},
  };
  for (const auto& c : cases) {
    auto r = run(program(), {"a"}, options(c.capture));
    EXPECT_TRUE(r.status) << (r.status ? "" : r.status.error().text);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(r.timedOut);
  }
  auto got = runOut(20s, program(), {});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "to-out;");
}

TEST_F(Runner, ExitStatusIsAnError) {
  ScopedEnv code("KPA_FAKE_PRINT_EXIT", "7");
  ScopedEnv out("KPA_FAKE_PRINT_STDOUT", "partial");
  auto r = run(program(), {}, options(Capture::Stdout));
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().text, "the program exited with status 7");
  EXPECT_EQ(r.out, "partial");  // kept for callers that show it
  auto got = runOut(20s, program(), {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "the program exited with status 7");
}

// Both streams far beyond a pipe's buffer, standard error first: reading one stream to its end
// before the other would stall here until the limit. Of each stream the first 64 KiB are kept and
// the rest is counted, so a program that writes without end cannot fill the agent's memory.
TEST_F(Runner, ChattyProgramDoesNotStall) {
  ScopedEnv err("KPA_FAKE_PRINT_STDERR", std::string(1000, 'e'));
  ScopedEnv out("KPA_FAKE_PRINT_STDOUT", std::string(1000, 'o'));
  ScopedEnv repeat("KPA_FAKE_PRINT_REPEAT", "1000");
  auto r = run(program(), {}, options(Capture::Apart, 60s));
  ASSERT_TRUE(r.status) << r.status.error().text;
  EXPECT_EQ(r.out, std::string(65536, 'o'));
  EXPECT_EQ(r.err, std::string(65536, 'e'));
  EXPECT_EQ(r.outDropped, 1000000u - 65536u);
  EXPECT_EQ(r.errDropped, 1000000u - 65536u);

  // Together in one buffer, and with a smaller share kept.
  RunOptions small = options(Capture::Together, 60s);
  small.keep = 1500;
  auto both = run(program(), {}, small);
  ASSERT_TRUE(both.status) << both.status.error().text;
  EXPECT_EQ(both.out.size(), 1500u);
  EXPECT_EQ(both.out.size() + both.outDropped, 2000000u);
  EXPECT_EQ(both.errDropped, 0u);
}

// The caller can end a program early: it is asked while the program runs, and its "no" ends the
// program as the time limit would.
TEST_F(Runner, EndedWhenTheCallerSaysSo) {
  ScopedEnv sleep("KPA_FAKE_PRINT_SLEEP_MS", "60000");
  RunOptions o = options(Capture::Stdout, 60s);
  o.every = 50ms;
  int asked = 0;
  o.whileRunning = [&] { return ++asked < 4; };
  auto start = std::chrono::steady_clock::now();
  auto r = run(program(), {}, o);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_TRUE(r.stopped);
  EXPECT_FALSE(r.timedOut);
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().text, "the program was stopped before it ended");
  EXPECT_EQ(asked, 4);

  // A program that ends by itself is not touched.
  ScopedEnv quick("KPA_FAKE_PRINT_SLEEP_MS", "300");
  o.whileRunning = [] { return true; };
  auto ok = run(program(), {}, o);
  EXPECT_TRUE(ok.status) << ok.status.error().text;
  EXPECT_FALSE(ok.stopped);
}

TEST_F(Runner, TimeLimitStopsTheProgram) {
  ScopedEnv sleep("KPA_FAKE_PRINT_SLEEP_MS", "60000");
  ScopedEnv out("KPA_FAKE_PRINT_STDOUT", "started");
  auto start = std::chrono::steady_clock::now();
  auto r = run(program(), {}, options(Capture::Stdout, 1500ms));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(r.timedOut);
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().text, "the program did not end within 1500 ms and was stopped");
  EXPECT_EQ(r.out, "started");
  EXPECT_LT(took, 15s);
  EXPECT_EQ(timedOutText(180s), "the program did not end within 180 seconds and was stopped");
}

TEST_F(Runner, ExtraEnvironmentReplacesTheInheritedValue) {
  ScopedEnv out("KPA_FAKE_PRINT_STDOUT", "inherited");
  RunOptions o = options(Capture::Stdout);
  o.env = {{"KPA_FAKE_PRINT_STDOUT", "given C:\\a b\\x.exe"}};
  auto r = run(program(), {}, o);
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.out, "given C:\\a b\\x.exe");
}

// A real start and a real split of the command line in the started program.
TEST_F(Runner, RandomArgumentsArriveWhole) {
  std::mt19937 rng(99);
  const std::vector<std::string> pieces = {"a",      " ",     "\t", "\"", "\\", "\\\\",     "x y", "'",
                                           "%PATH%", "$HOME", "&",  "|",  "^",  "\xC3\xA9", "-",   "\xE2\x82\xAC"};
  std::vector<std::vector<std::string>> sent;
  for (int round = 0; round < 12; ++round) {
    std::vector<std::string> args;
    for (int n = 0; n < 6; ++n) {
      std::string s;
      for (int k = std::uniform_int_distribution<int>(0, 6)(rng); k > 0; --k)
        s += pieces[std::uniform_int_distribution<size_t>(0, pieces.size() - 1)(rng)];
      args.push_back(s);
    }
    auto r = run(program(), args, options(Capture::None));
    ASSERT_TRUE(r.status) << r.status.error().text;
    sent.push_back(args);
  }
  EXPECT_EQ(fake.calls(), sent);
}

TEST_F(Runner, StartFailures) {
  auto r = run("kpa-no-such-program", {}, options(Capture::Stdout));
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().text, "could not find the program \"kpa-no-such-program\" on PATH");
  EXPECT_FALSE(startDetached("kpa-no-such-program", {}));
  EXPECT_FALSE(findProgram(""));

  auto missing = pathToUtf8(fake.folder() / "missing" / "p.exe");
  EXPECT_FALSE(run(missing, {}, options(Capture::None)).status);

  // A zero byte would cut the argument (and the ones after it) short.
  auto zero = run(program(), {std::string("a\0b", 3), "next"}, options(Capture::None));
  ASSERT_FALSE(zero.status);
  EXPECT_NE(zero.status.error().text.find("zero byte"), std::string::npos);
  EXPECT_TRUE(fake.calls().empty());
}

TEST_F(Runner, FindsProgramsOnPath) {
  ScopedEnv path("PATH", pathToUtf8(fake.folder()));
  auto found = findProgram("SumatraPDF-3.6.1-64");
#ifdef _WIN32
  // PATHEXT supplies the extension, as for a command typed at a prompt.
  ASSERT_TRUE(found) << found.error().text;
  EXPECT_EQ(*found, fake.program());
  // Batch files are not taken even when PATHEXT lists them.
  std::ofstream(fake.folder() / "kpa-batch.bat") << "@echo off\r\n";
  EXPECT_FALSE(findProgram("kpa-batch"));
#else
  EXPECT_FALSE(found);  // no extensions are added on Linux
#endif
  auto exact = findProgram("SumatraPDF-3.6.1-64.exe");
  ASSERT_TRUE(exact) << exact.error().text;
  EXPECT_EQ(*exact, fake.program());
}

TEST_F(Runner, DetachedStartIsNotWaitedFor) {
  auto done = fake.folder() / "done";
  ScopedEnv doneFile("KPA_FAKE_PRINT_DONE", pathToUtf8(done));
  ScopedEnv sleep("KPA_FAKE_PRINT_SLEEP_MS", "1500");
  ASSERT_TRUE(startDetached(program(), {"--app=http://127.0.0.1:1/?t=x", "a b"}));
  EXPECT_FALSE(std::filesystem::exists(done));
  // Before the folder goes away with the program in it.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(done); }));
  ASSERT_EQ(fake.calls().size(), 1u);
  EXPECT_EQ(fake.calls()[0], (std::vector<std::string>{"--app=http://127.0.0.1:1/?t=x", "a b"}));
}

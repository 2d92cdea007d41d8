// The sync loop when the computer's clock is set back: its pauses and intervals go on as before.
// The test runs under libfaketime, which moves the wall clock and leaves the steady one alone
// (ctest starts it so; run alone, it skips).

#include <cstdlib>

#include "integration/worker_fixture.h"

using namespace worker_test;

namespace {

// Sets the wall clock of this process this many seconds away from the real one.
void setWallClock(const std::filesystem::path& file, int seconds) {
  std::ofstream(file) << (seconds < 0 ? "" : "+") << seconds << "\n";
}

}  // namespace

TEST_F(WorkerTest, SettingTheClockBackKeepsTheRefreshAndTheReportGoing) {
  const char* preload = std::getenv("LD_PRELOAD");
  const char* file = std::getenv("FAKETIME_TIMESTAMP_FILE");
  if (!preload || !std::string(preload).contains("faketime") || !file)
    GTEST_SKIP() << "runs under libfaketime only (ctest starts it so)";
  setWallClock(file, 0);
  timing.refreshAfter = 300ms;
  timing.reportAfter = 600ms;
  start();
  ASSERT_TRUE(waitFor([&] { return sim.requests("agent_report.php").size() >= 2; }, 10s));

  auto before = std::chrono::system_clock::now();
  setWallClock(file, -3600);
  // libfaketime reads its file again at most once a second.
  ASSERT_TRUE(waitFor([&] { return std::chrono::system_clock::now() < before - std::chrono::minutes(50); }, 5s))
      << "the wall clock did not move";
  int64_t since = sim.lastSeq();
  auto after = [&](const char* script) { return sim.requests(script, since).size(); };
  EXPECT_TRUE(waitFor([&] { return after("shop_info.php") >= 3 && after("agent_report.php") >= 2; }, 10s))
      << after("shop_info.php") << " shop refreshes and " << after("agent_report.php")
      << " reports after the clock went back an hour";
  setWallClock(file, 0);
}

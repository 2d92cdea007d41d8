// A save that is cut short by a crash must leave the old settings or the new ones, never a
// file that no longer opens.

#include <gtest/gtest.h>

#include <random>

#include "base/atomic_file.h"
#include "config/config.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;

TEST(SettingsFile, SurvivesSavesKilledAtRandomPoints) {
  TempDir dir;
  std::mt19937 rng(12345);
  auto file = dir / ".printagent.dat";
  // Kills land between the saver's first save and 20 ms later, however long it takes to start
  // (a sanitizer build starts slowly).
  auto startUs = [&] {
    Subprocess first({KPA_SETTINGS_TOOL, "save-loop", dir.path().string()}, {});
    auto t0 = std::chrono::steady_clock::now();
    waitFor([&] { return std::filesystem::exists(file); }, 10s);
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
    first.signal(SIGKILL);
    first.wait(10s);
    return static_cast<int>(us);
  }();
  std::uniform_int_distribution<int> delayUs(startUs / 2, startUs + 20000);
  int64_t lastKiosk = 0;
  int opened = 0;
  for (int round = 0; round < 150; ++round) {
    Subprocess saver({KPA_SETTINGS_TOOL, "save-loop", dir.path().string()}, {});
    ASSERT_TRUE(saver.started());
    std::this_thread::sleep_for(std::chrono::microseconds(delayUs(rng)));
    saver.signal(SIGKILL);
    ASSERT_TRUE(saver.wait(10s));
    if (!std::filesystem::exists(file)) continue;  // killed before its first save
    auto raw = agent::readFile(file);
    ASSERT_TRUE(raw);
    auto plain = agent::decrypt(*raw);
    ASSERT_TRUE(plain) << "round " << round << ": the settings file no longer opens (" << raw->size() << " bytes)";
    agent::setDataDir(dir.path());
    auto cfg = agent::loadConfig();
    EXPECT_GE(cfg.KioskID, 1);
    EXPECT_EQ(cfg.ShopName.size(), static_cast<size_t>(cfg.KioskID % 200));
    lastKiosk = cfg.KioskID;
    ++opened;
  }
  EXPECT_GT(opened, 100) << "most rounds should have saved at least once";
  EXPECT_GT(lastKiosk, 0);
}

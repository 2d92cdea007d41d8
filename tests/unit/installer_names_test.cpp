// The installer makes the agent's own shortcuts and keeps or removes the agent's own files, so the
// names it carries in installer/names.nsh must be the agent's.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>

#include "config/config.h"
#include "platform/platform.h"
#include "platform/platform_common.h"
#include "startup/startup.h"
#include "worker/journal.h"

using namespace agent;

TEST(Installer, SharesTheAgentsNames) {
  std::ifstream in(KPA_INSTALLER_NAMES);
  ASSERT_TRUE(in) << KPA_INSTALLER_NAMES;
  std::map<std::string, std::string> defines;
  static const std::regex define(R"re(^!define (\w+) "(.*)"\s*$)re");
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, define)) defines[m[1]] = m[2];
  }
  setDataDir("data");
  std::map<std::string, std::string> agentNames = {
      {"SHORTCUT_NAME", kShortcutName},
      {"SHORTCUT_DESCRIPTION", kShortcutDescription},
      {"AUTOSTART_VALUE", kAutoStartValue},
      {"SUMATRA_NAME", kSumatraFileName},
      {"SETTINGS_FILE", kSettingsFileName},
      {"JOURNAL_FILE", kJournalFileName},
      {"FAILURES_FILE", kFailuresFileName},
      {"LOCK_FILE", kLockFileName},
      {"BROWSER_PROFILE", browserProfileDir().filename().string()},
  };
  for (const auto& [name, value] : agentNames) EXPECT_EQ(defines[name], value) << name;
}

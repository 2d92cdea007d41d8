#pragma once

// The pieces of process start-up that are worth testing on their own.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/flags.h"
#include "build_settings.h"
#include "config/config.h"
#include "config/lock_file.h"

namespace agent {

using build::kVersion;
inline constexpr int kDefaultPort = 47631;

struct Flags {
  int64_t port = kDefaultPort;
  bool noBrowser = false;
  bool background = false;
  std::string dataDir;
  std::string server;
  bool quit = false;

  bool windowWanted() const { return !noBrowser && !background; }
};

// Defines the flags on a parser, in their order.
void defineFlags(FlagSet& fs, Flags& f);

// The first usable of: the -data-dir value, the executable folder (only when -data-dir is
// empty), the user's configuration folder joined with "KovraPrintAgent", and ".".
std::filesystem::path pickDataDir(const std::string& flagValue);
// Exposed for tests: whether a folder can be made and written to.
bool usableDataDir(const std::filesystem::path& dir);

// 48 lowercase hex digits from 24 secure random bytes.
std::string newToken();

// A paired agent whose settings say it starts with the computer writes its autostart entry again
// at every start: one an uninstall removed, or one that names where the program used to be, follows
// the settings.
void keepAutoStart(const Config& cfg, const std::filesystem::path& exePath);

// Makes the Desktop and Start-menu shortcuts on the first start from outside the temp folder.
void ensureShortcutsOnce(Config& cfg, const std::string& argv0);
// Exposed for tests: the plain leading-characters comparison, both sides lower-cased.
bool insideTempDir(const std::string& exePath, const std::string& tempDir);

}  // namespace agent

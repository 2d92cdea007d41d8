#include "startup/startup.h"

#include <system_error>

#include "base/atomic_file.h"
#include "base/crypto.h"
#include "base/json_record.h"
#include "base/text.h"
#include "platform/platform.h"
#include "platform/platform_common.h"
#include "platform/system.h"

namespace agent {

void defineFlags(FlagSet& fs, Flags& f) {
  fs.addInt("port", &f.port, kDefaultPort, "local port for the agent window (0 = any free port)");
  fs.addBool("no-browser", &f.noBrowser, false, "do not open the window");
  fs.addBool("background", &f.background, false, "start without opening the window (used by 'start with Windows')");
  fs.addString("data-dir", &f.dataDir, "", "folder for the saved settings");
  fs.addString("server", &f.server, "", "portal address to use for a new set-up (testing)");
  fs.addBool("quit", &f.quit, false,
             "ask the running agent of the data folder to quit and wait until it has ended (for installers and "
             "scripts)");
}

bool usableDataDir(const std::filesystem::path& dir) {
  if (dir.empty()) return false;
  if (!platMakeDirs(dir)) return false;
  auto probe = dir / ".write-test";
  if (!writeFilePrivate(probe, "x")) return false;
  std::error_code ec;
  std::filesystem::remove(probe, ec);  // a probe left behind does not make the folder unusable
  return true;
}

std::filesystem::path pickDataDir(const std::string& flagValue) {
  // The flag is UTF-8 text; on Windows a path made straight from it would be read in the ANSI code page.
  auto given = pathFromUtf8(flagValue);
  if (usableDataDir(given)) return given;
  if (flagValue.empty()) {
    auto d = exeDir();
    if (usableDataDir(d)) return d;
  }
  if (auto c = platUserConfigDir(); !c.empty()) {
    auto d = c / "KovraPrintAgent";
    if (usableDataDir(d)) return d;
  }
  return ".";
}

std::string newToken() {
  auto bytes = crypto::randomBytes(24);
  if (!bytes) {
    // Without a secure token the window could be driven by any local program; refuse to run.
    platWriteStderr("the secure random source failed: " + bytes.error().text + "\n");
    platExit(1);
  }
  return hexEncode(*bytes);
}

void keepAutoStart(const Config& cfg, const std::filesystem::path& exePath) {
  if (cfg.Configured() && cfg.AutoStart) (void)platAutoStart(true, exePath);  // Save tells of a failure
}

bool insideTempDir(const std::string& exePath, const std::string& tempDir) {
  return !tempDir.empty() && startsWith(lower(exePath), lower(tempDir));
}

void ensureShortcutsOnce(Config& cfg, const std::string& argv0) {
  if (cfg.ShortcutDone) return;
  auto exe = platExePath();
  std::string exePath = exe.empty() ? argv0 : pathToUtf8(exe);
  if (insideTempDir(exePath, pathToUtf8(platTempDir()))) return;
  if (!platCreateShortcuts(exe.empty() ? std::filesystem::path(argv0) : exe)) return;
  cfg.ShortcutDone = true;
  (void)saveConfig(cfg);
}

}  // namespace agent

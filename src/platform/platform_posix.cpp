#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "base/atomic_file.h"
#include "base/text.h"
#include "platform/platform.h"
#include "platform/platform_common.h"
#include "platform/process.h"
#include "platform/system.h"

namespace agent {

namespace {

std::filesystem::path envPath(const char* name, bool mustBeAbsolute) {
  const char* v = std::getenv(name);
  if (!v || !*v || (mustBeAbsolute && *v != '/')) return {};
  return pathFromUtf8(v);
}

std::string hostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::filesystem::path desktopDir() {
  if (auto d = envPath("XDG_DESKTOP_DIR", true); !d.empty()) return d;
  auto home = envPath("HOME", false);
  if (auto cfg = platUserConfigDir(); !cfg.empty()) {
    if (auto text = readFile(cfg / "user-dirs.dirs"))
      if (auto d = desktopDirFromUserDirs(*text, home)) return *d;
  }
  return home.empty() ? std::filesystem::path() : home / "Desktop";
}

std::filesystem::path applicationsDir() {
  if (auto d = envPath("XDG_DATA_HOME", true); !d.empty()) return d / "applications";
  auto home = envPath("HOME", false);
  return home.empty() ? std::filesystem::path() : home / ".local" / "share" / "applications";
}

Result<void> writeDesktopFile(const std::filesystem::path& dir, const std::string& entry) {
  auto file = dir / kDesktopFileName;
  if (auto w = writeFileAtomic(file, entry); !w) return w;
  // Desktops only start launchers that are marked executable.
  std::error_code ec;
  using std::filesystem::perms;
  std::filesystem::permissions(
      file, perms::owner_all | perms::group_read | perms::group_exec | perms::others_read | perms::others_exec, ec);
  return {};
}

}  // namespace

std::string platMachineID(const PlatformTiming&) {
  if (auto id = readFile("/etc/machine-id")) {
    std::string t = trim(*id);
    if (!t.empty()) return t;
  }
  return hostIdentity(hostName());
}

void platPrinterPrefs(const std::string& printer) {
  std::string name = trim(printer).empty() ? platDefaultPrinter() : printer;
  if (name.empty()) return;
  (void)startDetached("xdg-open", {"http://localhost:631/printers/" + urlEscapeSegment(name)});
}

std::filesystem::path findBrowser() {
  for (const char* name : {"chromium", "chromium-browser", "google-chrome", "microsoft-edge"})
    if (auto p = findProgram(name)) return *p;
  return {};
}

void platOpenWindow(const std::string& url, int width, int height) {
  auto browser = findBrowser();
  if (browser.empty()) {
    (void)startDetached("xdg-open", {url});
    return;
  }
  (void)startDetached(pathToUtf8(browser), browserArgs(url, width, height, browserProfileDir()));
}

void platFocusWindow(const PlatformTiming& timing) {
  if (!findProgram("xdotool")) return;
  RunOptions o;
  o.limit = timing.focus;
  o.capture = Capture::None;
  (void)run("xdotool", {"search", "--onlyvisible", "--name", std::string(kWindowTitleSuffix) + "$", "windowactivate"},
            o);
}

Result<void> platCreateShortcuts(const std::filesystem::path& exePath, const PlatformTiming&) {
  std::error_code ec;
  auto exe = std::filesystem::absolute(exePath, ec);
  if (ec) exe = exePath;
  std::string entry = desktopEntry(exe, false);
  auto desktop = desktopDir();
  auto apps = applicationsDir();
  if (desktop.empty() && apps.empty()) return fail("there is no home folder to put the shortcuts in");
  // A desktop folder that does not exist means there is no desktop to put an icon on.
  if (!desktop.empty() && std::filesystem::is_directory(desktop, ec))
    if (auto w = writeDesktopFile(desktop, entry); !w) return w;
  if (!apps.empty()) {
    if (!platMakeDirs(apps)) return fail("could not create the folder " + pathToUtf8(apps));
    if (auto w = writeDesktopFile(apps, entry); !w) return w;
  }
  return {};
}

Result<void> platAutoStart(bool on, const std::filesystem::path& exePath) {
  auto cfg = platUserConfigDir();
  if (cfg.empty()) return on ? fail("there is no home folder for the autostart entry") : Result<void>{};
  auto dir = cfg / "autostart";
  std::error_code ec;
  if (!on) {
    std::filesystem::remove(dir / kDesktopFileName, ec);
    return {};
  }
  auto exe = std::filesystem::absolute(exePath, ec);
  if (ec) exe = exePath;
  if (!platMakeDirs(dir)) return fail("could not create the folder " + pathToUtf8(dir));
  return writeFileAtomic(dir / kDesktopFileName, desktopEntry(exe, true));
}

}  // namespace agent

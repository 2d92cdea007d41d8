#include <unistd.h>

#include <algorithm>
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

// The program an Exec line of a desktop entry starts: its first argument, in quotation marks or not.
std::string execProgram(std::string_view exec) {
  std::string program;
  if (!exec.empty() && exec.front() == '"') {
    for (size_t i = 1; i < exec.size() && exec[i] != '"'; ++i) {
      if (exec[i] == '\\' && i + 1 < exec.size()) ++i;
      program.push_back(exec[i]);
    }
    return program;
  }
  return std::string(exec.substr(0, exec.find(' ')));
}

// The menu entry of this program that the system already has, as a package installs it: the
// first kovra-print-agent.desktop in the applications folders of XDG_DATA_DIRS (the one the menu
// shows), when its Exec starts this very file. Empty otherwise.
std::string systemMenuEntryFor(const std::filesystem::path& exe) {
  const char* v = std::getenv("XDG_DATA_DIRS");
  std::string_view dirs = v && *v ? v : "/usr/local/share:/usr/share";
  for (size_t start = 0, end; start <= dirs.size(); start = end + 1) {
    end = std::min(dirs.find(':', start), dirs.size());
    std::string dir(dirs.substr(start, end - start));
    if (dir.empty() || dir.front() != '/') continue;
    auto text = readFile(pathFromUtf8(dir) / "applications" / kDesktopFileName);
    if (!text) continue;
    bool inEntry = false;
    std::string program;
    for (const auto& line : splitLines(*text)) {
      if (startsWith(line, "[")) inEntry = line == "[Desktop Entry]";
      else if (inEntry && startsWith(line, "Exec=")) program = execProgram(std::string_view(line).substr(5));
    }
    std::filesystem::path started = pathFromUtf8(program);
    if (!program.empty() && started.is_relative()) {
      auto found = findProgram(program);
      started = found ? *found : std::filesystem::path();
    }
    std::error_code ec;
    return !started.empty() && std::filesystem::equivalent(started, exe, ec) ? *text : std::string();
  }
  return {};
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
  // An agent installed from the package has the package's menu entry. One of its own in the
  // user's folder would have the same name and so take that one's place, icon and all, and it
  // would stay in the menu after the package is removed. The desktop icon is still made (no
  // package can put one on a user's desktop), as a copy of the package's entry.
  if (auto packaged = systemMenuEntryFor(exe); !packaged.empty()) {
    entry = packaged;
    apps.clear();
  }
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

// The Linux counterparts: the printer list from a stand-in print server, the browser, xdg-open and xdotool through
// recording scripts, and desktop files in a made-up home folder.

#include <gtest/gtest.h>

#include <fstream>

#include "base/atomic_file.h"
#include "base/text.h"
#include "config/config.h"
#include "platform/platform.h"
#include "platform/platform_common.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform_test_support.h"
#include "support/print_server.h"

using namespace agent;
using namespace std::chrono_literals;

namespace {

std::string slurp(const std::filesystem::path& p) {
  auto r = readFile(p);
  return r ? *r : std::string();
}

// A home folder, XDG folders and a PATH of nothing but the scripts a test writes (which name the
// other tools they use by their full path), so nothing reaches the real desktop, browser or printers.
class Sandbox : public ::testing::Test {
 protected:
  Sandbox() {
    std::filesystem::create_directories(bin());
    std::filesystem::create_directories(home() / "Desktop");
  }

  std::filesystem::path bin() const { return dir / "bin"; }
  std::filesystem::path home() const { return dir / "home"; }
  std::filesystem::path calls() const { return dir / "calls.log"; }

  // A script that records its name and arguments, one per line, and then runs `body`.
  void tool(const std::string& name, const std::string& body = "") {
    auto p = bin() / name;
    std::ofstream(p) << "#!/bin/sh\n{ printf '%s' \"" << name << "\"; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; "
                     << "echo; } >> '" << calls().string() << "'\n"
                     << body << "\n";
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  }
  std::vector<std::string> recorded() const {
    std::vector<std::string> out;
    std::ifstream in(calls());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  TempDir dir;
  ScopedEnv path{"PATH", (dir / "bin").string()};
  ScopedEnv homeVar{"HOME", (dir / "home").string()};
  ScopedEnv config{"XDG_CONFIG_HOME", (dir / "home" / ".config").string()};
  ScopedEnv data{"XDG_DATA_HOME", (dir / "home" / ".local" / "share").string()};
  ScopedEnv desktop{"XDG_DESKTOP_DIR", (dir / "home" / "Desktop").string()};
  // The system's menu entries: none unless a test makes them.
  ScopedEnv systemData{"XDG_DATA_DIRS", (dir / "system").string()};
};

}  // namespace

namespace agent {
void PrintTo(const PrinterState& s, std::ostream* os) {
  *os << s.State << " [";
  for (const auto& r : s.Reasons) *os << r << " ";
  *os << "] " << (s.Accepting ? "accepting" : "rejecting");
}
}  // namespace agent

namespace {

PlatformTiming quick() {
  PlatformTiming t;
  t.printerQuery = 700ms;
  t.focus = 700ms;
  return t;
}

}  // namespace

TEST_F(Sandbox, PrintersFromThePrintServer) {
  print_test::FakeScheduler server(dir.path(), {"Office Laser", "Photo Jet\tstopped\tpaused,media-empty-error",
                                                "Archive\tprocessing\ttoner-low-warning,cover-open\trejecting"});
  ASSERT_TRUE(server.ready());
  auto set = platPrinters(quick());
  EXPECT_EQ(set.names, (std::vector<std::string>{"Archive", "Office Laser", "Photo Jet"}));
  EXPECT_EQ(set.defaultName, "Office Laser");
  using S = std::vector<std::pair<std::string, PrinterState>>;
  EXPECT_EQ(set.states, (S{{"Archive", {"printing", {"toner-low", "door-open"}, false}},
                           {"Office Laser", {"ready", {}, true}},
                           {"Photo Jet", {"paused", {"out-of-paper"}, true}}}));
  EXPECT_EQ(platListPrinters(quick()), set.names);
  EXPECT_EQ(platDefaultPrinter(quick()), "Office Laser");

  // The file is read at every question, as a real server answers what it has now.
  server.setPrinters({});
  EXPECT_TRUE(platPrinters(quick()).names.empty());
  EXPECT_EQ(platDefaultPrinter(quick()), "");
}

TEST_F(Sandbox, NoPrintServer) {
  print_test::CupsServerVar none(dir / "no-such.sock");
  auto start = std::chrono::steady_clock::now();
  auto set = platPrinters(quick());
  EXPECT_TRUE(set.names.empty());
  EXPECT_EQ(set.defaultName, "");
  EXPECT_TRUE(set.states.empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // Without the print program beside the agent the print goes to the print server, which is not there.
  TempDir noProgram;
  auto r = platPrint("Office", "fit,simplex", (dir / "f.pdf").string(), quick(), noProgram.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "the print server (" + (dir / "no-such.sock").string() +
                                ") cannot be reached; check that CUPS is running, then print the order again");
}

// A print program beside the agent no longer takes over from CUPS: only KPA_PRINT_PROGRAM (or a
// folder the caller gives) brings in the stand-in. The stand-in print server refuses every job,
// so a print that reached it fails, and one that reached the stand-in program is in its log.
TEST_F(Sandbox, StandInPrintProgramOnlyWhenNamed) {
  print_test::FakeScheduler server(dir.path(), {"Office"});
  ASSERT_TRUE(server.ready());
  FakePrintFolder fake;
  auto beside = exeDir() / kSumatraFileName;
  bool placed = !std::filesystem::exists(beside);
  if (placed) std::filesystem::copy_file(fakePrintProgram(), beside);
  struct Remove {
    std::filesystem::path p;
    bool on;
    ~Remove() {
      std::error_code ec;
      if (on) std::filesystem::remove(p, ec);
    }
  } remove{beside, placed};
  auto file = (dir / "order.pdf").string();
  {
    ScopedEnv none(kPrintProgramVariable, std::nullopt);
    EXPECT_EQ(platPrintPath(), "print-server");
    auto r = platPrint("Office", "fit,simplex", file, quick());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text.starts_with("the print server refused the job")) << r.error().text;
  }
  EXPECT_TRUE(fake.calls().empty());
  {
    ScopedEnv folder(kPrintProgramVariable, fake.folder().string());
    EXPECT_EQ(platPrintPath(), "print-program");
    auto r = platPrint("Office", "fit,simplex", file, quick());
    EXPECT_TRUE(r) << r.error().text;
  }
  {
    ScopedEnv program(kPrintProgramVariable, fakePrintProgram().string());
    EXPECT_EQ(platPrintPath(), "print-program");
    auto r = platPrint("Office", "fit", file, quick());
    EXPECT_TRUE(r) << r.error().text;
  }
  EXPECT_EQ(fake.calls().size(), 2u);
  {
    ScopedEnv missing(kPrintProgramVariable, (dir / "nowhere" / "print").string());
    EXPECT_EQ(platPrintPath(), "print-program");
    auto r = platPrint("Office", "fit", file, quick());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, printProgramMissingText(dir / "nowhere" / "print"));
  }
}

// The limit reaches what the program started: a shell whose child holds the output open would
// otherwise keep the run going for the whole drain time.
TEST_F(Sandbox, LimitEndsTheWholeProcessGroup) {
  tool("kpa-spawner", "/bin/sleep 30 & wait");
  RunOptions o;
  o.limit = 500ms;
  o.drain = 30s;
  auto start = std::chrono::steady_clock::now();
  auto r = run("kpa-spawner", {}, o);
  EXPECT_TRUE(r.timedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(Sandbox, NoStandardInput) {
  tool("kpa-reader", "/bin/cat; echo end");
  auto out = runOut(10s, "kpa-reader", {});
  ASSERT_TRUE(out) << out.error().text;
  EXPECT_EQ(*out, "end\n");
}

TEST_F(Sandbox, PrinterPreferencesOpenTheCupsPage) {
  tool("xdg-open");
  std::optional<print_test::FakeScheduler> server(std::in_place, dir.path(), std::vector<std::string>{"Photo_1"});
  ASSERT_TRUE(server->ready());
  platPrinterPrefs("Office Laser/2");
  platPrinterPrefs("  ");
  ASSERT_TRUE(eventually([&] { return recorded().size() == 2; }));
  auto r = recorded();
  EXPECT_NE(std::find(r.begin(), r.end(), "xdg-open [http://localhost:631/printers/Office%20Laser%2F2]"), r.end());
  EXPECT_NE(std::find(r.begin(), r.end(), "xdg-open [http://localhost:631/printers/Photo_1]"), r.end());

  // Blank name and no default printer: nothing is started.
  server->setPrinters({});
  std::filesystem::remove(calls());
  platPrinterPrefs("");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(recorded(), (std::vector<std::string>{}));
}

TEST_F(Sandbox, WindowInTheFirstBrowserOnPath) {
  TempDir data;
  setDataDir(data.path());
  tool("google-chrome");
  tool("chromium-browser");
  tool("xdg-open");
  EXPECT_EQ(findBrowser(), bin() / "chromium-browser");
  platOpenWindow("http://127.0.0.1:47631/?t=tok", 1280, 860);
  ASSERT_TRUE(eventually([&] { return recorded().size() == 1; }));
  EXPECT_EQ(recorded()[0],
            "chromium-browser [--app=http://127.0.0.1:47631/?t=tok] [--window-size=1280,860] "
            "[--user-data-dir=" +
                (data.path() / "browser").string() +
                "] [--no-first-run] [--no-default-browser-check] "
                "[--disable-background-timer-throttling] [--disable-renderer-backgrounding] "
                "[--disable-backgrounding-occluded-windows] [--autoplay-policy=no-user-gesture-required]");
}

TEST_F(Sandbox, WindowWithoutBrowserGoesToXdgOpen) {
  tool("xdg-open");
  EXPECT_EQ(findBrowser(), std::filesystem::path());
  platOpenWindow("http://127.0.0.1:5/?t=a", 1280, 860);
  ASSERT_TRUE(eventually([&] { return recorded().size() == 1; }));
  EXPECT_EQ(recorded()[0], "xdg-open [http://127.0.0.1:5/?t=a]");
}

TEST_F(Sandbox, FocusThroughXdotool) {
  platFocusWindow(quick());  // no xdotool: nothing happens
  tool("xdotool");
  platFocusWindow(quick());
  EXPECT_EQ(recorded(), (std::vector<std::string>{"xdotool [search] [--onlyvisible] [--name] [\xC2\xB7 Print Agent$] "
                                                  "[windowactivate]"}));
}

TEST_F(Sandbox, ShortcutsAsDesktopFiles) {
  auto exe = dir / "Kovra Agent" / "kovra-print-agent";
  ASSERT_TRUE(platCreateShortcuts(exe));
  for (auto folder : {home() / "Desktop", home() / ".local" / "share" / "applications"}) {
    auto file = folder / "kovra-print-agent.desktop";
    std::string text = slurp(file);
    EXPECT_NE(text.find("\nExec=\"" + exe.string() + "\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nName=Kovra Print Agent\n"), std::string::npos);
    auto perms = std::filesystem::status(file).permissions();
    EXPECT_NE(perms & std::filesystem::perms::owner_exec, std::filesystem::perms::none);
  }
  // Made again: replaced, not doubled.
  ASSERT_TRUE(platCreateShortcuts(exe));
  EXPECT_EQ(slurp(home() / "Desktop" / "kovra-print-agent.desktop"),
            "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Kovra Print Agent\n"
            "Comment=Kovra Print Agent - prints your shop's QR orders\n"
            "Exec=\"" +
                exe.string() + "\"\nPath=" + (dir / "Kovra Agent").string() +
                "\nIcon=printer\nTerminal=false\nCategories=Office;\n");
}

TEST_F(Sandbox, ShortcutsWithoutDesktopFolder) {
  ScopedEnv noDesktop("XDG_DESKTOP_DIR", std::nullopt);
  ScopedEnv noData("XDG_DATA_HOME", std::nullopt);
  std::filesystem::remove_all(home() / "Desktop");
  std::filesystem::create_directories(home() / ".config");
  std::filesystem::create_directories(home() / "Arbeitsfläche");
  std::ofstream(home() / ".config" / "user-dirs.dirs") << "XDG_DESKTOP_DIR=\"$HOME/Arbeitsfläche\"\n";
  ASSERT_TRUE(platCreateShortcuts("/opt/k/agent"));
  EXPECT_TRUE(std::filesystem::exists(home() / "Arbeitsfläche" / "kovra-print-agent.desktop"));
  EXPECT_TRUE(std::filesystem::exists(home() / ".local" / "share" / "applications" / "kovra-print-agent.desktop"));
  EXPECT_FALSE(std::filesystem::exists(home() / "Desktop"));

  // A place that cannot be written: the error names it.
  std::ofstream(home() / "blocker") << "x";
  ScopedEnv blocked("XDG_DATA_HOME", (home() / "blocker").string());
  auto r = platCreateShortcuts("/opt/k/agent");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("blocker"), std::string::npos) << r.error().text;
}

// An agent installed from the package finds its menu entry in a system folder: it makes none of
// its own, which would hide the package's and outlive the package, and its desktop icon is the
// package's entry. Any other agent makes both as before.
TEST_F(Sandbox, ShortcutsBesideThePackagesMenuEntry) {
  auto installed = dir / "usr" / "bin" / "kovra-print-agent";
  std::filesystem::create_directories(installed.parent_path());
  std::ofstream(installed) << "#!/bin/sh\n";
  std::filesystem::permissions(installed, std::filesystem::perms::owner_all);
  std::filesystem::create_symlink(installed, bin() / "kovra-print-agent");
  auto spaced = dir / "Kovra Agent" / "kovra-print-agent";
  std::filesystem::create_directories(spaced.parent_path());
  std::filesystem::copy_file(installed, spaced);
  auto other = dir / "other" / "kovra-print-agent";
  std::filesystem::create_directories(other.parent_path());
  std::filesystem::copy_file(installed, other);

  struct Case {
    std::string what;
    std::filesystem::path exe;
    std::vector<std::string> entries;  // the applications folders of XDG_DATA_DIRS, in order; "" for none
    bool ownMenuEntry;
  } cases[] = {
      {"the package's entry starts it through PATH", installed, {"Exec=kovra-print-agent\n"}, false},
      {"by its full path, with an argument", installed, {"Exec=" + installed.string() + " --background\n"}, false},
      {"quoted, with a blank in the path", spaced, {"Exec=\"" + spaced.string() + "\"\n"}, false},
      {"the entry is in the second folder", installed, {"", "Exec=kovra-print-agent\n"}, false},
      {"the entry starts another copy", other, {"Exec=kovra-print-agent\n"}, true},
      {"the first entry found is the one the menu shows",
       installed,
       {"Exec=" + other.string() + "\n", "Exec=kovra-print-agent\n"},
       true},
      {"a program that is not there", installed, {"Exec=/nowhere/kovra-print-agent\n"}, true},
      {"Exec of another group", installed, {"[Desktop Action Quit]\nExec=kovra-print-agent\n"}, true},
      {"no entry at all", installed, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir / "system");
    std::filesystem::remove_all(home() / ".local");
    std::filesystem::remove(home() / "Desktop" / "kovra-print-agent.desktop");
    std::string dirs;
    std::string packaged;
    for (size_t i = 0; i < c.entries.size(); ++i) {
      auto apps = dir / "system" / std::to_string(i) / "applications";
      std::filesystem::create_directories(apps);
      // Appended piece by piece, for GCC 12's false overlapping-copy warning on "x" + std::string.
      if (i) dirs += ':';
      dirs += (dir / "system" / std::to_string(i)).string();
      if (c.entries[i].empty()) continue;
      std::string text =
          "[Desktop Entry]\nType=Application\nName=Kovra Print Agent\n" + c.entries[i] + "Icon=kovra-print-agent\n";
      if (c.entries[i].find("[Desktop Action") != std::string::npos)
        text = "[Desktop Entry]\nType=Application\nName=Kovra Print Agent\nExec=true\n" + c.entries[i];
      std::ofstream(apps / "kovra-print-agent.desktop") << text;
      if (packaged.empty()) packaged = text;
    }
    ScopedEnv dataDirs("XDG_DATA_DIRS", dirs.empty() ? (dir / "system").string() : dirs);
    ASSERT_TRUE(platCreateShortcuts(c.exe));
    auto menu = home() / ".local" / "share" / "applications" / "kovra-print-agent.desktop";
    EXPECT_EQ(std::filesystem::exists(menu), c.ownMenuEntry);
    std::string icon = slurp(home() / "Desktop" / "kovra-print-agent.desktop");
    if (c.ownMenuEntry) EXPECT_NE(icon.find("\nExec=\"" + c.exe.string() + "\"\n"), std::string::npos) << icon;
    else EXPECT_EQ(icon, packaged);
  }
}

TEST_F(Sandbox, AutoStartFile) {
  auto file = home() / ".config" / "autostart" / "kovra-print-agent.desktop";
  EXPECT_TRUE(platAutoStart(false, "/opt/k/agent"));  // never on: harmless
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(platAutoStart(true, "/opt/kovra agent/agent"));
  EXPECT_NE(slurp(file).find("\nExec=\"/opt/kovra agent/agent\" --background\n"), std::string::npos) << slurp(file);
  EXPECT_TRUE(platAutoStart(false, "/opt/kovra agent/agent"));
  EXPECT_FALSE(std::filesystem::exists(file));

  // An entry that cannot be written is told, not passed over.
  std::filesystem::create_directories(file / "in-the-way");
  auto r = platAutoStart(true, "/opt/k/agent");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find(file.string()), std::string::npos) << r.error().text;
}

TEST(MachineIdentity, MachineIdFileElseHostDigest) {
  auto id = platMachineID();
  auto file = readFile("/etc/machine-id");
  if (file && !trim(*file).empty()) {
    EXPECT_EQ(id, trim(*file));
  } else {
    EXPECT_EQ(id.size(), 17u);
    EXPECT_EQ(id.rfind("HOST-", 0), 0u);
  }
}

TEST(PrintProgram, FileThatCannotBeRun) {
  TempDir dir;
  std::ofstream(dir / "SumatraPDF-3.6.1-64.exe") << "not a program";
  std::filesystem::permissions(dir / "SumatraPDF-3.6.1-64.exe",
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto r = platRunSumatra("P", "s", "f.pdf", {}, dir.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text,
            "the print program could not print the file. Check that the printer is switched on and ready, then print "
            "the order again. Details: printer=\"P\" settings=\"s\" -> could not start " +
                (dir / "SumatraPDF-3.6.1-64.exe").string() + ": Permission denied");
}

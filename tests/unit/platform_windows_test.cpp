// The Windows layer against the real system tools of the Wine prefix in the build folder.

#include <gtest/gtest.h>

// tlhelp32.h needs windows.h first.
// clang-format off
#include <windows.h>
#include <tlhelp32.h>
#include <winspool.h>
// clang-format on

#include <atomic>
#include <regex>
#include <thread>

#include "base/atomic_file.h"
#include "base/text.h"
#include "base/wide.h"
#include "config/config.h"
#include "platform/platform.h"
#include "platform/platform_common.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform_test_support.h"

using namespace agent;
using namespace std::chrono_literals;

namespace {

constexpr char kRunKey[] = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";

Result<std::string> queryAutoStart() { return runOut(20s, "reg", {"query", kRunKey, "/v", "KovraPrintAgent"}); }

// How many processes run the program of this file name.
int processesNamed(const std::wstring& exeName) {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return -1;
  int n = 0;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL more = Process32FirstW(snap, &e); more; more = Process32NextW(snap, &e))
    if (_wcsicmp(e.szExeFile, exeName.c_str()) == 0) ++n;
  CloseHandle(snap);
  return n;
}

}  // namespace

TEST(WindowsDesktop, AutoStartValueAddedAndDeleted) {
  const std::string exe = "C:\\Program Files\\Kovra Agent\\KovraPrintAgent.exe";
  EXPECT_TRUE(platAutoStart(false, exe));  // never on: REG fails quietly
  EXPECT_FALSE(queryAutoStart());

  EXPECT_TRUE(platAutoStart(true, exe));
  auto on = queryAutoStart();
  ASSERT_TRUE(on) << on.error().text;
  EXPECT_NE(on->find("KovraPrintAgent"), std::string::npos) << *on;
  EXPECT_NE(on->find("REG_SZ"), std::string::npos) << *on;
  EXPECT_NE(on->find("\"" + exe + "\" --background"), std::string::npos) << *on;

  EXPECT_TRUE(platAutoStart(false, exe));
  EXPECT_FALSE(queryAutoStart());
}

TEST(WindowsSystem, MachineIdIsTheMachineGuid) {
  auto id = platMachineID();
  EXPECT_TRUE(
      std::regex_match(id, std::regex("[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}")))
      << id;
  auto reg = runOut(20s, "reg", {"query", "HKLM\\SOFTWARE\\Microsoft\\Cryptography", "/v", "MachineGuid"});
  ASSERT_TRUE(reg);
  EXPECT_NE(reg->find(id), std::string::npos);

  // Without REG the host name stands in.
  TempDir empty;
  ScopedEnv path("PATH", pathToUtf8(empty.path()));
  auto fallback = platMachineID();
  EXPECT_EQ(fallback.size(), 17u);
  EXPECT_EQ(fallback.rfind("HOST-", 0), 0u);
  EXPECT_EQ(fallback, platMachineID());
}

TEST(WindowsDesktop, ShortcutsWithoutPowerShell) {
  TempDir empty;
  ScopedEnv path("PATH", pathToUtf8(empty.path()));
  auto r = platCreateShortcuts("C:\\Program Files\\Kovra Agent\\KovraPrintAgent.exe");
  ASSERT_FALSE(r);
  // The run error, a blank, and the (here empty) output.
  EXPECT_EQ(r.error().text, "could not find the program \"powershell\" on PATH ");
}

// The browser places: Edge before Chrome in one base folder, and a per-user Chrome when the
// system folders have none. The found program gets the nine arguments.
TEST(WindowsDesktop, BrowserPlacesAndArguments) {
  TempDir root;
  auto place = [&](const std::string& base, const std::filesystem::path& rest) {
    auto p = root.path() / base / rest;
    std::filesystem::create_directories(p.parent_path());
    std::filesystem::copy_file(fakePrintProgram(), p);
    return p;
  };
  std::filesystem::path edge = std::filesystem::path("Microsoft") / "Edge" / "Application" / "msedge.exe";
  std::filesystem::path chrome = std::filesystem::path("Google") / "Chrome" / "Application" / "chrome.exe";
  ScopedEnv x86("ProgramFiles(x86)", std::nullopt);
  ScopedEnv pf("ProgramFiles", pathToUtf8(root.path() / "pf"));
  ScopedEnv lad("LocalAppData", pathToUtf8(root.path() / "lad"));
  EXPECT_EQ(findBrowser(), std::filesystem::path());

  auto userChrome = place("lad", chrome);
  EXPECT_EQ(findBrowser(), userChrome);
  place("pf", chrome);
  auto pfEdge = place("pf", edge);
  EXPECT_EQ(findBrowser(), pfEdge);

  TempDir data;
  setDataDir(data.path());
  auto log = root.path() / "browser.jsonl";
  auto done = root.path() / "done";
  ScopedEnv logVar("KPA_FAKE_PRINT_LOG", pathToUtf8(log));
  ScopedEnv doneVar("KPA_FAKE_PRINT_DONE", pathToUtf8(done));
  platOpenWindow("http://127.0.0.1:47631/?t=tok", 1280, 860);
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(done); }));
  std::string line;
  std::ifstream in(log);
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(nlohmann::json::parse(line).get<std::vector<std::string>>(),
            browserArgs("http://127.0.0.1:47631/?t=tok", 1280, 860, data.path() / "browser"));
  // Ended before its folder is removed.
  EXPECT_TRUE(eventually([] { return processesNamed(L"msedge.exe") == 0; }));
}

// The time limit ends the program's own children too (they share its job), not only the program.
TEST(WindowsRunner, LimitEndsWhatTheProgramStarted) {
  FakePrintFolder fake;
  const std::wstring name = L"kpa-spawner-" + std::to_wstring(GetCurrentProcessId()) + L".exe";
  auto spawner = fake.folder() / name;
  std::filesystem::copy_file(fake.program(), spawner);
  ScopedEnv spawn("KPA_FAKE_PRINT_SPAWN", "1");
  ScopedEnv sleep("KPA_FAKE_PRINT_SLEEP_MS", "60000");
  RunOptions o;
  o.limit = 3000ms;
  o.capture = Capture::None;
  auto r = run(pathToUtf8(spawner), {}, o);
  EXPECT_TRUE(r.timedOut);
  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 2u) << "the child did not start within the limit";
  EXPECT_TRUE(eventually([&] { return processesNamed(name) == 0; }, 10s)) << processesNamed(name) << " still run";
}

namespace {

// Ends every process of a program name that only this test uses, whatever became of it.
void endAllNamed(const std::wstring& exeName) {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL more = Process32FirstW(snap, &e); more; more = Process32NextW(snap, &e)) {
    if (_wcsicmp(e.szExeFile, exeName.c_str()) != 0) continue;
    if (HANDLE p = OpenProcess(PROCESS_TERMINATE, FALSE, e.th32ProcessID)) {
      TerminateProcess(p, 1);
      CloseHandle(p);
    }
  }
  CloseHandle(snap);
}

}  // namespace

// The print program is in a job that ends it when the last handle to the job closes: an agent that
// is killed (or crashes) while a print runs takes the print program with it, instead of leaving it
// to go on printing for an agent that is gone. The stand-in plays the agent here: it runs the
// second program through the agent's command runner and is then ended from outside.
TEST(WindowsRunner, KilledCallerTakesItsProgramWithIt) {
  FakePrintFolder fake;
  const std::wstring id = std::to_wstring(GetCurrentProcessId());
  const std::wstring parentName = L"kpa-caller-" + id + L".exe", childName = L"kpa-orphan-" + id + L".exe";
  auto parent = fake.folder() / parentName, child = fake.folder() / childName;
  std::filesystem::copy_file(fake.program(), parent);
  std::filesystem::copy_file(fake.program(), child);
  struct Cleanup {
    std::wstring a, b;
    ~Cleanup() {
      endAllNamed(a);
      endAllNamed(b);
    }
  } cleanup{parentName, childName};
  ScopedEnv run("KPA_FAKE_PRINT_RUN", pathToUtf8(child));
  ScopedEnv sleep("KPA_FAKE_PRINT_SLEEP_MS", "60000");

  std::wstring line = L"\"" + parent.wstring() + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(parent.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                             &si, &pi));
  CloseHandle(pi.hThread);
  // Each of the two records its arguments once it runs; the second only after it is in its job.
  bool childStarted = eventually([&] { return fake.calls().size() == 2; }, 30s);
  TerminateProcess(pi.hProcess, 1);
  WaitForSingleObject(pi.hProcess, 10000);
  CloseHandle(pi.hProcess);
  ASSERT_TRUE(childStarted) << "the caller did not start its program";
  EXPECT_TRUE(eventually([&] { return processesNamed(childName) == 0; }, 15s))
      << "the program outlived the caller that was killed";
}

// A replacing write whose target another program holds open without delete sharing (a virus
// scanner, a backup, the search indexer, for a moment) is tried again for about a second: one that
// lets go after 300 ms does not fail the write; one that never lets go gets the sentence, and the
// file keeps its old content.
TEST(WindowsFiles, ReplacingAFileThatIsHeldOpen) {
  FakePrintFolder fake;
  auto target = fake.folder() / "settings.dat";
  auto mark = fake.folder() / "held.txt";
  struct Case {
    const char* what;
    const char* holdMs;
    bool written;
  } cases[] = {
      {"let go after 300 ms", "300", true},
      {"held for longer than the write waits", "5000", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(writeFileAtomic(target, "old"));
    std::filesystem::remove(mark);
    ScopedEnv hold("KPA_FAKE_PRINT_HOLD", pathToUtf8(target));
    ScopedEnv held("KPA_FAKE_PRINT_HELD", pathToUtf8(mark));
    ScopedEnv sleep("KPA_FAKE_PRINT_SLEEP_MS", c.holdMs);
    RunOptions o;
    o.capture = Capture::None;
    o.limit = 15s;
    std::thread holder([&] { (void)run(pathToUtf8(fake.program()), {}, o); });
    bool holding = eventually([&] { return readFile(mark).value_or("") == "held\n"; }, 20s);
    auto w = holding ? writeFileAtomic(target, "new") : fail("the file was not held");
    holder.join();
    ASSERT_TRUE(holding) << readFile(mark).value_or("no mark");
    if (c.written) {
      EXPECT_TRUE(w) << w.error().text;
      EXPECT_EQ(readFile(target).value_or(""), "new");
    } else {
      ASSERT_FALSE(w);
      EXPECT_TRUE(w.error().text.starts_with("rename " + pathToUtf8(target) + ": ")) << w.error().text;
      EXPECT_EQ(readFile(target).value_or(""), "old");
    }
  }
  // Nothing is left beside the file.
  size_t besides = 0;
  for (const auto& e : std::filesystem::directory_iterator(fake.folder()))
    if (e.path().filename().wstring().find(L"settings.dat.tmp") != std::wstring::npos) ++besides;
  EXPECT_EQ(besides, 0u);
}

// A print through the print program hands its job to the watch before the program starts: the
// queue and the name the job will have in it (the printed file's), so that a kill while it spools
// still leaves what to find the job by. A stop ends the program at once.
TEST(WindowsPrint, JobHandedOverAndStopped) {
  FakePrintFolder fake;
  auto file = pathToUtf8(fake.folder() / "job_12.pdf");
  PlatformTiming t;
  t.print = 60s;
  t.spoolerLook = 50ms;
  std::vector<PrintJobRef> created;
  PrintWatch watch;
  watch.created = [&](const PrintJobRef& r) { created.push_back(r); };
  auto r = platPrint("Office Laser", "fit,simplex", file, t, fake.folder(), watch);
  ASSERT_TRUE(r) << r.error().text;
  ASSERT_FALSE(created.empty());
  EXPECT_EQ(created[0], (PrintJobRef{"Office Laser", 0, "job_12.pdf"}));
  EXPECT_EQ(fake.calls().size(), 1u);

  ScopedEnv sleep("KPA_FAKE_PRINT_SLEEP_MS", "60000");
  std::atomic<bool> stop{false};
  watch.stop = &stop;
  auto start = std::chrono::steady_clock::now();
  std::thread stopper([&] {
    std::this_thread::sleep_for(500ms);
    stop = true;
  });
  auto stopped = platPrint("Office Laser", "fit,simplex", file, t, fake.folder(), watch);
  stopper.join();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text, "the print was stopped before the print server finished the job");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

// The spooler calls against a printer of Wine's own spooler (a printer of the private CUPS server
// that tests/windows/wine_printers_test.sh starts and names in KPA_WINE_PRINTER). Wine keeps a
// process's jobs to that process and will not list a queue (EnumJobsW answers nothing) or delete a
// job (SetJobW says yes and does nothing), so what can be seen here is a job of this process,
// found by its id, and the document check of that id.
TEST(WineSpooler, JobOfThisProcessById) {
  const char* name = std::getenv("KPA_WINE_PRINTER");
  if (!name || !*name) GTEST_SKIP() << "KPA_WINE_PRINTER names no printer of a private print server";
  std::wstring printer = widen(name);
  HANDLE h = nullptr;
  ASSERT_TRUE(OpenPrinterW(printer.data(), &h, nullptr)) << GetLastError();
  DOC_INFO_1W doc{};
  std::wstring docName = L"job_77.pdf", type = L"RAW";
  doc.pDocName = docName.data();
  doc.pDatatype = type.data();
  DWORD id = StartDocPrinterW(h, 1, reinterpret_cast<BYTE*>(&doc));
  ASSERT_NE(id, 0u);
  EXPECT_EQ(platSettleJob({name, id, "job_77.pdf"}), JobFate::NotPrinted);  // found, and deleted
  std::string note;
  EXPECT_EQ(platSettleJob({name, id, "another.pdf"}, {}, &note), JobFate::Printed);  // that id is not its job
  EXPECT_EQ(note, kSpoolerLostJobNote);
  EXPECT_EQ(platSettleJob({"No Such Printer", id, "job_77.pdf"}), JobFate::NotPrinted);
  AbortPrinter(h);
  ClosePrinter(h);
}

namespace {

BOOL CALLBACK findSessionWindow(HWND window, LPARAM param) {
  wchar_t cls[128] = {};
  GetClassNameW(window, cls, 128);
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  if (pid != GetCurrentProcessId() || widen(kSessionWindowClass) != cls) return TRUE;
  *reinterpret_cast<HWND*>(param) = window;
  return FALSE;
}

}  // namespace

// Log-off as Windows tells a windowed program: WM_QUERYENDSESSION only asks (the agent agrees, and
// nothing ends yet), a WM_ENDSESSION that calls it off changes nothing, and a WM_ENDSESSION that
// ends the session makes platWaitForSignal return and is answered only once the shutdown says it
// is done. Wine makes top-level windows only where it has a display or its null driver, so this
// runs from tests/windows/wine_session_test.py, in a prefix set up for it (KPA_SESSION_WINDOWS).
TEST(WindowsSession, EndOfSessionWaitsForTheShutdown) {
  if (!std::getenv("KPA_SESSION_WINDOWS")) GTEST_SKIP() << "needs a Wine prefix that makes top-level windows";
  PlatformTiming t;
  t.endSession = 60s;
  platCatchSignals(t);
  HWND window = nullptr;
  ASSERT_TRUE(eventually([&] {
    EnumWindows(findSessionWindow, reinterpret_cast<LPARAM>(&window));
    return window != nullptr;
  }));
  std::atomic<bool> signalled{false}, done{false};
  std::thread shutdown([&] {
    platWaitForSignal();
    signalled = true;
    std::this_thread::sleep_for(700ms);  // the shutdown's work
    done = true;
    platShutdownDone();
  });
  DWORD_PTR answer = 0;
  ASSERT_TRUE(SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_NORMAL, 10000, &answer));
  EXPECT_EQ(answer, 1u);
  ASSERT_TRUE(SendMessageTimeoutW(window, WM_ENDSESSION, FALSE, ENDSESSION_LOGOFF, SMTO_NORMAL, 10000, &answer));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(signalled) << "the shutdown began before the session ended";
  ASSERT_TRUE(SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_NORMAL, 60000, &answer));
  EXPECT_TRUE(signalled);
  EXPECT_TRUE(done) << "WM_ENDSESSION was answered before the shutdown was done";
  shutdown.join();
}

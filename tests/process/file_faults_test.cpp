// Every file and folder the agent reads or writes, put in the way as a folder, as a link that
// leads nowhere, or as something the agent may not write: the agent still starts and answers, and
// each endpoint or order that needs the thing says so in a sentence. Nothing ends the process.
//
// "May not write" needs another owner, so when the test runs as root the agent runs as the user
// nobody, and those things belong to root.

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "base/atomic_file.h"
#include "base/json_record.h"
#include "config/config.h"
#include "platform/platform.h"
#include "portal_sim.h"
#include "process/agent_process.h"
#include "support/raw_http.h"
#include "worker/journal.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Must stay equal to the ids given to setpriv in the test below, or the agent would not own the
// sandbox handed to it.
constexpr uid_t kNobody = 65534;
// Fixed in advance, so that the download's path, job_501.pdf, is known and can be blocked before
// the agent starts.
constexpr int64_t kJob = 501;

bool asRoot() { return ::geteuid() == 0; }

// Changes links themselves and not their targets, since some cases plant links that lead nowhere.
// The root is changed separately because the iterator yields only what lies below it. Errors are
// not reported, and one in the iteration ends the walk.
void chownTree(const fs::path& root, uid_t uid) {
  std::error_code ec;
  ::lchown(root.c_str(), uid, uid);
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    ::lchown(it->path().c_str(), uid, uid);
}

// What stays root's when the rest of the sandbox is handed to the agent's user, with its mode.
struct Owned {
  // A case's arrange function only lists these; owner and mode are applied by the test after the
  // whole sandbox has changed hands.
  fs::path path;
  mode_t mode;
};
using Roots = std::vector<Owned>;

// Something of root's that the agent may not write: a file in a folder that others may add to but
// where only an owner may replace (as /tmp is), or a folder of root's that others may only read.
Roots rootsFile(const fs::path& p, const std::string& content = "x") {
  // Mode 01777 has the sticky bit: the agent can add files to the folder, but only the file's
  // owner, the folder's owner or root may delete this file or rename another over it. With 0644
  // the agent can still read it.
  fs::create_directories(p.parent_path());
  std::ofstream(p) << content;
  return {{p, 0644}, {p.parent_path(), 01777}};
}
Roots rootsFolder(const fs::path& p) {
  fs::create_directories(p);
  return {{p, 0755}};
}
// The subfolder keeps the folder from being empty, so a plain remove cannot clear it out of the
// way. The empty result means that nothing goes back to root: the obstacle belongs to the agent's
// user, and only its kind is wrong.
Roots folderInPlace(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
  fs::create_directories(p / "inside");
  return {};
}
// The old file goes first because create_symlink fails on a name already taken. The target is left
// uncreated, which is what makes the link dangle.
Roots danglingLink(const fs::path& p, const fs::path& to) {
  std::error_code ec;
  fs::remove(p, ec);
  fs::create_directories(p.parent_path());
  fs::create_symlink(to, p);
  return {};
}

// One running agent as a case's check sees it. The sandbox and portal are held by reference and
// must outlive it; port and token stay empty until the test reads them from the browser log, and
// call needs both.
struct Agent {
  AgentSandbox& box;
  agent::sim::PortalSim& sim;
  std::unique_ptr<Subprocess> proc;
  int port = 0;
  std::string token;

  rawhttp::Reply call(const std::string& path, const std::string& body = "", const std::string& method = "POST") {
    return rawhttp::get(port, path, "127.0.0.1:" + std::to_string(port), {{"X-Token", token}}, method, body);
  }
  // An empty string stands for success only. A reply that is not a JSON object, or a refusal
  // without a sentence, gives a text of its own, so neither can pass for success.
  std::string error(const std::string& path, const std::string& body = "") {
    auto j = agent::json::parse(call(path, body).body);
    if (!j || !j->is_object()) return "no JSON reply";
    if ((*j)["ok"] == true) return "";
    return (*j)["error"].is_string() ? (*j)["error"].get<std::string>() : "?";
  }
  agent::json::Json state() {
    auto j = agent::json::parse(call("/api/state", "", "GET").body);
    return j ? *j : agent::json::Json();
  }
  // The order of the one job, once the portal heard its outcome: "status: message".
  std::string outcome() {
    // Polls until the job is in the recent list and the portal has received a report, so that
    // reported can be read straight afterwards. A job done without a message gives "done: ". After
    // 20 seconds it returns what was last seen, perhaps nothing.
    std::string seen;
    waitFor(
        [&] {
          auto s = state();
          if (!s["recent"].is_array()) return false;
          for (const auto& o : s["recent"])
            if (o["job_id"] == kJob) seen = o["status"].get<std::string>() + ": " + o["message"].get<std::string>();
          return !seen.empty() && !sim.requests("mark_printed.php").empty();
        },
        20s);
    return seen;
  }
  // The success field of the latest report, "1" or "0" in the checks below, or empty when the
  // portal has heard nothing.
  std::string reported() {
    auto r = sim.requests("mark_printed.php");
    return r.empty() ? "" : r.back().Form.at("success");
  }
};

// arrange runs before the agent starts and puts the obstacle in place; check then questions the
// running agent. Cases marked needsOtherOwner are skipped unless the test runs as root.
struct Case {
  std::string what;
  std::function<Roots(AgentSandbox&)> arrange;
  std::function<void(Agent&)> check;
  bool needsOtherOwner = false;
};

// Turns autostart on as well, so one save exercises both the settings file and the autostart
// entry.
const std::string kSave = R"({"slots":{"bw":{"enabled":true}},"autostart":true})";
// These are only the openings of the sentences; the checks compare with starts_with because the
// cause that follows varies.
const std::string kCannotSave = "Could not save the settings: ";
const std::string kNoAutoStart = "The settings were saved, but the agent could not be set to start with the computer: ";
const std::string kNoIcon = "Could not add the icon: ";

fs::path settingsFile(AgentSandbox& b) { return b.dataDir() / agent::kSettingsFileName; }
fs::path lockFile(AgentSandbox& b) { return b.dataDir() / "agent.lock"; }
fs::path journalFile(AgentSandbox& b) { return b.dataDir() / agent::kJournalFileName; }
fs::path tempFolder(AgentSandbox& b) { return b.dir / "tmp" / "KovraPrintAgent"; }
fs::path download(AgentSandbox& b) { return tempFolder(b) / ("job_" + std::to_string(kJob) + ".pdf"); }
// This path and the desktop one follow the XDG variables that the sandbox sets, as the temp folder
// follows its TMPDIR.
fs::path autostartEntry(AgentSandbox& b) { return b.dir / "home" / ".config" / "autostart" / agent::kDesktopFileName; }
fs::path desktopEntry(AgentSandbox& b) { return b.dir / "home" / "Desktop" / agent::kDesktopFileName; }

void printsTheJob(Agent& a) {
  EXPECT_EQ(a.outcome(), "done: ");
  EXPECT_EQ(a.reported(), "1");
}
// An empty start accepts any reason after the fixed opening, for cases where the exact cause is
// not pinned down.
void failsTheJob(Agent& a, const std::string& start) {
  std::string got = a.outcome();
  EXPECT_TRUE(got.starts_with("failed: Could not get the file: " + start)) << got;
  EXPECT_EQ(a.reported(), "0");
}

// Each row gives a name, the obstacle, the check and, where needed, the mark for another owner.
// The rows go through settings, lock, jobs-in-hand list, temp folder, download, autostart and
// desktop entry.
std::vector<Case> cases() {
  return {
      {"settings file as a folder", [](auto& b) { return folderInPlace(settingsFile(b)); },
       [](Agent& a) {
         // The saved pairing was removed to make room for the folder, so the agent comes up
         // unconfigured.
         EXPECT_EQ(a.state()["configured"], false);
         std::string e = a.error("/api/save", kSave);
         EXPECT_TRUE(e.starts_with(kCannotSave)) << e;
       }},
      {"settings file as a dangling link", [](auto& b) { return danglingLink(settingsFile(b), b.dir / "nowhere.dat"); },
       [](Agent& a) {
         EXPECT_EQ(a.error("/api/save", kSave), "");
         // symlink_status does not follow links, so this passes only if the link itself was
         // replaced by a real file.
         EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(settingsFile(a.box))));
       }},
      {"settings file the agent may not replace",
       [](auto& b) {
         // Read before rootsFile overwrites the file, so that the same settings go back in and the
         // agent still finds its pairing.
         auto sealed = agent::readFile(settingsFile(b));
         return rootsFile(settingsFile(b), sealed.value_or(""));
       },
       [](Agent& a) {
         EXPECT_EQ(a.state()["configured"], true) << "it can still be read";
         std::string e = a.error("/api/save", kSave);
         EXPECT_TRUE(e.starts_with(kCannotSave)) << e;
       },
       true},
      {"lock file as a folder", [](auto& b) { return folderInPlace(lockFile(b)); },
       [](Agent& a) { EXPECT_EQ(a.state()["configured"], true); }},
      {"lock file as a dangling link", [](auto& b) { return danglingLink(lockFile(b), b.dir / "nowhere.lock"); },
       [](Agent& a) {
         auto lock = agent::readFile(lockFile(a.box));
         EXPECT_NE(lock.value_or("").find("\"port\":" + std::to_string(a.port)), std::string::npos);
       }},
      {"lock file the agent may not replace", [](auto& b) { return rootsFile(lockFile(b), "{}"); },
       [](Agent& a) { EXPECT_EQ(a.state()["configured"], true); }, true},
      {"jobs-in-hand list as a folder", [](auto& b) { return folderInPlace(journalFile(b)); }, printsTheJob},
      {"jobs-in-hand list as a dangling link",
       [](auto& b) { return danglingLink(journalFile(b), b.dir / "nowhere.json"); }, printsTheJob},
      {"jobs-in-hand list the agent may not replace",
       [](auto& b) { return rootsFile(journalFile(b), "{\"jobs\":[]}"); }, printsTheJob, true},
      {"temp folder as a file",
       [](auto& b) {
         // The sandbox already has the tmp folder above it, so only the last part of the path is a
         // file.
         std::ofstream(tempFolder(b)) << "x";
         return Roots{};
       },
       [](Agent& a) { failsTheJob(a, "the folder " + tempFolder(a.box).string() + " is not a folder"); }},
      {"temp folder as a dangling link", [](auto& b) { return danglingLink(tempFolder(b), b.dir / "nowhere"); },
       [](Agent& a) { failsTheJob(a, "the folder " + tempFolder(a.box).string() + " is a link"); }},
      {"temp folder of another user", [](auto& b) { return rootsFolder(tempFolder(b)); },
       [](Agent& a) { failsTheJob(a, "the folder " + tempFolder(a.box).string() + " belongs to another user"); }, true},
      {"download as a folder", [](auto& b) { return folderInPlace(download(b)); },
       [](Agent& a) { failsTheJob(a, ""); }},
      {"download as a dangling link",
       [](auto& b) {
         // The folder is made in advance, open to its owner alone, so that the link can wait
         // inside it under the download's name.
         fs::create_directories(tempFolder(b));
         ::chmod(tempFolder(b).c_str(), 0700);
         return danglingLink(download(b), b.dir / "written-through-the-link.pdf");
       },
       [](Agent& a) {
         // Waiting for the outcome comes first: before the download has happened, the missing
         // target would prove nothing.
         printsTheJob(a);
         EXPECT_FALSE(fs::exists(a.box.dir / "written-through-the-link.pdf")) << "the file went where the link led";
       }},
      {"download left behind that the agent may not write",
       [](auto& b) {
         fs::create_directories(tempFolder(b));
         ::chmod(tempFolder(b).c_str(), 0700);
         // Deleting a file takes write permission on its folder, not on the file. The folder stays
         // the agent's, so the read-only leftover can be removed and the job still prints.
         std::ofstream(download(b)) << "old";
         return Roots{{download(b), 0444}};
       },
       printsTheJob},
      {"autostart entry as a folder", [](auto& b) { return folderInPlace(autostartEntry(b)); },
       [](Agent& a) {
         // This opening also says that the settings were saved: only the autostart half of the
         // request fails.
         std::string e = a.error("/api/save", kSave);
         EXPECT_TRUE(e.starts_with(kNoAutoStart)) << e;
       }},
      {"autostart entry as a dangling link",
       [](auto& b) { return danglingLink(autostartEntry(b), b.dir / "nowhere.desktop"); },
       [](Agent& a) {
         EXPECT_EQ(a.error("/api/save", kSave), "");
         EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(autostartEntry(a.box))));
       }},
      {"autostart folder of another user", [](auto& b) { return rootsFolder(autostartEntry(b).parent_path()); },
       [](Agent& a) {
         std::string e = a.error("/api/save", kSave);
         EXPECT_TRUE(e.starts_with(kNoAutoStart)) << e;
       },
       true},
      {"desktop entry as a folder", [](auto& b) { return folderInPlace(desktopEntry(b)); },
       [](Agent& a) {
         std::string e = a.error("/api/shortcut");
         EXPECT_TRUE(e.starts_with(kNoIcon)) << e;
       }},
      {"desktop entry as a dangling link",
       [](auto& b) { return danglingLink(desktopEntry(b), b.dir / "nowhere.desktop"); },
       [](Agent& a) { EXPECT_EQ(a.error("/api/shortcut"), ""); }},
      {"desktop folder of another user", [](auto& b) { return rootsFolder(desktopEntry(b).parent_path()); },
       [](Agent& a) {
         std::string e = a.error("/api/shortcut");
         EXPECT_TRUE(e.starts_with(kNoIcon)) << e;
       },
       true},
  };
}

}  // namespace

// Each case gets its own sandbox, portal and agent process. A failed ASSERT leaves the whole test,
// so later cases do not run, while a failed EXPECT lets the loop go on.
TEST(FileFaults, EachFileInTheWayGivesItsSentence) {
  if (!asRoot()) std::cout << "[ note     ] not root: the cases that need another owner are left out\n";
  for (const auto& c : cases()) {
    if (c.needsOtherOwner && !asRoot()) continue;
    SCOPED_TRACE(c.what);
    AgentSandbox box;
    // The programs are copied into the sandbox so that they change owner with it; the build folder
    // may be closed to the user the agent runs as.
    auto exeDir = box.dir / "app";
    fs::create_directories(exeDir);
    fs::copy_file(KPA_AGENT_EXE, exeDir / "kovra-print-agent");
    fs::copy_file(KPA_FAKE_PRINT, exeDir / agent::kSumatraFileName);

    agent::sim::PortalSim sim;
    ASSERT_TRUE(sim.start(0));
    sim.addShop({.ShopCode = "S1"});
    sim.addJob({.JobID = kJob, .ShopCode = "S1"});
    // Points this test process at the sandbox too, so that loadConfig and saveConfig below work on
    // the file the agent will read.
    agent::setDataDir(box.dataDir());
    fs::create_directories(box.dataDir());
    agent::Config cfg = agent::loadConfig();
    sim.pair(cfg, "S1");
    cfg.ShortcutDone = true;
    ASSERT_TRUE(agent::saveConfig(cfg));

    // The order matters: the settings are saved by now, so a case can spoil the real file. Then
    // everything goes to the agent's user, and only afterwards do the listed things return to
    // root; the other way round, chownTree would take them back.
    Roots roots = c.arrange(box);
    if (asRoot()) chownTree(box.dir.path(), kNobody);
    for (const auto& r : roots) {
      if (asRoot()) ::lchown(r.path.c_str(), 0, 0);
      ::chmod(r.path.c_str(), r.mode);
    }

    auto opts = box.options(c.what);
    // Replaces the names built from the case's title with fixed ones, as agent.err is read again
    // at the end.
    opts.errFile = box.dir / "agent.err";
    opts.outFile = box.dir / "agent.out";
    opts.env["KPA_FAKE_PRINT_LOG"] = (box.dir / "printed.log").string();
    opts.env["KPA_PRINT_PROGRAM"] = exeDir.string();
    std::vector<std::string> args;
    // setpriv changes the ids and then becomes the agent, so the signal and the waits below reach
    // the agent itself. Clearing the groups drops any access that root's extra groups would leave.
    if (asRoot()) args = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    // The window is asked for, so that its address (and the token) reach the browser stand-in even
    // when the lock file cannot be written.
    for (const std::string& a : {(exeDir / "kovra-print-agent").string(), std::string("-port"), std::string("0"),
                                 std::string("-data-dir"), box.dataDir().string()})
      args.push_back(a);
    Agent a{box, sim, std::make_unique<Subprocess>(args, opts), 0, ""};
    ASSERT_TRUE(waitFor(
        [&] {
          std::smatch m;
          std::string calls = box.browserCalls();
          // Asking for all 48 digits of the token keeps a half-written log line from matching.
          static const std::regex re("http://127\\.0\\.0\\.1:(\\d+)/\\?t=([0-9a-f]{48})");
          // An agent that has ended also stops the wait, with port still 0, which the check after
          // the wait turns into a failure showing its error output.
          if (!std::regex_search(calls, m, re)) return a.proc->wait(0ms).has_value();
          a.port = std::stoi(m[1]);
          a.token = m[2];
          return true;
        },
        20s))
        << "no window was opened";
    ASSERT_NE(a.port, 0) << "the agent ended: " << a.proc->err();
    EXPECT_EQ(a.state()["version"], "v5.2") << "the agent answers";
    c.check(a);
    // Answering is not enough: the process must also have survived the requests made by the check.
    EXPECT_FALSE(a.proc->wait(0ms).has_value()) << "the agent ended: " << a.proc->err();
    a.proc->signal(SIGTERM);
    a.proc->wait(10s);
    // Read after the agent was told to end and waited for, so messages from its shutdown count as
    // well. Even with the obstacle in place, standard error must stay empty.
    EXPECT_EQ(Subprocess::slurp(box.dir / "agent.err"), "") << "nothing went wrong unexpectedly";
    if (asRoot()) chownTree(box.dir.path(), 0);  // so that the sandbox can be removed
  }
}

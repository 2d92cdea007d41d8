/*
 * Runs the agent as a separate process in a sandbox and checks what can be seen from outside: exit
 * status, output, the lock file, the recorded browser calls and the autostart entry. Tests that
 * need a running agent usually start it on port 0 and go on with the port that startServing
 * returns, zero meaning failure. The lock file links the runs: a later start on a taken port takes
 * the window's address and token from it, and -quit ends the agent of the data folder it is given.
 * Stopping an agent by signal is expected to give status 0 and remove its lock.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "config/config.h"
#include "process/agent_process.h"

using namespace std::chrono_literals;

namespace {

// Listens on a free loopback port, as an unrelated program would.
class PortHolder {
 public:
  // The address is zeroed, so sin_port stays 0 and bind lets the system choose a free port. Only
  // getsockname can then tell which one it was.
  PortHolder() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 1);
    // The length goes in as the size of the buffer and comes back as the size of the address, so
    // it must be set before the call.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  // The port stays taken only as long as the socket is open, so the holder must outlive the agent
  // that is meant to find it busy.
  ~PortHolder() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_;
};

// Callers use regex_match, which must cover the whole text, so extra fields, spaces or a trailing
// newline in the lock file fail the test. The token has to be exactly 48 lowercase hex digits.
std::string lockPattern(int port) {
  return "\\{\"port\":" + std::to_string(port) + ",\"token\":\"[0-9a-f]{48}\",\"pid\":\\d+\\}";
}

}  // namespace

TEST(AgentProcess, BannerLockFileAndInterrupt) {
  AgentSandbox box;
  std::unique_ptr<Subprocess> agent;
  int port = box.startServing(agent, "first", {"-port", "0", "-data-dir", box.dataDir().string(), "-no-browser"});
  ASSERT_NE(port, 0) << agent->err();
  EXPECT_EQ(agent->out(), "Kovra Print Agent v5.2 listening on http://127.0.0.1:" + std::to_string(port) +
                              " (data: " + box.dataDir().string() + ")\n");

  std::string lock = box.lockText();
  EXPECT_TRUE(std::regex_match(lock, std::regex(lockPattern(port)))) << lock;
  // The closing brace is part of the search so that pid 12 is not found inside "pid":123}.
  EXPECT_NE(lock.find("\"pid\":" + std::to_string(agent->pid()) + "}"), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat((box.dataDir() / "agent.lock").c_str(), &st), 0);
  // The mask drops the file type bits. Only the owner may read or write the file, as it holds the
  // token that goes into the window's URL.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  agent->signal(SIGINT);
  EXPECT_EQ(agent->wait(10s), 0);
  EXPECT_FALSE(std::filesystem::exists(box.dataDir() / "agent.lock"));
  EXPECT_EQ(box.browserCalls(), "") << "-no-browser opens no window";
}

// Also covers the other spellings of the flags: two dashes, and the value joined with an equals
// sign.
TEST(AgentProcess, TerminateSignalDeletesTheLock) {
  AgentSandbox box;
  std::unique_ptr<Subprocess> agent;
  ASSERT_NE(box.startServing(agent, "a", {"--port=0", "--data-dir", box.dataDir().string(), "--background"}), 0);
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait(10s), 0);
  EXPECT_FALSE(std::filesystem::exists(box.dataDir() / "agent.lock"));
}

TEST(AgentProcess, SecondStartOnTheSamePort) {
  AgentSandbox box;
  std::unique_ptr<Subprocess> first;
  int port = box.startServing(first, "first", {"-port", "0", "-data-dir", box.dataDir().string(), "-no-browser"});
  ASSERT_NE(port, 0);
  std::string lock = box.lockText();
  // The key with its quotes and colon is 9 characters long, so the token starts 9 after the match
  // and runs for 48.
  std::string token = lock.substr(lock.find("\"token\":\"") + 9, 48);

  // Each case is one more start on the port the first agent holds; dataDir decides which lock file
  // that start can read.
  struct Case {
    std::vector<std::string> extra;
    std::string dataDir;
    bool windowOpened;
  } cases[] = {
      {{}, box.dataDir().string(), true},
      {{"--background"}, box.dataDir().string(), false},
      {{"-no-browser"}, box.dataDir().string(), false},
      {{}, (box.dir / "other-data").string(), false},  // no lock of its own to follow
  };
  for (const auto& c : cases) {
    // An earlier round's record would satisfy the search for the same URL, or break the check that
    // no window opened, so each round begins without a log.
    std::filesystem::remove(box.browserLog());
    std::vector<std::string> args = {"-port", std::to_string(port), "-data-dir", c.dataDir};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto second = box.start("second", args);
    EXPECT_EQ(second->wait(10s), 0);
    EXPECT_EQ(second->out(), "");
    EXPECT_EQ(second->err(), "");
    EXPECT_EQ(box.lockText(), lock) << "the running agent's lock stays as it was";
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/?t=" + token;
    // The browser is started without waiting for it, so its record may come a moment later.
    if (c.windowOpened) {
      EXPECT_TRUE(waitFor([&] { return box.browserCalls().find(url) != std::string::npos; }, 10s))
          << box.browserCalls();
    } else {
      // That nothing happens cannot be waited for, so a late browser call gets 300 ms to show up
      // before the log is checked.
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(box.browserCalls(), "");
    }
  }
  // A zero wait only polls: an empty result means the process has not exited.
  EXPECT_FALSE(first->wait(0ms)) << "the first agent keeps running";
}

// The holder's port and the lock's port differ on purpose. The window must go to 4242 with the old
// token, which shows that the address is taken from the lock and not from the command line.
TEST(AgentProcess, PortTakenByAnotherProgramWithAnOldLock) {
  AgentSandbox box;
  PortHolder other;
  std::filesystem::create_directories(box.dataDir());
  std::ofstream(box.dataDir() / "agent.lock") << R"({"port":4242,"token":"oldtoken","pid":1})";
  auto agent = box.start("a", {"-port", std::to_string(other.port()), "-data-dir", box.dataDir().string()});
  EXPECT_EQ(agent->wait(10s), 0);
  EXPECT_EQ(agent->out(), "");
  EXPECT_TRUE(
      waitFor([&] { return box.browserCalls().find("http://127.0.0.1:4242/?t=oldtoken") != std::string::npos; }, 10s))
      << box.browserCalls();
}

TEST(AgentProcess, OpensItsOwnWindowAfterStart) {
  AgentSandbox box;
  std::unique_ptr<Subprocess> agent;
  int port = box.startServing(agent, "a", {"-port", "0", "-data-dir", box.dataDir().string()});
  ASSERT_NE(port, 0);
  std::string lock = box.lockText();
  // The token is cut from the lock as it stands once the agent serves, so the window must carry
  // this run's port and token.
  std::string url =
      "http://127.0.0.1:" + std::to_string(port) + "/?t=" + lock.substr(lock.find("\"token\":\"") + 9, 48);
  EXPECT_TRUE(waitFor([&] { return box.browserCalls().find(url) != std::string::npos; }, 10s)) << box.browserCalls();
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait(10s), 0);
}

// Asking for help ends with 0 and a mistake with 2, but both write the usage text to stderr and
// leave stdout empty.
TEST(AgentProcess, CommandLineHelpAndMistakes) {
  AgentSandbox box;
  struct Case {
    std::vector<std::string> args;
    int status;
    // Only the beginning of stderr is compared, because the list of flags follows it.
    std::string errStart;
  } cases[] = {
      {{"-h"}, 0, "Usage of kovra-print-agent:\n"},
      {{"--help"}, 0, "Usage of kovra-print-agent:\n"},
      {{"-bogus"}, 2, "flag provided but not defined: -bogus\nUsage of kovra-print-agent:\n"},
      {{"-port", "x"}, 2, "invalid value \"x\" for flag -port: parse error\nUsage of"},
      {{"-data-dir"}, 2, "flag needs an argument: -data-dir\nUsage of"},
  };
  for (const auto& c : cases) {
    auto p = box.start("cli", c.args);
    // The failure message reads args[0], so a case needs at least one argument.
    EXPECT_EQ(p->wait(10s), c.status) << c.args[0];
    EXPECT_EQ(p->out(), "");
    EXPECT_EQ(p->err().substr(0, c.errStart.size()), c.errStart);
    EXPECT_NE(p->err().find("local port for the agent window (0 = any free port) (default 47631)"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(box.dataDir() / "agent.lock"));
  }
}

// With port 0 neither start meets a taken port, so both serve from one data folder. The second
// starts after the first is serving, and its lock replaces the first one's.
TEST(AgentProcess, TwoAgentsOnAnyFreePort) {
  AgentSandbox box;
  std::unique_ptr<Subprocess> a, b;
  int pa = box.startServing(a, "a", {"-port", "0", "-data-dir", box.dataDir().string(), "-no-browser"});
  int pb = box.startServing(b, "b", {"-port", "0", "-data-dir", box.dataDir().string(), "-no-browser"});
  ASSERT_NE(pa, 0);
  ASSERT_NE(pb, 0);
  EXPECT_NE(pa, pb);
  EXPECT_TRUE(std::regex_match(box.lockText(), std::regex(lockPattern(pb)))) << "the lock describes the newer agent";
}

// Two agents with separate data folders show that -quit picks its target by folder: one must end,
// the other must go on.
TEST(AgentProcess, QuitFlagEndsTheAgentOfItsDataFolder) {
  AgentSandbox box;
  std::unique_ptr<Subprocess> agent, other;
  ASSERT_NE(box.startServing(agent, "agent", {"-port", "0", "-data-dir", box.dataDir().string(), "-no-browser"}), 0);
  auto otherData = (box.dir / "other-data").string();
  ASSERT_NE(box.startServing(other, "other", {"-port", "0", "-data-dir", otherData, "-no-browser"}), 0);

  auto quit = box.start("quit", {"-quit", "-data-dir", box.dataDir().string()});
  EXPECT_EQ(quit->wait(20s), 0) << quit->err();
  EXPECT_EQ(quit->out() + quit->err(), "");
  // Ended when -quit returns: the process has exited, and the system lets its parent see that as
  // soon as its last threads are gone.
  EXPECT_EQ(agent->wait(5s), 0) << "it has ended when -quit returns";
  EXPECT_FALSE(std::filesystem::exists(box.dataDir() / "agent.lock"));
  EXPECT_FALSE(other->wait(0ms)) << "an agent of another data folder keeps running";

  // Nothing runs from the folder any more: a deployer's script may call it again.
  auto again = box.start("again", {"-quit", "-data-dir", box.dataDir().string()});
  // With the lock gone there is no agent to end, and that still counts as success.
  EXPECT_EQ(again->wait(10s), 0) << again->err();
}

TEST(AgentProcess, AutoStartEntryFollowsTheSettingsAtEveryStart) {
  AgentSandbox box;
  auto entry = box.dir / "home" / ".config" / "autostart" / "kovra-print-agent.desktop";
  // saveConfig runs in the test process, so it must be pointed at the same folder the agent gets
  // through -data-dir.
  agent::setDataDir(box.dataDir());
  std::filesystem::create_directories(box.dataDir());
  struct Case {
    const char* what;
    bool paired, autoStart, entryAfter;
  } cases[] = {
      {"paired, starting with the computer: the entry an uninstall took is back", true, true, true},
      {"paired, not starting with the computer: none is made", true, false, false},
      {"not paired: none is made", false, true, false},
  };
  for (const auto& c : cases) {
    // The first case leaves an entry behind; without this the second, which expects none, would
    // find it.
    std::filesystem::remove(entry);
    agent::Config cfg;
    if (c.paired) {
      cfg.KioskID = 3;
      cfg.Secret = "s";
      // A loopback address keeps the agent's portal requests on this machine.
      cfg.Server = "http://127.0.0.1:1";
    }
    cfg.AutoStart = c.autoStart;
    cfg.ShortcutDone = true;
    ASSERT_TRUE(agent::saveConfig(cfg));
    std::unique_ptr<Subprocess> agent;
    ASSERT_NE(box.startServing(agent, "agent", {"-port", "0", "-data-dir", box.dataDir().string(), "-no-browser"}), 0);
    // Checked once without waiting, so the entry has to be settled by the time the agent serves.
    EXPECT_EQ(std::filesystem::exists(entry), c.entryAfter) << c.what;
    if (c.entryAfter) {
      // The program path must be quoted, so that blanks in it do not split the command, and
      // --background must follow it.
      EXPECT_NE(Subprocess::slurp(entry).find(std::string("Exec=\"") + KPA_AGENT_EXE + "\" --background"),
                std::string::npos)
          << Subprocess::slurp(entry);
    }
    // The agent is stopped before the next round saves other settings into the same folder.
    agent->signal(SIGTERM);
    agent->wait(10s);
  }
}

// A second start while the first is still starting up: the first writes its lock file before it
// asks the system anything, so the second (which finds the port taken) opens the first one's
// window, never one that an earlier, killed run left in the lock file, and ends at once, silently.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>

#include "config/config.h"
#include "config/lock_file.h"
#include "process/agent_process.h"

using namespace std::chrono_literals;

namespace {

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

TEST(AgentProcess, ASecondStartDuringStartUpFindsTheFirst) {
  AgentSandbox box;
  std::filesystem::create_directories(box.dataDir());
  // What a killed run left: its lock file, and a long list of jobs in hand with a temp folder full of
  // files, which makes the rest of the next start-up take a while.
  const int stalePort = freePort();
  agent::setDataDir(box.dataDir());
  agent::writeLock(stalePort, std::string(48, '0'), 1);
  {
    std::ofstream journal(box.dataDir() / "jobs-in-hand.json");
    journal << R"({"jobs":[)";
    for (int i = 1; i <= 800; ++i) journal << (i > 1 ? "," : "") << R"({"kiosk_id":1,"job_id":)" << i << "}";
    journal << "]}";
  }
  auto temp = box.dir / "tmp" / "KovraPrintAgent";
  std::filesystem::create_directories(temp);
  std::filesystem::permissions(temp, std::filesystem::perms::owner_all);
  for (int i = 0; i < 800; ++i) std::ofstream(temp / ("other_" + std::to_string(i) + ".pdf")) << "x";

  const int port = freePort();
  const std::string portText = std::to_string(port);
  auto first = box.start("first", {"-port", portText, "-data-dir", box.dataDir().string(), "-no-browser"});
  ASSERT_TRUE(waitFor([&] { return accepts(port) || first->wait(0ms).has_value(); }, 20s));
  ASSERT_FALSE(first->wait(0ms).has_value()) << first->err();

  auto listening = std::chrono::steady_clock::now();
  auto second = box.start("second", {"-port", portText, "-data-dir", box.dataDir().string()});
  auto status = second->wait(20s);
  EXPECT_EQ(status, 0) << second->err();
  EXPECT_EQ(second->out(), "") << "a second start prints nothing";

  auto lock = agent::readLock();
  ASSERT_TRUE(lock);
  EXPECT_EQ(lock->Port, port) << "the lock names the agent that holds the port";
  std::string want = "http://127.0.0.1:" + portText + "/?t=" + lock->Token;
  EXPECT_TRUE(waitFor([&] { return box.browserCalls().find(want) != std::string::npos; }, 5s))
      << "the window opened: " << box.browserCalls();
  std::string stale = ":";  // built piece by piece, for GCC 12's false overlapping-copy warning
  stale += std::to_string(stalePort);
  stale += '/';
  EXPECT_EQ(box.browserCalls().find(stale), std::string::npos) << "a window to the killed run's port";

  ASSERT_TRUE(waitFor([&] { return !first->out().empty(); }, 60s));
  std::printf(
      "[ figure   ] the rest of the first start-up took %lld ms after it held the port\n",
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - listening).count()));
  first->signal(SIGTERM);
  EXPECT_EQ(first->wait(20s), 0);
}

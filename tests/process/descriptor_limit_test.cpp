// The agent started with the soft descriptor limit a desktop session usually gives (1,024 on
// Linux, here 256 for a quick test) raises it to the hard limit, so that its local server keeps the
// connections its cap allows instead of cutting them at what the soft limit leaves.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <regex>

#include "process/agent_process.h"

using namespace std::chrono_literals;

namespace {

// The soft and hard "Max open files" of a running process.
std::pair<long long, long long> openFilesLimit(pid_t pid) {
  std::string limits = Subprocess::slurp("/proc/" + std::to_string(pid) + "/limits");
  std::smatch m;
  static const std::regex re("Max open files +(\\d+) +(\\d+)");
  if (!std::regex_search(limits, m, re)) return {-1, -1};
  return {std::stoll(m[1]), std::stoll(m[2])};
}

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

TEST(AgentProcess, RaisesItsDescriptorLimitToTheHardLimit) {
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  const long long soft = 256, hard = own.rlim_max == RLIM_INFINITY ? 1048576 : static_cast<long long>(own.rlim_max);
  if (hard < 2048) GTEST_SKIP() << "the hard descriptor limit here (" << hard << ") leaves nothing to show";
  AgentSandbox box;
  std::filesystem::create_directories(box.dataDir());
  Subprocess agentProc({"/usr/bin/prlimit", "--nofile=" + std::to_string(soft) + ":" + std::to_string(hard), "--",
                        KPA_AGENT_EXE, "-port", "0", "-data-dir", box.dataDir().string(), "-no-browser"},
                       box.options("agent"));
  int port = 0;
  ASSERT_TRUE(waitFor(
      [&] {
        std::smatch m;
        std::string out = agentProc.out();
        static const std::regex re("listening on http://127\\.0\\.0\\.1:(\\d+) ");
        if (std::regex_search(out, m, re)) port = std::stoi(m[1]);
        return port != 0;
      },
      20s))
      << Subprocess::slurp(box.dir / "agent.err");
  EXPECT_EQ(openFilesLimit(agentProc.pid()), std::make_pair(hard, hard));

  // 400 idle connections: all kept, where the soft limit of 256 would have left room for 192.
  std::vector<int> fds;
  for (int i = 0; i < 400; ++i)
    if (int fd = connectTo(port); fd >= 0) fds.push_back(fd);
  ASSERT_EQ(fds.size(), 400u);
  std::this_thread::sleep_for(1500ms);
  int closed = 0;
  for (int fd : fds) {
    pollfd p{fd, POLLIN, 0};
    char c;
    if (::poll(&p, 1, 0) == 1 && ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0) ++closed;
    ::close(fd);
  }
  EXPECT_EQ(closed, 0) << "connections cut at the soft limit";
  agentProc.signal(SIGTERM);
  EXPECT_TRUE(agentProc.wait(20s));
}

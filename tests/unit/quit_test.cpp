#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <mutex>
#include <thread>

#include "platform/system.h"
#include "server/http_server.h"
#include "startup/quit.h"
#include "startup/startup.h"
#include "support/temp_dir.h"

using namespace agent;
using namespace std::chrono_literals;

namespace {

// No process has this id: above Linux's largest and not a multiple of four as Windows' are.
constexpr int64_t kEndedPid = 2147483631;

// Stands in for a running agent on a loopback port: answers every request with a fixed status and
// body, and keeps the last request to look at.
class FakeAgent {
 public:
  FakeAgent(http::status status, std::string body) {
    EXPECT_TRUE(server_.listen(0));
    thread_ = std::thread([this, status, body] {
      server_.serve([this, status, body](std::shared_ptr<const HttpRequest> req, Reply reply) {
        {
          std::lock_guard lock(mu_);
          last_ = *req;
        }
        HttpResponse res{status, 11};
        res.body() = body;
        res.prepare_payload();
        reply(std::move(res));
      });
    });
  }
  ~FakeAgent() {
    server_.stop();
    thread_.join();
  }
  int port() const { return server_.port(); }
  HttpRequest last() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  HttpServer server_;
  std::thread thread_;
  std::mutex mu_;
  HttpRequest last_;
};

// A port that takes connections (the system completes them) but never reads or answers, as a hung
// agent's does.
class SilentPort {
 public:
  SilentPort() : acceptor_(io_, {boost::asio::ip::address_v4::loopback(), 0}) {}
  int port() const { return acceptor_.local_endpoint().port(); }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
};

int closedPort() {
  SilentPort p;
  return p.port();
}

}  // namespace

TEST(Quit, WhenNoAgentOfTheFolderRunsAnyMore) {
  TempDir dir;
  setDataDir(dir.path());
  // None of these waits: a closed port is refused at once (after a few hundred milliseconds on
  // Windows itself, which tries again).
  QuitTiming quick{5s, 300ms};
  EXPECT_TRUE(quitRunningAgent(quick)) << "no lock file";

  FakeAgent other(http::status::forbidden, "forbidden");
  FakeAgent agent(http::status::ok, R"({"ok":true})");
  struct Case {
    const char* what;
    int port;
    int64_t pid;
  } cases[] = {
      {"a lock left by a killed agent: its port is closed", closedPort(), platProcessId()},
      {"the port is another program's, or another agent's with another token", other.port(), platProcessId()},
      {"a lock whose port no program can have", 70000, platProcessId()},
      {"the agent agreed and its process has ended", agent.port(), kEndedPid},
  };
  for (const auto& c : cases) {
    writeLock(c.port, "t0ken", c.pid);
    auto r = quitRunningAgent(quick);
    EXPECT_TRUE(r) << c.what << ": " << r.error().text;
  }

  // What the agent's guard needs to let the request through.
  writeLock(agent.port(), "t0ken", kEndedPid);
  ASSERT_TRUE(quitRunningAgent(quick));
  auto req = agent.last();
  EXPECT_EQ(req.method(), http::verb::post);
  EXPECT_EQ(sv(req.target()), "/api/quit");
  EXPECT_EQ(sv(req[http::field::host]), "127.0.0.1:" + std::to_string(agent.port()));
  EXPECT_EQ(sv(req["X-Token"]), "t0ken");
}

TEST(Quit, AnAgentThatDoesNotAnswerOrDoesNotEnd) {
  TempDir dir;
  setDataDir(dir.path());
  QuitTiming quick{300ms, 300ms};
  std::string me = std::to_string(platProcessId());
  // What to do about it, in the words of the system the shop keeper has.
#if defined(_WIN32)
  const std::string endIt = "End it in the Task Manager, or restart the computer, and try again.";
#else
  const std::string endIt = "End it from a terminal with \"kill " + me +
                            "\" (or the system monitor), or restart the computer, and try again.";
#endif

  SilentPort hung;
  writeLock(hung.port(), "t0ken", platProcessId());
  auto start = std::chrono::steady_clock::now();
  auto r = quitRunningAgent(quick);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "The running agent (process " + me + ", port " + std::to_string(hung.port()) +
                                ") did not answer the request to quit within 0.3 seconds. " + endIt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the wait is bounded";
  // A hung port whose process has gone meanwhile: nothing is left to quit.
  writeLock(hung.port(), "t0ken", kEndedPid);
  EXPECT_TRUE(quitRunningAgent(quick));

  // This test's own process stands for an agent that says yes and keeps running.
  FakeAgent agent(http::status::ok, R"({"ok":true})");
  writeLock(agent.port(), "t0ken", platProcessId());
  r = quitRunningAgent(quick);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "The running agent (process " + me + ", port " + std::to_string(agent.port()) +
                                ") agreed to quit but still runs after 0.3 seconds. " + endIt);
}

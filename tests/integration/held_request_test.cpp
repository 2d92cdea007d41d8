// A request that its handler holds and answers from another thread 25 seconds later, as the
// window's state poll does when nothing changes. The server's own limits (10 seconds for a header,
// a body, a reply's progress) are shorter than the hold, and the connection cap is reached while
// the requests are held.

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "local_server.h"
#include "support/raw_http.h"
#include "support/subprocess.h"

using namespace agent;
using namespace std::chrono_literals;

namespace {

// The held requests' replies by the id in their query, given when the test says so.
class Holder {
 public:
  void hold(const HttpRequest& req, Reply reply) {
    std::lock_guard lock(mu_);
    replies_[queryValue(parseTarget(sv(req.target())).rawQuery, "id").value_or("")] = std::move(reply);
  }
  size_t held() {
    std::lock_guard lock(mu_);
    return replies_.size();
  }
  Reply take(const std::string& id) {
    std::lock_guard lock(mu_);
    Reply r = std::move(replies_.at(id));
    replies_.erase(id);
    return r;
  }

 private:
  std::mutex mu_;
  std::map<std::string, Reply> replies_;
};

HttpResponse heldAnswer(const std::string& id) {
  HttpResponse res{http::status::ok, 11};
  jsonOut(res, json::Json{{"held", id}});
  return res;
}

}  // namespace

TEST(HeldRequest, IsAnsweredLateWithoutAThreadAndIsLetGoWhenItsClientLeaves) {
  constexpr size_t kCap = 40, kHeld = kWaitingThreads + kWaitingQueue + 4;
  constexpr auto kHold = 25s;
  Holder holder;
  auto s = std::make_unique<LocalServer>(ServerOptions{.maxConnections = kCap}, [&](Router& r) {
    r.handleAsync("/api/test-hold",
                  [&](std::shared_ptr<const HttpRequest> req, Reply reply) { holder.hold(*req, std::move(reply)); });
    r.handleBlocking("/api/test-wait", [](const HttpRequest&, HttpResponse& res) { jsonOk(res); });
  });
  auto hold = [&](const std::string& id) {
    auto c = std::make_unique<rawhttp::Connection>(s->port());
    c->send(s->start("GET /api/test-hold?id=" + id) + "\r\n");
    return c;
  };
  const auto start = std::chrono::steady_clock::now();
  std::map<std::string, std::unique_ptr<rawhttp::Connection>> held;
  for (size_t i = 0; i < kHeld; ++i) held[std::to_string(i)] = hold(std::to_string(i));
  // Two clients that will go away while their requests are held: one ends its side, one resets.
  auto leaving = hold("fin");
  auto resetting = hold("reset");
  ASSERT_TRUE(waitFor([&] { return holder.held() == kHeld + 2; }, 5s));

  // More requests are held than the request pool has threads and places: none of them takes one,
  // and a request that needs the pool still gets it.
  EXPECT_EQ(s->server.tasks().busy(), 0u);
  EXPECT_EQ(rawhttp::get(s->port(), "/api/test-wait", s->host(), {{"X-Token", kTestToken}}).body, "{\"ok\":true}\n");

  // A client that goes away is let go at once, before its answer comes.
  ASSERT_TRUE(waitFor([&] { return s->server.connections() == kHeld + 2; }, 5s));
  leaving->socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send);
  resetting->socket().set_option(boost::asio::socket_base::linger(true, 0));
  resetting->socket().close();
  EXPECT_TRUE(waitFor([&] { return s->server.connections() == kHeld; }, 2s))
      << s->server.connections() << " connections open";
  EXPECT_TRUE(leaving->closedByPeer(2s));

  // At the cap, connections that wait for nothing make room for the window's next request; the
  // held ones are never cut.
  rawhttp::Crowd idle(s->port());
  for (size_t i = 0; i < 2 * kCap; ++i) ASSERT_TRUE(idle.add()) << i;
  auto poll = rawhttp::get(s->port(), "/api/state?ui=1", s->host(), {{"X-Token", kTestToken}});
  EXPECT_EQ(poll.status, 200);
  EXPECT_NE(poll.body.find("\"version\""), std::string::npos);

  // A reply dropped without an answer closes its connection.
  {
    Reply dropped = holder.take("0");
  }
  EXPECT_TRUE(held.at("0")->closedByPeer(5s));
  held.erase("0");

  // Answered from another thread once the hold is over, long after every time limit of the
  // connection would have run out; the replies for the clients that left go nowhere.
  std::this_thread::sleep_until(start + kHold);
  Reply afterStop = holder.take("1");
  std::thread answering([&] {
    for (const char* gone : {"fin", "reset"}) holder.take(gone)(heldAnswer(gone));
    for (const auto& [id, conn] : held)
      if (id != "1") holder.take(id)(heldAnswer(id));
  });
  for (const auto& [id, conn] : held) {
    if (id == "1") continue;
    auto r = conn->read(10s);
    EXPECT_EQ(r.status, 200) << id << (r.closed ? ": closed" : r.timedOut ? ": no answer" : "");
    EXPECT_EQ(r.body, "{\"held\":\"" + id + "\"}\n") << id;
  }
  answering.join();
  EXPECT_GE(std::chrono::steady_clock::now() - start, kHold);

  // A reply given after the server has gone is dropped as harmlessly, and a second one is ignored.
  s.reset();
  afterStop(heldAnswer("1"));
  afterStop(heldAnswer("1"));
}

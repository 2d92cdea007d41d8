#include "startup/quit.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <string>

#include "base/json_record.h"
#include "platform/system.h"
#include "startup/startup.h"

namespace agent {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

enum class Answer { NotThere, Quitting, Silent };

std::string secondsText(std::chrono::milliseconds ms) {
  auto s = ms.count() / 1000, tenths = ms.count() % 1000 / 100;
  return std::to_string(s) + (tenths ? "." + std::to_string(tenths) : "") +
         (ms.count() == 1000 ? " second" : " seconds");
}

// POST /api/quit with the lock's token. Only a refused connection or an answer that is not the
// agent's own {"ok":true} says the lock is stale: the agent with that token would have accepted.
Answer askToQuit(const LockInfo& lock, std::chrono::milliseconds limit, std::string& cause) {
  if (lock.Port < 1 || lock.Port > 65535) return Answer::NotThere;
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.expires_after(limit);
  std::string port = std::to_string(lock.Port);
  http::request<http::string_body> req{http::verb::post, "/api/quit", 11};
  req.set(http::field::host, "127.0.0.1:" + port);
  req.set("X-Token", lock.Token);
  req.set(http::field::content_type, "application/json");
  req.set(http::field::connection, "close");
  req.body() = "{}";
  req.prepare_payload();
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  beast::error_code failed;
  asio::ip::tcp::endpoint to(asio::ip::address_v4::loopback(), static_cast<unsigned short>(lock.Port));
  stream.async_connect(to, [&](beast::error_code ec) {
    if (ec) {
      failed = ec;
      return;
    }
    http::async_write(stream, req, [&](beast::error_code ec, size_t) {
      if (ec) {
        failed = ec;
        return;
      }
      http::async_read(stream, buffer, res, [&](beast::error_code ec, size_t) { failed = ec; });
    });
  });
  io.run();
  if (failed == asio::error::connection_refused) return Answer::NotThere;
  if (failed) {
    cause = failed == beast::error::timeout ? "" : failed.message();
    return Answer::Silent;
  }
  auto j = json::parse(res.body());
  if (res.result() != http::status::ok || !j || !j->is_object()) return Answer::NotThere;
  auto ok = j->find("ok");
  return ok != j->end() && ok->is_boolean() && ok->get<bool>() ? Answer::Quitting : Answer::NotThere;
}

// What the shop keeper can do about an agent that will not end, in the words of their system.
std::string endItYourself(int64_t pid) {
#if defined(_WIN32)
  (void)pid;
  return "End it in the Task Manager, or restart the computer, and try again.";
#else
  return "End it from a terminal with \"kill " + std::to_string(pid) + "\" (or the system monitor), or restart the " +
         "computer, and try again.";
#endif
}

}  // namespace

Result<void> quitRunningAgent(const QuitTiming& timing) {
  auto lock = readLock();
  if (!lock) return {};
  std::string who =
      "The running agent (process " + std::to_string(lock->PID) + ", port " + std::to_string(lock->Port) + ")";
  std::string cause;
  switch (askToQuit(*lock, timing.answer, cause)) {
    case Answer::NotThere: return {};
    case Answer::Silent:
      // It may have ended by itself meanwhile; then there is nothing left to quit.
      if (platWaitProcessEnd(lock->PID, std::chrono::milliseconds(0))) return {};
      return fail(who + " did not answer the request to quit" +
                  (cause.empty() ? " within " + secondsText(timing.answer) : ": " + cause) + ". " +
                  endItYourself(lock->PID));
    case Answer::Quitting:
      if (platWaitProcessEnd(lock->PID, timing.end)) return {};
      return fail(who + " agreed to quit but still runs after " + secondsText(timing.end) + ". " +
                  endItYourself(lock->PID));
  }
  return {};
}

int quitCommand() {
  auto r = quitRunningAgent();
  if (r) return 0;
  platWriteStderr(r.error().text + "\n");
  return 1;
}

}  // namespace agent

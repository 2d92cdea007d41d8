// A whole request as the local server takes it: raw bytes through Beast's request parser (with
// the server's own checks on folded lines and repeated Host headers), then the access guard and
// the real routes of an unpaired agent. Up to four pipelined requests per input.
//
// The endpoints that would call the portal, start programs, change the settings file or end
// the process are replaced by stubs; what is fuzzed is the guard, the router's cleaning and
// redirects, the static files with their conditional and range requests, the page,
// /api/state and /api/continue. Properties checked on every answer:
//   - exactly one reply, given at once (a later one means a new blocking endpoint needs a stub);
//   - the reply serialises to a message that parses back with the same fields and body, so no
//     header was split or smuggled in;
//   - the token never appears in a reply to a request that did not carry it;
//   - a reply is never much larger than the largest file plus a small multiple of the request,
//     so no short request makes the agent build a huge answer in memory;
//   - a stub is reached only with the right X-Token header;
//   - a JSON reply parses, and a redirect reaches its clean target in at most two steps;
//   - a reply to HEAD has no body and the length the same GET gets.

#include <boost/asio/buffer.hpp>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "check.h"
#include "server/server.h"
#include "worker/app.h"

using namespace agent;

namespace agent {
const std::map<std::string, std::string, std::less<>>& embeddedFiles();
}

namespace {

constexpr int kPort = 47631;
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef";

// Paths whose handlers reach outside the process; each answers like an accepted call.
const char* const kStubbed[] = {
    "/api/quit", "/api/shortcut", "/api/printer-prefs", "/api/refresh-printers", "/api/activate",
    "/api/save", "/api/unpair",   "/api/sync",          "/api/counter-approval", "/api/decision"};

const HttpRequest* current = nullptr;

struct Agent {
  Config cfg;
  std::unique_ptr<App> app;
  Router router;
  AsyncHandler handler;
  size_t largestFile = 0;

  Agent() {
    cfg.normalize();
    cfg.Server = "http://127.0.0.1:1";  // unpaired, and a portal that refuses at once
    app = std::make_unique<App>(cfg, Timing{});
    app->port = kPort;
    app->token = kToken;
    routes(*app, router);
    for (const char* p : kStubbed) {
      router.handle(p, [](const HttpRequest& req, HttpResponse& res) {
        FUZZ_CHECK(&req == current, "the stub sees the request that was sent");
        FUZZ_CHECK(sv(req["X-Token"]) == kToken, "an endpoint is reached only with the token");
        jsonOk(res);
      });
    }
    handler = guard(*app, router);
    for (const auto& [name, body] : embeddedFiles()) largestFile = std::max(largestFile, body.size());
  }
};

Agent& agentInstance() {
  static Agent* a = new Agent;  // never destroyed: detached work must not outlive it
  return *a;
}

std::string serialise(const HttpResponse& res) {
  std::ostringstream out;
  out << res;
  return out.str();
}

// As the server's session finishes a reply before sending it.
HttpResponse finish(const HttpRequest& req, HttpResponse res) {
  bool head = req.method() == http::verb::head;
  res.version(req.version());
  res.keep_alive(req.keep_alive() && res.keep_alive());
  if (!head || !res.has_content_length()) res.prepare_payload();
  if (head) res.body().clear();
  return res;
}

void checkReply(const HttpRequest& req, const HttpResponse& res, std::string_view input) {
  std::string wire = serialise(res);

  http::response_parser<http::string_body> p;
  p.header_limit(1 << 20);
  p.body_limit(64 << 20);
  p.skip(req.method() == http::verb::head || res.result() == http::status::not_modified);
  boost::beast::error_code ec;
  std::string_view rest = wire;
  while (!ec && !p.is_done() && !rest.empty()) {
    size_t used = p.put(boost::asio::buffer(rest.data(), rest.size()), ec);
    if (ec == http::error::need_more) ec = {};
    if (used == 0) break;
    rest.remove_prefix(used);
  }
  if (!ec && !p.is_done() && p.need_eof()) p.put_eof(ec);
  FUZZ_CHECK(!ec, "the reply parses as one message");
  FUZZ_CHECK(p.is_done(), "the reply parses as one message");
  const auto& back = p.get();
  FUZZ_CHECK(back.result_int() == res.result_int(), "the status survives the wire");
  size_t nSent = 0, nBack = 0;
  for (const auto& f : res.base()) {
    (void)f;
    ++nSent;
  }
  for (const auto& f : back.base()) {
    (void)f;
    ++nBack;
  }
  FUZZ_CHECK(nSent == nBack, "no header line is split or smuggled into the reply");
  FUZZ_CHECK(rest.empty(), "nothing follows the reply");
  if (!p.skip()) FUZZ_CHECK(back.body() == res.body(), "the body survives the wire");
  if (!p.skip() && res.result() == http::status::ok && sv(res[http::field::content_type]) == "application/json")
    FUZZ_CHECK(json::parse(res.body()).has_value(), "a JSON reply is JSON");

  FUZZ_CHECK(res.body().size() <= agentInstance().largestFile + 64 * input.size() + 4096,
             "a short request never makes a huge reply");

  if (input.find(kToken) == std::string_view::npos)
    FUZZ_CHECK(wire.find(kToken) == std::string::npos, "the token is never given to a request without it");
}

// The agent's reply to one request, checked.
HttpResponse answer(const std::shared_ptr<HttpRequest>& req, std::string_view whole) {
  current = req.get();
  int replies = 0;
  HttpResponse got;
  agentInstance().handler(req, [&](HttpResponse res) {
    ++replies;
    got = std::move(res);
  });
  current = nullptr;
  FUZZ_CHECK(replies == 1, "exactly one reply, at once (a new blocking endpoint needs a stub here)");
  HttpResponse res = finish(*req, std::move(got));
  checkReply(*req, res, whole);
  return res;
}

// One request from the front of `in`; false when nothing more can be read.
bool oneRequest(std::string_view& in, std::string_view whole) {
  // The server refuses folded header lines before parsing.
  size_t end = in.find("\r\n\r\n");
  std::string_view head = in.substr(0, end == std::string_view::npos ? in.size() : end + 4);
  if (head.find("\r\n ") != std::string_view::npos || head.find("\r\n\t") != std::string_view::npos) return false;

  http::request_parser<http::string_body> p;
  p.header_limit(64 * 1024);
  p.body_limit((1 << 20) + 1);
  p.eager(true);
  boost::beast::error_code ec;
  size_t used = p.put(boost::asio::buffer(in.data(), in.size()), ec);
  if (ec || !p.is_done()) return false;
  in.remove_prefix(used);
  if (p.get().count(http::field::host) > 1) return false;

  auto req = std::make_shared<HttpRequest>(p.release());
  HttpResponse res = answer(req, whole);
  if (req->method() == http::verb::head) {
    auto get = std::make_shared<HttpRequest>(*req);
    get->method(http::verb::get);
    HttpResponse full = answer(get, whole);
    if (full.result() == res.result())
      FUZZ_CHECK(res[http::field::content_length] == full[http::field::content_length],
                 "HEAD gives the length GET gets");
  }
  // A redirect names the clean path: following it arrives in at most one more step ("/static"
  // goes to "/static/" after cleaning).
  for (int hop = 0; res.result() == http::status::moved_permanently; ++hop) {
    FUZZ_CHECK(hop < 2, "a redirect leads to its target in at most two steps");
    auto next = std::make_shared<HttpRequest>(*req);
    next->target(res[http::field::location]);
    res = answer(next, whole);
  }
  return req->keep_alive();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  std::string_view whole = fuzzInput(data, size);
  std::string_view in = whole;
  for (int i = 0; i < 4 && !in.empty(); ++i)
    if (!oneRequest(in, whole)) break;
  return 0;
}

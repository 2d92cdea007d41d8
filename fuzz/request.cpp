// One connection's bytes as the local server takes them: the server's own RequestReader (the
// header block with its framing and form checks, bodies, chunks and trailers, within the
// server's limits), the guard's header check before any body, then the guard and the real routes
// of an unpaired agent. The bytes arrive in pieces whose size follows from the input's length, so
// requests split at every kind of place. Up to four pipelined requests per input.
//
// The endpoints that would call the portal, start programs, change the settings file or end
// the process are replaced by stubs; what is fuzzed is the reader, the guard, the router's
// cleaning and redirects, the static files (conditional and range headers included, which they
// ignore), the page, /api/state and /api/continue. Properties checked:
//   - the reader's buffer never holds more than the header limit, and a body is never longer
//     than one byte past the body limit;
//   - a request reaches a handler only with an origin-form target, at most one Host, and a
//     Transfer-Encoding of exactly "chunked" when it has one;
//   - a request that passed the header check is not refused by the guard afterwards (nothing
//     that came after the header, such as a trailer, changes the decision);
//   - exactly one reply, given at once (a later one means a new blocking endpoint needs a stub);
//   - the reply serialises to a message that parses back with the same fields and body, so no
//     header was split or smuggled in;
//   - the token never appears in a reply to a request that did not carry it;
//   - a reply is never much larger than the largest file plus a small multiple of the request,
//     so no short request makes the agent build a huge answer in memory;
//   - a stub is reached only with the right X-Token header;
//   - a JSON reply parses, and a redirect reaches its clean target in at most two steps;
//   - a reply to HEAD has no body and the length the same GET gets.

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <cstring>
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
  Service service;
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
    service = guard(*app, router);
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

void checkReply(const HttpHeader& req, const HttpResponse& res, std::string_view input) {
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
  if (!p.skip()) FUZZ_CHECK(back.body() == res.body().view(), "the body survives the wire");
  if (!p.skip() && res.result() == http::status::ok && sv(res[http::field::content_type]) == "application/json")
    FUZZ_CHECK(json::parse(res.body()).has_value(), "a JSON reply is JSON");

  FUZZ_CHECK(res.body().size() <= agentInstance().largestFile + 64 * input.size() + 4096,
             "a short request never makes a huge reply");

  if (input.find(kToken) == std::string_view::npos)
    FUZZ_CHECK(wire.find(kToken) == std::string::npos, "the token is never given to a request without it");
}

// The agent's reply to one request, checked.
HttpResponse answer(const std::shared_ptr<HttpRequest>& req, std::string_view whole, bool keepAlive) {
  current = req.get();
  int replies = 0;
  HttpResponse got;
  agentInstance().service.handler(req, [&](HttpResponse res) {
    ++replies;
    got = std::move(res);
  });
  current = nullptr;
  FUZZ_CHECK(replies == 1, "exactly one reply, at once (a new blocking endpoint needs a stub here)");
  finishReply(got, *req, keepAlive);
  checkReply(*req, got, whole);
  return got;
}

// The guard's refusals (a plain word, or the page of a window that lost its agent) are the only
// replies with this status.
bool isForbidden(const HttpResponse& res) { return res.result() == http::status::forbidden; }

// One request as the server hands it on; false when the connection would close after it.
bool serveRequest(const std::shared_ptr<HttpRequest>& req, bool keepAlive, std::string_view whole) {
  std::string_view target = sv(req->target());
  FUZZ_CHECK(target.starts_with('/'), "only an origin-form target reaches a handler");
  FUZZ_CHECK(req->count(http::field::host) <= 1, "only one Host reaches a handler");
  if (req->count(http::field::transfer_encoding))
    FUZZ_CHECK(boost::beast::iequals(req->at(http::field::transfer_encoding), "chunked"),
               "only a plain chunked body reaches a handler");
  FUZZ_CHECK(req->body().size() <= ServerOptions{}.bodyLimit + 1, "a body is cut one byte past the limit");

  HttpResponse res = answer(req, whole, keepAlive);
  FUZZ_CHECK(!isForbidden(res), "what passed the header check is not refused after the body");
  if (req->method() == http::verb::head) {
    auto get = std::make_shared<HttpRequest>(*req);
    get->method(http::verb::get);
    HttpResponse full = answer(get, whole, keepAlive);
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
    res = answer(next, whole, keepAlive);
  }
  return res.keep_alive();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  using Step = RequestReader::Step;
  static constexpr size_t kPieces[] = {size_t(-1), 1, 2, 3, 7, 64, 511};
  const ServerOptions opts;
  std::string_view whole = fuzzInput(data, size);
  std::string_view in = whole;
  size_t piece = kPieces[size % std::size(kPieces)];
  RequestReader reader(opts.headerLimit, opts.bodyLimit);
  for (int served = 0; served < 4;) {
    FUZZ_CHECK(reader.buffered() <= opts.headerLimit, "the reader's buffer stays within the header limit");
    switch (reader.next()) {
      case Step::More: {
        if (in.empty()) {
          reader.end();
          break;
        }
        auto room = reader.prepare();
        FUZZ_CHECK(room.size() > 0, "a reader that asks for more has room for it");
        size_t n = std::min({room.size(), piece, in.size()});
        std::memcpy(room.data(), in.data(), n);
        reader.commit(n);
        in.remove_prefix(n);
        break;
      }
      case Step::Header: {
        const HttpHeader& h = reader.header();
        (void)reader.wantsContinue();
        if (auto refusal = agentInstance().service.header(h).refusal) {
          FUZZ_CHECK(refusal->result() == http::status::forbidden || refusal->result() == http::status::bad_request,
                     "the header check refuses with 403 or 400");
          finishReply(*refusal, h, false);
          checkReply(h, *refusal, whole);
          return 0;
        }
        break;
      }
      case Step::Request: {
        auto req = reader.take();
        bool keepAlive = req->keep_alive() && reader.reusable();
        ++served;
        if (!serveRequest(req, keepAlive, whole)) return 0;
        break;
      }
      case Step::Refused:
      case Step::Closed: return 0;
    }
  }
  return 0;
}

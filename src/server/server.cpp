#include "server/server.h"

#include "base/crypto.h"
#include "base/text.h"
#include "worker/app.h"

namespace agent {

void textError(HttpResponse& res, http::status status, std::string_view message) {
  res.result(status);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::string(message) + "\n";
}

void jsonOut(HttpResponse& res, const json::Json& value) {
  res.result(http::status::ok);
  res.set(http::field::content_type, "application/json");
  res.body() = json::dump(value) + "\n";
}

void jsonOk(HttpResponse& res) { jsonOut(res, json::Json{{"ok", true}}); }

void jsonError(HttpResponse& res, std::string_view message) {
  jsonOut(res, json::Json{{"ok", false}, {"error", std::string(message)}});
}

Result<json::Json> readFirstJSON(std::string_view body) {
  // The first value counts and whatever follows it is ignored. The server keeps one byte past the
  // 1 MiB limit, so a value still open at the limit fails like a cut-off one.
  size_t end = 0;
  auto j = json::parseFirst(body, &end);
  if (!j || end > (size_t{1} << 20)) return fail("bad request");
  return std::move(*j);
}

namespace {

bool constantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The page and the API carry the token; the page's files and other paths need none.
bool needsToken(std::string_view path) { return path == "/" || path.starts_with("/api/"); }

// What a window of an earlier start shows when it reloads: its address holds the old token. A
// page of its own, in the window's words, without a script and with its style inline, so that it
// needs nothing else from the agent and keeps to the security policy. Its title does not end the
// way the window's titles do, or the window search would bring this dead window to the front in
// place of the agent's own.
constexpr std::string_view kLostWindowPage = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Window disconnected</title>
<style>
body { margin: 0; background: #F8F4EC; color: #2A2C30; font: 16px/1.5 "Open Sans", "Segoe UI", Arial, sans-serif; }
header { display: flex; align-items: center; justify-content: space-between; gap: 16px; padding: 12px 24px;
  background: #050709; color: #fff; }
header span { font-weight: 700; font-size: 17px; }
.pill { display: flex; align-items: center; gap: 10px; padding: 6px 16px 6px 14px; border-radius: 999px;
  border: 1px solid rgba(217, 83, 79, 0.6); background: rgba(217, 83, 79, 0.18); font-weight: 700; font-size: 14px; }
.pill i { width: 10px; height: 10px; border-radius: 50%; background: #F06A65;
  box-shadow: 0 0 0 3px rgba(240, 106, 101, 0.25); }
main { max-width: 560px; margin: 56px auto; padding: 0 24px; }
p { margin: 0; padding: 24px 28px; background: #FFFCF8; border: 1px solid #EFE6D6; border-radius: 14px;
  font-size: 17px; }
</style>
</head>
<body>
<header><span>Print Agent</span><div class="pill" role="status"><i></i>Window disconnected</div></header>
<main><p>This window has lost its agent. Open Kovra Print Agent from its desktop icon.</p></main>
</body>
</html>
)";

// The refusal of a page request whose token is wrong or missing.
void lostWindow(HttpResponse& res) {
  res.result(http::status::forbidden);
  res.set(http::field::content_type, "text/html; charset=utf-8");
  res.body() = kLostWindowPage;
}

}  // namespace

bool guardAllows(int port, const std::string& token, const HttpHeader& req, HttpResponse& res) {
  std::string_view host = sv(req[http::field::host]);
  std::string p = std::to_string(port);
  if (host != "127.0.0.1:" + p && host != "localhost:" + p) {
    textError(res, http::status::forbidden, "forbidden");
    return false;
  }
  res.set("Content-Security-Policy",
          "default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; connect-src 'self'; "
          "frame-ancestors 'none'");
  res.set("X-Content-Type-Options", "nosniff");
  res.set(http::field::cache_control, "no-store");
  // The page's address holds the token: no other page may frame it or learn it as a referrer.
  res.set("X-Frame-Options", "DENY");
  res.set("Referrer-Policy", "no-referrer");
  // Of two tokens, neither may quietly win.
  if (req.count("X-Token") > 1) {
    textError(res, http::status::bad_request, "400 Bad Request");
    return false;
  }
  Target t = parseTarget(sv(req.target()));
  if (!needsToken(t.path)) return true;
  std::string given = t.path == "/" ? queryValue(t.rawQuery, "t").value_or("") : std::string(sv(req["X-Token"]));
  if (constantTimeEquals(given, token)) return true;
  if (t.path == "/") lostWindow(res);
  else textError(res, http::status::forbidden, "forbidden");
  return false;
}

Service guard(App& app, const Router& router) {
  Service s;
  s.header = [&app](const HttpHeader& req) {
    HeaderVerdict verdict;
    HttpResponse res{http::status::ok, req.version()};
    if (!guardAllows(app.port, app.token, req, res)) verdict.refusal = std::move(res);
    // Passed where a token is needed: it showed the token, so it is the window's.
    else verdict.trusted = needsToken(parseTarget(sv(req.target())).path);
    return verdict;
  };
  s.handler = [&app, &router](std::shared_ptr<const HttpRequest> req, Reply reply) {
    HttpResponse res{http::status::ok, req->version()};
    if (!guardAllows(app.port, app.token, *req, res)) return reply(std::move(res));
    // The security headers set by the guard go on whatever the router answers.
    router.serve(req, [reply = std::move(reply), headers = std::move(res)](HttpResponse out) {
      for (const auto& f : headers.base()) out.set(f.name_string(), f.value());
      reply(std::move(out));
    });
  };
  return s;
}

}  // namespace agent

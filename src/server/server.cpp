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
  std::string given;
  if (t.path.starts_with("/api/")) {
    given = std::string(sv(req["X-Token"]));
  } else if (t.path == "/") {
    given = queryValue(t.rawQuery, "t").value_or("");
  } else {
    return true;
  }
  if (constantTimeEquals(given, token)) return true;
  textError(res, http::status::forbidden, "forbidden");
  return false;
}

Service guard(App& app, const Router& router) {
  Service s;
  s.header = [&app](const HttpHeader& req) -> std::optional<HttpResponse> {
    HttpResponse res{http::status::ok, req.version()};
    if (guardAllows(app.port, app.token, req, res)) return std::nullopt;
    return res;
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

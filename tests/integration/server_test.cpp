#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "local_server.h"
#include "support/proc_self.h"
#include "support/raw_http.h"
#include "support/subprocess.h"

using namespace agent;
using namespace std::chrono_literals;
using namespace std::string_literals;

namespace {

const std::string& kToken = kTestToken;

}  // namespace

TEST(Guard, HostAndTokenTable) {
  LocalServer s;
  std::string p = std::to_string(s.port());
  std::map<std::string, std::string> tok = {{"X-Token", kToken}};
  std::map<std::string, std::string> lowerName = {{"x-token", kToken}};
  std::map<std::string, std::string> wrong = {{"X-Token", std::string(48, 'b')}};
  std::map<std::string, std::string> shortTok = {{"X-Token", kToken.substr(1)}};
  struct Case {
    std::string target, host;
    std::map<std::string, std::string> headers;
    int status;
    std::string body;
  } cases[] = {
      {"/static/app.css", "127.0.0.1:" + p, {}, 200, ""},
      {"/static/app.css", "localhost:" + p, {}, 200, ""},
      {"/static/app.css", "LOCALHOST:" + p, {}, 403, "forbidden\n"},
      {"/static/app.css", "127.0.0.1", {}, 403, "forbidden\n"},
      {"/static/app.css", "127.0.0.1:80", {}, 403, "forbidden\n"},
      {"/static/app.css", "[::1]:" + p, {}, 403, "forbidden\n"},
      {"/static/app.css", "localhost.:" + p, {}, 403, "forbidden\n"},
      {"/static/app.css", "evil.example:" + p, tok, 403, "forbidden\n"},
      {"/", "127.0.0.1:" + p, {}, 403, ""},
      {"/?t=" + std::string(48, 'b'), "127.0.0.1:" + p, {}, 403, ""},
      {"/?t=" + kToken + "&t=x", "127.0.0.1:" + p, {}, 200, ""},
      {"/?t=x&t=" + kToken, "127.0.0.1:" + p, {}, 403, ""},
      {"/api/test-echo", "127.0.0.1:" + p, tok, 200, ""},
      {"/api/test-echo", "127.0.0.1:" + p, lowerName, 200, ""},
      {"/api/test-echo", "127.0.0.1:" + p, wrong, 403, "forbidden\n"},
      {"/api/test-echo", "127.0.0.1:" + p, shortTok, 403, "forbidden\n"},
      {"/api/test-echo?t=" + kToken, "127.0.0.1:" + p, {}, 403, "forbidden\n"},
      {"/api/nothing-here", "127.0.0.1:" + p, tok, 404, "404 page not found\n"},
      {"/api/nothing-here", "127.0.0.1:" + p, {}, 403, "forbidden\n"},
      {"/favicon.ico", "127.0.0.1:" + p, {}, 404, "404 page not found\n"},
      {"/api", "127.0.0.1:" + p, {}, 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    auto r = rawhttp::get(s.port(), c.target, c.host, c.headers);
    EXPECT_EQ(r.status, c.status) << c.target << " host " << c.host;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.target;
    }
    bool hostOk = c.host == "127.0.0.1:" + p || c.host == "localhost:" + p;
    if (!hostOk) {
      // Refused by the host check: no security headers.
      EXPECT_EQ(r.header("content-security-policy"), "") << c.host;
    }
    if (hostOk) {
      EXPECT_EQ(r.header("x-content-type-options"), "nosniff") << c.target;
    }
  }
}

TEST(Guard, SecurityHeadersAndPage) {
  LocalServer s;
  auto r = rawhttp::get(s.port(), "/?t=" + kToken, s.host());
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
  // The page, an API reply and a refusal past the host check all carry the whole set.
  const rawhttp::Reply replies[] = {r, rawhttp::get(s.port(), "/api/state", s.host(), {{"X-Token", kToken}}),
                                    rawhttp::get(s.port(), "/api/state", s.host())};
  for (const auto& reply : replies) {
    EXPECT_EQ(reply.header("content-security-policy"),
              "default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; connect-src 'self'; "
              "frame-ancestors 'none'")
        << reply.status;
    EXPECT_EQ(reply.header("x-frame-options"), "DENY") << reply.status;
    EXPECT_EQ(reply.header("referrer-policy"), "no-referrer") << reply.status;
    EXPECT_EQ(reply.header("cache-control"), "no-store") << reply.status;
  }
  EXPECT_EQ(replies[1].status, 200);
  EXPECT_EQ(replies[2].status, 403);
  EXPECT_EQ(r.body.find("__TOKEN__"), std::string::npos);
  EXPECT_NE(r.body.find(kToken), std::string::npos);
  // The page is never served with its placeholder, nor without the token check.
  EXPECT_EQ(rawhttp::get(s.port(), "/static/index.html", s.host()).status, 404);
}

// A window of an earlier start asks for the page with its old token: it is told, in its own words,
// that it has lost its agent. The page is whole by itself and keeps to the security policy (no
// script, nothing fetched), and tells no secret; refused API calls keep their plain word.
TEST(Guard, APageRequestWithAWrongTokenSaysTheWindowIsDisconnected) {
  LocalServer s;
  struct Case {
    std::string method, target;
  } cases[] = {
      {"GET", "/"},
      {"GET", "/?t="},
      {"GET", "/?t=" + std::string(48, 'b')},
      {"GET", "/?t=" + kToken.substr(1)},
      {"GET", "/?t=x&t=" + kToken},
      {"POST", "/?t=" + std::string(48, 'c')},
  };
  for (const auto& c : cases) {
    auto r = rawhttp::get(s.port(), c.target, s.host(), {}, c.method);
    EXPECT_EQ(r.status, 403) << c.target;
    EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8") << c.target;
    EXPECT_NE(r.header("content-security-policy"), "") << c.target;
    EXPECT_EQ(r.header("cache-control"), "no-store") << c.target;
    EXPECT_NE(r.body.find("Window disconnected"), std::string::npos) << c.target;
    EXPECT_NE(r.body.find("This window has lost its agent. Open Kovra Print Agent from its desktop icon."),
              std::string::npos)
        << c.target;
    EXPECT_EQ(r.body.find(kToken), std::string::npos) << c.target;
    for (const char* outside : {"<script", "src=", "href=", "url(", "@import"})
      EXPECT_EQ(r.body.find(outside), std::string::npos) << c.target << " has " << outside;
    // The window search brings forward a window whose title ends so; this one has no agent.
    EXPECT_EQ(r.body.find("\xC2\xB7 Print Agent</title>"), std::string::npos) << c.target;
  }
  // HEAD gets the same length and no body.
  rawhttp::Connection head(s.port());
  head.send("HEAD / HTTP/1.1\r\nHost: " + s.host() + "\r\nConnection: close\r\n\r\n");
  std::string bytes;
  boost::system::error_code ec;
  boost::asio::read(head.socket(), boost::asio::dynamic_buffer(bytes), ec);
  EXPECT_TRUE(bytes.starts_with("HTTP/1.1 403")) << bytes;
  EXPECT_TRUE(bytes.ends_with("\r\n\r\n")) << bytes;
  auto page = rawhttp::get(s.port(), "/", s.host());
  EXPECT_NE(bytes.find("Content-Length: " + std::to_string(page.body.size())), std::string::npos) << bytes;
  // API replies keep their word.
  for (const char* api : {"/api/state", "/api/quit"})
    EXPECT_EQ(rawhttp::get(s.port(), api, s.host(), {{"X-Token", std::string(48, 'b')}}).body, "forbidden\n") << api;
}

// The decision on a header alone, as the server asks it before reading any body.
TEST(Guard, DecidesOnTheHeaderAlone) {
  const int port = 47631;
  const std::string h = "127.0.0.1:47631";
  using Fields = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string target;
    Fields fields;
    int status;  // 0: passes
    bool secured;
  } cases[] = {
      {"/api/state", {{"Host", h}, {"X-Token", kToken}}, 0, true},
      {"/api/state", {{"Host", "localhost:47631"}, {"x-token", kToken}}, 0, true},
      {"/api/state", {{"Host", h}}, 403, true},
      {"/api/state?t=" + kToken, {{"Host", h}}, 403, true},
      {"/api/state", {{"Host", h}, {"X-Token", kToken}, {"X-Token", kToken}}, 400, true},
      {"/api/state", {{"Host", h}, {"X-Token", kToken}, {"x-token", "other"}}, 400, true},
      {"/static/app.js", {{"Host", h}, {"X-Token", "a"}, {"X-Token", "b"}}, 400, true},
      {"/api/state", {{"Host", "evil.example:47631"}, {"X-Token", kToken}, {"X-Token", kToken}}, 403, false},
      {"/?t=" + kToken, {{"Host", h}}, 0, true},
      {"/", {{"Host", h}, {"X-Token", kToken}}, 403, true},
      {"/static/app.js", {{"Host", h}}, 0, true},
      {"/static/app.js", {}, 403, false},
  };
  for (const auto& c : cases) {
    HttpHeader req;
    req.method(http::verb::post);
    req.target(c.target);
    req.version(11);
    for (const auto& [name, value] : c.fields) req.insert(name, value);
    HttpResponse res;
    bool passed = guardAllows(port, kToken, req, res);
    EXPECT_EQ(passed, c.status == 0) << c.target << " " << c.fields.size();
    if (!passed) {
      EXPECT_EQ(static_cast<int>(res.result_int()), c.status) << c.target << " " << c.fields.size();
    }
    EXPECT_EQ(sv(res["X-Frame-Options"]), std::string_view(c.secured ? "DENY" : "")) << c.target;
  }
}

TEST(Router, Redirects) {
  LocalServer s;
  struct Case {
    std::string target, location;
  } cases[] = {
      {"/static", "/static/"},
      {"/static?x=1", "/static/?x=1"},
      {"/static/../static/app.css?v=2", "/static/app.css?v=2"},
      {"/static//app.css", "/static/app.css"},
      {"//api/state", "/api/state"},
      {"/./static/app.js", "/static/app.js"},
      {"/a/%2e%2e/static/app.js", "/static/app.js"},
      {"/x%0d%0aSet-Cookie:%20a=b/..", "/"},
      {"/x%0d%0aSet-Cookie:%20a=b/./", "/x%0D%0ASet-Cookie:%20a=b/"},
  };
  for (const auto& c : cases) {
    auto r = rawhttp::get(s.port(), c.target, s.host());
    EXPECT_EQ(r.status, 301) << c.target;
    EXPECT_EQ(r.header("location"), c.location) << c.target;
    EXPECT_EQ(r.header("set-cookie"), "");
  }
}

TEST(StaticFiles, TypesAndRequests) {
  LocalServer s;
  struct TypeCase {
    std::string name, type;
  } types[] = {
      {"app.js", "text/javascript; charset=utf-8"},
      {"portal.js", "text/javascript; charset=utf-8"},
      {"qrcode.js", "text/javascript; charset=utf-8"},
      {"app.css", "text/css; charset=utf-8"},
      {"fonts/open-sans-latin-400-normal.woff2", "font/woff2"},
      {"fonts/open-sans-latin-600-normal.woff2", "font/woff2"},
      {"fonts/open-sans-latin-700-normal.woff2", "font/woff2"},
      {"fonts/playball-latin-400-normal.woff2", "font/woff2"},
  };
  for (const auto& t : types) {
    auto r = rawhttp::get(s.port(), "/static/" + t.name, s.host());
    EXPECT_EQ(r.status, 200) << t.name;
    EXPECT_EQ(r.header("content-type"), t.type) << t.name;
    EXPECT_EQ(r.body, *embeddedFile(t.name));
    EXPECT_EQ(r.header("cache-control"), "no-store");
  }
  EXPECT_EQ(rawhttp::get(s.port(), "/static/missing.js", s.host()).body, "404 page not found\n");

  // Every reply is "no-store": there is no copy to revalidate or to complete, so no validator is
  // given and a conditional or range request gets the whole file like any other.
  const std::string& css = *embeddedFile("app.css");
  const std::pair<std::string, std::string> asked[] = {
      {"If-None-Match", "*"},     {"If-None-Match", "\"x\""},
      {"If-Match", "\"other\""},  {"If-Modified-Since", "Sat, 01 Jan 2000 00:00:00 GMT"},
      {"Range", "bytes=0-9"},     {"Range", "bytes=999999999-"},
      {"Range", "bytes=0-1,4-5"},
  };
  for (const auto& [name, value] : asked) {
    auto r = rawhttp::get(s.port(), "/static/app.css", s.host(), {{name, value}, {"If-Range", "\"x\""}});
    EXPECT_EQ(r.status, 200) << name << ": " << value;
    EXPECT_EQ(r.body, css) << name << ": " << value;
    for (const char* h : {"etag", "accept-ranges", "content-range", "last-modified"})
      EXPECT_EQ(r.header(h), "") << name << ": " << value << " got " << h;
  }
}

TEST(ReadJSON, FirstValueWithinTheLimit) {
  LocalServer s;
  std::map<std::string, std::string> tok = {{"X-Token", kToken}};
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {R"({"a":1} trailing text)", "{\"a\":1}\n"},
      {R"({"a":1}{"b":2})", "{\"a\":1}\n"},
      {"", "{\"ok\":false,\"error\":\"bad request\"}\n"},
      {"not json", "{\"ok\":false,\"error\":\"bad request\"}\n"},
      {R"({"a":)", "{\"ok\":false,\"error\":\"bad request\"}\n"},
  };
  for (const auto& c : cases) {
    auto r = rawhttp::get(s.port(), "/api/test-echo", s.host(), tok, "POST", c.body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.body, c.want) << c.body;
  }
  // 2 MiB whose first value does not end within the first MiB: refused, and the rest is never read.
  std::string big = "{\"a\":\"" + std::string(2 << 20, 'x') + "\"}";
  auto r = rawhttp::get(s.port(), "/api/test-echo", s.host(), tok, "POST", big);
  EXPECT_EQ(r.body, "{\"ok\":false,\"error\":\"bad request\"}\n");
  // A value that ends within the limit counts even when the body goes on past it.
  std::string padded = "{\"a\":1}" + std::string(2 << 20, ' ');
  EXPECT_EQ(rawhttp::get(s.port(), "/api/test-echo", s.host(), tok, "POST", padded).body, "{\"a\":1}\n");
}

TEST(HttpServer, RefusesAmbiguousRequests) {
  LocalServer s;
  std::string h = "Host: " + s.host() + "\r\n";
  std::string tok = "X-Token: " + kToken + "\r\n";
  // What would be answered as a second request if the first one's body were misread.
  std::string smuggled = "GET /static/app.css HTTP/1.1\r\n" + h + "\r\n";
  auto coded = [&](const std::string& version, const std::string& te) {
    return "POST /static/app.css HTTP/" + version + "\r\n" + h + te + "\r\n0\r\n\r\n" + smuggled;
  };
  auto te = [&](const std::string& value) { return coded("1.1", "Transfer-Encoding: " + value + "\r\n"); };
  struct Case {
    std::string bytes;
    int status;
  } cases[] = {
      {"POST /static/app.css HTTP/1.1\r\n" + h + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
      {"POST /static/app.css HTTP/1.1\r\n" + h + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400},
      {"GET /static/app.css HTTP/1.1\r\n" + h + "X-Folded: a\r\n b\r\n\r\n", 400},
      {"GET /static/app.css HTTP/1.1\r\n" + h + h + "\r\n", 400},
      {"GET /static/app.css HTTP/1.1\r\n" + h + "Host: evil.example\r\n\r\n", 400},
      // A coding other than exactly "chunked" leaves the end of the body unknown.
      {te("xchunked"), 400},
      {te("identity"), 400},
      {te("gzip"), 400},
      {te("chunked, identity"), 400},
      {te("chunked, chunked"), 400},
      {te("gzip, chunked"), 400},
      {te("chunked chunked"), 400},
      {coded("1.1", "Transfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n"), 400},
      {coded("1.0", "Transfer-Encoding: chunked\r\n"), 400},
      // The agent is not a proxy: a host inside the target would go unchecked.
      {"POST http://evil.example/api/test-echo HTTP/1.1\r\n" + h + tok + "Content-Length: 2\r\n\r\n{}", 400},
      {"GET http://" + s.host() + "/static/app.css HTTP/1.1\r\n" + h + "\r\n", 400},
      // Of two tokens neither wins.
      {"GET /api/state HTTP/1.1\r\n" + h + tok + "X-Token: " + std::string(48, 'b') + "\r\n\r\n", 400},
      {"GET /api/state HTTP/1.1\r\n" + h + tok + tok + "\r\n", 400},
      // Trailer fields are not header fields: the guard never sees them, and they are refused.
      {"POST /api/test-echo HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n" + tok + "\r\n",
       403},
      {"POST /static/app.css HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n" + h + "\r\n", 403},
      {"POST /api/test-echo HTTP/1.1\r\n" + h + tok +
           "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\nX-Pad: 1\r\n\r\n",
       400},
  };
  for (const auto& c : cases) {
    rawhttp::Connection conn(s.port());
    conn.send(c.bytes);
    auto r = conn.read(5s);
    EXPECT_EQ(r.status, c.status) << c.bytes;
    // Nothing more is answered: the connection closes after the refusal.
    EXPECT_TRUE(conn.closedByPeer(5s)) << c.bytes;
  }
  // Keep-alive still works for a plain request, and for one with a chunked body.
  rawhttp::Connection c(s.port());
  std::string get = "GET /static/app.css HTTP/1.1\r\n" + h + "\r\n";
  EXPECT_EQ(c.roundTrip(get).status, 200);
  EXPECT_EQ(c.roundTrip(get).status, 200);
  auto echo = c.roundTrip("POST /api/test-echo HTTP/1.1\r\n" + h + tok +
                          "Transfer-Encoding: chunked\r\n\r\n3;x=y\r\n{\"a\r\n4\r\n\":1}\r\n0\r\n\r\n");
  EXPECT_EQ(echo.body, "{\"a\":1}\n");
  // The end of a chunked body may arrive a byte at a time, even when it is the whole body.
  c.send("POST /static/app.css HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\n\r\n0\r\n");
  for (char ch : std::string("\r\n")) {
    std::this_thread::sleep_for(50ms);
    c.send(std::string(1, ch));
  }
  EXPECT_EQ(c.read(5s).status, 200);
  EXPECT_EQ(c.roundTrip(get).status, 200);
}

// The guard decides on the header: a refused request is answered without waiting for its body,
// and a request that asks for "100 Continue" gets it only once it passed.
TEST(HttpServer, RefusesOnTheHeaderBeforeTheBody) {
  LocalServer s;
  std::string tok = "X-Token: " + kToken + "\r\n";
  std::string body = "Content-Length: 100\r\n";
  std::string expect = "Expect: 100-continue\r\n";
  struct Case {
    std::string head;
    int status;
  } cases[] = {
      {"POST /api/test-echo HTTP/1.1\r\nHost: evil.example:" + std::to_string(s.port()) + "\r\n" + tok + body, 403},
      {"POST /api/test-echo HTTP/1.1\r\nHost: " + s.host() + "\r\n" + body, 403},
      {"POST /api/test-echo HTTP/1.1\r\nHost: " + s.host() + "\r\nX-Token: wrong\r\n" + body + expect, 403},
      {"POST /api/test-echo HTTP/1.1\r\nHost: " + s.host() + "\r\n" + tok + tok + body + expect, 400},
      {"POST /static/app.css HTTP/1.1\r\n" + body + expect, 403},
  };
  for (const auto& c : cases) {
    rawhttp::Connection conn(s.port());
    conn.send(c.head + "\r\n");
    auto r = conn.read(5s);
    EXPECT_EQ(r.status, c.status) << c.head;
    EXPECT_EQ(r.header("connection"), "close") << c.head;
    EXPECT_TRUE(conn.closedByPeer(5s)) << c.head;
  }
  rawhttp::Connection conn(s.port());
  conn.send(s.start("POST /api/test-echo") + "Content-Length: 7\r\n" + expect + "\r\n");
  EXPECT_EQ(conn.read(5s).status, 100);
  conn.send("{\"a\":1}");
  EXPECT_EQ(conn.read(5s).body, "{\"a\":1}\n");
}

// A refused request whose body is already under way: the connection ends after the answer, and the
// client can still send the rest rather than have its write fail on a connection reset.
TEST(HttpServer, ARefusedBodyUnderWayStillGetsItsAnswer) {
  LocalServer s;
  constexpr size_t kBody = 1536 << 10;
  rawhttp::Connection conn(s.port());
  conn.send("POST /api/test-echo HTTP/1.1\r\nHost: evil.example\r\nContent-Length: " + std::to_string(kBody) +
            "\r\n\r\n");
  EXPECT_EQ(conn.read(5s).status, 403);
  // The answer is whole: the server has ended its side.
  EXPECT_TRUE(conn.closedByPeer(5s));
  boost::system::error_code ec;
  boost::asio::write(conn.socket(), boost::asio::buffer(std::string(kBody, 'x')), ec);
  EXPECT_FALSE(ec) << ec.message();
}

// Clients that hold a connection by trickling: the header and the body each get 10 seconds.
TEST(HttpServer, SlowClientsAreCutOffAtTenSeconds) {
  LocalServer s;
  std::string echo = s.start("POST /api/test-echo");
  struct Case {
    std::string name, head, trickled;
  } cases[] = {
      {"header", "",
       "GET /static/app.css HTTP/1.1\r\nHost: " + s.host() + "\r\nX-Pad: " + std::string(40, 'p') + "\r\n\r\n"},
      {"body that never comes", echo + "Content-Length: 10\r\n\r\n", ""},
      {"body", echo + "Content-Length: 100\r\n\r\n", std::string(100, ' ')},
      {"chunks", echo + "Transfer-Encoding: chunked\r\n\r\n", std::string(40, '\0')},
  };
  struct Outcome {
    bool closed = false;
    std::chrono::nanoseconds elapsed{0};
  };
  std::vector<Outcome> outcomes(std::size(cases));
  std::vector<std::thread> clients;
  for (size_t i = 0; i < std::size(cases); ++i) {
    clients.emplace_back([&, i] {
      const Case& c = cases[i];
      rawhttp::Connection conn(s.port());
      auto start = std::chrono::steady_clock::now();
      if (!c.head.empty()) conn.send(c.head);
      // One piece a second, as a client that holds a connection open by trickling; the wait for
      // the close is the pause between pieces.
      for (size_t sent = 0; std::chrono::steady_clock::now() - start < 20s;) {
        if (sent < c.trickled.size()) {
          std::string piece = c.name == "chunks" ? std::string("1\r\nx\r\n") : c.trickled.substr(sent, 1);
          boost::system::error_code ec;
          boost::asio::write(conn.socket(), boost::asio::buffer(piece), ec);
          ++sent;
        }
        if (conn.closedByPeer(1s)) {
          outcomes[i].closed = true;
          break;
        }
      }
      outcomes[i].elapsed = std::chrono::steady_clock::now() - start;
    });
  }
  for (auto& t : clients) t.join();
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_TRUE(outcomes[i].closed) << cases[i].name;
    EXPECT_GE(outcomes[i].elapsed, 9500ms) << cases[i].name;
    EXPECT_LE(outcomes[i].elapsed, 11500ms) << cases[i].name;
  }
}

// The write limit counts the time a reply makes no progress, not the whole reply: a client that
// reads slowly but steadily gets all of a reply that takes it several limits, and one that stops
// reading is cut off one limit after its reply last moved.
TEST(HttpServer, AReplyIsCutOffOnlyOnceItStopsMoving) {
  constexpr auto kLimit = 1s;
  constexpr size_t kSize = 1 << 20;
  std::string big(kSize, '\0');
  for (size_t i = 0; i < kSize; ++i) big[i] = static_cast<char>('a' + i % 26);
  big.replace(kSize - 5, 5, "|end|");
  HttpServer server;
  ASSERT_TRUE(server.listen(0));
  const int port = server.port();
  std::thread serving([&] {
    // Small buffers on both sides, so that the reply's progress follows the client's reading.
    server.serve(
        [&](std::shared_ptr<const HttpRequest> req, Reply reply) {
          HttpResponse res{http::status::ok, req->version()};
          res.body() = big;
          reply(std::move(res));
        },
        ServerOptions{.writeTimeout = kLimit, .sendBuffer = 16 * 1024, .threads = 1});
  });
  struct Case {
    const char* name;
    size_t readBeforeStopping;
  } cases[] = {{"reads a piece every 100 ms", SIZE_MAX}, {"stops reading", 64 * 1024}};
  for (const auto& c : cases) {
    namespace asio = boost::asio;
    asio::io_context io;
    asio::ip::tcp::socket sock(io);
    sock.open(asio::ip::tcp::v4());
    sock.set_option(asio::socket_base::receive_buffer_size(16 * 1024));
    sock.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    asio::write(sock, asio::buffer("GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"s));
    const auto start = std::chrono::steady_clock::now();
    std::string got;
    boost::system::error_code ec;
    std::array<char, 32 * 1024> piece;
    while (!ec && got.size() < c.readBeforeStopping && !got.ends_with("|end|")) {
      std::this_thread::sleep_for(100ms);
      got.append(piece.data(), sock.read_some(asio::buffer(piece), ec));
    }
    if (c.readBeforeStopping == SIZE_MAX) {
      EXPECT_FALSE(ec) << c.name << ": " << ec.message();
      EXPECT_TRUE(got.ends_with("\r\n\r\n" + big)) << c.name << ": " << got.size() << " bytes";
      EXPECT_GE(std::chrono::steady_clock::now() - start, 2 * kLimit) << c.name << ": the reply went too fast to tell";
      continue;
    }
    const auto stopped = std::chrono::steady_clock::now();
    std::this_thread::sleep_until(stopped + 700ms);
    EXPECT_EQ(server.connections(), 1u) << c.name << ": cut before its limit";
    EXPECT_TRUE(waitFor([&] { return server.connections() == 0; }, 2s)) << c.name << ": not cut";
    // What the system had taken of the reply still arrives, and then the end: never all of it.
    while (!ec) got.append(piece.data(), sock.read_some(asio::buffer(piece), ec));
    EXPECT_LT(got.size(), kSize) << c.name;
  }
  server.stop();
  serving.join();
}

// Nothing of a server outlives it: its event loops, listener and connections are gone once it is,
// and once the last reply a handler kept is given or dropped.
TEST(HttpServer, NothingOfAServerOutlivesIt) {
  const size_t before = procself::openDescriptors();
  {
    Reply kept;
    {
      HttpServer server;
      ASSERT_TRUE(server.listen(0));
      const int port = server.port();
      std::thread serving([&] {
        server.serve(
            [&](std::shared_ptr<const HttpRequest> req, Reply reply) {
              if (sv(req->target()) == "/hold") return void(kept = std::move(reply));
              HttpResponse res{http::status::ok, req->version()};
              res.body() = "fine";
              reply(std::move(res));
            },
            ServerOptions{.threads = 2});
      });
      const std::string host = "127.0.0.1:" + std::to_string(port);
      rawhttp::Connection idle(port), held(port);
      held.send("GET /hold HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
      for (int i = 0; i < 4; ++i) EXPECT_EQ(rawhttp::get(port, "/fine", host).body, "fine");
      ASSERT_TRUE(waitFor([&] { return kept != nullptr; }, 5s));
      server.stop();
      serving.join();
    }
    kept(HttpResponse{http::status::ok, 11});
  }
  EXPECT_EQ(procself::openDescriptors(), before);
}

TEST(HttpServer, AnswersWhileManyIdleConnectionsAreOpen) {
  LocalServer s;
  std::vector<std::unique_ptr<rawhttp::Connection>> idle;
  for (int i = 0; i < 500; ++i) idle.push_back(std::make_unique<rawhttp::Connection>(s.port()));
  std::chrono::nanoseconds worst{0};
  for (int i = 0; i < 50; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = rawhttp::get(s.port(), "/static/app.css", s.host());
    worst = std::max(worst, std::chrono::steady_clock::now() - t0);
    ASSERT_EQ(r.status, 200);
  }
  // Generous: a correctness bound, the timing goal lives in the benchmark.
  EXPECT_LT(worst, 2s);
}

TEST(StaticFiles, HeadAndOverlappingRanges) {
  LocalServer s;
  const std::string& js = *embeddedFile("qrcode.js");
  // HEAD: the length a GET gets and no body, so a kept-alive connection stays in step.
  rawhttp::Connection c(s.port());
  c.send("HEAD /static/qrcode.js HTTP/1.1\r\nHost: " + s.host() +
         "\r\n\r\nGET /static/app.css HTTP/1.1\r\nHost: " + s.host() + "\r\n\r\n");
  boost::beast::http::response_parser<boost::beast::http::empty_body> head;
  head.skip(true);
  boost::beast::flat_buffer buf;
  boost::beast::error_code ec;
  boost::beast::http::read(c.socket(), buf, head, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(head.get()[boost::beast::http::field::content_length], std::to_string(js.size()));
  boost::beast::http::response<boost::beast::http::string_body> next;
  boost::beast::http::read(c.socket(), buf, next, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(next.body(), *embeddedFile("app.css"));

  // Ranges that add up to more than the file get the file once, not a reply many times its size.
  std::string many = "bytes=0-";
  for (int i = 0; i < 200; ++i) many += ",0-";
  auto r = rawhttp::get(s.port(), "/static/qrcode.js", s.host(), {{"Range", many}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), js.size());
}

TEST(HttpServer, AHandlerThatThrowsCostsOnlyItsConnection) {
  HttpServer server;
  ASSERT_TRUE(server.listen(0));
  int port = server.port();
  AsyncHandler handler = [](std::shared_ptr<const HttpRequest> req, Reply reply) {
    if (sv(req->target()) == "/boom") throw std::runtime_error("a handler broke");
    HttpResponse res{http::status::ok, req->version()};
    res.body() = "fine";
    reply(std::move(res));
  };
  std::thread t([&] { server.serve(handler, ServerOptions{.threads = 1}); });
  std::string host = "127.0.0.1:" + std::to_string(port);
  // Twice: the one thread of the server survives each, and the next connection is still taken.
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(rawhttp::get(port, "/boom", host).closed);
    auto r = rawhttp::get(port, "/fine", host);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "fine");
  }
  server.stop();
  t.join();
}

TEST(HttpServer, RequestsThatWaitShareABoundedPoolThatTheServerJoins) {
  HttpServer server;
  ASSERT_TRUE(server.listen(0));
  int port = server.port();
  std::string host = "127.0.0.1:" + std::to_string(port);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> finished{0};
  Router router;
  router.runWaitingOn(server.tasks());
  router.handleBlocking("/api/wait", [&](const HttpRequest&, HttpResponse& res) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    ++finished;
    jsonOk(res);
  });
  std::thread serving([&] {
    server.serve(
        [&](std::shared_ptr<const HttpRequest> req, Reply reply) { router.serve(std::move(req), std::move(reply)); });
  });
  // However the test ends, the handlers are let go and the server stopped.
  struct Ending {
    std::function<void()> fn;
    ~Ending() { fn(); }
  } ending{[&] {
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
    server.stop();
    if (serving.joinable()) serving.join();
  }};

  // Every thread and every place in the queue taken: the next one hears "busy" at once.
  const size_t room = kWaitingThreads + kWaitingQueue;
  std::vector<std::unique_ptr<rawhttp::Connection>> held;
  for (size_t i = 0; i < room; ++i) {
    held.push_back(std::make_unique<rawhttp::Connection>(port));
    held.back()->send("GET /api/wait HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
  }
  ASSERT_TRUE(waitFor([&] { return server.tasks().busy() == room; }, 5s));
  auto busy = rawhttp::get(port, "/api/wait", host);
  EXPECT_EQ(busy.status, 200);
  EXPECT_EQ(busy.body, "{\"ok\":false,\"error\":\"The agent is busy; please try again.\"}\n");

  // The waiting ones are answered once they may go on.
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& c : held) EXPECT_EQ(c->read().body, "{\"ok\":true}\n");
  EXPECT_EQ(finished, static_cast<int>(room));

  // A task still running when the server stops is waited for: serve() returns after it.
  {
    std::lock_guard lock(mu);
    release = false;
  }
  rawhttp::Connection late(port);
  late.send("GET /api/wait HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
  ASSERT_TRUE(waitFor([&] { return server.tasks().busy() == 1; }, 5s));
  std::thread releaser([&] {
    std::this_thread::sleep_for(300ms);
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
  });
  server.stop();
  serving.join();
  EXPECT_EQ(finished, static_cast<int>(room) + 1) << "serve() returned under a running request task";
  releaser.join();
}

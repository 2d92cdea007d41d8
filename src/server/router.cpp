#include "platform/system.h"
#include "server/server.h"

namespace agent {

namespace {

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool unescape(std::string_view s, bool plusIsBlank, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return false;
      int h = hexVal(s[i + 1]), l = hexVal(s[i + 2]);
      if (h < 0 || l < 0) return false;
      out.push_back(static_cast<char>(h * 16 + l));
      i += 2;
    } else if (c == '+' && plusIsBlank) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

// Percent-encodes what may not stand in the path of a Location header (blanks, controls,
// "%", "?", "#", quotes and everything beyond ASCII), so a decoded path cannot break the header.
std::string escapePath(std::string_view p) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : p) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::string_view("-._~/!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// The raw query is passed on as it came, but never with bytes that could end the header line.
std::string escapeQuery(std::string_view q) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : q) {
    if (c <= 0x20 || c >= 0x7f) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Runs one handler under the last guard of a request task: an unexpected error becomes a reply in
// the shape the caller expects (the window reads "ok" of every /api/ reply) and one line on
// standard error, and the agent goes on serving.
HttpResponse unexpectedError(const std::string& path, const HttpRequest& req) {
  HttpResponse res{http::status::ok, req.version()};
  if (path.starts_with("/api/")) jsonError(res, "The agent met an unexpected error; please try again.");
  else textError(res, http::status::internal_server_error, "500 Internal Server Error");
  return res;
}

void runHandler(const Handler& h, const std::string& path, const HttpRequest& req, HttpResponse& res) {
  if (!runGuarded("request " + path, [&] { h(req, res); })) res = unexpectedError(path, req);
}

}  // namespace

Target parseTarget(std::string_view target) {
  Target t;
  // Only the origin form ("/path?query") is a target here: the server refuses the others, and a
  // host inside one would go unchecked.
  auto q = target.find('?');
  std::string_view rawPath = target.substr(0, q);
  if (q != std::string_view::npos) t.rawQuery = std::string(target.substr(q + 1));
  if (auto h = t.rawQuery.find('#'); h != std::string::npos) t.rawQuery.resize(h);
  t.ok = unescape(rawPath, false, t.path) && !t.path.empty() && t.path[0] == '/';
  return t;
}

std::optional<std::string> queryValue(std::string_view rawQuery, std::string_view name) {
  while (!rawQuery.empty()) {
    auto amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    std::string key, value;
    if (!unescape(pair.substr(0, eq), true, key)) continue;
    if (key != name) continue;
    if (eq != std::string_view::npos && !unescape(pair.substr(eq + 1), true, value)) continue;
    return value;
  }
  return std::nullopt;
}

std::string cleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out = "/";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += "/";
    out += parts[k];
  }
  // A trailing slash stays, unless the cleaned path is the root anyway.
  if (path.size() > 1 && path.back() == '/' && out != "/") out += "/";
  return out;
}

void Router::handle(const std::string& pattern, Handler h) { routes_[pattern] = Entry{std::move(h), false, {}}; }
void Router::handleBlocking(const std::string& pattern, Handler h) { routes_[pattern] = Entry{std::move(h), true, {}}; }
void Router::handleAsync(const std::string& pattern, AsyncHandler h) {
  routes_[pattern] = Entry{{}, false, std::move(h)};
}

const Router::Entry* Router::match(const std::string& path, std::string* redirect) const {
  if (auto it = routes_.find(path); it != routes_.end()) return &it->second;
  // "/static" when only "/static/" is registered.
  if (routes_.count(path + "/")) {
    *redirect = path + "/";
    return nullptr;
  }
  const Entry* best = nullptr;
  size_t bestLen = 0;
  for (const auto& [pattern, e] : routes_) {
    if (pattern.ends_with('/') && path.starts_with(pattern) && pattern.size() >= bestLen) {
      best = &e;
      bestLen = pattern.size();
    }
  }
  return best;
}

void Router::serve(std::shared_ptr<const HttpRequest> req, Reply reply) const {
  HttpResponse res{http::status::ok, req->version()};
  Target t = parseTarget(sv(req->target()));
  if (!t.ok) {
    textError(res, http::status::bad_request, "400 Bad Request");
    return reply(std::move(res));
  }
  std::string redirect;
  std::string clean = cleanPath(t.path);
  if (clean != t.path) redirect = clean;
  const Entry* e = redirect.empty() ? match(t.path, &redirect) : nullptr;
  if (!redirect.empty()) {
    redirect = escapePath(redirect);
    if (!t.rawQuery.empty()) redirect += "?" + escapeQuery(t.rawQuery);
    res.result(http::status::moved_permanently);
    res.set(http::field::location, redirect);
    res.set(http::field::content_type, "text/html; charset=utf-8");
    res.body() = "<a href=\"" + htmlEscape(redirect) + "\">Moved Permanently</a>.\n";
    return reply(std::move(res));
  }
  if (!e) {
    textError(res, http::status::not_found, "404 page not found");
    return reply(std::move(res));
  }
  if (e->async) {
    // A reply the handler gave before its error stands; a second one is ignored.
    if (!runGuarded("request " + t.path, [&] { e->async(req, reply); })) reply(unexpectedError(t.path, *req));
    return;
  }
  if (!e->blocking) {
    runHandler(e->handler, t.path, *req, res);
    return reply(std::move(res));
  }
  auto task = [h = e->handler, path = t.path, req, reply, res]() mutable {
    runHandler(h, path, *req, res);
    reply(std::move(res));
  };
  if (!pool_) return task();
  if (pool_->post(std::move(task))) return;
  // Every thread busy and the queue full: the window is told now, rather than left waiting.
  HttpResponse busy{http::status::ok, req->version()};
  jsonError(busy, kBusy);
  reply(std::move(busy));
}

bool Router::runLater(std::function<void()> task) const {
  if (!pool_) return false;
  return pool_->post(std::move(task));
}

}  // namespace agent

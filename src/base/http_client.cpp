#include "base/http_client.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <system_error>

#include "base/http_transport.h"
#include "base/text.h"

namespace agent {

namespace {

bool isSchemeChar(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return std::nullopt;
    out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
    i += 2;
  }
  return out;
}

bool isHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// Bytes a request line must not carry as they are.
bool needsEscape(unsigned char c) {
  return c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
         c == '{' || c == '|' || c == '}';
}

std::string escapeTarget(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (needsEscape(c)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

std::optional<std::array<uint8_t, 4>> parseIPv4(std::string_view s) {
  std::array<uint8_t, 4> out{};
  size_t part = 0, i = 0;
  while (part < 4) {
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    size_t len = i - start;
    if (len == 0 || len > 3 || (len > 1 && s[start] == '0')) return std::nullopt;
    int v = 0;
    for (size_t k = start; k < i; ++k) v = v * 10 + (s[k] - '0');
    if (v > 255) return std::nullopt;
    out[part++] = static_cast<uint8_t>(v);
    if (part < 4) {
      if (i >= s.size() || s[i] != '.') return std::nullopt;
      ++i;
    }
  }
  if (i != s.size()) return std::nullopt;
  return out;
}

std::optional<std::array<uint8_t, 16>> parseIPv6(std::string_view s) {
  std::array<uint8_t, 16> out{};
  std::vector<uint16_t> head, tail;
  bool gap = false;
  size_t i = 0;
  if (startsWith(s, "::")) {
    gap = true;
    i = 2;
  }
  std::vector<uint16_t>* cur = gap ? &tail : &head;
  std::optional<std::array<uint8_t, 4>> v4;
  while (i < s.size()) {
    size_t start = i;
    while (i < s.size() && isHex(s[i])) ++i;
    if (i < s.size() && s[i] == '.') {
      // An IPv4 tail, as in ::ffff:127.0.0.1.
      v4 = parseIPv4(s.substr(start));
      if (!v4) return std::nullopt;
      i = s.size();
      break;
    }
    size_t len = i - start;
    if (len == 0 || len > 4) return std::nullopt;
    uint16_t v = 0;
    for (size_t k = start; k < i; ++k) v = static_cast<uint16_t>(v * 16 + hexValue(s[k]));
    cur->push_back(v);
    if (i == s.size()) break;
    if (s[i] != ':') return std::nullopt;
    ++i;
    if (i < s.size() && s[i] == ':') {
      if (gap) return std::nullopt;
      gap = true;
      cur = &tail;
      ++i;
    } else if (i == s.size()) {
      return std::nullopt;
    }
  }
  size_t groups = head.size() + tail.size() + (v4 ? 2 : 0);
  if (groups > 8 || (!gap && groups != 8) || (gap && groups == 8)) return std::nullopt;
  size_t pos = 0;
  for (uint16_t g : head) {
    out[pos++] = static_cast<uint8_t>(g >> 8);
    out[pos++] = static_cast<uint8_t>(g & 0xff);
  }
  pos = 16 - tail.size() * 2 - (v4 ? 4 : 0);
  for (uint16_t g : tail) {
    out[pos++] = static_cast<uint8_t>(g >> 8);
    out[pos++] = static_cast<uint8_t>(g & 0xff);
  }
  if (v4) std::copy(v4->begin(), v4->end(), out.begin() + 12);
  return out;
}

// Either form of an IP address as 16 bytes (IPv4 mapped into IPv6).
std::optional<std::array<uint8_t, 16>> parseIP(std::string_view s) {
  if (auto v4 = parseIPv4(s)) {
    std::array<uint8_t, 16> out{};
    out[10] = out[11] = 0xff;
    std::copy(v4->begin(), v4->end(), out.begin() + 12);
    return out;
  }
  return parseIPv6(s);
}

bool isMappedV4(const std::array<uint8_t, 16>& a) {
  for (int i = 0; i < 10; ++i)
    if (a[i]) return false;
  return a[10] == 0xff && a[11] == 0xff;
}

// path with "." and ".." segments removed, the way a browser resolves a relative address.
std::string removeDotSegments(std::string_view path) {
  std::vector<std::string> out;
  bool trailingSlash = false;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    bool last = j == path.size();
    if (seg == ".") {
      trailingSlash = last;
    } else if (seg == "..") {
      if (out.size() > 1) out.pop_back();
      trailingSlash = last;
    } else {
      out.emplace_back(seg);
      trailingSlash = false;
    }
    i = j + 1;
  }
  std::string res;
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) res.push_back('/');
    res += out[k];
  }
  if (trailingSlash && !endsWith(res, "/")) res.push_back('/');
  if (res.empty() || res[0] != '/') res.insert(res.begin(), '/');
  return res;
}

std::string getenvAny(const char* a, const char* b) {
  for (const char* name : {a, b}) {
    const char* v = std::getenv(name);
    if (v && *v) return v;
  }
  return {};
}

// NO_PROXY as curl, Go and most tools read it: "*", host names (matching the domain and its
// subdomains; a leading "." or "*." only the subdomains), IP addresses and CIDR ranges, each
// with an optional port.
bool bypassesProxy(const Url& url, std::string_view noProxy) {
  std::string host = lower(url.host);
  auto hostIP = parseIP(host);
  size_t i = 0;
  while (i <= noProxy.size()) {
    size_t j = noProxy.find(',', i);
    if (j == std::string_view::npos) j = noProxy.size();
    std::string p = lower(trim(noProxy.substr(i, j - i)));
    i = j + 1;
    if (p.empty()) continue;
    if (p == "*") return true;
    if (auto slash = p.find('/'); slash != std::string::npos) {
      auto net = parseIP(p.substr(0, slash));
      int bits = 0;
      auto sv = std::string_view(p).substr(slash + 1);
      auto [ptr, ec] = std::from_chars(sv.data(), sv.data() + sv.size(), bits);
      if (!net || !hostIP || ec != std::errc() || ptr != sv.data() + sv.size()) continue;
      if (isMappedV4(*net)) bits += 96;
      if (bits < 0 || bits > 128) continue;
      bool match = true;
      for (int b = 0; b < bits && match; ++b) {
        int byte = b / 8, mask = 0x80 >> (b % 8);
        match = ((*net)[byte] & mask) == ((*hostIP)[byte] & mask);
      }
      if (match) return true;
      continue;
    }
    std::string phost = p, pport;
    if (startsWith(p, "[")) {
      auto close = p.find(']');
      if (close == std::string::npos) continue;
      phost = p.substr(1, close - 1);
      if (close + 1 < p.size() && p[close + 1] == ':') pport = p.substr(close + 2);
    } else if (auto colon = p.rfind(':'); colon != std::string::npos && p.find(':') == colon) {
      phost = p.substr(0, colon);
      pport = p.substr(colon + 1);
    }
    if (!pport.empty() && pport != std::to_string(url.effectivePort())) continue;
    if (auto ip = parseIP(phost)) {
      if (hostIP && *ip == *hostIP) return true;
      continue;
    }
    if (startsWith(phost, "*.")) phost.erase(0, 1);
    if (startsWith(phost, ".")) {
      if (endsWith(host, phost)) return true;
    } else if (host == phost || endsWith(host, "." + phost)) {
      return true;
    }
  }
  return false;
}

}  // namespace

ProxyEnv ProxyEnv::current() {
  ProxyEnv env;
  env.https = getenvAny("HTTPS_PROXY", "https_proxy");
  // Under CGI a request header can set HTTP_PROXY, so it is not taken from there.
  if (!std::getenv("REQUEST_METHOD")) env.http = getenvAny("HTTP_PROXY", "http_proxy");
  env.noProxy = getenvAny("NO_PROXY", "no_proxy");
  return env;
}

ProxyChoice chooseProxy(const Url& url, const ProxyEnv& env) {
  if (isLoopbackHost(url.host) || bypassesProxy(url, env.noProxy)) return {};
  std::string proxy = url.scheme == "https" ? env.https : env.http;
  if (proxy.empty()) return {ProxyChoice::system};
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return {ProxyChoice::named, proxy};
}

std::optional<std::string> proxyFor(const Url& url) {
  auto choice = chooseProxy(url, ProxyEnv::current());
  if (choice.kind != ProxyChoice::named) return std::nullopt;
  return choice.proxy;
}

Result<ProxyUrl> parseProxyUrl(std::string_view text) {
  ProxyUrl out;
  std::string rest(text);
  size_t start = rest.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  size_t end = rest.find_first_of("/?#", start);
  size_t at = rest.rfind('@', end == std::string::npos ? rest.size() : end);
  if (at != std::string::npos && at >= start) {
    std::string userinfo = rest.substr(start, at - start);
    size_t colon = userinfo.find(':');
    auto user = percentDecode(userinfo.substr(0, colon));
    auto password = colon == std::string::npos ? std::optional<std::string>("") : percentDecode(userinfo.substr(colon + 1));
    if (!user || !password) return fail("the proxy's user name or password holds a broken %-escape");
    out.user = *user;
    out.password = *password;
    rest.erase(start, at + 1 - start);
  }
  auto url = parseUrl(rest);
  if (!url) return std::unexpected(url.error());
  if (url->scheme != "http") return fail("a proxy reached over https is not supported");
  out.url = *url;
  return out;
}

std::string timeoutCause(const Limits& limits, Timeout which) {
  auto text = [](std::chrono::milliseconds d) {
    auto n = d.count();
    if (n >= 60000 && n % 60000 == 0) return std::to_string(n / 60000) + " min";
    std::string s = std::to_string(n / 1000);
    if (n % 1000) s += "." + std::to_string((n % 1000) / 100);
    return s + " s";
  };
  auto stall = limits.stall.value_or(limits.whole);
  switch (which) {
    case Timeout::connect: return "timed out: no connection within " + text(stall);
    case Timeout::stall: return "timed out: nothing arrived for " + text(stall);
    case Timeout::whole: break;
  }
  if (limits.stall) return "timed out: the whole file did not arrive within " + text(limits.whole);
  return "timed out: no complete reply within " + text(limits.whole);
}

namespace {

bool sameServer(const Url& a, const Url& b) {
  if (lower(a.host) != lower(b.host)) return false;
  if (a.effectivePort() == b.effectivePort()) return true;
  // Moving up from http to https on the default ports is the same server.
  return a.scheme == "http" && b.scheme == "https" && a.effectivePort() == 80 && b.effectivePort() == 443;
}

class MemorySink final : public ReplySink {
 public:
  MemorySink(size_t limit, std::string host) : limit_(limit), host_(std::move(host)) {}
  Result<bool> begin(int, std::optional<uint64_t>) override { return true; }
  Result<void> write(std::string_view data) override {
    if (body.size() + data.size() > limit_)
      return fail(host_ + ": the reply is larger than " + std::to_string(limit_) + " bytes");
    body.append(data);
    return {};
  }
  std::string body;

 private:
  size_t limit_;
  std::string host_;
};

std::string sizeText(uint64_t bytes) {
  if (bytes >= 1'000'000 && bytes % 1'000'000 == 0) return std::to_string(bytes / 1'000'000) + " MB";
  return std::to_string(bytes) + " bytes";
}

class FileSink final : public ReplySink {
 public:
  FileSink(std::filesystem::path path, int want, uint64_t maxBytes)
      : path_(std::move(path)), want_(want), maxBytes_(maxBytes) {}
  ~FileSink() override { abandon(); }

  Result<bool> begin(int status, std::optional<uint64_t> length) override {
    if (status != want_) return false;
    // Refused before the file exists: nothing is written for a file that cannot be kept.
    if (length && *length > maxBytes_) return tooLarge();
    auto f = createOutFile(path_);
    if (!f) return std::unexpected(f.error());
    file_ = std::move(*f);
    return true;
  }
  Result<void> write(std::string_view data) override {
    if (data.size() > maxBytes_ - written_) return tooLarge();
    written_ += data.size();
    return file_->write(data);
  }

  Result<void> finish() {
    if (!file_) return {};
    auto r = file_->close();
    file_.reset();
    if (!r) remove();
    return r;
  }
  void abandon() {
    if (!file_) return;
    (void)file_->close();
    file_.reset();
    remove();
  }

 private:
  std::unexpected<Error> tooLarge() const { return fail("the file is larger than " + sizeText(maxBytes_)); }
  void remove() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }

  std::filesystem::path path_;
  int want_;
  uint64_t maxBytes_;
  uint64_t written_ = 0;
  std::unique_ptr<OutFile> file_;
};

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(ch) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool isFieldValue(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

bool headerIs(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

}  // namespace

std::string Url::hostPort() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port) h += ":" + std::to_string(port);
  return h;
}

std::string Url::str() const { return scheme + "://" + hostPort() + target; }

Result<Url> parseUrl(std::string_view text) {
  auto bad = [&](std::string why) { return fail("bad address " + quote(text) + ": " + why); };
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return bad("it holds a control character");
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return bad("missing protocol scheme");
  for (size_t i = 0; i < colon; ++i)
    if (!isSchemeChar(text[i], i == 0)) return bad("missing protocol scheme");
  Url u;
  u.scheme = lower(text.substr(0, colon));
  if (u.scheme != "http" && u.scheme != "https")
    return fail("unsupported protocol scheme " + quote(text.substr(0, colon)));
  std::string_view rest = text.substr(colon + 1);
  if (!startsWith(rest, "//")) return bad("missing host");
  rest.remove_prefix(2);
  size_t authEnd = rest.find_first_of("/?#");
  std::string_view auth = rest.substr(0, authEnd);
  rest = authEnd == std::string_view::npos ? std::string_view() : rest.substr(authEnd);
  if (auth.find('@') != std::string_view::npos) return bad("a user name or password in the address is not accepted");
  std::string_view portText;
  if (startsWith(auth, "[")) {
    size_t close = auth.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in host");
    std::string_view h = auth.substr(1, close - 1);
    if (!parseIPv6(h)) return bad("invalid IPv6 address " + quote(h));
    u.host = std::string(h);
    std::string_view after = auth.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return bad("unexpected text after the host");
      portText = after.substr(1);
    }
  } else {
    size_t c = auth.find(':');
    u.host = std::string(auth.substr(0, c));
    if (c != std::string_view::npos) portText = auth.substr(c + 1);
    for (char ch : u.host)
      if (!isHostChar(ch)) return bad("invalid host name " + quote(u.host));
  }
  if (u.host.empty()) return bad("missing host");
  if (!portText.empty()) {
    int p = 0;
    auto [ptr, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), p);
    if (ec != std::errc() || ptr != portText.data() + portText.size() || p < 1 || p > 65535 ||
        !(portText[0] >= '0' && portText[0] <= '9'))
      return bad("invalid port " + quote(portText));
    u.port = p;
  }
  size_t fragment = rest.find('#');
  if (fragment != std::string_view::npos) rest = rest.substr(0, fragment);
  size_t q = rest.find('?');
  std::string_view path = rest.substr(0, q);
  for (size_t i = 0; i < path.size(); ++i)
    if (path[i] == '%' && (i + 2 >= path.size() || !isHex(path[i + 1]) || !isHex(path[i + 2])))
      return bad("invalid escape " + quote(path.substr(i, 3)));
  u.target = path.empty() ? "/" : escapeTarget(path);
  if (q != std::string_view::npos) u.target += "?" + escapeTarget(rest.substr(q + 1));
  return u;
}

Result<Url> resolveUrl(const Url& base, std::string_view ref) {
  std::string r = trim(ref);
  size_t colon = r.find(':');
  bool hasScheme = colon != std::string::npos && colon > 0;
  for (size_t i = 0; hasScheme && i < colon; ++i) hasScheme = isSchemeChar(r[i], i == 0);
  if (hasScheme) return parseUrl(r);
  if (startsWith(r, "//")) return parseUrl(base.scheme + ":" + r);
  if (size_t f = r.find('#'); f != std::string::npos) r.resize(f);
  std::string basePath = base.target.substr(0, base.target.find('?'));
  std::string baseQuery = base.target.find('?') == std::string::npos ? "" : base.target.substr(base.target.find('?'));
  size_t q = r.find('?');
  std::string path = r.substr(0, q);
  std::string query = q == std::string::npos ? "" : r.substr(q);
  std::string target;
  if (path.empty()) {
    target = basePath + (q == std::string::npos ? baseQuery : query);
  } else if (path[0] == '/') {
    target = removeDotSegments(path) + query;
  } else {
    target = removeDotSegments(basePath.substr(0, basePath.rfind('/') + 1) + path) + query;
  }
  return parseUrl(base.scheme + "://" + base.hostPort() + target);
}

bool isLoopbackHost(std::string_view host) {
  std::string h = lower(host);
  if (h == "localhost") return true;
  if (auto v4 = parseIPv4(h)) return (*v4)[0] == 127;
  if (auto v6 = parseIPv6(h)) {
    if (isMappedV4(*v6)) return (*v6)[12] == 127;
    for (int i = 0; i < 15; ++i)
      if ((*v6)[i]) return false;
    return (*v6)[15] == 1;
  }
  return false;
}

bool isRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Error transportError(const Url& url, std::string_view cause) {
  std::string c = trim(cause);
  std::replace_if(c.begin(), c.end(), [](char ch) { return ch == '\r' || ch == '\n'; }, ' ');
  return Error(url.hostPort() + ": " + c);
}

long remainingMs(Deadline deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return std::max<long>(1, static_cast<long>(left.count()));
}

HttpClient::HttpClient(ClientOptions opts) : transport_(makeTransport()), opts_(std::move(opts)) {}
HttpClient::~HttpClient() = default;

void HttpClient::setOptions(ClientOptions opts) {
  std::lock_guard lock(mu_);
  opts_ = std::move(opts);
}

ClientOptions HttpClient::options() const {
  std::lock_guard lock(mu_);
  return opts_;
}

Result<int> HttpClient::run(const ClientRequest& req, bool download, const ClientOptions& opts, ReplySink& sink) {
  auto start = std::chrono::steady_clock::now();
  Limits limits{start + opts.timeLimit, opts.timeLimit, std::nullopt};
  if (download) limits = {start + opts.download.whole, opts.download.whole, opts.download.stall};
  auto url = parseUrl(req.url);
  if (!url) return std::unexpected(url.error());
  if (!isToken(req.method))
    return std::unexpected(transportError(*url, "the request method " + quote(req.method) + " is not valid"));

  Hop hop;
  hop.method = req.method;
  hop.url = *url;
  hop.compressed = !download;
  for (const auto& [name, value] : req.headers) {
    // Checked here for both platforms: a line break in a value would start a header of its own.
    if (!isToken(name) || !isFieldValue(value))
      return std::unexpected(
          transportError(*url, "the request header " + quote(name) + " holds characters a header cannot carry"));
    // A later header of the same name replaces an earlier one; the body's framing is the client's.
    std::erase_if(hop.headers, [&](const auto& h) { return headerIs(h.first, name); });
    if (!value.empty() && !headerIs(name, "Content-Length") && !headerIs(name, "Transfer-Encoding"))
      hop.headers.emplace_back(name, value);
  }
  std::string body = req.body.value_or("");
  hop.body = req.body ? &body : nullptr;

  for (int redirects = 0;; ++redirects) {
    auto r = transport_->perform(hop, limits, opts, chooseProxy(hop.url, ProxyEnv::current()), sink);
    if (!r) return std::unexpected(r.error());
    if (!r->location) return r->status;
    if (redirects >= opts.maxRedirects)
      return std::unexpected(
          transportError(hop.url, "stopped after " + std::to_string(opts.maxRedirects) + " redirects"));
    auto next = resolveUrl(hop.url, *r->location);
    if (!next) return std::unexpected(transportError(hop.url, "redirected to an unusable address: " + next.error().text));
    if (hop.url.scheme == "https" && next->scheme == "http")
      return std::unexpected(transportError(hop.url, "refused a redirect from https to http (" + next->hostPort() + ")"));
    if (req.sameHostOnly && !sameServer(*url, *next))
      return std::unexpected(transportError(
          hop.url, "redirected to another server (" + next->hostPort() + "); the request was not sent there"));
    if (r->status == 301 || r->status == 302 || r->status == 303) {
      // As browsers do: the next request is a GET without the body.
      if (hop.method != "GET" && hop.method != "HEAD") hop.method = "GET";
      if (hop.body) {
        hop.body = nullptr;
        std::erase_if(hop.headers, [](const auto& h) { return headerIs(h.first, "Content-Type"); });
      }
    }
    hop.url = *next;
  }
}

Result<ClientReply> HttpClient::request(const ClientRequest& req) {
  ClientOptions opts = options();
  auto url = parseUrl(req.url);
  MemorySink sink(opts.bodyLimit, url ? url->hostPort() : std::string());
  auto status = run(req, false, opts, sink);
  if (!status) return std::unexpected(status.error());
  return ClientReply{*status, std::move(sink.body)};
}

Result<int> HttpClient::download(const ClientRequest& req, const std::filesystem::path& file, int wantStatus) {
  ClientOptions opts = options();
  FileSink sink(file, wantStatus, opts.download.maxBytes);
  auto status = run(req, true, opts, sink);
  if (!status) {
    sink.abandon();
    return status;
  }
  if (auto r = sink.finish(); !r) return std::unexpected(r.error());
  return status;
}

HttpClient& httpClient() {
  // Never destroyed: tasks that are still sending when the process ends must not find it gone.
  static HttpClient* client = new HttpClient();
  return *client;
}

}  // namespace agent

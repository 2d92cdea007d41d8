/*
 * Takes web addresses apart strictly and reads IP addresses in their plain written forms. parseUrl
 * is the one way to a checked Url: resolveUrl joins base and reference into a full address and
 * hands it to parseUrl, so a relative reference meets the same checks as an absolute one. Likewise
 * parseAddress is the one way to an IP value, for bracketed hosts, parseIP and isLoopbackHost; it
 * tests the written form before Asio sees the text. Nothing here looks up a name.
 */
#include "base/url.h"

#include <boost/asio/ip/address.hpp>
#include <charconv>
#include <system_error>
#include <vector>

#include "base/text.h"

namespace agent {

namespace {

namespace ip = boost::asio::ip;

bool isSchemeChar(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Call it only after isHex has said yes: any other character falls through to the last line and
// gives a meaningless number.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool isHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// Bytes a request line must not carry as they are.
bool needsEscape(unsigned char c) {
  // "%" is not in the list, so escapes already written are not escaped twice: "/a b%20c" becomes
  // "/a%20b%20c".
  return c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' || c == '{' ||
         c == '|' || c == '}';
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

// The system's address parser behind Asio takes more than the plain forms: on Windows "127.1",
// "0x7f.0.0.1", octal parts and a ":port"; everywhere a "%zone" after an IPv6 address. So the
// written form is checked here first, and the parser only gives the value.

// Four decimal parts of one to three digits, without leading zeros.
bool hasIPv4Form(std::string_view s) {
  size_t parts = 0, i = 0;
  for (;;) {
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    size_t len = i - start;
    // "0" passes but "01" does not. Whether a part exceeds 255 is left to the parser.
    if (len == 0 || len > 3 || (len > 1 && s[start] == '0')) return false;
    // Success needs the fourth part to end the text, which refuses a ":port". "127.1" fails on the
    // next line, as the text ends after two parts.
    if (++parts == 4) return i == s.size();
    if (i >= s.size() || s[i] != '.') return false;
    ++i;
  }
}

// Groups of at most four hex digits between colons, and at most an IPv4 address in the form above
// after the last colon; how many groups, and where "::" stands, the parser checks.
bool hasIPv6Form(std::string_view s) {
  size_t lastColon = s.rfind(':');
  if (lastColon == std::string_view::npos) return false;
  std::string_view tail = s.substr(lastColon + 1);
  if (tail.find('.') != std::string_view::npos) {
    if (!hasIPv4Form(tail)) return false;
    s = s.substr(0, lastColon + 1);
  }
  size_t run = 0;
  for (char c : s) {
    // run counts the hex digits since the last colon, so a fifth in a row fails. A "%zone" fails
    // too, "%" being neither colon nor hex digit.
    if (c == ':') {
      run = 0;
    } else if (!isHex(c) || ++run > 4) {
      return false;
    }
  }
  return true;
}

// An address in one of the plain forms; the form decides which parser reads it, so that a text
// in the IPv6 form is never taken for an IPv4 address with a port.
std::optional<ip::address> parseAddress(std::string_view s) {
  // With an error code passed in, the parser reports a bad address through it instead of throwing.
  boost::system::error_code ec;
  ip::address a;
  if (hasIPv4Form(s)) {
    a = ip::make_address_v4(std::string(s), ec);
  } else if (hasIPv6Form(s)) {
    a = ip::make_address_v6(std::string(s), ec);
  } else {
    return std::nullopt;
  }
  if (ec) return std::nullopt;
  return a;
}

// path with "." and ".." segments removed, the way a browser resolves a relative address.
std::string removeDotSegments(std::string_view path) {
  // For a path with a leading slash the first entry is the empty text before it. Joining "", "a"
  // and "c" gives "/a/c".
  std::vector<std::string> out;
  bool trailingSlash = false;
  size_t i = 0;
  // The round at i == path.size() yields the empty segment after a final slash, which keeps "/a/"
  // from becoming "/a".
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    bool last = j == path.size();
    if (seg == ".") {
      trailingSlash = last;
    } else if (seg == "..") {
      // The first entry is never popped, so surplus ".." segments stop at the root: "/../x" gives
      // "/x".
      if (out.size() > 1) out.pop_back();
      // A dot segment at the very end names a directory, so "/a/b/.." gives "/a/" and not "/a".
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

}  // namespace

std::optional<IpBytes> parseIP(std::string_view s) {
  auto a = parseAddress(s);
  if (!a) return std::nullopt;
  if (a->is_v4()) return ip::make_address_v6(ip::v4_mapped, a->to_v4()).to_bytes();
  return a->to_v6().to_bytes();
}

// True for an address written as IPv4 and for one written as ::ffff:a.b.c.d; in IpBytes the two
// are the same.
bool isMappedV4(const IpBytes& a) { return ip::address_v6(a).is_v4_mapped(); }

std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must lie inside the text, so a "%4" at the end fails. A "+" is copied as it is,
    // not turned into a blank.
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return std::nullopt;
    out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
    i += 2;
  }
  return out;
}

std::string Url::hostPort() const {
  // parseUrl allows no colon in a host name, so in a Url it made a colon means an IPv6 address,
  // which needs its brackets back.
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port) {
    // Appended piece by piece, for GCC 12's false overlapping-copy warning on "x" + std::string.
    h += ':';
    h += std::to_string(port);
  }
  return h;
}

std::string Url::str() const { return scheme + "://" + hostPort() + target; }

Result<Url> parseUrl(std::string_view text) {
  // The address is quoted in the message, so a control character in it shows as an escape.
  auto bad = [&](std::string why) { return fail("bad address " + quote(text) + ": " + why); };
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return bad("it holds a control character");
  // For "localhost:8080" the text before the colon passes as a scheme, so the refusal comes as an
  // unsupported scheme rather than a missing one.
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
  // The host part may also end at "?" or "#", so a query can follow the host directly; the target
  // then starts with "/?".
  size_t authEnd = rest.find_first_of("/?#");
  std::string_view auth = rest.substr(0, authEnd);
  rest = authEnd == std::string_view::npos ? std::string_view() : rest.substr(authEnd);
  if (auth.find('@') != std::string_view::npos) return bad("a user name or password in the address is not accepted");
  std::string_view portText;
  if (startsWith(auth, "[")) {
    size_t close = auth.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in host");
    std::string_view h = auth.substr(1, close - 1);
    // Brackets are for IPv6 only: a name or an IPv4 address inside them is refused.
    if (auto a = parseAddress(h); !a || !a->is_v6()) return bad("invalid IPv6 address " + quote(h));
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
  // A colon with nothing after it counts as no port: port stays 0 and effectivePort falls back to
  // the scheme's.
  if (!portText.empty()) {
    int p = 0;
    auto [ptr, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), p);
    // The number must use up the whole text, so "80x" fails. Port 0 is refused, which leaves 0
    // free to mean that none was given.
    if (ec != std::errc() || ptr != portText.data() + portText.size() || p < 1 || p > 65535 ||
        !(portText[0] >= '0' && portText[0] <= '9'))
      return bad("invalid port " + quote(portText));
    u.port = p;
  }
  // The fragment goes before the query is looked for, so a "?" inside it is not taken for one. It
  // is not kept in the Url.
  size_t fragment = rest.find('#');
  if (fragment != std::string_view::npos) rest = rest.substr(0, fragment);
  size_t q = rest.find('?');
  std::string_view path = rest.substr(0, q);
  // Checked here because escapeTarget passes "%" through. This covers the path only; a "%" in the
  // query goes on as written.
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
  // A colon counts as the end of a scheme only if scheme characters alone stand before it, so
  // "/a?t=1:2" stays a relative reference.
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
  // Without a path the base path stays. A "?x=1" replaces the base's query, while an empty
  // reference or a bare fragment keeps it.
  if (path.empty()) {
    target = basePath + (q == std::string::npos ? baseQuery : query);
  } else if (path[0] == '/') {
    target = removeDotSegments(path) + query;
  } else {
    // The base path is cut after its last slash: "c" against "/a/b" gives "/a/" + "c", so "/a/c".
    target = removeDotSegments(basePath.substr(0, basePath.rfind('/') + 1) + path) + query;
  }
  return parseUrl(base.scheme + "://" + base.hostPort() + target);
}

bool isLoopbackHost(std::string_view host) {
  std::string h = lower(host);
  if (h == "localhost") return true;
  auto a = parseAddress(h);
  if (!a) return false;
  if (a->is_v6() && a->to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a->to_v6()).is_loopback();
  return a->is_loopback();
}

}  // namespace agent

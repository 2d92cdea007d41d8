#include "base/proxy.h"

#include <charconv>
#include <cstdlib>
#include <system_error>

#include "base/text.h"

namespace agent {

namespace {

std::string getenvAny(const char* a, const char* b) {
  for (const char* name : {a, b}) {
    const char* v = std::getenv(name);
    if (v && *v) return v;
  }
  return {};
}

// One NO_PROXY entry of the form address/bits: whether the host's address lies in that range.
// An IPv4 range counts its bits from the start of the IPv4 part.
bool inRange(std::string_view entry, size_t slash, const std::optional<IpBytes>& hostIP) {
  auto net = parseIP(entry.substr(0, slash));
  int bits = 0;
  auto sv = entry.substr(slash + 1);
  auto [ptr, ec] = std::from_chars(sv.data(), sv.data() + sv.size(), bits);
  if (!net || !hostIP || ec != std::errc() || ptr != sv.data() + sv.size()) return false;
  if (isMappedV4(*net)) bits += 96;
  if (bits < 0 || bits > 128) return false;
  for (int b = 0; b < bits; ++b) {
    int byte = b / 8, mask = 0x80 >> (b % 8);
    if (((*net)[byte] & mask) != ((*hostIP)[byte] & mask)) return false;
  }
  return true;
}

// NO_PROXY: a comma-separated list of "*" (every host), host names (matching the domain and its
// subdomains; with a leading "." or "*." only the subdomains), IP addresses and address ranges
// (address/bits), each with an optional port; letter case and blanks around entries do not count.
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
      if (inRange(p, slash, hostIP)) return true;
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
    auto password =
        colon == std::string::npos ? std::optional<std::string>("") : percentDecode(userinfo.substr(colon + 1));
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

}  // namespace agent

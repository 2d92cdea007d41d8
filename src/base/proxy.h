#pragma once

// Which proxy a request of the HTTP client goes through.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/url.h"

namespace agent {

// The proxy a request to url goes through: HTTPS_PROXY or HTTP_PROXY by the scheme (either case,
// capitals first), unless NO_PROXY names the host or the host is a loopback one. "http://" is put
// in front of a value without a scheme.
std::optional<std::string> proxyFor(const Url& url);

// The proxy variables of the environment, read once per request.
struct ProxyEnv {
  std::string https{};    // HTTPS_PROXY, else https_proxy
  std::string http{};     // HTTP_PROXY, else http_proxy; empty under CGI
  std::string noProxy{};  // NO_PROXY, else no_proxy
  static ProxyEnv current();
};

// How a request reaches its server.
struct ProxyChoice {
  enum Kind { direct, named, system } kind = direct;
  std::string proxy{};  // for named: the proxy's address as the variable gives it, with a scheme
  bool operator==(const ProxyChoice&) const = default;
};

// Loopback hosts and hosts that NO_PROXY names go direct; a request whose scheme has a proxy
// variable goes through that proxy; any other takes the system's settings, so that the
// variables always win over them.
ProxyChoice chooseProxy(const Url& url, const ProxyEnv& env);

// A proxy address taken apart: the credentials apart from the address, so that the address can go
// into error texts and the credentials nowhere.
struct ProxyUrl {
  Url url;
  std::string user{}, password{};  // percent-escapes decoded
};
// Fails with a sentence that never shows the credentials. Only http:// proxies are accepted.
Result<ProxyUrl> parseProxyUrl(std::string_view text);

}  // namespace agent

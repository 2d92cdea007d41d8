#pragma once

// Web addresses and IP addresses as the HTTP client reads them.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace agent {

// An http or https address taken apart. Parsing is strict (no user name, plain host names or IP
// addresses only), so that what the checks see is what the transport connects to.
struct Url {
  std::string scheme{};  // "http" or "https", lower case
  std::string host{};    // as written, without brackets for IPv6
  int port = 0;          // the explicit port, or 0
  std::string target{};  // path and query, escaped as sent; "/" at least

  int effectivePort() const { return port ? port : scheme == "https" ? 443 : 80; }
  // host, or host:port when a port was given; IPv6 in brackets.
  std::string hostPort() const;
  std::string str() const;
};

// Fails with a sentence naming what is wrong with the address.
Result<Url> parseUrl(std::string_view text);
// Resolves a Location header (absolute or relative) against the address it came from.
Result<Url> resolveUrl(const Url& base, std::string_view ref);
// localhost, 127.0.0.0/8 or ::1.
bool isLoopbackHost(std::string_view host);
// Every %-escape replaced by its byte; nothing when one is not "%" and two hex digits.
std::optional<std::string> percentDecode(std::string_view s);

// An IP address as 16 bytes, an IPv4 one mapped into IPv6 (::ffff:a.b.c.d), so that both kinds
// compare and fall into address ranges alike.
using IpBytes = std::array<uint8_t, 16>;
// Only the plain written forms: four decimal parts without leading zeros, or IPv6 groups (with an
// IPv4 tail at most), without brackets, zone or port. Anything else, a host name included, gives
// nothing.
std::optional<IpBytes> parseIP(std::string_view text);
bool isMappedV4(const IpBytes& a);

}  // namespace agent

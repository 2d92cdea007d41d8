#pragma once

// The one HTTP client of the process: every portal call and every file download goes through it.
//
// Boost.Beast with OpenSSL on Linux, WinHTTP on Windows, with the same behaviour on both:
// - 30 seconds for the whole exchange, from the first byte of connecting to the last byte of the
//   reply body, redirects included;
// - redirects followed by this client itself (301, 302, 303, 307, 308; at most 10 in a row), so that
//   the rules below hold on both platforms: a redirect never goes from https to http, and a request
//   marked `sameHostOnly` fails instead of following a redirect to another host;
// - no cookies; a proxy only when HTTP_PROXY / HTTPS_PROXY (either case) name one, minus NO_PROXY,
//   never for loopback hosts; https goes through the proxy in a CONNECT tunnel, and the proxy
//   itself is reached over plain http;
// - TLS verified against the system's roots; connections kept alive and reused;
// - gzip and deflate replies decompressed transparently.
//
// Errors are one line: the host, then the cause as the platform words it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace agent {

// An http or https address taken apart. Parsing is strict (no user name, plain host names or IP
// addresses only), so that what the checks see is what the transport connects to.
struct Url {
  std::string scheme{};  // "http" or "https", lower case
  std::string host{};    // as written, without brackets for IPv6
  int port = 0;        // the explicit port, or 0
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
// The proxy a request to url goes through: HTTPS_PROXY or HTTP_PROXY by the scheme (either case,
// capitals first), unless NO_PROXY names the host or the host is a loopback one. "http://" is put
// in front of a value without a scheme.
std::optional<std::string> proxyFor(const Url& url);

struct ClientRequest {
  std::string method = "GET";
  std::string url{};
  std::vector<std::pair<std::string, std::string>> headers{};  // each replaces the client's own of that name
  std::optional<std::string> body{};
  // For a request whose body carries a secret: a redirect to another host fails, since a 307 or
  // 308 would send the body there.
  bool sameHostOnly = false;
};

struct ClientReply {
  int status = 0;
  std::string body{};
};

struct ClientOptions {
  std::chrono::milliseconds timeLimit{30000};
  int maxRedirects = 10;
  // Tests only: trust the certificate authority in this PEM file instead of the system's roots.
  // Honoured on Linux; the WinHTTP backend refuses https requests while it is set.
  std::filesystem::path caFile{};
  // A reply held in memory larger than this fails; portal replies are small JSON objects.
  size_t bodyLimit = 16u << 20;
};

class HttpTransport;
class ReplySink;

class HttpClient {
 public:
  explicit HttpClient(ClientOptions opts = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and reads the whole reply into memory. Any status is a success here.
  Result<ClientReply> request(const ClientRequest& req);

  // Sends the request and returns the reply status. When it is `wantStatus`, the body is written
  // to `file` as it arrives (the file is created or emptied first, permission bits 0666 where the
  // file system has them); when the body cannot be read or written to its end, the partial file is
  // deleted and the error returned. Any other status leaves `file` untouched and the body unread.
  Result<int> download(const ClientRequest& req, const std::filesystem::path& file, int wantStatus = 200);

  // Tests only: new settings for the requests that start after this call.
  void setOptions(ClientOptions opts);
  ClientOptions options() const;

 private:
  Result<int> run(const ClientRequest& req, ReplySink& sink);

  std::unique_ptr<HttpTransport> transport_;
  mutable std::mutex mu_;
  ClientOptions opts_;
};

// The shared client of the process, made on first use. Safe to use from any number of threads.
HttpClient& httpClient();

}  // namespace agent

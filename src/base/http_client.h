#pragma once

// The one HTTP client of the process: every portal call and every file download goes through it.
//
// libcurl on Linux, WinHTTP on Windows, with the same behaviour on both where a rule does not say
// otherwise:
// - a request (a portal call) has 30 seconds for the whole exchange, from the first byte of
//   connecting to the last byte of the reply body, redirects included;
// - a download has 30 seconds to connect and for every stretch without a byte of the reply, and 30
//   minutes for the whole file, so that a large scan on a slow shop line still arrives while a dead
//   server is given up on soon (libcurl tells a stall by the speed of the last five seconds, so on
//   Linux a body that stops is given up on 30 to 36 seconds after its last byte); a file larger
//   than 512 MB fails before it fills the disk, both when the server announces the size and when
//   the body grows past it;
// - a download cut by a lost connection, refused for a moment, or stalled, and one answered 502,
//   503 or 504 (a server in front of one that is away), is tried again after a pause, for a little
//   over a minute from the first failure, going on from the byte where it stopped when the server
//   sends the rest as asked (206 from that byte, of the same version of the file); otherwise the
//   file starts again. A refusal (4xx), a file too large, an unreadable reply, a certificate or a
//   full disk fail at once;
// - redirects followed by this client itself (301, 302, 303, 307, 308; at most 10 in a row), so that
//   the rules below hold on both platforms: a redirect never goes from https to http, and a request
//   marked `sameHostOnly` fails instead of following a redirect to another host;
// - no cookies; only http and https;
// - proxies: HTTPS_PROXY / HTTP_PROXY (either case) when they name one, minus NO_PROXY; without them
//   the system's proxy settings on Windows (its automatic proxy, or the user's Internet settings),
//   none on Linux; never for loopback hosts. https goes through the proxy in a CONNECT tunnel, the
//   proxy itself is reached over plain http, and on Linux `http://user:password@host:port` gives it
//   credentials (Basic and the other schemes libcurl offers), which no error text shows;
// - TLS verified against the system's roots, with the host named in the certificate's subject
//   alternative names (a name only in the subject's common name is refused, as browsers do);
// - no reply nobody asked for is taken for the answer: on Linux connections are kept alive and
//   reused, but one on which bytes wait before the request goes out is closed and the request
//   sent on a new one; WinHTTP gives no way to look at a connection first, so on Windows every
//   exchange has a connection of its own;
// - the header lines and trailers of a reply count against one limit of 64 KiB; past it the reply
//   fails as an unreadable one (on Windows it is WinHTTP's limit of the header block);
// - a chunked body that ends before its last chunk is an error, as a body shorter than its
//   Content-Length is. WinHTTP cannot tell (it ends a cut chunked body as a whole one), so on
//   Windows a chunked download asks the server whether more follows (a 416 to a Range from its
//   end says no, a 206 brings the rest, and a server without ranges must send the same length
//   twice); portal replies, JSON objects, are not whole when cut;
// - portal replies may come gzip or deflate compressed and are unpacked; a download asks for no
//   compression and the file is stored as it was sent.
//
// Errors are one line: the host, then the cause in plain words (the platform's own when it has
// them). The proxy's credentials never appear in them.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The address rules and the proxy choice have headers of their own; every user of the client gets them.
#include "base/mutex.h"
#include "base/proxy.h"
#include "base/result.h"
#include "base/url.h"

namespace agent {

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

// The limits of a file download (see the top of this file).
struct DownloadLimits {
  std::chrono::milliseconds stall{30000};                     // connecting, and each stretch without a byte
  std::chrono::milliseconds whole{std::chrono::minutes(30)};  // the whole file, redirects and tries included
  uint64_t maxBytes = 512'000'000;
  // Trying again: each try after a failure that may pass starts within `retryFor` of the first
  // such failure, after a pause that doubles from `firstPause` up to `longestPause` (2, 4 and 8 s,
  // then every 15 s: tries at 2, 6, 14, 29, 44, 59 and 74 s when each fails at once). A portal
  // away for a whole minute (a shop's router that restarts, a server taken down for a moment) is
  // back for the try at 74 s, and one back sooner waits at most 15 s; the last try is planned 6 s
  // inside the limit, so that the time the failed tries take cannot push it out.
  std::chrono::milliseconds retryFor{80000};
  std::chrono::milliseconds firstPause{2000};
  std::chrono::milliseconds longestPause{15000};
  // The progress of a download is told at most this often, and once more at its end.
  std::chrono::milliseconds progressEvery{250};
};

struct ClientOptions {
  // A request: the whole exchange.
  std::chrono::milliseconds timeLimit{30000};
  int maxRedirects = 10;
  // Tests only: trust the certificate authority in this PEM file instead of the system's roots.
  // Honoured on Linux; the WinHTTP backend refuses https requests while it is set.
  std::filesystem::path caFile{};
  // A reply held in memory larger than this fails; portal replies are small JSON objects.
  size_t bodyLimit = 16u << 20;
  DownloadLimits download{};
  // Tests only, Windows: the system proxy read from the user's Internet settings, as on Windows
  // before 8.1, instead of WinHTTP's automatic proxy (which Wine's WinHTTP does not apply).
  bool userProxySettings = false;
};

// What a download tells its caller while the file arrives, on the downloading thread.
struct DownloadWatch {
  // The bytes of the file written so far, and its whole size when the server said it (0 when it
  // did not). Told when the body begins, as it arrives (see DownloadLimits::progressEvery), and
  // with the whole file at the end; a try that starts the file again starts again from 0.
  std::function<void(uint64_t bytes, uint64_t total)> progress;
};

class HttpTransport;
class ReplySink;
struct Limits;
enum class Failure;

class HttpClient {
 public:
  explicit HttpClient(ClientOptions opts = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and reads the whole reply into memory. Any status is a success here.
  Result<ClientReply> request(const ClientRequest& req) EXCLUDES(mu_);

  // Sends the request under the download limits and returns the reply status. When it is
  // `wantStatus`, the body is written to `file` as it arrives (the file is created or emptied
  // first, permission bits 0666 where the file system has them); when the body cannot be read or
  // written to its end, or grows past the size limit, the partial file is deleted and the error
  // returned, after the tries again that the failure allows. Any other status leaves `file`
  // untouched and the body unread.
  Result<int> download(const ClientRequest& req, const std::filesystem::path& file, int wantStatus = 200,
                       const DownloadWatch& watch = {}) EXCLUDES(mu_);

  // Tests only: new settings for the requests that start after this call.
  void setOptions(ClientOptions opts) EXCLUDES(mu_);
  ClientOptions options() const EXCLUDES(mu_);

 private:
  Result<int> run(const ClientRequest& req, const Limits& limits, const ClientOptions& opts, ReplySink& sink,
                  Failure& failure);

  std::unique_ptr<HttpTransport> transport_;
  mutable Mutex mu_;
  ClientOptions opts_ GUARDED_BY(mu_);
};

// The shared client of the process, made on first use. Safe to use from any number of threads.
HttpClient& httpClient();

}  // namespace agent

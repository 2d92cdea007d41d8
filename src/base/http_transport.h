#pragma once

// Inside the HTTP client: what each platform backend provides. The portable part
// (http_client.cpp) follows redirects, applies the address and header rules, picks the proxy and
// sets the limits; a backend performs one exchange at a time.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http_client.h"

namespace agent {

using Headers = std::vector<std::pair<std::string, std::string>>;
using Deadline = std::chrono::steady_clock::time_point;

// One request on the way to its final reply.
struct Hop {
  std::string method;
  Url url;
  // Names unique, names and values checked, none empty and no Content-Length or
  // Transfer-Encoding among them. The backend adds only Host, Content-Length and (when
  // `compressed`) Accept-Encoding of its own: no Accept, Content-Type, Expect or User-Agent unless
  // they are listed here.
  Headers headers;
  const std::string* body = nullptr;  // null: no body
  // Ask for a compressed reply and unpack it. Off for downloads: the file is stored as sent.
  bool compressed = true;
};

// The limits of one exchange.
struct Limits {
  Deadline deadline;                // the whole exchange, redirects included
  std::chrono::milliseconds whole;  // what the deadline was counted from, for the error text
  // Downloads: the limit for connecting and for every stretch in which no byte arrives.
  std::optional<std::chrono::milliseconds> stall;
  // Downloads: the largest file kept. A reply that announces more fails before its body is read.
  std::optional<uint64_t> maxBytes;
};

// Every header and trailer line of one exchange counts against this: a reply whose lines go on
// past it fails as an unreadable one, so an endless header block or trailer cannot fill memory.
inline constexpr size_t kHeaderLimit = 64 * 1024;

// Which limit an exchange ran into.
enum class Timeout { whole, stall, connect };
// The cause of a time-out in the client's words, naming the limit ("30 s", "1.5 s", "30 min").
std::string timeoutCause(const Limits& limits, Timeout which);

// What the head of the final reply says about its body.
struct ReplyHead {
  int status = 0;
  // The body length the server announced, when it did (as sent, before any unpacking); never
  // for a chunked body.
  std::optional<uint64_t> length;
  // For a download that goes on where an earlier try stopped: the part of the file a 206 holds,
  // and what tells one version of the file from another.
  std::string contentRange, etag, lastModified;
  // The backend cannot tell a body that ended as it should from one cut short (WinHTTP, which
  // hands over a chunked body without its framing): a download then asks whether more follows.
  bool endUnchecked = false;
};

// Where the final reply goes.
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  // Called once with the head of the final reply (never for a redirect that will be followed).
  // false: the body is not wanted; the exchange ends without reading it.
  virtual Result<bool> begin(const ReplyHead& head) = 0;
  virtual Result<void> write(std::string_view data) = 0;
};

struct HopResult {
  int status = 0;
  std::optional<std::string> location;  // set for a redirect: the raw Location value
};

// Whether a failed exchange may work when tried again in a moment: the connection was lost or
// refused, the name not found, or nothing arrived for the stall limit. Everything else (a refusal,
// a reply that cannot be read, a certificate, the whole time limit, the file) is lasting.
enum class Failure { lasting, passing };

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // One exchange, no redirects followed. A redirect status (see isRedirectStatus) with a Location
  // header gives the location and its body is discarded; every other reply goes to the sink.
  // A sink error is returned as it is; transport errors go through transportError, and set
  // `failure` to passing when trying again may help.
  virtual Result<HopResult> perform(const Hop& hop, const Limits& limits, const ClientOptions& opts,
                                    const ProxyChoice& proxy, ReplySink& sink, Failure& failure) = 0;
};

std::unique_ptr<HttpTransport> makeTransport();

bool isRedirectStatus(int status);
// "host: cause", one line, with what kind of failure it was.
Error transportError(const Url& url, std::string_view cause, ErrorKind kind = ErrorKind::unknown);
// Milliseconds left until the deadline, at least 1 (0 means "no limit" to both backends).
long remainingMs(Deadline deadline);
// The sentence of a download past the size limit.
std::string fileTooLarge(uint64_t maxBytes);

// The file of a download. The backend owns the platform calls, so errors carry the system's words.
class OutFile {
 public:
  virtual ~OutFile() = default;
  virtual Result<void> write(std::string_view data) = 0;
  // Empties the file, for a download that starts it again.
  virtual Result<void> restart() = 0;
  virtual Result<void> close() = 0;
};
Result<std::unique_ptr<OutFile>> createOutFile(const std::filesystem::path& path);

}  // namespace agent

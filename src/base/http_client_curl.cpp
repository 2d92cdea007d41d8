// The HTTP client on libcurl.
//
// libcurl lets one thread at a time use an easy handle and the connections it keeps, and does not
// support a connection cache shared by threads that run at the same time. So each exchange takes
// an easy handle from a small pool for as long as it runs and then gives it back with its
// kept-alive connections: a request finds the connection of the one before it, whatever thread
// sends it, and no connection is ever used by two threads at once. The share handle holds only
// what libcurl supports sharing between threads: the name cache and the TLS sessions. Redirects
// are not followed here; the portable part does that, one exchange at a time.

#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <vector>

#include "base/http_transport.h"
#include "base/mutex.h"
#include "base/text.h"

namespace agent {

namespace {

using Clock = std::chrono::steady_clock;

// The body of a redirect is read and dropped up to this size; a larger one ends the exchange
// (the Location header said all that counts).
constexpr size_t kRedirectBodyLimit = 64 * 1024;
// The receive buffer of a download; curl's default of 16 KB holds large files back.
constexpr long kDownloadBuffer = 256 * 1024;
// Easy handles kept for the next exchanges: one for each caller that talks to the portal at the
// same time (the sync loop, a download, the window's calls) is about what an agent needs.
constexpr size_t kIdleHandles = 4;

// Portal replies are unpacked here rather than by curl, which takes a compressed body that was cut
// short, or a second gzip member, without a word.
class Inflater {
 public:
  explicit Inflater(bool gzip) : gzip_(gzip) {
    // gzip framing for gzip; for deflate the framing is told by the first two bytes (see feed).
    ok_ = inflateInit2(&z_, gzip ? 15 + 16 : 15) == Z_OK;
  }
  ~Inflater() {
    if (ok_) inflateEnd(&z_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  Result<void> feed(std::string_view in, ReplySink& sink) {
    if (!ok_) return fail("could not start unpacking the reply (out of memory)");
    if (gzip_ || framed_) return pump(in, sink);
    // Some servers send "deflate" without the zlib framing: a zlib header names method 8 and
    // its two bytes make a multiple of 31.
    pending_.append(in);
    if (pending_.size() < 2) return {};
    framed_ = true;
    auto cmf = static_cast<unsigned char>(pending_[0]), flg = static_cast<unsigned char>(pending_[1]);
    if ((cmf & 0x0f) != 8 || ((cmf << 8) | flg) % 31 != 0)
      if (inflateReset2(&z_, -15) != Z_OK) return fail("could not unpack the reply");
    std::string all = std::move(pending_);
    return pump(all, sink);
  }

  // The last error came from the sink, not from the compressed data.
  bool sinkFailed() const { return sinkFailed_; }

  Result<void> finish() const {
    if (fed_ ? !ended_ : !pending_.empty()) return fail("the reply's compressed body ended early");
    return {};
  }

 private:
  Result<void> pump(std::string_view in, ReplySink& sink) {
    if (in.empty()) return {};
    fed_ = true;
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    for (;;) {
      if (ended_) {
        if (z_.avail_in == 0) break;
        if (!gzip_) return {};  // bytes after a deflate stream are ignored
        if (inflateReset(&z_) != Z_OK) return fail("could not unpack the reply");  // another gzip member
        ended_ = false;
      }
      z_.next_out = reinterpret_cast<Bytef*>(out_.data());
      z_.avail_out = static_cast<uInt>(out_.size());
      int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc == Z_BUF_ERROR) break;  // nothing more to make of this input
      if (rc != Z_OK && rc != Z_STREAM_END) return fail("the reply's compressed body is damaged");
      if (size_t made = out_.size() - z_.avail_out)
        if (auto r = sink.write(std::string_view(out_.data(), made)); !r) {
          sinkFailed_ = true;
          return r;
        }
      ended_ = rc == Z_STREAM_END;
      if (z_.avail_in == 0 && z_.avail_out != 0) break;
    }
    return {};
  }

  z_stream z_{};
  bool gzip_;
  bool ok_ = false;
  bool framed_ = false;
  bool fed_ = false;
  bool ended_ = false;
  bool sinkFailed_ = false;
  std::string pending_;
  std::array<char, 64 * 1024> out_{};
};

// The open sockets of one easy handle's connections. Only the thread that holds the handle
// touches it, through curl's callbacks.
struct Sockets {
  std::vector<curl_socket_t> open;
};

// State of one exchange, seen by curl's callbacks.
struct Exchange {
  CURL* h = nullptr;
  const Hop* hop = nullptr;
  const Limits* limits = nullptr;
  const std::filesystem::path* caFile = nullptr;
  ReplySink* sink = nullptr;
  bool proxyCredentials = false;

  int status = 0;
  std::string location;
  std::unique_ptr<Inflater> inflater;
  // headers: reading a header block; discard: a redirect's or a proxy's challenge body; body: the
  // sink takes it; stopped: the sink does not want it.
  enum class Mode { headers, discard, body, stopped } mode = Mode::headers;
  bool challenge = false;  // the last reply was a proxy's 407 that curl may answer itself
  size_t discarded = 0;
  size_t headerBytes = 0;                  // every header and trailer line so far, interim replies included
  std::optional<Error> sinkError;          // returned as it is
  std::optional<std::string> cause;        // the client's own cause of a failed exchange
  ErrorKind causeKind = ErrorKind::reply;  // and its kind: all but the certificate setup are the reply's

  bool connected = false;
  Sockets* sockets = nullptr;         // every socket of the easy handle's connections
  std::vector<curl_socket_t> opened;  // those this exchange opened itself
  bool stray = false;                 // a kept-alive connection held bytes nobody asked for

  // A header of the reply being read, as curl keeps it; "" when it has none.
  std::string header(const char* name) const {
    curl_header* found = nullptr;
    if (curl_easy_header(h, name, 0, CURLH_HEADER, -1, &found) != CURLHE_OK || !found) return "";
    return trim(found->value);
  }

  // The end of one header block: decide what the body is for.
  bool headersDone() {
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    status = static_cast<int>(code);
    if (status >= 100 && status < 200) {
      resetReply();
      return true;  // an interim reply; the real one follows
    }
    location = header("Location");
    if (isRedirectStatus(status) && !location.empty()) {
      mode = Mode::discard;
      return true;
    }
    // Through a plain http proxy that wants credentials, curl answers the challenge itself and
    // reads another reply; only when it gives up is the 407 the final reply (see finish).
    challenge = status == 407 && proxyCredentials;
    if (challenge) {
      mode = Mode::discard;
      return true;
    }
    return begin();
  }

  bool begin() {
    std::string encoding = lower(header("Content-Encoding"));
    if (hop->compressed && !encoding.empty() && encoding != "identity") {
      if (encoding != "gzip" && encoding != "x-gzip" && encoding != "deflate") {
        cause = "the server sent the reply in an encoding this agent cannot read (" + encoding + ")";
        return false;
      }
      inflater = std::make_unique<Inflater>(encoding != "deflate");
    }
    // A chunked body's length is told by its chunks, whatever a Content-Length beside them says.
    ReplyHead head{status, std::nullopt, header("Content-Range"), header("ETag"), header("Last-Modified")};
    if (header("Transfer-Encoding").empty()) head.length = decimalNumber(header("Content-Length"));
    auto want = sink->begin(head);
    if (!want) {
      sinkError = want.error();
      return false;
    }
    mode = *want ? Mode::body : Mode::stopped;
    return *want;
  }

  void resetReply() {
    status = 0;
    location.clear();
    inflater.reset();
    challenge = false;
    discarded = 0;
    mode = Mode::headers;
  }
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * n;
  // curl keeps every line it hands over here until the exchange ends, trailers too.
  ex->headerBytes += len;
  if (ex->headerBytes > kHeaderLimit) {
    ex->cause = "the server's reply has more than 64 KiB of header and trailer lines";
    return 0;
  }
  std::string_view line(data, len);
  // A new reply: after an interim one, or after a proxy's challenge that curl answered. Lines
  // after a body are trailers, whatever they look like.
  bool between = ex->mode == Exchange::Mode::headers || (ex->mode == Exchange::Mode::discard && ex->challenge);
  if (between && startsWith(line, "HTTP/")) {
    ex->resetReply();
    return len;
  }
  if (ex->mode != Exchange::Mode::headers) return len;  // trailers
  if (trim(line).empty()) return ex->headersDone() ? len : 0;
  return len;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * n;
  switch (ex->mode) {
    case Exchange::Mode::discard: ex->discarded += len; return ex->discarded > kRedirectBodyLimit ? 0 : len;
    case Exchange::Mode::body: {
      std::string_view piece(data, len);
      auto r = ex->inflater ? ex->inflater->feed(piece, *ex->sink) : ex->sink->write(piece);
      if (r) return len;
      if (ex->inflater && !ex->inflater->sinkFailed()) ex->cause = r.error().text;
      else ex->sinkError = r.error();
      return 0;
    }
    case Exchange::Mode::headers:
      // A body without a header block ending first does not happen with HTTP/1.1.
      if (!ex->headersDone()) return 0;
      return onBody(data, size, n, user);
    case Exchange::Mode::stopped: return 0;
  }
  return 0;
}

int onSocket(void* user, curl_socket_t fd, curlsocktype) {
  static_cast<Exchange*>(user)->opened.push_back(fd);
  return CURL_SOCKOPT_OK;
}

curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* a) {
  curl_socket_t fd = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
  if (fd != CURL_SOCKET_BAD) static_cast<Sockets*>(user)->open.push_back(fd);
  return fd;
}

// libcurl keeps this callback, and its Sockets, with each connection it opened through onOpenSocket.
int onCloseSocket(void* user, curl_socket_t fd) {
  std::erase(static_cast<Sockets*>(user)->open, fd);
  return ::close(fd);
}

// The socket of the handle's connection with this local port.
curl_socket_t socketAt(const Sockets& sockets, int localPort) {
  for (curl_socket_t fd : sockets.open) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) continue;
    int port = a.ss_family == AF_INET    ? ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port)
               : a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port)
                                         : -1;
    if (port == localPort) return fd;
  }
  return CURL_SOCKET_BAD;
}

// Something to read on an idle connection: a reply nobody asked for, or the server's end of it.
bool bytesWaiting(CURL* h, curl_socket_t fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLERR | POLLHUP))) return true;
  // Over TLS, a record may already be read from the socket and wait inside OpenSSL.
  curl_tlssessioninfo* tls = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_TLS_SSL_PTR, &tls) != CURLE_OK || !tls || !tls->internals ||
      tls->backend != CURLSSLBACKEND_OPENSSL)
    return false;
  return SSL_pending(static_cast<SSL*>(tls->internals)) > 0;
}

// Called with the connection made, or taken from the cache, before the request goes out. curl
// takes a kept-alive connection on which the server has sent something unasked for as a live one,
// and the request would read that as its answer: such a connection is given up here, before
// anything is sent, and perform sends the request on a new one.
int onConnected(void* user, char*, char*, int, int localPort) {
  auto* ex = static_cast<Exchange*>(user);
  ex->connected = true;
  curl_socket_t fd = socketAt(*ex->sockets, localPort);
  if (fd == CURL_SOCKET_BAD || std::find(ex->opened.begin(), ex->opened.end(), fd) != ex->opened.end())
    return CURL_PREREQFUNC_OK;
  if (!bytesWaiting(ex->h, fd)) return CURL_PREREQFUNC_OK;
  ex->stray = true;
  return CURL_PREREQFUNC_ABORT;
}

// Set up for each new TLS connection. libcurl's own host check accepts a name found only in the
// subject's common name when the certificate has no alternative names; browsers refuse that, and
// so does OpenSSL's check set here, which only reads the alternative names.
CURLcode onTlsContext(CURL*, void* sslctx, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  auto failed = [&](const char* what) {
    ex->cause = std::string("could not set up the check of the server's certificate (") + what + ")";
    ex->causeKind = ErrorKind::tls;
    return CURLE_SSL_CERTPROBLEM;
  };
  // The roots: the test authority when one is given, else OpenSSL's default places, which
  // SSL_CERT_FILE and SSL_CERT_DIR override.
  if (ex->caFile->empty()) {
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) return failed("the system's certificate authorities");
  } else if (SSL_CTX_load_verify_locations(ctx, ex->caFile->c_str(), nullptr) != 1) {
    return failed("the certificate authority file");
  }
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
  if (!param) return failed("no verify parameters");
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const std::string& host = ex->hop->url.host;
  ASN1_OCTET_STRING* ip = a2i_IPADDRESS(host.c_str());
  bool isAddress = ip != nullptr;
  ASN1_OCTET_STRING_free(ip);
  int set = isAddress ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                      : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  if (set != 1) return failed("the host name");
  return CURLE_OK;
}

// An easy handle and the sockets of its connections, which live as long as it does.
struct Handle {
  CURL* h = nullptr;
  std::unique_ptr<Sockets> sockets;
  explicit operator bool() const { return h != nullptr; }
};

void drop(Handle& handle) {
  // Closing the connections still calls onCloseSocket with the sockets.
  if (handle.h) curl_easy_cleanup(handle.h);
  handle = {};
}

// Idle easy handles with the connections they keep. The one given back last is taken first, so
// that a caller sending one request after another finds its own connection again.
class HandlePool {
 public:
  HandlePool() = default;
  HandlePool(const HandlePool&) = delete;
  HandlePool& operator=(const HandlePool&) = delete;
  ~HandlePool() {
    MutexLock lock(mu_);
    for (Handle& handle : idle_) drop(handle);
  }

  Handle take() EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      if (!idle_.empty()) {
        Handle handle = std::move(idle_.back());
        idle_.pop_back();
        return handle;
      }
    }
    Handle handle{curl_easy_init(), std::make_unique<Sockets>()};
    return handle;
  }

  // The handle forgets the options of its last exchange (they point at that exchange's state) and
  // keeps its connections, its names and TLS sessions.
  void give(Handle handle) EXCLUDES(mu_) {
    curl_easy_reset(handle.h);
    {
      MutexLock lock(mu_);
      if (idle_.size() < kIdleHandles) {
        idle_.push_back(std::move(handle));
        return;
      }
    }
    drop(handle);
  }

 private:
  Mutex mu_;
  std::vector<Handle> idle_ GUARDED_BY(mu_);
};

// An easy handle for one exchange, back to the pool at its end.
class Lease {
 public:
  explicit Lease(HandlePool& pool) : pool_(pool), handle_(pool.take()) {}
  ~Lease() {
    if (handle_) pool_.give(std::move(handle_));
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  CURL* get() const { return handle_.h; }
  Sockets& sockets() const { return *handle_.sockets; }

 private:
  HandlePool& pool_;
  Handle handle_;
};

// The request's header list, made for one try of an exchange.
struct HeaderList {
  curl_slist* list = nullptr;
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() { curl_slist_free_all(list); }
  bool add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) return false;
    list = next;
    return true;
  }
};

class CurlTransport final : public HttpTransport {
 public:
  CurlTransport() {
    static std::once_flag once;
    static CURLcode initResult = CURLE_OK;
    std::call_once(once, [] { initResult = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (initResult != CURLE_OK) {
      setupError_ = std::string("could not start libcurl: ") + curl_easy_strerror(initResult);
      return;
    }
    share_ = curl_share_init();
    if (!share_) {
      setupError_ = "could not start libcurl (out of memory)";
      return;
    }
    bool ok = curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlTransport::lockShare) == CURLSHE_OK &&
              curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlTransport::unlockShare) == CURLSHE_OK &&
              curl_share_setopt(share_, CURLSHOPT_USERDATA, this) == CURLSHE_OK &&
              curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
              curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
    if (!ok) setupError_ = "could not set up libcurl's shared name cache and TLS sessions";
  }

  ~CurlTransport() override {
    // The handles first: each still names the share.
    pool_.reset();
    if (share_) curl_share_cleanup(share_);
  }

  Result<HopResult> perform(const Hop& hop, const Limits& limits, const ClientOptions& opts, const ProxyChoice& proxy,
                            ReplySink& sink, Failure& failure) override;

 private:
  // Each kind of shared data has its own lock; curl never holds two of the same kind. curl takes
  // and releases them through these calls, which the lock checks cannot follow.
  static void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* self) NO_THREAD_SAFETY_ANALYSIS {
    static_cast<CurlTransport*>(self)->locks_.at(static_cast<size_t>(data)).lock();
  }
  static void unlockShare(CURL*, curl_lock_data data, void* self) NO_THREAD_SAFETY_ANALYSIS {
    static_cast<CurlTransport*>(self)->locks_.at(static_cast<size_t>(data)).unlock();
  }

  std::array<Mutex, CURL_LOCK_DATA_LAST> locks_;
  CURLSH* share_ = nullptr;
  std::unique_ptr<HandlePool> pool_ = std::make_unique<HandlePool>();
  std::optional<std::string> setupError_;
};

// Which time limit a timed-out exchange ran into.
Timeout timeoutOf(const Exchange& ex) {
  const Limits& l = *ex.limits;
  bool whole = !l.stall || Clock::now() + std::chrono::milliseconds(50) >= l.deadline;
  return whole ? Timeout::whole : ex.connected ? Timeout::stall : Timeout::connect;
}

// What kind of failure curl's code is: the connection, the name, the time, TLS or the reply.
ErrorKind kindOf(CURLcode code, const char* errbuf) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE: return ErrorKind::connect;
    case CURLE_RECV_ERROR:
      return std::string_view(errbuf).find("chunked-encoding") == std::string_view::npos ? ErrorKind::connect
                                                                                         : ErrorKind::reply;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return ErrorKind::dns;
    case CURLE_OPERATION_TIMEDOUT: return ErrorKind::timeout;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED: return ErrorKind::tls;
    case CURLE_OUT_OF_MEMORY:  // a line of the reply past its limit (see causeOf)
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3: return ErrorKind::reply;
    default: return ErrorKind::unknown;
  }
}

// The cause of a failed exchange in the client's words where curl's are jargon, else curl's;
// `kind` says what kind of failure it was.
std::string causeOf(CURLcode code, const char* errbuf, CURL* h, const Exchange& ex,
                    const std::optional<ProxyUrl>& proxy, ErrorKind& kind) {
  kind = ex.cause ? ex.causeKind : kindOf(code, errbuf);
  if (ex.cause) return *ex.cause;
  std::string said = errbuf[0] ? trim(errbuf) : curl_easy_strerror(code);
  long connectCode = 0;
  curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &connectCode);
  if (proxy && connectCode && (connectCode < 200 || connectCode > 299)) {
    kind = ErrorKind::connect;  // the way to the portal is closed at the proxy
    std::string text =
        "the proxy " + proxy->url.hostPort() + " refused the connection (status " + std::to_string(connectCode) + ")";
    if (connectCode == 407)
      text += proxy->user.empty() ? "; it asks for a user name and password in HTTPS_PROXY"
                                  : "; it did not accept the user name and password";
    return text;
  }
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return timeoutCause(*ex.limits, timeoutOf(ex));
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE: return "the server's TLS certificate was not accepted (" + said + ")";
    case CURLE_SSL_CONNECT_ERROR: return "the secure connection could not be set up (" + said + ")";
    case CURLE_PARTIAL_FILE: return "the connection ended before the whole reply arrived (" + said + ")";
    case CURLE_GOT_NOTHING: return "the server closed the connection without a reply";
    case CURLE_OUT_OF_MEMORY:
      // libcurl says so also when a line of the reply outgrows its limit, which is what happens.
      return "the server's reply holds a header or trailer line too long to read";
    case CURLE_RECV_ERROR:
      if (said.find("Out of memory in chunked-encoding") != std::string::npos)
        return "the server's reply holds a header or trailer line too long to read";
      if (said.find("chunked-encoding") != std::string::npos)
        return "the server's reply is not valid HTTP (" + said + ")";
      return said;
    case CURLE_UNSUPPORTED_PROTOCOL:  // an HTTP/0.9 reply: the address is checked before
    case CURLE_WEIRD_SERVER_REPLY: return "the server's reply is not valid HTTP (" + said + ")";
    case CURLE_COULDNT_RESOLVE_HOST: return "could not find the address of " + ex.hop->url.host + " (" + said + ")";
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "could not find the address of the proxy " + (proxy ? proxy->url.host : std::string()) + " (" + said + ")";
    case CURLE_COULDNT_CONNECT:
      return (proxy ? "could not connect to the proxy " + proxy->url.hostPort() : std::string("could not connect")) +
             " (" + said + ")";
    default: return said;
  }
}

// A failure of the connection rather than of the reply: the server away, or the line down.
bool passes(CURLcode code, const char* errbuf, const Exchange& ex) {
  if (ex.cause || ex.sinkError) return false;
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR: return true;
    case CURLE_RECV_ERROR: return std::string_view(errbuf).find("chunked-encoding") == std::string_view::npos;
    case CURLE_OPERATION_TIMEDOUT: return timeoutOf(ex) != Timeout::whole;
    default: return false;
  }
}

// Everything curl is told for one try of an exchange. Strings that curl only points at live in
// `keep`, and outlive the try.
struct Setup {
  std::string url, proxy, caFile;
  HeaderList headers;
};

bool setRequest(CURL* h, const Hop& hop, Setup& keep) {
  // curl's own Accept, Content-Type and Expect go unless the request lists them.
  bool hasAccept = false, hasType = false, hasEncoding = false, ok = true;
  for (const auto& [name, value] : hop.headers) {
    hasAccept |= lower(name) == "accept";
    hasType |= lower(name) == "content-type";
    hasEncoding |= lower(name) == "accept-encoding";
    ok = ok && keep.headers.add(name + ": " + value);
  }
  if (!hasAccept) ok = ok && keep.headers.add("Accept:");
  if (!hasType) ok = ok && keep.headers.add("Content-Type:");
  ok = ok && keep.headers.add("Expect:");
  if (hop.compressed && !hasEncoding) ok = ok && keep.headers.add("Accept-Encoding: gzip, deflate");
  if (!ok) return false;

  auto set = [&](CURLoption option, auto value) { ok = ok && curl_easy_setopt(h, option, value) == CURLE_OK; };
  keep.url = hop.url.str();
  set(CURLOPT_URL, keep.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_PATH_AS_IS, 1L);  // the target goes as the portable part wrote it
  // HTTP/1.1 on both platforms, as the wire tests hold the client to.
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_HTTPHEADER, keep.headers.list);
  if (hop.body) {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body->size()));
    set(CURLOPT_POSTFIELDS, hop.body->data());
    if (hop.method != "POST") set(CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  } else if (hop.method == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else if (hop.method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    set(CURLOPT_POSTFIELDS, "");
    if (hop.method != "POST") set(CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }
  return ok;
}

bool setLimits(CURL* h, const Limits& limits) {
  bool ok = true;
  auto set = [&](CURLoption option, auto value) { ok = ok && curl_easy_setopt(h, option, value) == CURLE_OK; };
  set(CURLOPT_TIMEOUT_MS, remainingMs(limits.deadline));
  if (limits.stall) {
    set(CURLOPT_CONNECTTIMEOUT_MS,
        std::min<long>(remainingMs(limits.deadline), static_cast<long>(limits.stall->count())));
    // Less than a byte a second for the stall limit, in whole seconds and never shorter than it.
    set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(CURLOPT_LOW_SPEED_TIME, std::max<long>(1, static_cast<long>((limits.stall->count() + 999) / 1000)));
    set(CURLOPT_BUFFERSIZE, kDownloadBuffer);
  }
  // An announced length past it fails before the body; a body without one is counted by the sink.
  if (limits.maxBytes) set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*limits.maxBytes));
  return ok;
}

bool setCallbacks(CURL* h, Exchange& ex) {
  bool ok = true;
  auto set = [&](CURLoption option, auto value) { ok = ok && curl_easy_setopt(h, option, value) == CURLE_OK; };
  set(CURLOPT_OPENSOCKETFUNCTION, &onOpenSocket);
  set(CURLOPT_OPENSOCKETDATA, ex.sockets);
  set(CURLOPT_CLOSESOCKETFUNCTION, &onCloseSocket);
  set(CURLOPT_CLOSESOCKETDATA, ex.sockets);
  set(CURLOPT_SOCKOPTFUNCTION, &onSocket);
  set(CURLOPT_SOCKOPTDATA, &ex);
  set(CURLOPT_PREREQFUNCTION, &onConnected);
  set(CURLOPT_PREREQDATA, &ex);
  set(CURLOPT_HEADERFUNCTION, &onHeader);
  set(CURLOPT_HEADERDATA, &ex);
  set(CURLOPT_WRITEFUNCTION, &onBody);
  set(CURLOPT_WRITEDATA, &ex);
  return ok;
}

bool setConnection(CURL* h, CURLSH* share, const std::optional<ProxyUrl>& via, Exchange& ex, Setup& keep) {
  bool ok = true;
  auto set = [&](CURLoption option, auto value) { ok = ok && curl_easy_setopt(h, option, value) == CURLE_OK; };
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_SHARE, share);
  // The proxy, set always: an unset one would let curl read the environment by its own rules.
  keep.proxy = via ? via->url.str() : "";
  set(CURLOPT_PROXY, keep.proxy.c_str());
  set(CURLOPT_NOPROXY, "");
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (via && !via->user.empty()) {
    set(CURLOPT_PROXYUSERNAME, via->user.c_str());
    set(CURLOPT_PROXYPASSWORD, via->password.c_str());
    set(CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_ANY));
  }
  // Verification: curl's checks, and the roots and the stricter host check set in onTlsContext.
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  set(CURLOPT_SSL_CTX_FUNCTION, &onTlsContext);
  set(CURLOPT_SSL_CTX_DATA, &ex);
  return ok;
}

// What a finished try of an exchange comes to.
Result<HopResult> outcome(CURLcode code, const char* errbuf, Exchange& ex, const std::optional<ProxyUrl>& via,
                          Failure& failure) {
  const Url& url = ex.hop->url;
  if (ex.sinkError) return std::unexpected(*ex.sinkError);
  // A redirect's Location is all that counts, however its body ended.
  if (ex.mode == Exchange::Mode::discard && !ex.challenge && !ex.location.empty() && code != CURLE_OPERATION_TIMEDOUT &&
      !ex.cause)
    return HopResult{ex.status, ex.location};
  if (ex.mode == Exchange::Mode::stopped) return HopResult{ex.status, std::nullopt};
  if (code == CURLE_FILESIZE_EXCEEDED && ex.limits->maxBytes) return fail(fileTooLarge(*ex.limits->maxBytes));
  if (code != CURLE_OK) {
    if (passes(code, errbuf, ex)) failure = Failure::passing;
    ErrorKind kind = ErrorKind::unknown;
    std::string cause = causeOf(code, errbuf, ex.h, ex, via, kind);
    return std::unexpected(transportError(url, cause, kind));
  }
  // The proxy's challenge was the final reply after all; its body is the proxy's, not the server's.
  if (ex.challenge && !ex.begin() && ex.sinkError) return std::unexpected(*ex.sinkError);
  if (ex.mode == Exchange::Mode::headers && !ex.headersDone() && ex.sinkError) return std::unexpected(*ex.sinkError);
  if (ex.inflater)
    if (auto r = ex.inflater->finish(); !r)
      return std::unexpected(transportError(url, r.error().text, ErrorKind::reply));
  return HopResult{ex.status, std::nullopt};
}

Result<HopResult> CurlTransport::perform(const Hop& hop, const Limits& limits, const ClientOptions& opts,
                                         const ProxyChoice& proxy, ReplySink& sink, Failure& failure) {
  failure = Failure::lasting;
  if (setupError_) return std::unexpected(transportError(hop.url, *setupError_));
  std::optional<ProxyUrl> via;
  if (proxy.kind == ProxyChoice::named) {
    auto p = parseProxyUrl(proxy.proxy);
    if (!p) return std::unexpected(transportError(hop.url, "the proxy setting is not usable: " + p.error().text));
    via = std::move(*p);
  }
  Lease easy(*pool_);
  CURL* h = easy.get();
  if (!h) return std::unexpected(transportError(hop.url, "could not start a request (out of memory)"));
  // A second try only when the first gave up a connection that held a stray reply; nothing was
  // sent on it, so the request goes out once.
  for (bool fresh = false;; fresh = true) {
    Exchange ex;
    ex.h = h;
    ex.sockets = &easy.sockets();
    ex.hop = &hop;
    ex.limits = &limits;
    ex.caFile = &opts.caFile;
    ex.sink = &sink;
    ex.proxyCredentials = via && !via->user.empty();
    char errbuf[CURL_ERROR_SIZE] = {0};
    Setup keep;
    curl_easy_reset(h);
    bool ok = setRequest(h, hop, keep) && setLimits(h, limits) && setCallbacks(h, ex) &&
              setConnection(h, share_, via, ex, keep) && curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, fresh ? 1L : 0L) == CURLE_OK;
    if (!ok) return std::unexpected(transportError(hop.url, "could not set up the request in libcurl"));
    CURLcode code = curl_easy_perform(h);
    if (ex.stray && !fresh) continue;
    return outcome(code, errbuf, ex, via, failure);
  }
}

class PosixFile final : public OutFile {
 public:
  PosixFile(int fd, std::filesystem::path p) : fd_(fd), path_(std::move(p)) {}
  ~PosixFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  Result<void> write(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return osError("write");
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }
  Result<void> restart() override {
    if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) return osError("truncate");
    return {};
  }
  Result<void> close() override {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return osError("close");
    return {};
  }

 private:
  std::unexpected<Error> osError(const char* op) const {
    return fail(std::string(op) + " " + path_.string() + ": " + std::generic_category().message(errno));
  }
  int fd_;
  std::filesystem::path path_;
};

}  // namespace

std::unique_ptr<HttpTransport> makeTransport() { return std::make_unique<CurlTransport>(); }

Result<std::unique_ptr<OutFile>> createOutFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail("open " + path.string() + ": " + std::generic_category().message(errno));
  return std::make_unique<PosixFile>(fd, path);
}

}  // namespace agent

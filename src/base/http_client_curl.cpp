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
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <unistd.h>
#include <zlib.h>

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

// State of one exchange, seen by curl's callbacks.
struct Exchange {
  const Hop* hop = nullptr;
  const Limits* limits = nullptr;
  const std::filesystem::path* caFile = nullptr;
  ReplySink* sink = nullptr;
  bool proxyCredentials = false;

  int status = 0;
  std::string location;
  std::optional<uint64_t> length;
  bool chunked = false;
  std::string encoding;
  std::unique_ptr<Inflater> inflater;
  // headers: reading a header block; discard: a redirect's or a proxy's challenge body; body: the
  // sink takes it; stopped: the sink does not want it.
  enum class Mode { headers, discard, body, stopped } mode = Mode::headers;
  bool challenge = false;  // the last reply was a proxy's 407 that curl may answer itself
  size_t discarded = 0;
  std::optional<Error> sinkError;    // returned as it is
  std::optional<std::string> cause;  // the client's own cause of a failed exchange

  bool connected = false;
  Clock::time_point lastByte = Clock::now();

  // The end of one header block: decide what the body is for.
  bool headersDone() {
    if (status >= 100 && status < 200) {
      resetReply();
      return true;  // an interim reply; the real one follows
    }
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
    if (hop->compressed && !encoding.empty() && encoding != "identity") {
      if (encoding != "gzip" && encoding != "x-gzip" && encoding != "deflate") {
        cause = "the server sent the reply in an encoding this agent cannot read (" + encoding + ")";
        return false;
      }
      inflater = std::make_unique<Inflater>(encoding != "deflate");
    }
    auto want = sink->begin(status, chunked ? std::nullopt : length);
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
    length.reset();
    chunked = false;
    encoding.clear();
    inflater.reset();
    challenge = false;
    discarded = 0;
    mode = Mode::headers;
  }
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * n;
  ex->lastByte = Clock::now();
  std::string_view line(data, len);
  // A new reply: after an interim one, or after a proxy's challenge that curl answered. Lines
  // after a body are trailers, whatever they look like.
  bool between = ex->mode == Exchange::Mode::headers || (ex->mode == Exchange::Mode::discard && ex->challenge);
  if (between && startsWith(line, "HTTP/")) {
    ex->resetReply();
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos)
      for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9' && ex->status < 1000; ++i)
        ex->status = ex->status * 10 + (line[i] - '0');
    return len;
  }
  if (ex->mode != Exchange::Mode::headers) return len;  // trailers
  if (trim(line).empty()) return ex->headersDone() ? len : 0;
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string name = lower(trim(line.substr(0, colon)));
  std::string value = trim(line.substr(colon + 1));
  if (name == "location") {
    ex->location = value;
  } else if (name == "content-encoding") {
    ex->encoding = lower(value);
  } else if (name == "transfer-encoding") {
    ex->chunked = true;
  } else if (name == "content-length") {
    uint64_t v = 0;
    bool ok = !value.empty() && value.size() <= 19;
    for (char c : value) ok = ok && c >= '0' && c <= '9';
    for (char c : value) v = v * 10 + static_cast<uint64_t>(c - '0');
    if (ok) ex->length = v;
  }
  return len;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * n;
  ex->lastByte = Clock::now();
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

// Called with the connection made (or taken from the cache), before the request goes out.
int onConnected(void* user, char*, char*, int, int) {
  auto* ex = static_cast<Exchange*>(user);
  ex->connected = true;
  ex->lastByte = Clock::now();
  return CURL_PREREQFUNC_OK;
}

// About once a second while nothing moves, and with every piece that does.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  if (ex->connected && ex->limits->stall && Clock::now() - ex->lastByte > *ex->limits->stall) {
    ex->cause = timeoutCause(*ex->limits, Timeout::stall);
    return 1;
  }
  return 0;
}

// Set up for each new TLS connection. libcurl's own host check accepts a name found only in the
// subject's common name when the certificate has no alternative names; browsers refuse that, and
// so does OpenSSL's check set here, which only reads the alternative names.
CURLcode onTlsContext(CURL*, void* sslctx, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  auto failed = [&](const char* what) {
    ex->cause = std::string("could not set up the check of the server's certificate (") + what + ")";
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

// Idle easy handles with the connections they keep. The one given back last is taken first, so
// that a caller sending one request after another finds its own connection again.
class HandlePool {
 public:
  HandlePool() = default;
  HandlePool(const HandlePool&) = delete;
  HandlePool& operator=(const HandlePool&) = delete;
  ~HandlePool() {
    MutexLock lock(mu_);
    for (CURL* h : idle_) curl_easy_cleanup(h);
  }

  CURL* take() EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }

  // The handle forgets the options of its last exchange (they point at that exchange's state) and
  // keeps its connections, its names and TLS sessions.
  void give(CURL* h) EXCLUDES(mu_) {
    curl_easy_reset(h);
    {
      MutexLock lock(mu_);
      if (idle_.size() < kIdleHandles) {
        idle_.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }

 private:
  Mutex mu_;
  std::vector<CURL*> idle_ GUARDED_BY(mu_);
};

// An easy handle for one exchange, back to the pool at its end, and its header list.
struct Easy {
  explicit Easy(HandlePool& pool) : pool_(pool), h(pool.take()) {}
  ~Easy() {
    if (h) pool_.give(h);
    curl_slist_free_all(headers);
  }
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;

 private:
  HandlePool& pool_;

 public:
  CURL* h;
  curl_slist* headers = nullptr;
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
                            ReplySink& sink) override;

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

// The cause of a failed exchange in the client's words where curl's are jargon, else curl's.
std::string causeOf(CURLcode code, const char* errbuf, CURL* h, const Exchange& ex,
                    const std::optional<ProxyUrl>& proxy) {
  if (ex.cause) return *ex.cause;
  std::string said = errbuf[0] ? trim(errbuf) : curl_easy_strerror(code);
  long connectCode = 0;
  curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &connectCode);
  if (proxy && connectCode && (connectCode < 200 || connectCode > 299)) {
    std::string text =
        "the proxy " + proxy->url.hostPort() + " refused the connection (status " + std::to_string(connectCode) + ")";
    if (connectCode == 407)
      text += proxy->user.empty() ? "; it asks for a user name and password in HTTPS_PROXY"
                                  : "; it did not accept the user name and password";
    return text;
  }
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: {
      const Limits& l = *ex.limits;
      bool whole = !l.stall || Clock::now() + std::chrono::milliseconds(50) >= l.deadline;
      return timeoutCause(l, whole ? Timeout::whole : ex.connected ? Timeout::stall : Timeout::connect);
    }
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

Result<HopResult> CurlTransport::perform(const Hop& hop, const Limits& limits, const ClientOptions& opts,
                                         const ProxyChoice& proxy, ReplySink& sink) {
  if (setupError_) return std::unexpected(transportError(hop.url, *setupError_));
  std::optional<ProxyUrl> via;
  if (proxy.kind == ProxyChoice::named) {
    auto p = parseProxyUrl(proxy.proxy);
    if (!p) return std::unexpected(transportError(hop.url, "the proxy setting is not usable: " + p.error().text));
    via = std::move(*p);
  }
  Easy easy(*pool_);
  if (!easy.h) return std::unexpected(transportError(hop.url, "could not start a request (out of memory)"));
  CURL* h = easy.h;
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string url = hop.url.str();
  Exchange ex;
  ex.hop = &hop;
  ex.limits = &limits;
  ex.caFile = &opts.caFile;
  ex.sink = &sink;
  ex.proxyCredentials = via && !via->user.empty();

  // curl's own Accept, Content-Type and Expect go unless the request lists them.
  bool hasAccept = false, hasType = false, hasEncoding = false;
  for (const auto& [name, value] : hop.headers) {
    hasAccept |= lower(name) == "accept";
    hasType |= lower(name) == "content-type";
    hasEncoding |= lower(name) == "accept-encoding";
    easy.headers = curl_slist_append(easy.headers, (name + ": " + value).c_str());
  }
  if (!hasAccept) easy.headers = curl_slist_append(easy.headers, "Accept:");
  if (!hasType) easy.headers = curl_slist_append(easy.headers, "Content-Type:");
  easy.headers = curl_slist_append(easy.headers, "Expect:");
  if (hop.compressed && !hasEncoding) easy.headers = curl_slist_append(easy.headers, "Accept-Encoding: gzip, deflate");
  if (!easy.headers) return std::unexpected(transportError(hop.url, "could not start a request (out of memory)"));

  std::string proxyAddress = via ? via->url.str() : "";
  std::string caFile = opts.caFile.string();
  bool ok = true;
  auto set = [&](CURLoption option, auto value) { ok = ok && curl_easy_setopt(h, option, value) == CURLE_OK; };
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_ERRORBUFFER, errbuf);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_SHARE, share_);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_PATH_AS_IS, 1L);  // the target goes as the portable part wrote it
  // HTTP/1.1 on both platforms, as the wire tests hold the client to.
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_HTTPHEADER, easy.headers);
  set(CURLOPT_TIMEOUT_MS, remainingMs(limits.deadline));
  if (limits.stall) {
    set(CURLOPT_CONNECTTIMEOUT_MS,
        std::min<long>(remainingMs(limits.deadline), static_cast<long>(limits.stall->count())));
    set(CURLOPT_BUFFERSIZE, kDownloadBuffer);
  }
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, &onProgress);
  set(CURLOPT_XFERINFODATA, &ex);
  set(CURLOPT_PREREQFUNCTION, &onConnected);
  set(CURLOPT_PREREQDATA, &ex);
  set(CURLOPT_HEADERFUNCTION, &onHeader);
  set(CURLOPT_HEADERDATA, &ex);
  set(CURLOPT_WRITEFUNCTION, &onBody);
  set(CURLOPT_WRITEDATA, &ex);

  // The proxy, set always: an unset one would let curl read the environment by its own rules.
  set(CURLOPT_PROXY, proxyAddress.c_str());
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
  if (!ok) return std::unexpected(transportError(hop.url, "could not set up the request in libcurl"));

  CURLcode code = curl_easy_perform(h);

  if (ex.sinkError) return std::unexpected(*ex.sinkError);
  // A redirect's Location is all that counts, however its body ended.
  if (ex.mode == Exchange::Mode::discard && !ex.challenge && !ex.location.empty() && code != CURLE_OPERATION_TIMEDOUT &&
      !ex.cause)
    return HopResult{ex.status, ex.location};
  if (ex.mode == Exchange::Mode::stopped) return HopResult{ex.status, std::nullopt};
  if (code != CURLE_OK) return std::unexpected(transportError(hop.url, causeOf(code, errbuf, h, ex, via)));
  // The proxy's challenge was the final reply after all; its body is the proxy's, not the server's.
  if (ex.challenge && !ex.begin() && ex.sinkError) return std::unexpected(*ex.sinkError);
  if (ex.mode == Exchange::Mode::headers && !ex.headersDone() && ex.sinkError) return std::unexpected(*ex.sinkError);
  if (ex.inflater)
    if (auto r = ex.inflater->finish(); !r) return std::unexpected(transportError(hop.url, r.error().text));
  return HopResult{ex.status, std::nullopt};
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

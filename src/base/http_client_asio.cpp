// The HTTP client on Boost.Asio/Beast and OpenSSL.
//
// Each connection owns a small io_context that only the thread using the connection runs, one
// step at a time and never past the deadline of the exchange: the client has no thread of its
// own and nothing runs while the agent is idle. A connection whose reply ended cleanly goes back
// to a pool keyed by where it leads (scheme, host, port, proxy and trusted roots), and the next
// request there takes it. Redirects are not followed here; the portable part does that, one
// exchange at a time.

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <array>
#include <cerrno>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/http_transport.h"
#include "base/text.h"

namespace agent {

namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

constexpr size_t kIdleConnections = 8;
// Servers close idle connections after a while; one older than this is not worth trying.
constexpr auto kIdleLife = std::chrono::seconds(50);
// Body bytes taken from the parser per step. Large steps keep big downloads fast.
constexpr size_t kChunk = 256 * 1024;
// The body of a redirect is read and dropped up to this size, so that the connection can be used
// again; a larger one closes the connection instead.
constexpr size_t kRedirectBodyLimit = 64 * 1024;
constexpr uint32_t kHeaderLimit = 64 * 1024;

struct Connection {
  explicit Connection(std::string k) : key(std::move(k)) {}

  tcp::socket& socket() { return secure ? secure->next_layer() : *plain; }

  // Starts one asynchronous step and runs this connection's io_context until the step completes
  // or the deadline passes. Past the deadline the socket is closed, the step ends aborted and the
  // connection is marked as timed out.
  template <class Start>
  error_code step(Deadline deadline, Start&& start) {
    std::optional<error_code> done;
    ioc.restart();
    start([&done](error_code ec, auto&&...) { done = ec; });
    ioc.run_until(deadline);
    if (!done) {
      timedOut = true;
      error_code ignored;
      socket().close(ignored);
      ioc.restart();
      ioc.run();
      if (!done) done = net::error::timed_out;
    }
    return timedOut ? error_code(net::error::timed_out) : *done;
  }

  std::string key;
  net::io_context ioc{1};
  std::optional<tcp::socket> plain{std::in_place, ioc};
  std::optional<ssl::stream<tcp::socket>> secure;
  boost::beast::flat_buffer buffer;
  std::chrono::steady_clock::time_point idleSince{};
  bool timedOut = false;
  // A name lookup that outlived its deadline still holds the io_context's resolver thread.
  bool stuck = false;
};

using ConnectionPtr = std::unique_ptr<Connection>;

// Drops a connection. One whose name lookup is still running would block its destructor until
// the system's resolver gives up, so it is let go on a thread of its own.
void discard(ConnectionPtr c) {
  if (!c) return;
  if (c->stuck) {
    std::thread([c = std::move(c)]() mutable { c.reset(); }).detach();
    return;
  }
  c.reset();
}

// The server closed a kept-alive connection while it was idle when the socket reads as ready
// (end of stream, or bytes nobody asked for).
bool looksClosed(Connection& c) {
  if (c.buffer.size() != 0) return true;
  pollfd p{c.socket().native_handle(), POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;
}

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

// The request line and header block. `absoluteTarget`: the whole address as the target, as a
// proxy is asked for a plain-http address.
Result<std::string> requestHead(const Hop& hop, bool absoluteTarget) {
  if (!isToken(hop.method)) return fail("the request method " + quote(hop.method) + " is not valid");
  auto listed = [&](std::string_view name) {
    for (const auto& h : hop.headers)
      if (lower(h.first) == name) return true;
    return false;
  };
  std::string head = hop.method + " " + (absoluteTarget ? hop.url.str() : hop.url.target) + " HTTP/1.1\r\n";
  if (!listed("host")) head += "Host: " + hop.url.hostPort() + "\r\n";
  if (!listed("accept-encoding")) head += "Accept-Encoding: gzip, deflate\r\n";
  if (hop.body)
    head += "Content-Length: " + std::to_string(hop.body->size()) + "\r\n";
  else if (hop.method != "GET" && hop.method != "HEAD")
    head += "Content-Length: 0\r\n";
  for (const auto& [name, value] : hop.headers) {
    if (!isToken(name) || !isFieldValue(value))
      return fail("the request header " + quote(name) + " holds characters a header cannot carry");
    std::string lname = lower(name);
    if (value.empty() || lname == "content-length" || lname == "transfer-encoding") continue;
    head += name + ": " + value + "\r\n";
  }
  head += "\r\n";
  return head;
}

// The cause of an exchange that ran past its deadline, naming the limit ("30 s", "1.5 s").
std::string timeoutCause(const ClientOptions& opts) {
  auto n = opts.timeLimit.count();
  std::string limit = std::to_string(n / 1000);
  if (n % 1000) limit += "." + std::to_string((n % 1000) / 100);
  return "timed out: no complete reply within " + limit + " s";
}

// What a failed read of the reply means, in words.
std::string readCause(const error_code& ec, bool gotSome) {
  if (ec == http::error::end_of_stream || ec == net::error::eof || ec == net::error::connection_reset)
    return gotSome ? "the connection ended before the whole reply arrived"
                   : "the server closed the connection without a reply";
  if (ec == http::error::partial_message) return "the connection ended before the whole reply arrived";
  if (ec.category() == http::make_error_code(http::error::bad_version).category())
    return "the server's reply is not valid HTTP (" + ec.message() + ")";
  return "the reply could not be read: " + ec.message();
}

// Unpacks a gzip or deflate body on its way to the sink.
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

class AsioTransport final : public HttpTransport {
 public:
  Result<HopResult> perform(const Hop& hop, Deadline deadline, const ClientOptions& opts,
                            const std::optional<std::string>& proxy, ReplySink& sink) override;

 private:
  struct Outcome {
    Result<HopResult> result;
    bool keep = false;   // the connection can serve another request
    bool retry = false;  // nothing of a reply arrived: a kept-alive connection may have been closed
    bool transport = false;  // the error is the exchange's own, not the sink's
  };

  ConnectionPtr take(const std::string& key);
  void give(ConnectionPtr c);
  Result<std::shared_ptr<ssl::context>> tlsContext(const std::filesystem::path& caFile);
  Result<void> open(Connection& c, const Url& url, const std::optional<Url>& proxy, Deadline deadline,
                    const ClientOptions& opts);
  template <class Stream>
  Outcome exchange(Connection& c, Stream& s, const Hop& hop, const std::string& head, Deadline deadline,
                   const ClientOptions& opts, ReplySink& sink);

  std::mutex mu_;
  std::vector<ConnectionPtr> idle_;
  std::map<std::string, std::shared_ptr<ssl::context>> contexts_;
};

ConnectionPtr AsioTransport::take(const std::string& key) {
  std::vector<ConnectionPtr> old;
  ConnectionPtr found;
  {
    std::lock_guard lock(mu_);
    auto now = std::chrono::steady_clock::now();
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (now - (*it)->idleSince > kIdleLife) {
        old.push_back(std::move(*it));
        it = idle_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if ((*it)->key == key) {
        found = std::move(*it);
        idle_.erase(std::next(it).base());
        break;
      }
    }
  }
  if (found && looksClosed(*found)) {
    old.push_back(std::move(found));
    found.reset();
  }
  return found;
}

void AsioTransport::give(ConnectionPtr c) {
  c->buffer.shrink_to_fit();
  c->idleSince = std::chrono::steady_clock::now();
  ConnectionPtr oldest;
  std::lock_guard lock(mu_);
  if (idle_.size() >= kIdleConnections) {
    oldest = std::move(idle_.front());
    idle_.erase(idle_.begin());
  }
  idle_.push_back(std::move(c));
}

Result<std::shared_ptr<ssl::context>> AsioTransport::tlsContext(const std::filesystem::path& caFile) {
  std::lock_guard lock(mu_);
  auto& slot = contexts_[caFile.string()];
  if (slot) return slot;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  error_code ec;
  if (caFile.empty())
    ctx->set_default_verify_paths(ec);
  else
    ctx->load_verify_file(caFile.string(), ec);
  if (ec) return fail("could not load the trusted certificate authorities: " + ec.message());
  ctx->set_verify_mode(ssl::verify_peer);
  slot = ctx;
  return slot;
}

Result<void> AsioTransport::open(Connection& c, const Url& url, const std::optional<Url>& proxy, Deadline deadline,
                                 const ClientOptions& opts) {
  const Url& peer = proxy ? *proxy : url;
  std::string via = proxy ? " to the proxy " + peer.hostPort() : "";
  auto timedOut = [&] { return fail(timeoutCause(opts)); };

  tcp::resolver resolver(c.ioc);
  tcp::resolver::results_type found;
  std::optional<error_code> looked;
  resolver.async_resolve(peer.host, std::to_string(peer.effectivePort()),
                         [&](error_code ec, tcp::resolver::results_type r) {
                           looked = ec;
                           found = std::move(r);
                         });
  c.ioc.run_until(deadline);
  if (!looked) {
    resolver.cancel();
    c.stuck = true;
    return timedOut();
  }
  if (*looked)
    return fail("could not find the address of " + (proxy ? "the proxy " + peer.host : peer.host) + " (" +
                looked->message() + ")");

  error_code ec = c.step(deadline, [&](auto handler) { net::async_connect(c.socket(), found, handler); });
  if (c.timedOut) return timedOut();
  if (ec) return fail("could not connect" + via + ": " + ec.message());
  c.socket().set_option(tcp::no_delay(true), ec);

  if (proxy && url.scheme == "https") {
    std::string authority = url.hostPort();
    if (!url.port) authority += ":443";
    std::string ask = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
    ec = c.step(deadline, [&](auto handler) { net::async_write(c.socket(), net::buffer(ask), handler); });
    if (c.timedOut) return timedOut();
    if (ec) return fail("could not talk" + via + ": " + ec.message());
    http::response_parser<http::empty_body> reply;
    reply.skip(true);  // a tunnel's reply has no body
    ec = c.step(deadline, [&](auto handler) { http::async_read_header(c.socket(), c.buffer, reply, handler); });
    if (c.timedOut) return timedOut();
    if (ec) return fail("the proxy " + peer.hostPort() + " did not answer: " + readCause(ec, reply.got_some()));
    int status = static_cast<int>(reply.get().result_int());
    if (status < 200 || status > 299)
      return fail("the proxy " + peer.hostPort() + " refused the connection (status " + std::to_string(status) + ")");
    if (c.buffer.size() != 0) return fail("the proxy " + peer.hostPort() + " sent more than its answer");
  }

  if (url.scheme == "https") {
    auto ctx = tlsContext(opts.caFile);
    if (!ctx) return std::unexpected(ctx.error());
    c.secure.emplace(std::move(*c.plain), **ctx);
    c.plain.reset();
    SSL* handle = c.secure->native_handle();
    net::ip::make_address(url.host, ec);
    bool isAddress = !ec;
    if (isAddress) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), url.host.c_str());
    } else {
      SSL_set_tlsext_host_name(handle, url.host.c_str());
      SSL_set1_host(handle, url.host.c_str());
    }
    ec = c.step(deadline, [&](auto handler) { c.secure->async_handshake(ssl::stream_base::client, handler); });
    if (c.timedOut) return timedOut();
    if (ec) {
      long verify = SSL_get_verify_result(handle);
      if (verify != X509_V_OK)
        return fail(std::string("the server's TLS certificate was not accepted (") +
                    X509_verify_cert_error_string(verify) + ")");
      return fail("the secure connection could not be set up: " + ec.message());
    }
  }
  return {};
}

template <class Stream>
AsioTransport::Outcome AsioTransport::exchange(Connection& c, Stream& s, const Hop& hop, const std::string& head,
                                               Deadline deadline, const ClientOptions& opts, ReplySink& sink) {
  auto failed = [](std::string cause, bool retry = false) {
    return Outcome{fail(std::move(cause)), false, retry, true};
  };
  auto timedOut = [&] { return failed(timeoutCause(opts)); };

  std::array<net::const_buffer, 2> out{net::buffer(head),
                                       hop.body ? net::buffer(*hop.body) : net::const_buffer()};
  error_code ec = c.step(deadline, [&](auto handler) { net::async_write(s, out, handler); });
  if (c.timedOut) return timedOut();
  if (ec) return failed("could not send the request: " + ec.message(), true);

  auto parser = std::make_unique<http::response_parser<http::buffer_body>>();
  for (;;) {
    parser->header_limit(kHeaderLimit);
    parser->body_limit(std::numeric_limits<uint64_t>::max());
    if (hop.method == "HEAD") parser->skip(true);
    ec = c.step(deadline, [&](auto handler) { http::async_read_header(s, c.buffer, *parser, handler); });
    if (c.timedOut) return timedOut();
    if (ec) {
      bool nothing = !parser->got_some();
      return failed(readCause(ec, !nothing), nothing);
    }
    int status = static_cast<int>(parser->get().result_int());
    if (status >= 200 || status == 101) break;
    parser = std::make_unique<http::response_parser<http::buffer_body>>();  // an interim reply
  }
  auto& msg = parser->get();
  int status = static_cast<int>(msg.result_int());

  std::vector<char> chunk;
  // Reads the next piece of the body into `chunk`; returns the bytes read.
  auto readSome = [&](size_t room) -> std::pair<size_t, error_code> {
    if (chunk.size() < room) chunk.resize(room);
    msg.body().data = chunk.data();
    msg.body().size = room;
    error_code e = c.step(deadline, [&](auto handler) { http::async_read_some(s, c.buffer, *parser, handler); });
    if (e == http::error::need_buffer) e = {};
    return {room - msg.body().size, e};
  };

  if (isRedirectStatus(status)) {
    std::string location = trim(std::string(msg[http::field::location]));
    if (!location.empty()) {
      size_t dropped = 0;
      while (!parser->is_done() && dropped <= kRedirectBodyLimit) {
        auto [n, e] = readSome(16 * 1024);
        if (c.timedOut) return timedOut();
        if (e) return Outcome{HopResult{status, location}, false};  // the headers said all that counts
        dropped += n;
      }
      return Outcome{HopResult{status, location}, parser->is_done() && msg.keep_alive()};
    }
  }

  auto want = sink.begin(status);
  if (!want) return Outcome{std::unexpected(want.error()), false};
  if (!*want) return Outcome{HopResult{status, std::nullopt}, parser->is_done() && msg.keep_alive()};

  std::unique_ptr<Inflater> inflater;
  std::string encoding = lower(trim(std::string(msg[http::field::content_encoding])));
  if (encoding == "gzip" || encoding == "x-gzip" || encoding == "deflate") {
    inflater = std::make_unique<Inflater>(encoding != "deflate");
  } else if (!encoding.empty() && encoding != "identity") {
    return failed("the server sent the reply in an encoding this agent cannot read (" + encoding + ")");
  }

  // Beast reads no more than the buffer has room for (512 bytes at first): a large body gets a
  // large buffer.
  if (auto length = parser->content_length(); !length || *length > 16 * 1024) c.buffer.reserve(kChunk);
  while (!parser->is_done()) {
    auto [n, e] = readSome(kChunk);
    if (n) {
      std::string_view piece(chunk.data(), n);
      auto r = inflater ? inflater->feed(piece, sink) : sink.write(piece);
      if (!r) return Outcome{std::unexpected(r.error()), false, false, inflater && !inflater->sinkFailed()};
    }
    if (c.timedOut) return timedOut();
    if (e) return failed(readCause(e, true));
  }
  if (inflater)
    if (auto r = inflater->finish(); !r) return failed(r.error().text);
  return Outcome{HopResult{status, std::nullopt}, msg.keep_alive()};
}

Result<HopResult> AsioTransport::perform(const Hop& hop, Deadline deadline, const ClientOptions& opts,
                                         const std::optional<std::string>& proxy, ReplySink& sink) {
  std::optional<Url> proxyUrl;
  if (proxy) {
    auto p = parseUrl(*proxy);
    if (!p) return std::unexpected(transportError(hop.url, "the proxy setting is not usable: " + p.error().text));
    if (p->scheme == "https")
      return std::unexpected(transportError(hop.url, "a proxy reached over https is not supported"));
    proxyUrl = *p;
  }
  bool secure = hop.url.scheme == "https";
  auto head = requestHead(hop, proxyUrl && !secure);
  if (!head) return std::unexpected(transportError(hop.url, head.error().text));
  std::string key = hop.url.scheme + "://" + hop.url.hostPort() + "|" + (proxy ? *proxy : "") + "|" +
                    opts.caFile.string();

  for (int attempt = 0;; ++attempt) {
    ConnectionPtr c = take(key);
    bool reused = c != nullptr;
    if (!c) {
      c = std::make_unique<Connection>(key);
      if (auto r = open(*c, hop.url, proxyUrl, deadline, opts); !r) {
        discard(std::move(c));
        return std::unexpected(transportError(hop.url, r.error().text));
      }
    }
    Outcome out = c->secure ? exchange(*c, *c->secure, hop, *head, deadline, opts, sink)
                            : exchange(*c, *c->plain, hop, *head, deadline, opts, sink);
    if (out.retry && reused && attempt == 0) {
      discard(std::move(c));
      continue;  // a kept-alive connection the server had closed: once more on a new one
    }
    if (out.keep && !c->timedOut && c->buffer.size() == 0)
      give(std::move(c));
    else
      discard(std::move(c));
    // Sink errors carry their own words; the exchange's own get the host in front.
    if (!out.result && out.transport) return std::unexpected(transportError(hop.url, out.result.error().text));
    return out.result;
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

std::unique_ptr<HttpTransport> makeTransport() { return std::make_unique<AsioTransport>(); }

Result<std::unique_ptr<OutFile>> createOutFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail("open " + path.string() + ": " + std::generic_category().message(errno));
  return std::make_unique<PosixFile>(fd, path);
}

}  // namespace agent

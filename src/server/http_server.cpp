#include "server/http_server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <iterator>
#include <limits>
#include <list>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/text.h"
#include "platform/system.h"

namespace agent {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

size_t fieldCount(const HttpHeader& h) { return static_cast<size_t>(std::distance(h.begin(), h.end())); }

HttpResponse badRequest() {
  HttpResponse res{http::status::bad_request, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.keep_alive(false);
  res.body() = "400 Bad Request";
  res.prepare_payload();
  return res;
}

}  // namespace

bool requestHeadAcceptable(std::string_view block, const HttpHeader& h) {
  if (block.find("\r\n ") != std::string_view::npos || block.find("\r\n\t") != std::string_view::npos) return false;
  if (h.count(http::field::host) > 1) return false;
  if (size_t te = h.count(http::field::transfer_encoding)) {
    // Compared as a whole: the parser's own list reading is lenient ("chunked chunked").
    if (te > 1 || h.version() < 11 || lower(trim(sv(h[http::field::transfer_encoding]))) != "chunked") return false;
  }
  return sv(h.target()).starts_with('/');
}

void finishReply(HttpResponse& res, const HttpHeader& req, bool keepAlive) {
  bool head = req.method() == http::verb::head;
  res.version(req.version());
  res.keep_alive(keepAlive && res.keep_alive());
  // A reply to HEAD gives the length a GET would get, and no body: bytes after its header would be
  // read as the start of the next reply on a kept-alive connection.
  if (!head || !res.has_content_length()) res.prepare_payload();
  if (head) res.body().clear();
}

RequestReader::RequestReader(size_t headerLimit, size_t bodyLimit)
    : buf_(headerLimit), headerLimit_(headerLimit), bodyLimit_(bodyLimit) {}

asio::mutable_buffer RequestReader::prepare() {
  size_t room = buf_.max_size() - buf_.size();
  // A header starts small and doubles as it grows, so a waiting connection holds little; a body
  // takes all the room there is.
  size_t n = std::min(room, phase_ == Phase::Body ? room : std::max<size_t>(4096, buf_.size()));
  if (n == 0) return {};
  return buf_.prepare(n);
}

void RequestReader::commit(size_t n) { buf_.commit(n); }
void RequestReader::end() { ended_ = true; }

RequestReader::Step RequestReader::next() { return phase_ == Phase::Header ? readHeader() : readBody(); }

RequestReader::Step RequestReader::readHeader() {
  std::string_view data(static_cast<const char*>(buf_.data().data()), buf_.size());
  size_t end = data.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    if (buf_.size() >= buf_.max_size()) return Step::Refused;
    return ended_ ? Step::Closed : Step::More;
  }
  // The whole block is at hand before the parser sees it, so it can be checked for folded lines.
  std::string_view block = data.substr(0, end + 4);
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(headerLimit_));
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());  // CappedBody keeps the limit
  parser_->get().body().limit = bodyLimit_;
  beast::error_code ec;
  size_t used = parser_->put(asio::buffer(block.data(), block.size()), ec);
  if (ec || !parser_->is_header_done() || !requestHeadAcceptable(block, parser_->get())) return Step::Refused;
  buf_.consume(used);
  headerFields_ = fieldCount(parser_->get());
  cut_ = false;
  phase_ = Phase::Body;
  return Step::Header;
}

RequestReader::Step RequestReader::readBody() {
  auto& p = *parser_;
  p.eager(true);
  while (!p.is_done()) {
    // Beast's parser asserts on fewer than five bytes once it has seen the last chunk. The end of
    // a chunked body ("0\r\n\r\n") always stays unread until it is whole, so waiting for five
    // never stalls a request that is complete.
    if (p.chunked() && buf_.size() < 5) return ended_ ? Step::Closed : Step::More;
    beast::error_code ec;
    size_t used = p.put(buf_.data(), ec);
    buf_.consume(used);
    if (ec == http::error::body_limit) {
      // One byte past the limit is in the body; the rest of the connection stays unread.
      cut_ = true;
      return Step::Request;
    }
    if (ec && ec != http::error::need_more) return Step::Refused;
    if (ec || used == 0) {
      // A chunk line or a trailer that does not fit in the buffer never ends here.
      if (buf_.size() >= buf_.max_size()) return Step::Refused;
      return ended_ ? Step::Closed : Step::More;
    }
  }
  // The parser adds trailer fields to the header's; the agent takes none.
  if (fieldCount(p.get()) != headerFields_) return Step::Refused;
  return Step::Request;
}

const HttpHeader& RequestReader::header() const { return parser_->get(); }

bool RequestReader::wantsContinue() const {
  const auto& h = parser_->get();
  return h.version() >= 11 && !parser_->is_done() && beast::iequals(h[http::field::expect], "100-continue");
}

std::shared_ptr<HttpRequest> RequestReader::take() {
  auto& m = parser_->get();
  auto req = std::make_shared<HttpRequest>();
  req->base() = std::move(m.base());
  req->body() = std::move(m.body().text);
  parser_.reset();
  phase_ = Phase::Header;
  if (buf_.size() == 0) buf_.shrink_to_fit();
  return req;
}

namespace {

using SteadyTime = std::chrono::steady_clock;
class Session;

// The open connections, and those that may be closed to make room, in the order in which they
// last made progress: at the cap, the one that has made none for longest goes first.
class Connections {
 public:
  // A connection's place in the table.
  class Entry {
    friend class Connections;
    std::weak_ptr<Session> session;
    bool cuttable = false;
    bool cut = false;
  };
  using Place = std::list<Entry>::iterator;

  // Room for one more connection under `cap`, made by closing those that have made no progress
  // for longest; none when none of those open may be closed. The new one waits for its first
  // request, so it may be cut from the start.
  std::optional<Place> admit(size_t cap, std::weak_ptr<Session> s) EXCLUDES(mu_);
  // Closes the connection that has made no progress for longest, then runs `then` (on that
  // connection's thread, once its descriptor is free); false when none may be closed.
  bool closeOldest(std::function<void()> then) EXCLUDES(mu_);

  // The connection may be cut from now on, and it made progress: it goes to the end of the line.
  // False once it was chosen to make room (it is being closed).
  bool mayCut(Place p) EXCLUDES(mu_);
  // The connection may not be cut from now on; false once it was chosen to make room.
  bool keep(Place p) EXCLUDES(mu_);
  // The connection is closed: its place is free.
  void leave(Place p) EXCLUDES(mu_);

  size_t open() EXCLUDES(mu_);

 private:
  std::shared_ptr<Session> takeOldest() REQUIRES(mu_);

  Mutex mu_;
  size_t open_ GUARDED_BY(mu_) = 0;
  // Chosen to make room, and not closed yet: their places are as good as free.
  size_t closing_ GUARDED_BY(mu_) = 0;
  // The connections that may be cut, oldest progress first; and the others. A connection's entry
  // moves between the two, so its place stays valid for its whole life.
  std::list<Entry> cuttable_ GUARDED_BY(mu_);
  std::list<Entry> kept_ GUARDED_BY(mu_);
};

// The answer a request waits for. Given at most once, from any thread; destroyed without having
// been given, it closes the connection. It holds the connection's loop but not the connection,
// which goes as soon as its client does.
class PendingReply {
 public:
  PendingReply(std::weak_ptr<Session> s, std::shared_ptr<asio::io_context> loop, std::shared_ptr<const HttpRequest> req,
               bool keepAlive)
      : session_(std::move(s)), loop_(std::move(loop)), req_(std::move(req)), keepAlive_(keepAlive) {}
  ~PendingReply();
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  void give(HttpResponse res);

 private:
  std::weak_ptr<Session> session_;
  std::shared_ptr<asio::io_context> loop_;
  std::shared_ptr<const HttpRequest> req_;
  bool keepAlive_;
  std::atomic<bool> given_{false};
};

// One connection, from its accept to its close, on one loop whose thread alone touches it.
class Session : public std::enable_shared_from_this<Session> {
 public:
  // How long, and how much, a closing connection reads and throws away after its last reply.
  static constexpr std::chrono::seconds kLingerTime{2};
  static constexpr size_t kLingerBytes = 2 << 20;

  Session(tcp::socket sock, std::weak_ptr<asio::io_context> loop, std::shared_ptr<const Service> s,
          std::shared_ptr<const ServerOptions> o, std::shared_ptr<Connections> c)
      : sock_(std::move(sock)),
        timer_(sock_.get_executor()),
        loop_(std::move(loop)),
        reader_(o->headerLimit, o->bodyLimit),
        service_(std::move(s)),
        opts_(std::move(o)),
        conns_(std::move(c)) {}

  ~Session() { release(); }

  // Its place in the table, from admit(), before it starts.
  void placed(Connections::Place p) {
    place_ = p;
    placed_ = true;
  }

  void start() {
    // Chosen to make room before it could start.
    if (stage_ == Stage::Closed) return;
    timer_.expires_at(SteadyTime::now() + opts_->headerTimeout);
    watchTime();
    awaitRequest();
  }

  // Ends the connection at once, whatever it was doing.
  void close() {
    if (stage_ == Stage::Closed) return;
    stage_ = Stage::Closed;
    beast::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
    timer_.cancel();
    release();
  }

  // The reply to the request being answered; dropped when the connection has moved on or closed.
  void respond(HttpResponse res, bool closeAfter) {
    if (stage_ != Stage::Reading && stage_ != Stage::Handling) return;
    stage_ = Stage::Writing;
    out_ = std::make_unique<Outgoing>(std::move(res));
    closeAfter_ = closeAfter || out_->res.need_eof();
    // A reply that the client does not take can be cut to make room, as an idle connection can.
    if (!conns_->mayCut(place_)) return close();
    writeSome();
  }

  auto executor() { return sock_.get_executor(); }

 private:
  using Step = RequestReader::Step;
  enum class Stage { Reading, Handling, Writing, Lingering, Closed };

  struct Outgoing {
    explicit Outgoing(HttpResponse r) : res(std::move(r)), sr(res) {}
    HttpResponse res;
    http::serializer<false, ReplyBody> sr;
  };

  // The one time limit of the connection, for what it waits on now. The timer wakes at the
  // earliest limit set since it last woke and waits on for a later one, so moving the limit later
  // (at every request and every piece of a reply) costs no timer operation.
  void limit(SteadyTime::duration d) {
    deadline_ = SteadyTime::now() + d;
    if (deadline_ < timer_.expiry()) timer_.expires_at(deadline_);  // wakes the wait below
  }
  void noLimit() { deadline_ = SteadyTime::time_point::max(); }
  void watchTime() {
    timer_.async_wait([self = shared_from_this()](beast::error_code) {
      if (self->stage_ == Stage::Closed) return;
      if (SteadyTime::now() >= self->deadline_) return self->close();
      self->timer_.expires_at(self->deadline_);
      self->watchTime();
    });
  }

  void awaitRequest() {
    stage_ = Stage::Reading;
    // Idle time before a request counts as header time.
    limit(opts_->headerTimeout);
    if (!conns_->mayCut(place_)) return close();
    process();
  }

  void process() {
    for (;;) {
      switch (reader_.next()) {
        case Step::More: return readMore();
        case Step::Header:
          if (!onHeader()) return;
          continue;
        case Step::Request: return dispatch();
        case Step::Refused: return respond(badRequest(), true);
        case Step::Closed: return close();
      }
    }
  }

  // Reads what the client sends next into the request reader, unless a read is under way already
  // (one started while the previous request was answered): that one goes on with it.
  void readMore() {
    if (reading_) return;
    auto room = reader_.prepare();
    if (room.size() == 0) {
      // While a request is answered, a client that has sent more than a request header's worth
      // is not watched any further; its reply still goes out.
      if (stage_ == Stage::Reading) respond(badRequest(), true);
      return;
    }
    reading_ = true;
    sock_.async_read_some(room, [self = shared_from_this()](beast::error_code ec, size_t n) { self->onRead(ec, n); });
  }

  void onRead(beast::error_code ec, size_t n) {
    reading_ = false;
    if (stage_ == Stage::Closed) return;
    if (ec && ec != asio::error::eof) return close();
    reader_.commit(n);
    if (ec) reader_.end();
    switch (stage_) {
      case Stage::Reading: return process();
      case Stage::Handling:
        // The client went away (or ended its side) while its request was answered: nobody reads
        // the answer, so the connection goes now rather than when the answer comes.
        if (ec) return close();
        return readMore();
      case Stage::Lingering: return ec ? close() : drain(n);
      // During a reply the bytes wait for their turn.
      case Stage::Writing:
      case Stage::Closed: return;
    }
  }

  // False when the session goes on elsewhere (a refusal, "100 Continue") or ends.
  bool onHeader() {
    const HttpHeader& h = reader_.header();
    HeaderVerdict verdict;
    if (service_->header) verdict = service_->header(h);
    if (verdict.refusal) {
      finishReply(*verdict.refusal, h, false);
      respond(std::move(*verdict.refusal), true);
      return false;
    }
    // The window's own request is not cut while it is read, answered or held.
    if ((verdict.trusted || !service_->header) && !conns_->keep(place_)) {
      close();
      return false;
    }
    limit(opts_->bodyTimeout);
    if (reader_.wantsContinue()) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(sock_, asio::buffer(kContinue), [self = shared_from_this()](beast::error_code ec, size_t) {
        if (self->stage_ == Stage::Closed) return;
        if (ec) return self->close();
        self->process();
      });
      return false;
    }
    return true;
  }

  void dispatch() {
    stage_ = Stage::Handling;
    // A handler may hold its request for as long as it needs.
    noLimit();
    std::shared_ptr<const HttpRequest> req = reader_.take();
    bool reusable = reader_.reusable();
    auto pending = std::make_shared<PendingReply>(weak_from_this(), loop_.lock(), req, req->keep_alive() && reusable);
    service_->handler(req, [pending](HttpResponse res) { pending->give(std::move(res)); });
    // An answer given at once is on its way. Otherwise the connection is watched while it waits,
    // so that a client that leaves is let go at once; the rest of an oversized body is not read.
    if (stage_ == Stage::Handling && reusable) readMore();
  }

  void writeSome() {
    limit(opts_->writeTimeout);
    http::async_write_some(sock_, out_->sr, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (self->stage_ == Stage::Closed) return;
      if (ec) return self->close();
      if (!self->out_->sr.is_done()) {
        // The client took some: it goes to the end of the line of those that may be cut.
        if (!self->conns_->mayCut(self->place_)) return self->close();
        return self->writeSome();
      }
      self->out_.reset();
      if (self->closeAfter_) return self->closeAfterReply();
      self->awaitRequest();
    });
  }

  // A connection that ends after its reply may still have request bytes on the way (a refused
  // body, the rest of an oversized one). Closed at once, the unread bytes would make the system
  // reset the connection, and the client would get the reset in place of the reply, or fail its
  // own write. So the sending side is shut, which the client reads as the end of the reply, and
  // what still comes is read and thrown away for a moment, up to a limit, before the close.
  void closeAfterReply() {
    stage_ = Stage::Lingering;
    beast::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return close();
    limit(kLingerTime);
    drain(0);
  }

  void drain(size_t n) {
    drained_ += n;
    if (drained_ >= kLingerBytes) return close();
    // A read started while the request was answered ends first, and comes back here.
    if (reading_) return;
    if (!scratch_) scratch_ = std::make_unique<std::array<char, 16 * 1024>>();
    reading_ = true;
    sock_.async_read_some(asio::buffer(*scratch_), [self = shared_from_this()](beast::error_code ec, size_t got) {
      self->reading_ = false;
      if (self->stage_ == Stage::Closed) return;
      if (ec) return self->close();
      self->drain(got);
    });
  }

  // Gives up the connection's place, once.
  void release() {
    if (released_) return;
    released_ = true;
    if (placed_) conns_->leave(place_);
  }

  tcp::socket sock_;
  asio::steady_timer timer_;
  SteadyTime::time_point deadline_ = SteadyTime::time_point::max();
  std::weak_ptr<asio::io_context> loop_;
  RequestReader reader_;
  std::shared_ptr<const Service> service_;
  std::shared_ptr<const ServerOptions> opts_;
  std::shared_ptr<Connections> conns_;
  Connections::Place place_{};
  bool placed_ = false;
  bool released_ = false;
  Stage stage_ = Stage::Reading;
  bool reading_ = false;
  std::unique_ptr<Outgoing> out_;
  bool closeAfter_ = false;
  std::unique_ptr<std::array<char, 16 * 1024>> scratch_;
  size_t drained_ = 0;
};

PendingReply::~PendingReply() {
  if (given_.exchange(true)) return;
  asio::post(*loop_, [s = session_] {
    if (auto session = s.lock()) session->close();
  });
}

void PendingReply::give(HttpResponse res) {
  if (given_.exchange(true)) return;
  finishReply(res, *req_, keepAlive_);
  bool closeAfter = !res.keep_alive();
  // On the connection's own thread (an answer given at once) it goes out straight away; from
  // another thread (a request that waited) it goes to that thread.
  if (loop_->get_executor().running_in_this_thread()) {
    if (auto s = session_.lock()) s->respond(std::move(res), closeAfter);
    return;
  }
  asio::post(*loop_, [s = session_, r = std::move(res), closeAfter]() mutable {
    if (auto session = s.lock()) session->respond(std::move(r), closeAfter);
  });
}

std::shared_ptr<Session> Connections::takeOldest() {
  while (!cuttable_.empty()) {
    auto p = cuttable_.begin();
    p->cuttable = false;
    p->cut = true;
    kept_.splice(kept_.end(), cuttable_, p);
    ++closing_;
    // Empty when the session is already on its way out; its place frees all the same.
    if (auto s = p->session.lock()) return s;
  }
  return nullptr;
}

void cutOff(std::shared_ptr<Session> victim, std::function<void()> then = {}) {
  // Closed on its own thread; the last reference may go there too, outside the lock.
  auto exec = victim->executor();
  asio::post(exec, [v = std::move(victim), then = std::move(then)] {
    v->close();
    if (then) then();
  });
}

std::optional<Connections::Place> Connections::admit(size_t cap, std::weak_ptr<Session> s) {
  std::vector<std::shared_ptr<Session>> victims;
  std::optional<Place> place;
  {
    MutexLock lock(mu_);
    while (open_ - closing_ >= cap) {
      auto victim = takeOldest();
      if (!victim) break;
      victims.push_back(std::move(victim));
    }
    if (open_ - closing_ < cap) {
      ++open_;
      cuttable_.emplace_back();
      place = std::prev(cuttable_.end());
      (*place)->session = std::move(s);
      (*place)->cuttable = true;
    }
  }
  for (auto& v : victims) cutOff(std::move(v));
  return place;
}

bool Connections::closeOldest(std::function<void()> then) {
  std::shared_ptr<Session> victim;
  {
    MutexLock lock(mu_);
    victim = takeOldest();
  }
  if (!victim) return false;
  cutOff(std::move(victim), std::move(then));
  return true;
}

bool Connections::mayCut(Place p) {
  MutexLock lock(mu_);
  if (p->cut) return false;
  cuttable_.splice(cuttable_.end(), p->cuttable ? cuttable_ : kept_, p);
  p->cuttable = true;
  return true;
}

bool Connections::keep(Place p) {
  MutexLock lock(mu_);
  if (p->cut) return false;
  if (p->cuttable) kept_.splice(kept_.end(), cuttable_, p);
  p->cuttable = false;
  return true;
}

void Connections::leave(Place p) {
  MutexLock lock(mu_);
  if (p->cut) --closing_;
  (p->cuttable ? cuttable_ : kept_).erase(p);
  --open_;
}

size_t Connections::open() {
  MutexLock lock(mu_);
  return open_;
}

bool outOfDescriptors(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system;
}

}  // namespace

struct HttpServer::Impl {
  // One event loop for each thread of the server, each run by its thread alone: a connection
  // lives on one of them from start to end, so its work needs no strand and no thread has to wake
  // another to go on with it. The first also holds the listener. A reply still to be given keeps
  // its connection's loop, so that it can be handed over however late it comes.
  Mutex loopsMu;
  std::vector<std::shared_ptr<asio::io_context>> ios GUARDED_BY(loopsMu);
  bool stopped GUARDED_BY(loopsMu) = false;
  // The loops that serve, fixed before their threads start.
  std::vector<std::shared_ptr<asio::io_context>> serving;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning;
  std::shared_ptr<asio::io_context> listener;
  tcp::acceptor acceptor;
  size_t nextLoop = 0;
  std::shared_ptr<const Service> service;
  std::shared_ptr<const ServerOptions> opts = std::make_shared<const ServerOptions>();
  // What the cap is made of, also read by other threads.
  std::atomic<size_t> maxConnections{ServerOptions{}.maxConnections};
  std::atomic<size_t> descriptorReserve{ServerOptions{}.descriptorReserve};
  std::shared_ptr<Connections> conns = std::make_shared<Connections>();

  Impl() : listener(std::make_shared<asio::io_context>(1)), acceptor(*listener) {
    MutexLock lock(loopsMu);
    ios.push_back(listener);
  }

  // The loops are added before serving and stopped from any thread.
  std::vector<std::shared_ptr<asio::io_context>> loops(int threads) EXCLUDES(loopsMu) {
    MutexLock lock(loopsMu);
    while (ios.size() < static_cast<size_t>(std::max(threads, 1))) ios.push_back(std::make_shared<asio::io_context>(1));
    for (auto& io : ios) {
      keepRunning.push_back(asio::make_work_guard(*io));
      if (stopped) io->stop();  // a stop that came before the serving
    }
    return ios;
  }
  void stopLoops() EXCLUDES(loopsMu) {
    MutexLock lock(loopsMu);
    stopped = true;
    for (auto& io : ios) io->stop();
  }

  // The cap in force: at the process's descriptor limit, the connections leave a reserve to the
  // rest of the agent, so that its portal calls and print jobs can still be made under a flood.
  size_t cap() const {
    size_t cap = maxConnections, reserve = descriptorReserve;
    if (auto limit = platDescriptorLimit()) cap = std::min(cap, *limit > 2 * reserve ? *limit - reserve : *limit / 2);
    return cap;
  }

  void accept() {
    // The loop by its place: a handler that a loop holds must not hold the loop itself.
    size_t at = nextLoop++ % serving.size();
    acceptor.async_accept(*serving[at], [this, at](beast::error_code ec, tcp::socket sock) {
      if (ec) return acceptFailed(ec);
      const std::shared_ptr<asio::io_context>& home = serving[at];
      // The next accept is waited for first: whatever happens to this connection, the server
      // goes on taking new ones.
      accept();
      beast::error_code ignored;
      sock.set_option(tcp::no_delay(true), ignored);
      sock.set_option(asio::socket_base::send_buffer_size(opts->sendBuffer), ignored);
      auto s = std::make_shared<Session>(std::move(sock), home, service, opts, conns);
      // Placed at once, so that it can make room for the next one even before it starts. Without
      // a place (every open connection is the window's and in progress) it waits for none of
      // them, and is closed as it goes.
      auto place = conns->admit(cap(), s);
      if (!place) return;
      s->placed(*place);
      // Started on its own loop's thread, which alone touches it from now on.
      asio::post(*home, [s = std::move(s)] { s->start(); });
    });
  }

  void acceptFailed(const beast::error_code& ec) {
    if (ec == asio::error::operation_aborted) return;
    // Out of descriptors (the cap is below the limit, but the rest of the process took more than
    // its reserve): the connection that has made no progress for longest gives up its own, and the
    // next connection is taken as soon as it is free. Waiting instead would leave the window's
    // poll behind every connection queued before it.
    if (outOfDescriptors(ec) && conns->closeOldest([this] { asio::post(*listener, [this] { accept(); }); })) return;
    // That, or a client that gave up, passes; try again shortly.
    if (outOfDescriptors(ec) || ec == asio::error::connection_aborted || ec == asio::error::no_buffer_space ||
        ec == asio::error::no_memory) {
      auto t = std::make_shared<asio::steady_timer>(*listener, std::chrono::milliseconds(50));
      t->async_wait([this, t](beast::error_code) { accept(); });
      return;
    }
    stopLoops();
  }
};

HttpServer::HttpServer() : impl_(std::make_shared<Impl>()) {}
HttpServer::~HttpServer() { stop(); }

Result<void> HttpServer::listen(int port) {
  if (port < 0 || port > 65535) return fail("invalid port " + std::to_string(port));
  beast::error_code ec;
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
  auto& a = impl_->acceptor;
  a.open(ep.protocol(), ec);
#ifndef _WIN32
  // On Windows this flag would let a second agent share the port; there the default is right.
  if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
#endif
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    beast::error_code ignored;
    a.close(ignored);
    return fail("listen tcp 127.0.0.1:" + std::to_string(port) + ": " + ec.message());
  }
  return {};
}

int HttpServer::port() const {
  beast::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void HttpServer::serve(Service service, ServerOptions opts) {
  impl_->service = std::make_shared<const Service>(std::move(service));
  impl_->opts = std::make_shared<const ServerOptions>(opts);
  impl_->maxConnections = opts.maxConnections;
  impl_->descriptorReserve = opts.descriptorReserve;
  impl_->serving = impl_->loops(opts.threads);
  impl_->accept();
  // The last guard of the server's threads: an error that escapes a handler costs that one
  // connection, and the thread goes back to serving the others at once.
  auto run = [](asio::io_context& io) {
    keepRunning("local server", [&io] { io.run(); }, std::chrono::milliseconds(0));
  };
  std::vector<std::thread> extra;
  for (size_t i = 1; i < impl_->serving.size(); ++i) extra.emplace_back([&run, io = impl_->serving[i]] { run(*io); });
  run(*impl_->serving.front());
  for (auto& t : extra) t.join();
  // No request task outlives the server (nor the App its handlers use).
  tasks_.stop();
}

void HttpServer::serve(AsyncHandler handler, ServerOptions opts) { serve(Service{{}, std::move(handler)}, opts); }

void HttpServer::stop() { impl_->stopLoops(); }

size_t HttpServer::connections() const { return impl_->conns->open(); }

size_t HttpServer::connectionCap() const { return impl_->cap(); }

}  // namespace agent

#include "base/http_client.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "base/http_transport.h"
#include "base/text.h"

namespace agent {

std::string timeoutCause(const Limits& limits, Timeout which) {
  auto text = [](std::chrono::milliseconds d) {
    auto n = d.count();
    if (n >= 60000 && n % 60000 == 0) return std::to_string(n / 60000) + " min";
    std::string s = std::to_string(n / 1000);
    if (n % 1000) {
      // Appended piece by piece, for GCC 12's false overlapping-copy warning on "x" + std::string.
      s += '.';
      s += std::to_string((n % 1000) / 100);
    }
    return s + " s";
  };
  auto stall = limits.stall.value_or(limits.whole);
  switch (which) {
    case Timeout::connect: return "timed out: no connection within " + text(stall);
    case Timeout::stall: return "timed out: nothing arrived for " + text(stall);
    case Timeout::whole: break;
  }
  if (limits.stall) return "timed out: the whole file did not arrive within " + text(limits.whole);
  return "timed out: no complete reply within " + text(limits.whole);
}

namespace {

bool sameServer(const Url& a, const Url& b) {
  if (lower(a.host) != lower(b.host)) return false;
  if (a.effectivePort() == b.effectivePort()) return true;
  // Moving up from http to https on the default ports is the same server.
  return a.scheme == "http" && b.scheme == "https" && a.effectivePort() == 80 && b.effectivePort() == 443;
}

class MemorySink final : public ReplySink {
 public:
  MemorySink(size_t limit, std::string host) : limit_(limit), host_(std::move(host)) {}
  Result<bool> begin(const ReplyHead&) override { return true; }
  Result<void> write(std::string_view data) override {
    if (body.size() + data.size() > limit_)
      return fail(host_ + ": the reply is larger than " + std::to_string(limit_) + " bytes", ErrorKind::reply);
    body.append(data);
    return {};
  }
  std::string body;

 private:
  size_t limit_;
  std::string host_;
};

std::string sizeText(uint64_t bytes) {
  if (bytes >= 1'000'000 && bytes % 1'000'000 == 0) return std::to_string(bytes / 1'000'000) + " MB";
  return std::to_string(bytes) + " bytes";
}

// "bytes FIRST-LAST/TOTAL" or "bytes FIRST-LAST/*".
struct ContentRange {
  uint64_t first = 0, last = 0;
  std::optional<uint64_t> total;
};

std::optional<ContentRange> parseContentRange(std::string_view s) {
  std::string t = lower(trim(s));
  if (!startsWith(t, "bytes ")) return std::nullopt;
  std::string_view v = std::string_view(t).substr(6);
  size_t dash = v.find('-'), slash = v.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return std::nullopt;
  auto first = decimalNumber(trim(v.substr(0, dash))), last = decimalNumber(trim(v.substr(dash + 1, slash - dash - 1)));
  if (!first || !last || *last < *first) return std::nullopt;
  ContentRange r{*first, *last, std::nullopt};
  std::string total = trim(v.substr(slash + 1));
  if (total != "*") {
    r.total = decimalNumber(total);
    if (!r.total || *r.total <= *last) return std::nullopt;
  }
  return r;
}

// The file of a download, over all its tries: a try that the server answers with the rest of
// the file from where the last one stopped adds to it; any other reply of the wanted status
// starts it again.
class FileSink final : public ReplySink {
 public:
  FileSink(std::filesystem::path path, int want, const DownloadLimits& limits, const DownloadWatch& watch)
      : path_(std::move(path)), want_(want), limits_(limits), watch_(watch) {}
  ~FileSink() override { abandon(); }

  // What the next try asks for: the rest of the file when some of it is here. If-Range makes a
  // server whose file has changed since send the whole new one instead of a piece of it.
  Headers resumeHeaders() const {
    if (!file_ || written_ == 0) return {};
    Headers h{{"Range", "bytes=" + std::to_string(written_) + "-"}};
    if (!etag_.empty() && !startsWith(etag_, "W/")) h.emplace_back("If-Range", etag_);
    else if (!lastModified_.empty()) h.emplace_back("If-Range", lastModified_);
    return h;
  }

  // What a try that ended without an error came to.
  enum class Verdict {
    whole,       // the file is here, to its last byte
    askAgain,    // its end could not be checked: the next try asks whether more follows
    startAgain,  // a piece that does not fit onto what is here: the file starts again
    other,       // a status that is not wanted; the caller gets it
  };
  Verdict verdict() {
    switch (last_) {
      case Reply::none: return Verdict::other;
      case Reply::misfit: return Verdict::startAgain;
      case Reply::nothingMore: return Verdict::whole;
      case Reply::whole:
      case Reply::rest: break;
    }
    // Two whole replies of one length, from a server without ranges, are taken as the file.
    bool agreed = last_ == Reply::whole && uncheckedBefore_ && *uncheckedBefore_ == written_;
    if (!lastUnchecked_ || agreed) return Verdict::whole;
    uncheckedBefore_ = written_;
    return Verdict::askAgain;
  }

  Result<bool> begin(const ReplyHead& head) override {
    last_ = Reply::none;
    lastUnchecked_ = head.endUnchecked;
    if (file_ && written_ > 0 && (head.status == 206 || head.status == 416)) return goOn(head);
    if (head.status != want_) return false;
    // Refused before the file exists: nothing is written for a file that cannot be kept.
    if (head.length && *head.length > limits_.maxBytes) return tooLarge();
    if (file_) {
      if (auto r = file_->restart(); !r) return std::unexpected(r.error());
    } else {
      auto f = createOutFile(path_);
      if (!f) return std::unexpected(f.error());
      file_ = std::move(*f);
    }
    last_ = Reply::whole;
    written_ = 0;
    total_ = head.length.value_or(0);
    etag_ = head.etag;
    lastModified_ = head.lastModified;
    tell();
    return true;
  }
  Result<void> write(std::string_view data) override {
    if (data.size() > limits_.maxBytes - written_) return tooLarge();
    written_ += data.size();
    if (auto r = file_->write(data); !r) return r;
    if (std::chrono::steady_clock::now() - told_ >= limits_.progressEvery) tell();
    return {};
  }

  Result<void> finish() {
    if (!file_) return {};
    auto r = file_->close();
    file_.reset();
    if (!r) {
      remove();
      return r;
    }
    if (!total_) total_ = written_;
    tell();
    return r;
  }
  void abandon() {
    if (!file_) return;
    (void)file_->close();
    file_.reset();
    remove();
  }

 private:
  enum class Reply { none, whole, rest, nothingMore, misfit };

  // A 206 that starts at the byte where the file stopped, of the file of the same size, carries
  // the rest. A 416 says there is nothing past the file's end, which counts only when the last
  // reply's end could not be checked. Anything else means asking for the whole file again.
  Result<bool> goOn(const ReplyHead& head) {
    if (head.status == 416 && uncheckedBefore_ == written_) {
      last_ = Reply::nothingMore;
      return false;
    }
    auto range = parseContentRange(head.contentRange);
    bool fits = head.status == 206 && range && range->first == written_ &&
                (!range->total || !total_ || *range->total == total_);
    if (!fits) {
      last_ = Reply::misfit;
      written_ = 0;
      uncheckedBefore_.reset();
      return false;
    }
    if (range->total) {
      if (*range->total > limits_.maxBytes) return tooLarge();
      total_ = *range->total;
    }
    last_ = Reply::rest;
    tell();
    return true;
  }
  std::unexpected<Error> tooLarge() const { return fail(fileTooLarge(limits_.maxBytes)); }
  void tell() {
    told_ = std::chrono::steady_clock::now();
    if (watch_.progress) watch_.progress(written_, total_);
  }
  void remove() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }

  std::filesystem::path path_;
  int want_;
  const DownloadLimits& limits_;
  const DownloadWatch& watch_;
  uint64_t written_ = 0, total_ = 0;
  std::string etag_, lastModified_;
  Reply last_ = Reply::none;
  bool lastUnchecked_ = false;
  // The length of the file when the end of the reply that brought it could not be checked.
  std::optional<uint64_t> uncheckedBefore_;
  std::chrono::steady_clock::time_point told_{};
  std::unique_ptr<OutFile> file_;
};

// A server that answers with a file of a new length at every look is given up on after this many.
constexpr int kEndChecks = 3;

// Statuses of a server in front of one that is away, or of one busy for a moment.
bool isPassingStatus(int status) { return status == 502 || status == 503 || status == 504; }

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

bool headerIs(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

}  // namespace

bool isRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Error transportError(const Url& url, std::string_view cause, ErrorKind kind) {
  std::string c = trim(cause);
  std::replace_if(c.begin(), c.end(), [](char ch) { return ch == '\r' || ch == '\n'; }, ' ');
  return Error(url.hostPort() + ": " + c, kind);
}

long remainingMs(Deadline deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return std::max<long>(1, static_cast<long>(left.count()));
}

std::string fileTooLarge(uint64_t maxBytes) { return "the file is larger than " + sizeText(maxBytes); }

HttpClient::HttpClient(ClientOptions opts) : transport_(makeTransport()), opts_(std::move(opts)) {}
HttpClient::~HttpClient() = default;

void HttpClient::setOptions(ClientOptions opts) {
  MutexLock lock(mu_);
  opts_ = std::move(opts);
}

ClientOptions HttpClient::options() const {
  MutexLock lock(mu_);
  return opts_;
}

Result<int> HttpClient::run(const ClientRequest& req, const Limits& limits, const ClientOptions& opts, ReplySink& sink,
                            Failure& failure) {
  failure = Failure::lasting;
  auto url = parseUrl(req.url);
  if (!url) return std::unexpected(url.error());
  if (!isToken(req.method))
    return std::unexpected(transportError(*url, "the request method " + quote(req.method) + " is not valid"));

  Hop hop;
  hop.method = req.method;
  hop.url = *url;
  // Only downloads have a stall limit; they store the file as it was sent.
  hop.compressed = !limits.stall;
  for (const auto& [name, value] : req.headers) {
    // Checked here for both platforms: a line break in a value would start a header of its own.
    if (!isToken(name) || !isFieldValue(value))
      return std::unexpected(
          transportError(*url, "the request header " + quote(name) + " holds characters a header cannot carry"));
    // A later header of the same name replaces an earlier one; the body's framing is the client's.
    std::erase_if(hop.headers, [&](const auto& h) { return headerIs(h.first, name); });
    if (!value.empty() && !headerIs(name, "Content-Length") && !headerIs(name, "Transfer-Encoding"))
      hop.headers.emplace_back(name, value);
  }
  std::string body = req.body.value_or("");
  hop.body = req.body ? &body : nullptr;

  for (int redirects = 0;; ++redirects) {
    auto r = transport_->perform(hop, limits, opts, chooseProxy(hop.url, ProxyEnv::current()), sink, failure);
    if (!r) return std::unexpected(r.error());
    if (!r->location) return r->status;
    if (redirects >= opts.maxRedirects)
      return std::unexpected(
          transportError(hop.url, "stopped after " + std::to_string(opts.maxRedirects) + " redirects"));
    auto next = resolveUrl(hop.url, *r->location);
    if (!next)
      return std::unexpected(transportError(hop.url, "redirected to an unusable address: " + next.error().text));
    if (hop.url.scheme == "https" && next->scheme == "http")
      return std::unexpected(
          transportError(hop.url, "refused a redirect from https to http (" + next->hostPort() + ")"));
    if (req.sameHostOnly && !sameServer(*url, *next))
      return std::unexpected(transportError(
          hop.url, "redirected to another server (" + next->hostPort() + "); the request was not sent there"));
    if (r->status == 301 || r->status == 302 || r->status == 303) {
      // As browsers do: the next request is a GET without the body.
      if (hop.method != "GET" && hop.method != "HEAD") hop.method = "GET";
      if (hop.body) {
        hop.body = nullptr;
        std::erase_if(hop.headers, [](const auto& h) { return headerIs(h.first, "Content-Type"); });
      }
    }
    hop.url = *next;
  }
}

Result<ClientReply> HttpClient::request(const ClientRequest& req) {
  ClientOptions opts = options();
  auto url = parseUrl(req.url);
  MemorySink sink(opts.bodyLimit, url ? url->hostPort() : std::string());
  Limits limits{std::chrono::steady_clock::now() + opts.timeLimit, opts.timeLimit, std::nullopt, std::nullopt};
  Failure failure = Failure::lasting;
  auto status = run(req, limits, opts, sink, failure);
  if (!status) return std::unexpected(status.error());
  return ClientReply{*status, std::move(sink.body)};
}

Result<int> HttpClient::download(const ClientRequest& req, const std::filesystem::path& file, int wantStatus,
                                 const DownloadWatch& watch) {
  using Clock = std::chrono::steady_clock;
  ClientOptions opts = options();
  const DownloadLimits& dl = opts.download;
  Limits limits{Clock::now() + dl.whole, dl.whole, dl.stall, dl.maxBytes};
  FileSink sink(file, wantStatus, dl, watch);
  std::optional<Clock::time_point> firstFailure;
  auto pause = dl.firstPause;
  int endChecks = 0;
  for (;;) {
    ClientRequest attempt = req;
    for (auto& h : sink.resumeHeaders()) attempt.headers.push_back(std::move(h));
    Failure failure = Failure::lasting;
    auto status = run(attempt, limits, opts, sink, failure);
    if (status) {
      // No pause before the next try here: the server is there and answering.
      switch (sink.verdict()) {
        case FileSink::Verdict::whole: {
          if (auto r = sink.finish(); !r) return std::unexpected(r.error());
          return wantStatus;
        }
        case FileSink::Verdict::askAgain:
          if (++endChecks > kEndChecks) {
            sink.abandon();
            return std::unexpected(
                transportError(*parseUrl(req.url), "the file came with another length at every try"));
          }
          continue;
        case FileSink::Verdict::startAgain: continue;
        case FileSink::Verdict::other: break;
      }
    }
    if (status && isPassingStatus(*status)) failure = Failure::passing;
    if (failure != Failure::passing) {
      sink.abandon();
      return status;
    }
    // Tried again while the next try starts within the retry time of the first failure and
    // within the whole limit; the last failure is the one reported.
    auto now = Clock::now();
    if (!firstFailure) firstFailure = now;
    if (now + pause > *firstFailure + dl.retryFor || now + pause >= limits.deadline) {
      sink.abandon();
      return status;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, dl.longestPause);
  }
}

HttpClient& httpClient() {
  // Never destroyed: tasks that are still sending when the process ends must not find it gone.
  static HttpClient* client = new HttpClient();
  return *client;
}

}  // namespace agent

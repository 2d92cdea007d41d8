#include "base/http_client.h"

#include <algorithm>
#include <system_error>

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
  Result<bool> begin(int, std::optional<uint64_t>) override { return true; }
  Result<void> write(std::string_view data) override {
    if (body.size() + data.size() > limit_)
      return fail(host_ + ": the reply is larger than " + std::to_string(limit_) + " bytes");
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

class FileSink final : public ReplySink {
 public:
  FileSink(std::filesystem::path path, int want, uint64_t maxBytes)
      : path_(std::move(path)), want_(want), maxBytes_(maxBytes) {}
  ~FileSink() override { abandon(); }

  Result<bool> begin(int status, std::optional<uint64_t> length) override {
    if (status != want_) return false;
    // Refused before the file exists: nothing is written for a file that cannot be kept.
    if (length && *length > maxBytes_) return tooLarge();
    auto f = createOutFile(path_);
    if (!f) return std::unexpected(f.error());
    file_ = std::move(*f);
    return true;
  }
  Result<void> write(std::string_view data) override {
    if (data.size() > maxBytes_ - written_) return tooLarge();
    written_ += data.size();
    return file_->write(data);
  }

  Result<void> finish() {
    if (!file_) return {};
    auto r = file_->close();
    file_.reset();
    if (!r) remove();
    return r;
  }
  void abandon() {
    if (!file_) return;
    (void)file_->close();
    file_.reset();
    remove();
  }

 private:
  std::unexpected<Error> tooLarge() const { return fail(fileTooLarge(maxBytes_)); }
  void remove() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }

  std::filesystem::path path_;
  int want_;
  uint64_t maxBytes_;
  uint64_t written_ = 0;
  std::unique_ptr<OutFile> file_;
};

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

Error transportError(const Url& url, std::string_view cause) {
  std::string c = trim(cause);
  std::replace_if(c.begin(), c.end(), [](char ch) { return ch == '\r' || ch == '\n'; }, ' ');
  return Error(url.hostPort() + ": " + c);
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

Result<int> HttpClient::run(const ClientRequest& req, bool download, const ClientOptions& opts, ReplySink& sink) {
  auto start = std::chrono::steady_clock::now();
  Limits limits{start + opts.timeLimit, opts.timeLimit, std::nullopt, std::nullopt};
  if (download)
    limits = {start + opts.download.whole, opts.download.whole, opts.download.stall, opts.download.maxBytes};
  auto url = parseUrl(req.url);
  if (!url) return std::unexpected(url.error());
  if (!isToken(req.method))
    return std::unexpected(transportError(*url, "the request method " + quote(req.method) + " is not valid"));

  Hop hop;
  hop.method = req.method;
  hop.url = *url;
  hop.compressed = !download;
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
    auto r = transport_->perform(hop, limits, opts, chooseProxy(hop.url, ProxyEnv::current()), sink);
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
  auto status = run(req, false, opts, sink);
  if (!status) return std::unexpected(status.error());
  return ClientReply{*status, std::move(sink.body)};
}

Result<int> HttpClient::download(const ClientRequest& req, const std::filesystem::path& file, int wantStatus,
                                 const DownloadWatch&) {
  ClientOptions opts = options();
  FileSink sink(file, wantStatus, opts.download.maxBytes);
  auto status = run(req, true, opts, sink);
  if (!status) {
    sink.abandon();
    return status;
  }
  if (auto r = sink.finish(); !r) return std::unexpected(r.error());
  return status;
}

HttpClient& httpClient() {
  // Never destroyed: tasks that are still sending when the process ends must not find it gone.
  static HttpClient* client = new HttpClient();
  return *client;
}

}  // namespace agent

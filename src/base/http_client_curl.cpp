// The HTTP client on libcurl.
//
// Easy handles are pooled: a handle keeps its own connection cache, so a task that sends one
// request after another gets the same handle and the same kept-alive connection back. Handles
// share the DNS and TLS session caches through one share handle. Redirects are not followed
// here; the portable part does that, one exchange at a time.

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <mutex>
#include <vector>

#include "base/http_transport.h"
#include "base/text.h"

namespace agent {

namespace {

constexpr size_t kIdleHandles = 8;

class CurlTransport final : public HttpTransport {
 public:
  CurlTransport() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlTransport::lockShare);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlTransport::unlockShare);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  ~CurlTransport() override {
    for (CURL* h : idle_) curl_easy_cleanup(h);
    curl_share_cleanup(share_);
  }

  Result<HopResult> perform(const Hop& hop, Deadline deadline, const ClientOptions& opts,
                            const std::optional<std::string>& proxy, ReplySink& sink) override;

 private:
  CURL* take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }

  void give(CURL* h) {
    curl_easy_reset(h);
    std::lock_guard lock(mu_);
    if (idle_.size() < kIdleHandles) {
      idle_.push_back(h);
      return;
    }
    curl_easy_cleanup(h);
  }

  static void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<CurlTransport*>(self)->shareLocks_[static_cast<size_t>(data) % kLocks].lock();
  }
  static void unlockShare(CURL*, curl_lock_data data, void* self) {
    static_cast<CurlTransport*>(self)->shareLocks_[static_cast<size_t>(data) % kLocks].unlock();
  }

  static constexpr size_t kLocks = 16;
  std::mutex mu_;
  std::vector<CURL*> idle_;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, kLocks> shareLocks_;
};

// State of one exchange, seen by the header and body callbacks.
struct Exchange {
  ReplySink* sink = nullptr;
  int status = 0;
  std::string location;
  enum class Mode { headers, discard, body, stopped } mode = Mode::headers;
  std::optional<Error> sinkError;

  // The end of one header block: decide what the body is for.
  bool headersDone() {
    if (status >= 100 && status < 200) {
      location.clear();
      return true;  // an interim reply; the real one follows
    }
    if (isRedirectStatus(status) && !location.empty()) {
      mode = Mode::discard;
      return true;
    }
    auto want = sink->begin(status);
    if (!want) {
      sinkError = want.error();
      return false;
    }
    mode = *want ? Mode::body : Mode::stopped;
    return *want;
  }
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * n;
  if (ex->mode != Exchange::Mode::headers) return len;  // trailers
  std::string_view line(data, len);
  if (startsWith(line, "HTTP/")) {
    ex->status = 0;
    ex->location.clear();
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos)
      for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
        ex->status = ex->status * 10 + (line[i] - '0');
    return len;
  }
  if (trim(line).empty()) return ex->headersDone() ? len : 0;
  size_t colon = line.find(':');
  if (colon != std::string_view::npos && lower(trim(line.substr(0, colon))) == "location")
    ex->location = trim(line.substr(colon + 1));
  return len;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * n;
  switch (ex->mode) {
    case Exchange::Mode::discard:
      return len;
    case Exchange::Mode::body:
      if (auto r = ex->sink->write(std::string_view(data, len)); !r) {
        ex->sinkError = r.error();
        return 0;
      }
      return len;
    case Exchange::Mode::headers:
      // A body without a header block ending first does not happen with HTTP/1.1 or 2.
      if (!ex->headersDone()) return 0;
      return onBody(data, size, n, user);
    case Exchange::Mode::stopped:
      return 0;
  }
  return 0;
}

Result<HopResult> CurlTransport::perform(const Hop& hop, Deadline deadline, const ClientOptions& opts,
                                         const std::optional<std::string>& proxy, ReplySink& sink) {
  CURL* h = take();
  if (!h) return std::unexpected(transportError(hop.url, "could not start a request (out of memory)"));
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string url = hop.url.str();
  Exchange ex;
  ex.sink = &sink;

  // The client's own headers go unless the request lists them; an empty value removes one.
  curl_slist* list = nullptr;
  bool hasAccept = false, hasType = false;
  for (const auto& [name, value] : hop.headers) {
    std::string lname = lower(name);
    hasAccept |= lname == "accept";
    hasType |= lname == "content-type";
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    list = curl_slist_append(list, line.c_str());
  }
  if (!hasAccept) list = curl_slist_append(list, "Accept:");
  if (!hasType) list = curl_slist_append(list, "Content-Type:");
  list = curl_slist_append(list, "Expect:");

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // The default 16 KB receive buffer holds large downloads back; the curl program uses 100 KB.
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 102400L);
  curl_easy_setopt(h, CURLOPT_SHARE, share_);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, remainingMs(deadline));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  std::string caFile = opts.caFile.string();
  if (!caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());

  if (hop.body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, hop.body->data());
    if (hop.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  } else if (hop.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (hop.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    if (hop.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }

  CURLcode code = curl_easy_perform(h);
  curl_slist_free_all(list);
  std::string cause = errbuf[0] ? errbuf : curl_easy_strerror(code);
  give(h);

  if (ex.sinkError) return std::unexpected(*ex.sinkError);
  if (ex.mode == Exchange::Mode::stopped) return HopResult{ex.status, std::nullopt};
  if (code != CURLE_OK) return std::unexpected(transportError(hop.url, cause));
  if (ex.mode == Exchange::Mode::discard) return HopResult{ex.status, ex.location};
  if (ex.mode == Exchange::Mode::headers && !ex.headersDone()) {
    if (ex.sinkError) return std::unexpected(*ex.sinkError);
  }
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

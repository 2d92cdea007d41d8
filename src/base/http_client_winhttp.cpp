// The HTTP client on WinHTTP.
//
// Each exchange has a connection of its own (see setOptions). WinHTTP's own time limits count per
// step (resolve, connect, send, receive), so each step gets what is left of the whole limit (for a
// download at most the stall limit) and the body loop checks the clock between reads. Redirects
// are not followed here; the portable part does that, one exchange at a time.

#include <winsock2.h>
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/http_transport.h"
#include "base/mutex.h"
#include "base/text.h"
#include "base/wide.h"

namespace agent {

namespace {

constexpr wchar_t kDefaultAgent[] = L"Mozilla/5.0";

// Windows' own wording of the WinHTTP errors a request meets most, for systems whose winhttp.dll
// carries no message table (Wine's, for one).
const char* knownWinHttpText(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT: return "The operation timed out";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "The server name or address could not be resolved";
    case ERROR_WINHTTP_CANNOT_CONNECT: return "A connection with the server could not be established";
    case ERROR_WINHTTP_CONNECTION_ERROR: return "The connection with the server was terminated abnormally";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "The server returned an invalid or unrecognized response";
    case ERROR_WINHTTP_OPERATION_CANCELLED: return "The operation has been canceled";
    case ERROR_WINHTTP_SECURE_FAILURE: return "A security error occurred";
    case ERROR_WINHTTP_SECURE_INVALID_CA: return "The certificate authority is invalid or incorrect";
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID: return "The date in the certificate is invalid or has expired";
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID: return "The host name in the certificate is invalid or does not match";
    case ERROR_WINHTTP_SECURE_CERT_REVOKED: return "The certificate has been revoked by its issuer";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR: return "An error occurred in the secure channel support";
    case ERROR_WINHTTP_INVALID_URL: return "The URL is invalid";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: return "The URL does not use a recognized protocol";
    case WSAECONNRESET: return "An existing connection was forcibly closed by the remote host";
    case WSAECONNREFUSED: return "No connection could be made because the target machine actively refused it";
    default: return nullptr;
  }
}

std::string winMessage(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM;
  HMODULE mod = nullptr;
  if (code >= WINHTTP_ERROR_BASE && code < WINHTTP_ERROR_BASE + 1000) {
    mod = GetModuleHandleW(L"winhttp.dll");
    if (mod) flags |= FORMAT_MESSAGE_FROM_HMODULE;
  }
  DWORD n = FormatMessageW(flags, mod, code, 0, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
  std::string msg = n ? narrow(std::wstring_view(buf, n)) : std::string();
  if (buf) LocalFree(buf);
  msg = trim(msg);
  if (msg.empty()) {
    const char* known = knownWinHttpText(code);
    msg = known ? known : "WinHTTP error " + std::to_string(code);
  }
  return msg;
}

// The bytes of a header as the server sent them. WinHTTP widens header bytes by the ANSI code
// page, so raw UTF-8 in a Location (a file name with accents) comes back as one character per
// byte, which read as text would be escaped a second time. Turned back by the same code page the
// bytes are as sent, and go on as libcurl passes them (the address rules escape each byte past
// ASCII). A value that does not go back whole is taken as WinHTTP read it.
std::string headerBytes(const std::wstring& value) {
  if (value.empty()) return {};
  BOOL lossy = FALSE;
  int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, value.data(), static_cast<int>(value.size()), nullptr, 0,
                              nullptr, &lossy);
  if (n <= 0 || lossy) return narrow(value);
  std::string bytes(static_cast<size_t>(n), '\0');
  n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, value.data(), static_cast<int>(value.size()), bytes.data(), n,
                          nullptr, &lossy);
  if (n <= 0 || lossy) return narrow(value);
  return bytes;
}

struct Handle {
  HINTERNET h = nullptr;
  Handle() = default;
  explicit Handle(HINTERNET x) : h(x) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h) WinHttpCloseHandle(h);
  }
  explicit operator bool() const { return h != nullptr; }
};

// A session per way out (direct, one named proxy, the system's settings): WinHTTP keeps its
// kept-alive connections per session, and a proxy given when the session opens is the one every
// WinHTTP honours (Wine's ignores one set on a request).
class WinHttpTransport final : public HttpTransport {
 public:
  ~WinHttpTransport() override {
    MutexLock lock(mu_);
    for (auto& [key, session] : sessions_) WinHttpCloseHandle(session);
  }

  Result<HopResult> perform(const Hop& hop, const Limits& limits, const ClientOptions& opts, const ProxyChoice& proxy,
                            ReplySink& sink, Failure& failure) override;

 private:
  // The session for a way out, opened on first use. Fails with the system's error code.
  std::expected<HINTERNET, DWORD> session(const ProxyChoice& proxy, const std::optional<ProxyUrl>& named,
                                          const ClientOptions& opts) EXCLUDES(mu_);

  Mutex mu_;
  std::map<std::string, HINTERNET> sessions_ GUARDED_BY(mu_);
};

HINTERNET openSession(DWORD access, const std::wstring& proxy = {}, const std::wstring& bypass = {}) {
  return WinHttpOpen(kDefaultAgent, access, proxy.empty() ? WINHTTP_NO_PROXY_NAME : proxy.c_str(),
                     bypass.empty() ? WINHTTP_NO_PROXY_BYPASS : bypass.c_str(), 0);
}

// The user's Internet settings as Windows before 8.1 has them: a fixed proxy with its bypass list
// is used as it is; automatic detection and configuration scripts need WinHTTP's automatic proxy.
HINTERNET openUserSettingsSession() {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie{};
  std::wstring proxy, bypass;
  if (WinHttpGetIEProxyConfigForCurrentUser(&ie)) {
    if (ie.lpszProxy) proxy = ie.lpszProxy;
    if (ie.lpszProxyBypass) bypass = ie.lpszProxyBypass;
    for (LPWSTR str : {ie.lpszProxy, ie.lpszProxyBypass, ie.lpszAutoConfigUrl})
      if (str) GlobalFree(str);
  }
  if (proxy.empty()) return openSession(WINHTTP_ACCESS_TYPE_NO_PROXY);
  return openSession(WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy, bypass);
}

std::expected<HINTERNET, DWORD> WinHttpTransport::session(const ProxyChoice& proxy,
                                                          const std::optional<ProxyUrl>& named,
                                                          const ClientOptions& opts) {
  std::string key = proxy.kind == ProxyChoice::direct  ? "direct"
                    : proxy.kind == ProxyChoice::named ? "named " + named->url.hostPort()
                    : opts.userProxySettings           ? "system, user settings"
                                                       : "system";
  MutexLock lock(mu_);
  if (auto it = sessions_.find(key); it != sessions_.end()) return it->second;
  HINTERNET s = nullptr;
  switch (proxy.kind) {
    case ProxyChoice::direct: s = openSession(WINHTTP_ACCESS_TYPE_NO_PROXY); break;
    case ProxyChoice::named: s = openSession(WINHTTP_ACCESS_TYPE_NAMED_PROXY, widen(named->url.hostPort())); break;
    case ProxyChoice::system:
      // Windows 8.1 and later: the user's settings, automatic detection and scripts included.
      if (!opts.userProxySettings) s = openSession(WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY);
      if (!s) s = openUserSettingsSession();
      break;
  }
  if (!s) return std::unexpected(GetLastError());
  sessions_.emplace(key, s);
  return s;
}

// Limits of the next step: what is left of the whole limit, and for a download no more than the
// stall limit, so that a step in which nothing arrives ends at that limit.
DWORD stepMs(const Limits& limits) {
  long ms = remainingMs(limits.deadline);
  if (limits.stall) ms = std::min<long>(ms, static_cast<long>(limits.stall->count()));
  return static_cast<DWORD>(ms);
}

void setTimeouts(HINTERNET req, const Limits& limits) {
  int ms = static_cast<int>(stepMs(limits));
  WinHttpSetTimeouts(req, ms, ms, ms, ms);
  DWORD d = static_cast<DWORD>(ms);
  WinHttpSetOption(req, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &d, sizeof d);
}

bool pastDeadline(Deadline deadline) { return std::chrono::steady_clock::now() >= deadline; }

// The proxy's challenge answered with the credentials of its address, in the strongest scheme it
// offers. false: nothing to answer with.
bool answerProxyChallenge(HINTERNET req, const ProxyUrl& proxy) {
  DWORD schemes = 0, first = 0, target = 0;
  if (proxy.user.empty() || !WinHttpQueryAuthSchemes(req, &schemes, &first, &target)) return false;
  for (DWORD scheme : {WINHTTP_AUTH_SCHEME_NEGOTIATE, WINHTTP_AUTH_SCHEME_NTLM, WINHTTP_AUTH_SCHEME_DIGEST,
                       WINHTTP_AUTH_SCHEME_BASIC}) {
    if (!(schemes & scheme)) continue;
    return WinHttpSetCredentials(req, WINHTTP_AUTH_TARGET_PROXY, scheme, widen(proxy.user).c_str(),
                                 widen(proxy.password).c_str(), nullptr);
  }
  return false;
}

// What kind of failure a WinHTTP or socket error is: the connection, the name, TLS or the reply.
ErrorKind kindOf(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case ERROR_WINHTTP_CONNECTION_ERROR:
    // Also what WinHTTP says of a connection closed without a reply, which is the likelier cause.
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
    case WSAECONNRESET:
    case WSAECONNREFUSED: return ErrorKind::connect;
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return ErrorKind::dns;
    case ERROR_WINHTTP_TIMEOUT:
    case WSAETIMEDOUT: return ErrorKind::timeout;
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED: return ErrorKind::tls;
    case ERROR_WINHTTP_HEADER_SIZE_OVERFLOW:
    case ERROR_WINHTTP_REDIRECT_FAILED: return ErrorKind::reply;
    default: return ErrorKind::unknown;
  }
}

// One exchange on WinHTTP, step by step. Each step's failure comes back in the client's words.
struct Exchange {
  const Hop& hop;
  const Limits& limits;
  const std::optional<ProxyUrl>& named;  // the proxy, when the environment names one
  Failure& failure;
  Handle conn{}, req{};

  // Which limit a time-out was: the whole one when it is (nearly) used up, else the stall limit.
  std::unexpected<Error> timedOut(Timeout during) const {
    bool whole = !limits.stall || remainingMs(limits.deadline) <= limits.stall->count();
    if (!whole) failure = Failure::passing;
    return std::unexpected(
        transportError(hop.url, timeoutCause(limits, whole ? Timeout::whole : during), ErrorKind::timeout));
  }

  std::unexpected<Error> failWith(DWORD code, Timeout during = Timeout::stall) const {
    // Some WinHTTP builds pass on the socket's own time-out code; it is the same limit.
    if (code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT) return timedOut(during);
    // The server away or the line down, rather than something wrong with the reply. WinHTTP
    // says the server's reply is invalid also for a connection closed without one.
    if (code == ERROR_WINHTTP_CANNOT_CONNECT || code == ERROR_WINHTTP_CONNECTION_ERROR ||
        code == ERROR_WINHTTP_NAME_NOT_RESOLVED || code == ERROR_WINHTTP_INVALID_SERVER_RESPONSE ||
        code == WSAECONNRESET || code == WSAECONNREFUSED)
      failure = Failure::passing;
    return std::unexpected(transportError(hop.url, winMessage(code), kindOf(code)));
  }

  Result<void> open(HINTERNET session) {
    conn.h =
        WinHttpConnect(session, widen(hop.url.host).c_str(), static_cast<INTERNET_PORT>(hop.url.effectivePort()), 0);
    if (!conn) return failWith(GetLastError());
    bool secure = hop.url.scheme == "https";
    req.h = WinHttpOpenRequest(
        conn.h, widen(hop.method).c_str(), widen(hop.url.target).c_str(), nullptr, WINHTTP_NO_REFERER,
        WINHTTP_DEFAULT_ACCEPT_TYPES,
        WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY | (secure ? WINHTTP_FLAG_SECURE : 0));
    if (!req) return failWith(GetLastError());
    return {};
  }

  Result<void> setOptions() {
    // Every exchange on a connection of its own. WinHTTP takes a kept-alive connection on which
    // the server has sent something unasked for as a live one (Wine's does), and the next request
    // would read that as its answer; it gives no way to look at the connection before the request
    // goes out, as the Linux client does.
    DWORD features = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_KEEP_ALIVE;
    WinHttpSetOption(req.h, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
    // The header block's limit of the Linux client, which is also Windows' own default. Wine's
    // WinHTTP takes the option and reads on regardless.
    DWORD headerLimit = static_cast<DWORD>(kHeaderLimit);
    WinHttpSetOption(req.h, WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE, &headerLimit, sizeof headerLimit);
    if (hop.compressed) {
      // Windows before 8.1 has no decompression; the server then simply sends the body as it is.
      DWORD decompress = WINHTTP_DECOMPRESSION_FLAG_ALL;
      WinHttpSetOption(req.h, WINHTTP_OPTION_DECOMPRESSION, &decompress, sizeof decompress);
    }
    std::wstring headers;
    for (const auto& [name, value] : hop.headers) headers += widen(name + ": " + value + "\r\n");
    if (!headers.empty() && !WinHttpAddRequestHeaders(req.h, headers.c_str(), static_cast<DWORD>(-1),
                                                      WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE))
      return failWith(GetLastError());
    return {};
  }

  // Sends the request and waits for the reply's status; a proxy's challenge is answered once, with
  // the credentials of its address.
  Result<DWORD> send() {
    DWORD len = hop.body ? static_cast<DWORD>(hop.body->size()) : 0;
    LPVOID data = hop.body && len ? const_cast<char*>(hop.body->data()) : WINHTTP_NO_REQUEST_DATA;
    DWORD status = 0;
    for (bool answered = false;;) {
      setTimeouts(req.h, limits);
      if (!WinHttpSendRequest(req.h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, data, len, len, 0))
        return failWith(GetLastError(), Timeout::connect);
      if (pastDeadline(limits.deadline)) return timedOut(Timeout::whole);
      setTimeouts(req.h, limits);
      if (!WinHttpReceiveResponse(req.h, nullptr)) return failWith(GetLastError());
      DWORD size = sizeof status;
      if (!WinHttpQueryHeaders(req.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
        return failWith(GetLastError());
      if (status != 407 || !named || answered || !answerProxyChallenge(req.h, *named)) break;
      answered = true;
    }
    return status;
  }

  // A header of the reply as WinHTTP gives it, when the reply has it.
  std::optional<std::wstring> header(DWORD query) const {
    DWORD bytes = 0;
    WinHttpQueryHeaders(req.h, query, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &bytes,
                        WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || bytes == 0) return std::nullopt;
    std::wstring value(bytes / sizeof(wchar_t), L'\0');
    if (!WinHttpQueryHeaders(req.h, query, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &bytes, WINHTTP_NO_HEADER_INDEX))
      return std::nullopt;
    value.resize(bytes / sizeof(wchar_t));
    return value;
  }
  std::string headerText(DWORD query) const { return trim(narrow(header(query).value_or(L""))); }

  // The Location header of a redirect, when it has one that is not empty.
  std::optional<std::string> location() const {
    auto loc = header(WINHTTP_QUERY_LOCATION);
    if (!loc) return std::nullopt;
    std::string text = trim(headerBytes(*loc));
    if (text.empty()) return std::nullopt;
    return text;
  }

  ReplyHead head(int status) const {
    ReplyHead h{status, announcedLength(), headerText(WINHTTP_QUERY_CONTENT_RANGE), headerText(WINHTTP_QUERY_ETAG),
                headerText(WINHTTP_QUERY_LAST_MODIFIED)};
    // WinHTTP hands over a chunked body without its framing and ends it alike whether the last
    // chunk came or the connection was cut (Wine's does): its end cannot be checked here.
    h.endUnchecked = lower(headerText(WINHTTP_QUERY_TRANSFER_ENCODING)).find("chunked") != std::string::npos;
    return h;
  }

  // The length the server announced, when the body arrives as sent: a body cut short must fail,
  // and WinHTTP does not always say so itself.
  std::optional<uint64_t> announcedLength() const {
    wchar_t enc[64] = {0};
    DWORD encSize = sizeof enc;
    bool encoded = hop.compressed &&
                   WinHttpQueryHeaders(req.h, WINHTTP_QUERY_CONTENT_ENCODING, WINHTTP_HEADER_NAME_BY_INDEX, enc,
                                       &encSize, WINHTTP_NO_HEADER_INDEX) &&
                   lower(narrow(enc)) != "identity";
    wchar_t len[32] = {0};
    DWORD lenSize = sizeof len;
    if (encoded || !WinHttpQueryHeaders(req.h, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX, len,
                                        &lenSize, WINHTTP_NO_HEADER_INDEX))
      return std::nullopt;
    try {
      return std::stoull(narrow(len));
    } catch (...) {
      return std::nullopt;
    }
  }

  // The body into the sink, or for a redirect read and thrown away.
  Result<void> readBody(bool redirect, std::optional<uint64_t> announced, ReplySink& sink) {
    std::vector<char> buf;
    size_t discarded = 0;
    uint64_t received = 0;
    for (;;) {
      if (pastDeadline(limits.deadline)) return timedOut(Timeout::whole);
      DWORD ms = stepMs(limits);
      WinHttpSetOption(req.h, WINHTTP_OPTION_RECEIVE_TIMEOUT, &ms, sizeof ms);
      DWORD avail = 0;
      if (!WinHttpQueryDataAvailable(req.h, &avail)) return failWith(GetLastError());
      if (avail == 0) break;
      buf.resize(avail);
      DWORD got = 0;
      if (!WinHttpReadData(req.h, buf.data(), avail, &got)) return failWith(GetLastError());
      if (got == 0) break;
      if (pastDeadline(limits.deadline)) return timedOut(Timeout::whole);
      received += got;
      if (redirect) {
        // A long redirect page is not worth its time; the connection is simply not reused.
        discarded += got;
        if (discarded > (64u << 10)) break;
        continue;
      }
      if (auto w = sink.write(std::string_view(buf.data(), got)); !w) return std::unexpected(w.error());
    }
    if (!redirect && announced && received < *announced) return failWith(ERROR_WINHTTP_CONNECTION_ERROR);
    return {};
  }
};

Result<HopResult> WinHttpTransport::perform(const Hop& hop, const Limits& limits, const ClientOptions& opts,
                                            const ProxyChoice& proxy, ReplySink& sink, Failure& failure) {
  failure = Failure::lasting;
  bool secure = hop.url.scheme == "https";
  if (secure && !opts.caFile.empty())
    return std::unexpected(transportError(hop.url, "a private certificate authority is not supported on Windows"));
  std::optional<ProxyUrl> named;
  if (proxy.kind == ProxyChoice::named) {
    auto p = parseProxyUrl(proxy.proxy);
    if (!p) return std::unexpected(transportError(hop.url, "the proxy setting is not usable: " + p.error().text));
    named = std::move(*p);
  }
  Exchange x{hop, limits, named, failure};
  auto s = session(proxy, named, opts);
  if (!s) return x.failWith(s.error());
  if (auto r = x.open(*s); !r) return std::unexpected(r.error());
  if (auto r = x.setOptions(); !r) return std::unexpected(r.error());
  auto status = x.send();
  if (!status) return std::unexpected(status.error());

  HopResult result{static_cast<int>(*status), std::nullopt};
  if (named && *status == 407 && secure) {
    std::string text = "the proxy " + named->url.hostPort() + " refused the connection (status 407)";
    text += named->user.empty() ? "; it asks for a user name and password in HTTPS_PROXY"
                                : "; it did not accept the user name and password";
    return std::unexpected(transportError(hop.url, text, ErrorKind::connect));
  }
  if (isRedirectStatus(result.status)) result.location = x.location();
  bool redirect = result.location.has_value();
  ReplyHead head = x.head(result.status);
  if (!redirect) {
    auto want = sink.begin(head);
    if (!want) return std::unexpected(want.error());
    if (!*want) return result;
  }
  if (auto r = x.readBody(redirect, head.length, sink); !r) return std::unexpected(r.error());
  return result;
}

class WinFile final : public OutFile {
 public:
  WinFile(HANDLE h, std::filesystem::path p) : h_(h), path_(std::move(p)) {}
  ~WinFile() override {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  Result<void> write(std::string_view data) override {
    while (!data.empty()) {
      DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
      DWORD written = 0;
      if (!WriteFile(h_, data.data(), chunk, &written, nullptr)) return osError("write", GetLastError());
      data.remove_prefix(written);
    }
    return {};
  }
  Result<void> restart() override {
    LARGE_INTEGER start{};
    if (!SetFilePointerEx(h_, start, nullptr, FILE_BEGIN) || !SetEndOfFile(h_))
      return osError("truncate", GetLastError());
    return {};
  }
  Result<void> close() override {
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    if (!CloseHandle(h)) return osError("close", GetLastError());
    return {};
  }

 private:
  std::unexpected<Error> osError(const char* op, DWORD code) const {
    return fail(std::string(op) + " " + narrow(path_.wstring()) + ": " + winMessage(code));
  }
  HANDLE h_;
  std::filesystem::path path_;
};

}  // namespace

std::unique_ptr<HttpTransport> makeTransport() { return std::make_unique<WinHttpTransport>(); }

Result<std::unique_ptr<OutFile>> createOutFile(const std::filesystem::path& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail("open " + narrow(path.wstring()) + ": " + winMessage(GetLastError()));
  return std::make_unique<WinFile>(h, path);
}

}  // namespace agent

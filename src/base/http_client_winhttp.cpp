// The HTTP client on WinHTTP.
//
// One session handle serves the process; WinHTTP keeps its connections alive and reuses them
// for every request of the session to the same server. WinHTTP's own time limits count per step
// (resolve, connect, send, receive), so each step gets what is left of the whole limit and the
// body loop checks the clock between reads. Redirects are not followed here; the portable part
// does that, one exchange at a time.

#include <winsock2.h>
#include <windows.h>
#include <winhttp.h>

#include <optional>
#include <string>
#include <vector>

#include "base/http_transport.h"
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

class WinHttpTransport final : public HttpTransport {
 public:
  WinHttpTransport() {
    session_ = WinHttpOpen(kDefaultAgent, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                           WINHTTP_NO_PROXY_BYPASS, 0);
    openError_ = session_ ? 0 : GetLastError();
  }
  ~WinHttpTransport() override {
    if (session_) WinHttpCloseHandle(session_);
  }

  Result<HopResult> perform(const Hop& hop, Deadline deadline, const ClientOptions& opts,
                            const std::optional<std::string>& proxy, ReplySink& sink) override;

 private:
  HINTERNET session_ = nullptr;
  DWORD openError_ = 0;
};

void setTimeouts(HINTERNET req, Deadline deadline) {
  int ms = static_cast<int>(remainingMs(deadline));
  WinHttpSetTimeouts(req, ms, ms, ms, ms);
  DWORD d = static_cast<DWORD>(ms);
  WinHttpSetOption(req, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &d, sizeof d);
}

bool pastDeadline(Deadline deadline) { return std::chrono::steady_clock::now() >= deadline; }

Result<HopResult> WinHttpTransport::perform(const Hop& hop, Deadline deadline, const ClientOptions& opts,
                                            const std::optional<std::string>& proxy, ReplySink& sink) {
  auto failWith = [&](DWORD code) {
    // Some WinHTTP builds pass on the socket's own time-out code; it is the same limit.
    if (code == WSAETIMEDOUT) code = ERROR_WINHTTP_TIMEOUT;
    return std::unexpected(transportError(hop.url, winMessage(code)));
  };
  if (!session_) return failWith(openError_);
  bool secure = hop.url.scheme == "https";
  if (secure && !opts.caFile.empty())
    return std::unexpected(transportError(hop.url, "a private certificate authority is not supported on Windows"));

  Handle conn(WinHttpConnect(session_, widen(hop.url.host).c_str(), static_cast<INTERNET_PORT>(hop.url.effectivePort()), 0));
  if (!conn) return failWith(GetLastError());
  Handle req(WinHttpOpenRequest(conn.h, widen(hop.method).c_str(), widen(hop.url.target).c_str(), nullptr,
                                WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY |
                                    (secure ? WINHTTP_FLAG_SECURE : 0)));
  if (!req) return failWith(GetLastError());

  DWORD features = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS;
  WinHttpSetOption(req.h, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
  // Windows before 8.1 has no decompression; the server then simply sends the body as it is.
  DWORD decompress = WINHTTP_DECOMPRESSION_FLAG_ALL;
  WinHttpSetOption(req.h, WINHTTP_OPTION_DECOMPRESSION, &decompress, sizeof decompress);
  std::wstring proxyName;
  if (proxy) {
    std::string p = *proxy;
    if (auto s = p.find("://"); s != std::string::npos) p = p.substr(s + 3);
    p = trimRight(p, "/");
    proxyName = widen(p);
    WINHTTP_PROXY_INFO info{WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxyName.data(), nullptr};
    WinHttpSetOption(req.h, WINHTTP_OPTION_PROXY, &info, sizeof info);
  }

  std::wstring headers;
  for (const auto& [name, value] : hop.headers) headers += widen(name + ": " + value + "\r\n");
  if (!headers.empty() && !WinHttpAddRequestHeaders(req.h, headers.c_str(), static_cast<DWORD>(-1),
                                                    WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE))
    return failWith(GetLastError());

  setTimeouts(req.h, deadline);
  DWORD len = hop.body ? static_cast<DWORD>(hop.body->size()) : 0;
  LPVOID data = hop.body && len ? const_cast<char*>(hop.body->data()) : WINHTTP_NO_REQUEST_DATA;
  if (!WinHttpSendRequest(req.h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, data, len, len, 0))
    return failWith(GetLastError());
  if (pastDeadline(deadline)) return failWith(ERROR_WINHTTP_TIMEOUT);
  setTimeouts(req.h, deadline);
  if (!WinHttpReceiveResponse(req.h, nullptr)) return failWith(GetLastError());

  DWORD status = 0, size = sizeof status;
  if (!WinHttpQueryHeaders(req.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                           &status, &size, WINHTTP_NO_HEADER_INDEX))
    return failWith(GetLastError());
  HopResult result{static_cast<int>(status), std::nullopt};

  bool redirect = false;
  if (isRedirectStatus(result.status)) {
    DWORD bytes = 0;
    WinHttpQueryHeaders(req.h, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &bytes,
                        WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() == ERROR_INSUFFICIENT_BUFFER && bytes > 0) {
      std::wstring loc(bytes / sizeof(wchar_t), L'\0');
      if (WinHttpQueryHeaders(req.h, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX, loc.data(), &bytes,
                              WINHTTP_NO_HEADER_INDEX)) {
        loc.resize(bytes / sizeof(wchar_t));
        result.location = trim(narrow(loc));
        redirect = !result.location->empty();
        if (!redirect) result.location.reset();
      }
    }
  }
  // The length the server announced, when the body arrives as sent: a body cut short must fail,
  // and WinHTTP does not always say so itself.
  std::optional<uint64_t> announced;
  {
    wchar_t enc[64] = {0};
    DWORD encSize = sizeof enc;
    bool encoded = WinHttpQueryHeaders(req.h, WINHTTP_QUERY_CONTENT_ENCODING, WINHTTP_HEADER_NAME_BY_INDEX, enc,
                                       &encSize, WINHTTP_NO_HEADER_INDEX) &&
                   lower(narrow(enc)) != "identity";
    wchar_t len[32] = {0};
    DWORD lenSize = sizeof len;
    if (!encoded && WinHttpQueryHeaders(req.h, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX, len,
                                        &lenSize, WINHTTP_NO_HEADER_INDEX)) {
      try {
        announced = std::stoull(narrow(len));
      } catch (...) {
      }
    }
  }

  if (!redirect) {
    auto want = sink.begin(result.status);
    if (!want) return std::unexpected(want.error());
    if (!*want) return result;
  }

  std::vector<char> buf;
  size_t discarded = 0;
  uint64_t received = 0;
  for (;;) {
    if (pastDeadline(deadline)) return failWith(ERROR_WINHTTP_TIMEOUT);
    DWORD ms = static_cast<DWORD>(remainingMs(deadline));
    WinHttpSetOption(req.h, WINHTTP_OPTION_RECEIVE_TIMEOUT, &ms, sizeof ms);
    DWORD avail = 0;
    if (!WinHttpQueryDataAvailable(req.h, &avail)) return failWith(GetLastError());
    if (avail == 0) break;
    buf.resize(avail);
    DWORD got = 0;
    if (!WinHttpReadData(req.h, buf.data(), avail, &got)) return failWith(GetLastError());
    if (got == 0) break;
    if (pastDeadline(deadline)) return failWith(ERROR_WINHTTP_TIMEOUT);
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
  if (h == INVALID_HANDLE_VALUE)
    return fail("open " + narrow(path.wstring()) + ": " + winMessage(GetLastError()));
  return std::make_unique<WinFile>(h, path);
}

}  // namespace agent

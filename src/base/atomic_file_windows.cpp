#include <windows.h>

#include <chrono>
#include <string>

#include "base/wide.h"

#include "base/atomic_file.h"

namespace agent {
namespace {

// How long a replacing rename is tried again while another program holds the file, and the pause
// between tries. Kept here rather than in PlatformTiming: this file sits below the platform layer.
constexpr struct {
  std::chrono::milliseconds total{1000};
  std::chrono::milliseconds pause{50};
} kReplaceRetry;

std::unexpected<Error> osError(const char* op, const std::filesystem::path& p, DWORD err) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, err, 0, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
  std::wstring msg = n ? std::wstring(buf, n) : L"error " + std::to_wstring(err);
  if (buf) LocalFree(buf);
  while (!msg.empty() && (msg.back() == L'\r' || msg.back() == L'\n' || msg.back() == L' ')) msg.pop_back();
  return fail(std::string(op) + " " + narrow(p.wstring()) + ": " + narrow(msg));
}

Result<void> writeHandle(HANDLE h, std::string_view bytes, const std::filesystem::path& p) {
  while (!bytes.empty()) {
    DWORD chunk = bytes.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!WriteFile(h, bytes.data(), chunk, &written, nullptr)) return osError("write", p, GetLastError());
    bytes.remove_prefix(written);
  }
  return {};
}

Result<void> writeNew(const std::filesystem::path& path, std::string_view bytes, bool flush) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return osError("open", path, GetLastError());
  auto r = writeHandle(h, bytes, path);
  if (r && flush && !FlushFileBuffers(h)) r = osError("sync", path, GetLastError());
  CloseHandle(h);
  return r;
}

}  // namespace

Result<void> writeFilePrivate(const std::filesystem::path& path, std::string_view bytes) {
  return writeNew(path, bytes, false);
}

Result<void> writeFileAtomic(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path tmp = path;
  tmp += L".tmp" + std::to_wstring(GetCurrentProcessId());
  if (auto r = writeNew(tmp, bytes, true); !r) {
    DeleteFileW(tmp.c_str());
    return r;
  }
  // Another program that holds the old file open without delete sharing (a virus scanner, a
  // backup, the search indexer) makes the rename fail for as long as it holds it, which is mostly a
  // moment: try again for a while, as careful Windows programs do, before giving up.
  const auto giveUpAt = std::chrono::steady_clock::now() + kReplaceRetry.total;
  for (;;) {
    if (MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
    DWORD err = GetLastError();
    bool held = err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION;
    if (!held || std::chrono::steady_clock::now() >= giveUpAt) {
      DeleteFileW(tmp.c_str());
      return osError("rename", path, err);
    }
    Sleep(static_cast<DWORD>(kReplaceRetry.pause.count()));
  }
}

Result<std::string> readFile(const std::filesystem::path& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return osError("open", path, GetLastError());
  std::string data;
  char buf[65536];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(h, buf, sizeof buf, &got, nullptr)) {
      DWORD err = GetLastError();
      CloseHandle(h);
      return osError("read", path, err);
    }
    if (got == 0) break;
    data.append(buf, got);
  }
  CloseHandle(h);
  return data;
}

}  // namespace agent

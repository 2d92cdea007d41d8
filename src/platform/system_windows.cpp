#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/mutex.h"
#include "base/wide.h"
#include "platform/system.h"

namespace agent {

std::vector<std::string> platArgs(int, char**) {
  // The narrow argv of the C runtime is in the ANSI code page; take the wide command line instead.
  std::vector<std::string> out;
  int n = 0;
  LPWSTR* w = CommandLineToArgvW(GetCommandLineW(), &n);
  if (!w) return out;
  for (int i = 1; i < n; ++i) out.push_back(narrow(w[i]));
  LocalFree(w);
  return out;
}

std::filesystem::path platExePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) {
      buf.resize(n);
      return std::filesystem::path(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

std::filesystem::path platUserConfigDir() {
  std::wstring v = envW(L"AppData");
  if (v.empty()) return {};
  return std::filesystem::path(v);
}

std::filesystem::path platTempDir() {
  wchar_t buf[MAX_PATH + 2];
  DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  if (n == 0 || n > MAX_PATH + 1) return {};
  std::wstring s(buf, n);
  while (s.size() > 3 && (s.back() == L'\\' || s.back() == L'/')) s.pop_back();
  return std::filesystem::path(s);
}

int64_t platProcessId() { return static_cast<int64_t>(GetCurrentProcessId()); }

std::optional<size_t> platDescriptorLimit() { return std::nullopt; }

void platRaiseDescriptorLimit() {}

bool platWaitProcessEnd(int64_t pid, std::chrono::milliseconds limit) {
  if (pid <= 0 || pid > static_cast<int64_t>(MAXDWORD)) return true;
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  // An id that names no process is refused as a bad parameter; any other refusal (another user's
  // process) means something runs under that id.
  if (!h) return GetLastError() == ERROR_INVALID_PARAMETER;
  DWORD r = WaitForSingleObject(h, static_cast<DWORD>(std::max<int64_t>(0, limit.count())));
  CloseHandle(h);
  return r == WAIT_OBJECT_0;
}

bool platMakeDirs(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return std::filesystem::is_directory(dir, ec);
}

Result<void> platPrivateDir(const std::filesystem::path& dir) {
  // The temp folder of a Windows user is that user's own already.
  if (platMakeDirs(dir)) return {};
  return fail("the folder " + narrow(dir.wstring()) + " cannot be created");
}

namespace {

void writeHandle(DWORD which, std::string_view text) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  while (!text.empty()) {
    DWORD n = 0;
    if (!WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr) || n == 0) return;
    text.remove_prefix(n);
  }
}

Mutex gSigMu;
CondVar gSigCv;
bool gSignalled GUARDED_BY(gSigMu) = false;
bool gShutdownDone GUARDED_BY(gSigMu) = false;
// Set before the session window's thread starts, read only by it.
std::chrono::milliseconds gEndSessionWait{5000};

void raiseSignal() {
  {
    MutexLock lock(gSigMu);
    gSignalled = true;
  }
  gSigCv.notifyAll();
}

BOOL WINAPI onConsoleEvent(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      raiseSignal();
      // Returning would let the system end the process before the watcher has cleaned up.
      Sleep(INFINITE);
      return TRUE;
    }
    default: return FALSE;
  }
}

LRESULT CALLBACK sessionWindowProc(HWND window, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_QUERYENDSESSION:
      // The agent never stands in the way of a log-off; it shuts down once the session does end.
      return TRUE;
    case WM_ENDSESSION: {
      if (!wp) return 0;  // the log-off was called off
      raiseSignal();
      // Windows may end the process as soon as this returns: wait for the shutdown, within the
      // time Windows gives.
      auto until = std::chrono::steady_clock::now() + gEndSessionWait;
      MutexLock lock(gSigMu);
      while (!gShutdownDone) {
        auto left = until - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) break;
        gSigCv.waitFor(gSigMu, left);
      }
      return 0;
    }
    default: return DefWindowProcW(window, msg, wp, lp);
  }
}

// A hidden top-level window (a message-only window hears no session messages) and its message loop.
void sessionWindow() {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  std::wstring className = widen(kSessionWindowClass);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = sessionWindowProc;
  wc.hInstance = instance;
  wc.lpszClassName = className.c_str();
  if (!RegisterClassExW(&wc)) return;
  HWND window = CreateWindowExW(0, className.c_str(), L"Kovra Print Agent session", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                                nullptr, instance, nullptr);
  if (!window) return;
  MSG m;
  while (GetMessageW(&m, nullptr, 0, 0) > 0) {
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
}

}  // namespace

void platWriteStdout(std::string_view text) { writeHandle(STD_OUTPUT_HANDLE, text); }
void platWriteStderr(std::string_view text) { writeHandle(STD_ERROR_HANDLE, text); }

void platCatchSignals(const PlatformTiming& timing) {
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
  gEndSessionWait = timing.endSession;
  std::thread(sessionWindow).detach();
}

void platWaitForSignal() {
  MutexLock lock(gSigMu);
  while (!gSignalled) gSigCv.wait(gSigMu);
}

void platShutdownDone() {
  {
    MutexLock lock(gSigMu);
    gShutdownDone = true;
  }
  gSigCv.notifyAll();
}

void platExit(int status) {
  std::fflush(nullptr);
  ExitProcess(static_cast<UINT>(status));
}

}  // namespace agent

// Tells one process that the Windows session ends, as Windows does at log-off: WM_QUERYENDSESSION
// and then WM_ENDSESSION to its top-level window of the agent's session class, and says what came
// of each.
//
//   end_session PID LOCK_FILE
//
// Prints "found", "query answered N", then "end returned after N ms, lock file gone: yes|no"
// (whether the agent had removed its lock file by the time it let WM_ENDSESSION return). Exit
// status 1 when no such window appeared within 60 seconds.

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "base/wide.h"
#include "platform/system.h"

namespace {

struct Search {
  DWORD pid;
  HWND found = nullptr;
};

BOOL CALLBACK look(HWND window, LPARAM param) {
  auto* s = reinterpret_cast<Search*>(param);
  wchar_t cls[128] = {};
  GetClassNameW(window, cls, 128);
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  if (pid == s->pid && agent::widen(agent::kSessionWindowClass) == cls) {
    s->found = window;
    return FALSE;
  }
  return TRUE;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: end_session PID LOCK_FILE\n");
    return 2;
  }
  Search s{static_cast<DWORD>(std::wcstoul(argv[1], nullptr, 10))};
  for (int i = 0; i < 600 && !s.found; ++i) {
    EnumWindows(look, reinterpret_cast<LPARAM>(&s));
    if (!s.found) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!s.found) {
    std::printf("no session window of process %lu\n", s.pid);
    return 1;
  }
  std::printf("found\n");
  DWORD_PTR answer = 0;
  SendMessageTimeoutW(s.found, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_NORMAL, 10000, &answer);
  std::printf("query answered %llu\n", static_cast<unsigned long long>(answer));
  std::fflush(stdout);
  auto start = std::chrono::steady_clock::now();
  SendMessageTimeoutW(s.found, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_NORMAL, 60000, &answer);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  bool gone = GetFileAttributesW(argv[2]) == INVALID_FILE_ATTRIBUTES;
  std::printf("end returned after %lld ms, lock file gone: %s\n", static_cast<long long>(took.count()),
              gone ? "yes" : "no");
  return 0;
}

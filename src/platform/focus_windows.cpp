#include <windows.h>

#include <mutex>

#include "base/mutex.h"
#include "base/wide.h"
#include "platform/platform.h"
#include "platform/platform_common.h"

namespace agent {

namespace {

// The eight window functions are named here, at start-up, and looked up in user32.dll when the
// first of them is needed, so the agent runs (and simply finds no window) where they are missing.
template <class F>
struct Proc {
  const char* name;
  F fn = nullptr;
};

struct User32 {
  Proc<BOOL(WINAPI*)(WNDENUMPROC, LPARAM)> enumWindows{"EnumWindows"};
  Proc<int(WINAPI*)(HWND, LPWSTR, int)> getWindowTextW{"GetWindowTextW"};
  Proc<BOOL(WINAPI*)(HWND)> isWindowVisible{"IsWindowVisible"};
  Proc<BOOL(WINAPI*)(HWND)> isIconic{"IsIconic"};
  Proc<BOOL(WINAPI*)(HWND, int)> showWindow{"ShowWindow"};
  Proc<BOOL(WINAPI*)(HWND)> setForegroundWindow{"SetForegroundWindow"};
  Proc<BOOL(WINAPI*)(HWND, BOOL)> flashWindow{"FlashWindow"};
  Proc<void(WINAPI*)(BYTE, BYTE, DWORD, ULONG_PTR)> keybdEvent{"keybd_event"};

  std::once_flag loaded;
  bool ok = false;

  template <class F>
  bool bind(HMODULE m, Proc<F>& p) {
    // Through a plain function pointer type, which the compiler lets FARPROC become without a warning.
    p.fn = reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(m, p.name)));
    return p.fn != nullptr;
  }

  bool load() {
    std::call_once(loaded, [this] {
      HMODULE m = LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
      if (!m) m = LoadLibraryW(L"user32.dll");
      if (!m) return;
      // Without any one of them the window is left alone, so binding stops at the first missing.
      ok = bind(m, enumWindows) && bind(m, getWindowTextW) && bind(m, isWindowVisible) && bind(m, isIconic) &&
           bind(m, showWindow) && bind(m, setForegroundWindow) && bind(m, flashWindow) && bind(m, keybdEvent);
    });
    return ok;
  }
};

User32 gUser32;

// The callback reports through this one handle, so searches take turns.
Mutex gSearchMu;
HWND gFoundWindow GUARDED_BY(gSearchMu) = nullptr;

constexpr int kShowRestore = 9;  // SW_RESTORE
constexpr int kShowShow = 5;     // SW_SHOW
constexpr BYTE kAltKey = 18;     // VK_MENU
constexpr DWORD kKeyUp = 2;      // KEYEVENTF_KEYUP

// Called by EnumWindows inside platFocusWindow's search, which holds the lock.
BOOL CALLBACK onTopWindow(HWND w, LPARAM) REQUIRES(gSearchMu) {
  if (!gUser32.isWindowVisible.fn(w)) return TRUE;
  wchar_t title[512];
  int n = gUser32.getWindowTextW.fn(w, title, 512);
  if (n <= 0) return TRUE;
  if (!isAgentWindowTitle(narrow(std::wstring_view(title, static_cast<size_t>(n))))) return TRUE;
  gFoundWindow = w;
  return FALSE;
}

}  // namespace

void platFocusWindow(const PlatformTiming&) {
  if (!gUser32.load()) return;
  HWND w = nullptr;
  {
    MutexLock lock(gSearchMu);
    gFoundWindow = nullptr;
    gUser32.enumWindows.fn(onTopWindow, 0);
    w = gFoundWindow;
  }
  if (!w) return;
  gUser32.showWindow.fn(w, gUser32.isIconic.fn(w) ? kShowRestore : kShowShow);
  // A program may only take the foreground right after input; a tap of Alt counts as that.
  gUser32.keybdEvent.fn(kAltKey, 0, 0, 0);
  gUser32.keybdEvent.fn(kAltKey, 0, kKeyUp, 0);
  gUser32.setForegroundWindow.fn(w);
  gUser32.flashWindow.fn(w, TRUE);
}

}  // namespace agent

// dialogs: the dialog windows on the screen as a person would see them, for the Wine tests of the
// interactive setup (run with Wine's display driver that draws nothing).
//
//   dialogs list            one JSON array: for each dialog window its title and its controls
//                           (id, class, text, enabled, and for buttons whether it is the default
//                           one, which Enter presses)
//   dialogs click TEXT ID   presses control ID, as a click does, in the dialog window that shows
//                           TEXT (in its title or in one of its controls)

#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/wide.h"

using agent::narrow;
using nlohmann::ordered_json;

namespace {

std::wstring textOf(HWND w) {
  // WM_GETTEXT, which reaches the controls of another process too (GetWindowText does not).
  wchar_t buf[4096] = L"";
  DWORD_PTR n = 0;
  SendMessageTimeoutW(w, WM_GETTEXT, std::size(buf), reinterpret_cast<LPARAM>(buf), SMTO_ABORTIFHUNG, 2000, &n);
  return buf;
}

std::wstring classOf(HWND w) {
  wchar_t buf[256] = L"";
  GetClassNameW(w, buf, static_cast<int>(std::size(buf)));
  return buf;
}

std::vector<HWND> dialogWindows() {
  std::vector<HWND> out;
  EnumWindows(
      [](HWND w, LPARAM p) -> BOOL {
        if (IsWindowVisible(w) && classOf(w) == L"#32770") reinterpret_cast<std::vector<HWND>*>(p)->push_back(w);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&out));
  return out;
}

// Every control inside the window, the window's own ones first.
std::vector<HWND> controls(HWND top) {
  std::vector<HWND> all;
  EnumChildWindows(
      top,
      [](HWND w, LPARAM p) -> BOOL {
        reinterpret_cast<std::vector<HWND>*>(p)->push_back(w);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&all));
  std::vector<HWND> out;
  for (HWND w : all)
    if (GetParent(w) == top) out.push_back(w);
  for (HWND w : all)
    if (GetParent(w) != top) out.push_back(w);
  return out;
}

ordered_json describe(HWND top) {
  ordered_json d;
  d["title"] = narrow(textOf(top));
  d["controls"] = ordered_json::array();
  for (HWND w : controls(top)) {
    if (!IsWindowVisible(w)) continue;
    ordered_json c;
    c["id"] = GetDlgCtrlID(w);
    c["class"] = narrow(classOf(w));
    c["text"] = narrow(textOf(w));
    c["enabled"] = IsWindowEnabled(w) != 0;
    if (classOf(w) == L"Button") c["default"] = (GetWindowLongW(w, GWL_STYLE) & BS_TYPEMASK) == BS_DEFPUSHBUTTON;
    d["controls"].push_back(c);
  }
  return d;
}

bool shows(HWND top, const std::wstring& text) {
  if (textOf(top).find(text) != std::wstring::npos) return true;
  for (HWND w : controls(top))
    if (IsWindowVisible(w) && textOf(w).find(text) != std::wstring::npos) return true;
  return false;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::wstring verb = argc > 1 ? argv[1] : L"";
  if (verb == L"list" && argc == 2) {
    ordered_json out = ordered_json::array();
    for (HWND w : dialogWindows()) out.push_back(describe(w));
    std::string s = out.dump() + "\n";
    std::fwrite(s.data(), 1, s.size(), stdout);
    return 0;
  }
  if (verb == L"click" && argc == 4) {
    int id = _wtoi(argv[3]);
    for (HWND top : dialogWindows()) {
      if (!shows(top, argv[2])) continue;
      for (HWND w : controls(top)) {
        if (GetDlgCtrlID(w) != id || !IsWindowVisible(w) || !IsWindowEnabled(w)) continue;
        PostMessageW(GetParent(w), WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(w));
        return 0;
      }
    }
    std::fputs("no such dialog or control\n", stderr);
    return 1;
  }
  std::fputs("usage: dialogs list | dialogs click TEXT ID\n", stderr);
  return 2;
}

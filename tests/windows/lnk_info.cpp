// lnk_info FILE.lnk: prints what the shell reads from a shortcut file, as one JSON object (target,
// arguments, working folder, icon and description), so the Wine tests can check the installer's
// shortcuts the way Windows will see them.

#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/wide.h"

using agent::narrow;

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argc != 2) {
    std::fputs("usage: lnk_info FILE.lnk\n", stderr);
    return 2;
  }
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 1;
  IShellLinkW* link = nullptr;
  IPersistFile* file = nullptr;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                              reinterpret_cast<void**>(&link))) ||
      FAILED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file))) ||
      FAILED(file->Load(argv[1], STGM_READ))) {
    std::fputs("cannot read the shortcut\n", stderr);
    return 1;
  }
  wchar_t buf[MAX_PATH * 4];
  nlohmann::ordered_json out;
  auto text = [&](const char* key, auto call) {
    buf[0] = L'\0';
    out[key] = SUCCEEDED(call()) ? narrow(buf) : std::string();
  };
  const int n = MAX_PATH * 4;
  text("target", [&] { return link->GetPath(buf, n, nullptr, SLGP_RAWPATH); });
  text("arguments", [&] { return link->GetArguments(buf, n); });
  text("working_dir", [&] { return link->GetWorkingDirectory(buf, n); });
  int icon = 0;
  text("icon", [&] { return link->GetIconLocation(buf, n, &icon); });
  out["icon_index"] = icon;
  text("description", [&] { return link->GetDescription(buf, n); });
  std::string s = out.dump() + "\n";
  std::fwrite(s.data(), 1, s.size(), stdout);
  file->Release();
  link->Release();
  CoUninitialize();
  return 0;
}

#include <windows.h>

#include <system_error>

#include "base/text.h"
#include "base/wide.h"
#include "platform/platform.h"
#include "platform/platform_common.h"
#include "platform/process.h"
#include "platform/tools_windows.h"

namespace agent {

namespace {

constexpr char kRunKey[] = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// The shortcut script is fixed text: the executable path reaches it only through KPA_EXE, so no
// path can change what the script does. No double quotation marks, which would need escaping on
// the way through the command line.
constexpr char kShortcutScript[] =
    "$ErrorActionPreference = 'Stop'; "
    "$exe = $env:KPA_EXE; "
    "if (-not $exe) { throw 'KPA_EXE is empty' }; "
    "$shell = New-Object -ComObject WScript.Shell; "
    "foreach ($name in @('Desktop', 'Programs')) { "
    "$dir = $shell.SpecialFolders.Item($name); "
    "if (-not $dir) { continue }; "
    "$lnk = $shell.CreateShortcut([System.IO.Path]::Combine($dir, 'Kovra Print Agent.lnk')); "
    "$lnk.TargetPath = $exe; "
    "$lnk.WorkingDirectory = [System.IO.Path]::GetDirectoryName($exe); "
    "$lnk.IconLocation = $exe + ',0'; "
    "$lnk.Description = 'Kovra Print Agent - prints your shop''s QR orders'; "
    "$lnk.Save() }";

// Console tools write to a pipe in the OEM code page (WMIC in UTF-16); the agent wants UTF-8, or
// a printer name with an accent would not match when it is handed back to the print program.
std::string toolText(const std::string& raw) {
  std::string t = decodeUtf16Output(raw);
  if (t != raw || toValidUtf8(raw) == raw) return t;
  int n = MultiByteToWideChar(CP_OEMCP, 0, raw.data(), static_cast<int>(raw.size()), nullptr, 0);
  if (n <= 0) return raw;
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_OEMCP, 0, raw.data(), static_cast<int>(raw.size()), w.data(), n);
  return narrow(w);
}

}  // namespace

Result<std::string> runTool(std::chrono::milliseconds limit, const std::string& program,
                            const std::vector<std::string>& args) {
  auto out = runOut(limit, program, args);
  if (!out) return out;
  return toolText(*out);
}

namespace {

std::string hostName() {
  DWORD n = 0;
  GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &n);
  if (n == 0) return "";
  std::wstring buf(n, L'\0');
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf.data(), &n)) return "";
  buf.resize(n);
  return narrow(buf);
}

}  // namespace

std::string platMachineID(const PlatformTiming& timing) {
  if (auto out = runTool(timing.machineQuery, "reg",
                         {"query", "HKLM\\SOFTWARE\\Microsoft\\Cryptography", "/v", "MachineGuid"}))
    if (auto guid = machineGuidFromReg(*out)) return *guid;
  return hostIdentity(hostName());
}

void platPrinterPrefs(const std::string& printer) {
  std::string name = trim(printer).empty() ? platDefaultPrinter() : printer;
  if (name.empty()) return;
  // PrintUIEntry splits the rest of its command line with a parser of its own; a quotation mark
  // in the name could end the name there and make the rest options of the printer tool.
  if (name.find('"') != std::string::npos) return;
  (void)startDetached("rundll32", {"printui.dll,PrintUIEntry", "/e", "/n", name});
}

std::filesystem::path findBrowser() {
  auto env = [](const char* name) -> std::filesystem::path {
    std::wstring v = envW(widen(name).c_str());
    return v.empty() ? std::filesystem::path() : std::filesystem::path(v);
  };
  for (const auto& candidate : windowsBrowserCandidates(env)) {
    std::error_code ec;
    auto st = std::filesystem::status(candidate, ec);
    if (!ec && std::filesystem::exists(st)) return candidate;
  }
  return {};
}

void platOpenWindow(const std::string& url, int width, int height) {
  auto browser = findBrowser();
  if (browser.empty()) {
    (void)startDetached("rundll32", {"url.dll,FileProtocolHandler", url});
    return;
  }
  (void)startDetached(pathToUtf8(browser), browserArgs(url, width, height, browserProfileDir()));
}

Result<void> platCreateShortcuts(const std::filesystem::path& exePath, const PlatformTiming& timing) {
  RunOptions o;
  o.limit = timing.shortcuts;
  o.capture = Capture::Together;
  o.env = {{"KPA_EXE", pathToUtf8(exePath)}};
  auto r = run("powershell",
               {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", kShortcutScript}, o);
  if (r.status) return {};
  r.out = toolText(r.out);
  return fail(shortcutFailureText(r));
}

Result<void> platAutoStart(bool on, const std::filesystem::path& exePath) {
  RunOptions o;
  o.capture = Capture::Together;
  o.limit = std::chrono::seconds(30);
  if (!on) {
    // REG fails the same way when there is no such value, which is what "off" wants anyway.
    o.capture = Capture::None;
    (void)run("reg", {"delete", kRunKey, "/v", kAutoStartValue, "/f"}, o);
    return {};
  }
  // Built step by step: GCC 12 at -O3 gives a false -Wrestrict for "literal" + string here.
  std::string data = "\"";
  data += pathToUtf8(exePath);
  data += "\" --background";
  auto r = run("reg", {"add", kRunKey, "/v", kAutoStartValue, "/t", "REG_SZ", "/d", data, "/f"}, o);
  if (r.status) return {};
  return fail(shortcutFailureText(r));
}

}  // namespace agent

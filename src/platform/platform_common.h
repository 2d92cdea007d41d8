#pragma once

// The parts of the platform layer that are the same on every system: what is passed to the
// outside programs, how their output is read, and the failure texts. Kept apart from the
// per-system files so the rules can be checked anywhere.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/process.h"

namespace agent {

// UTF-8 text <-> paths, the same on every system (a plain std::string path on Windows would be
// read in the ANSI code page).
std::filesystem::path pathFromUtf8(std::string_view s);
std::string pathToUtf8(const std::filesystem::path& p);

// Tool output as text: UTF-16LE (with a byte-order mark, or with zero bytes as ASCII text in
// UTF-16 has) becomes UTF-8; anything else is left as it is.
std::string decodeUtf16Output(std::string_view raw);

// runOut's shape, so the two-try queries can be checked with made-up tools.
using ToolRunner =
    std::function<Result<std::string>(std::chrono::milliseconds, const std::string&, const std::vector<std::string>&)>;

// The Windows printer queries: PowerShell first, then WMIC without its "Name" heading.
std::vector<std::string> printersFromTools(const ToolRunner& run, std::chrono::milliseconds limit);
std::string defaultPrinterFromTools(const ToolRunner& run, std::chrono::milliseconds limit);
// The GUID from `reg query ... /v MachineGuid` output: the last field of the first line that
// holds "MachineGuid".
std::optional<std::string> machineGuidFromReg(std::string_view regOutput);
// "HOST-" and the first 12 lowercase hex digits of the SHA-1 digest of the host name.
std::string hostIdentity(std::string_view hostName);

// The Linux default printer from `lpstat -d`: the part after "system default destination: ".
std::string defaultPrinterFromLpstat(std::string_view out);

// The print program's arguments: "-print-to" NAME or "-print-to-default" (for a blank name),
// then "-print-settings" SETTINGS "-silent" FILE.
std::vector<std::string> sumatraArgs(const std::string& printer, const std::string& settings, const std::string& file);
std::string sumatraNotFoundText(const std::filesystem::path& path);
// "printer=%q settings=%q -> DETAIL": DETAIL is what the program wrote on standard error and
// standard output, trimmed, else the run error's text.
std::string sumatraFailureText(const std::string& printer, const std::string& settings, const RunResult& r);
// "%v %s": the run error's text, a blank and the captured output trimmed.
std::string shortcutFailureText(const RunResult& r);

// The browser locations, in the order tried: for each of the base folders ProgramFiles(x86),
// ProgramFiles and LocalAppData that is set, Edge and then Chrome below it.
std::vector<std::filesystem::path> windowsBrowserCandidates(
    const std::function<std::filesystem::path(const char* name)>& env);
// The nine arguments of the app-mode browser window.
std::vector<std::string> browserArgs(const std::string& url, int width, int height,
                                     const std::filesystem::path& profileDir);
// The browser profile folder of the agent window, inside the data directory.
std::filesystem::path browserProfileDir();

// Whether a window title (UTF-8) ends with the agent window's title suffix.
bool isAgentWindowTitle(std::string_view title);

// Percent-escapes everything but the unreserved characters, for one path segment of a URL.
std::string urlEscapeSegment(std::string_view s);

// The desktop entry of the agent: Exec holds the path between quotation marks, escaped by the
// desktop-entry rules, followed by " --background" when asked.
std::string desktopEntry(const std::filesystem::path& exePath, bool background);
// One Exec argument between quotation marks, with the escapes the desktop-entry format wants
// inside them and in a string value.
std::string desktopExecArg(std::string_view arg);
// XDG_DESKTOP_DIR from the text of a user-dirs.dirs file, with $HOME expanded.
std::optional<std::filesystem::path> desktopDirFromUserDirs(std::string_view text, const std::filesystem::path& home);

}  // namespace agent

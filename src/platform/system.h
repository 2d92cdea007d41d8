#pragma once

// The few facts and hooks of the running process that start-up needs from the operating system.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/platform.h"

namespace agent {

// The command line after the program name, as UTF-8.
std::vector<std::string> platArgs(int argc, char** argv);
// The full path of the running executable, or empty when the system cannot tell.
std::filesystem::path platExePath();
// The folder part of it; "." when the path cannot be had.
std::filesystem::path exeDir();
// The user's configuration folder (roaming AppData on Windows, XDG_CONFIG_HOME or ~/.config on
// Linux), or empty when there is none.
std::filesystem::path platUserConfigDir();
// The system temp folder, or empty when unknown.
std::filesystem::path platTempDir();
int64_t platProcessId();
// How many descriptors (files, sockets, pipes) the process may hold at once, where the system sets
// a limit low enough to matter: the soft RLIMIT_NOFILE on Linux. None on Windows, whose sockets
// and handles have no such limit.
std::optional<size_t> platDescriptorLimit();
// Raises that limit as far as the system lets a process raise it by itself (the soft RLIMIT_NOFILE
// to the hard one on Linux, where the usual soft 1,024 would hold the local server well below its
// connection cap); nothing on Windows. A failure leaves the limit as it was.
void platRaiseDescriptorLimit();
// Waits up to the limit for the process with that id to end; true once it has (or when there is
// no such process), false while it still runs.
bool platWaitProcessEnd(int64_t pid, std::chrono::milliseconds limit);

// Creates a folder and its missing parents, 0700 where the file system has permission bits.
bool platMakeDirs(const std::filesystem::path& dir);
// Makes sure `dir` is a folder of this user's alone, creating it (and its parents) when missing.
// On Linux the temp folder is shared by every user of the machine, so a folder of that name that
// another user made, or a link in its place, is refused rather than written into; a folder of this
// user's that others may enter is closed to them. The error names the folder and what is wrong.
Result<void> platPrivateDir(const std::filesystem::path& dir);

// Standard output and error of a windowed program reach whoever redirected them.
void platWriteStdout(std::string_view text);
void platWriteStderr(std::string_view text);

// From now on the interrupt and terminate signals (SIGINT and SIGTERM; on Windows Ctrl+C,
// Ctrl+Break and console close, and log-off and shut-down, which a windowed program hears of only
// through WM_ENDSESSION in a top-level window: a hidden one of the class kSessionWindowClass, on a
// thread of its own) no longer end the process; platWaitForSignal returns when the first arrives.
// Call before any other thread starts.
void platCatchSignals(const PlatformTiming& timing = {});
void platWaitForSignal();
// Says that the shutdown that followed platWaitForSignal is done. Windows ends a program as soon as
// it has answered WM_ENDSESSION, so the answer waits for this (or for timing.endSession, at most).
void platShutdownDone();
inline constexpr char kSessionWindowClass[] = "KovraPrintAgentSession";

// Ends the process at once with the given status, after flushing standard output.
[[noreturn]] void platExit(int status);

// The last guard of a task: an exception escaping `fn` is written as one line on standard error
// ("unexpected error in the TASK: WHAT") instead of ending the process. False when one escaped.
bool runGuarded(std::string_view task, const std::function<void()>& fn) noexcept;
// For a task that must run for the life of the process: runs `fn` again, a pause after each
// unexpected error, until it returns normally.
void keepRunning(std::string_view task, const std::function<void()>& fn,
                 std::chrono::milliseconds pause = std::chrono::seconds(1)) noexcept;

}  // namespace agent

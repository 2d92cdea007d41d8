#pragma once

// The parts of the platform layer that are the same on every system: what is passed to the
// outside programs, how their output is read, and the failure texts. Kept apart from the
// per-system files so the rules can be checked anywhere.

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
#include "platform/process.h"

namespace agent {

// UTF-8 text <-> paths, the same on every system (a plain std::string path on Windows would be
// read in the ANSI code page).
std::filesystem::path pathFromUtf8(std::string_view s);
std::string pathToUtf8(const std::filesystem::path& p);

// Tool output as text: UTF-16LE (with a byte-order mark, or with zero bytes as ASCII text in
// UTF-16 has) becomes UTF-8; anything else is left as it is.
std::string decodeUtf16Output(std::string_view raw);

// True when an argument, or a name or value of the extra environment, holds a zero byte: no system
// can pass one on, and a program handed the cut text would do something other than asked.
bool holdsZeroByte(const std::vector<std::string>& args, const RunOptions* options);

// runOut's shape, so the two-try queries can be checked with made-up tools.
using ToolRunner =
    std::function<Result<std::string>(std::chrono::milliseconds, const std::string&, const std::vector<std::string>&)>;

// The Windows printer queries: PowerShell first, then WMIC without its "Name" heading.
std::vector<std::string> printersFromTools(const ToolRunner& run, std::chrono::milliseconds limit);
std::string defaultPrinterFromTools(const ToolRunner& run, std::chrono::milliseconds limit);
// The Windows printer list and default printer: the spooler's answer, and only when the spooler
// answered with an error the two tools. A spooler that knows no default printer answers an empty
// name, not an error.
using SpoolerQuery = std::function<Result<std::vector<std::string>>()>;
using SpoolerDefault = std::function<Result<std::string>()>;
std::vector<std::string> printersFromSpooler(const SpoolerQuery& spooler, const ToolRunner& run,
                                             std::chrono::milliseconds limit);
std::string defaultPrinterFromSpooler(const SpoolerDefault& spooler, const ToolRunner& run,
                                      std::chrono::milliseconds limit);
// The GUID from `reg query ... /v MachineGuid` output: the last field of the first line that
// holds "MachineGuid".
std::optional<std::string> machineGuidFromReg(std::string_view regOutput);
// "HOST-" and the first 12 lowercase hex digits of the SHA-1 digest of the host name.
std::string hostIdentity(std::string_view hostName);

// A printer's state from what an IPP print server says of it: printer-state (3 idle,
// 4 processing, 5 stopped), the printer-state-reasons keywords (with or without their -error,
// -warning or -report ending) and printer-is-accepting-jobs.
PrinterState printerStateFromIpp(int state, const std::vector<std::string>& reasons, bool accepting);
// The same from the Windows spooler: the Status and Attributes bits of PRINTER_INFO_2.
PrinterState printerStateFromSpooler(uint32_t status, uint32_t attributes);
// What stands in the way of printing, in plain words behind "the printer ", such as "the printer
// is paused and is out of paper"; empty for a ready printer with nothing to report.
std::string printerStateWords(const PrinterState& state);
// The printer's own words for a failure: its state in plain words with its printer-state-message
// behind them in brackets, leaving out a message that only says the same ("Paused").
std::string printerWords(const PrinterState& state, std::string_view message);

// The print-settings string as the standard IPP job attributes, name and value, in the order of
// its tokens: the page range as page-ranges, odd/even as page-set, fit/noscale as print-scaling,
// monochrome/color as print-color-mode, Nx as copies (with collated copies asked for when N is
// more than 1), duplexlong/simplex as sides, paper=A3 as media. A token the print server has no
// attribute for is left out.
std::vector<std::pair<std::string, std::string>> ippJobAttributes(std::string_view settings);
// A page list as the print server takes it: ascending ranges that neither overlap nor touch, each
// written as "N" or "N-M" ("5,2" becomes "2,5", "1-3,2" "1-3", "4-2" "2-4"). Page 0 is read as page
// 1; an item that is not a number or a range of two numbers is left out.
std::string ippPageRanges(std::string_view pages);
// The document-format of a file the print server converts itself, by its extension.
std::string documentFormatFor(const std::filesystem::path& file);

// How a print job at the print server ended, for the shop keeper. jobState is IPP job-state
// (6 stopped, 7 canceled, 8 aborted, 9 completed; anything else: still not done when the time
// ran out); printerWords is the printer's own message, or its state in plain words.
std::string jobEndText(int jobState, std::chrono::milliseconds limit, std::string_view printerWords);
// A job that was printing and then counted no page or byte for the limit.
std::string jobStalledText(std::chrono::milliseconds limit, std::string_view printerWords);
// A job still printing when the cap on a whole print ran out.
std::string jobCapText(std::chrono::milliseconds cap, std::string_view printerWords);
// The print server answered nothing about the job for the limit.
std::string serverSilentText(std::chrono::milliseconds limit);
// The same when not even the cancel reached the server: the job may still print once it is back.
std::string serverGoneText(std::chrono::milliseconds limit);
// The printer went away from the print server while its job waited.
std::string printerRemovedText(std::string_view printer);
// What a print run says of itself when its caller stopped it before the job's end was known.
inline constexpr char kPrintStoppedText[] = "the print was stopped before the print server finished the job";

// What became of a job that the print server no longer knows (a server that keeps no history
// forgets a job as soon as it ends), decided from what can still be seen: the job's state at the
// last look (0: never seen), whether its printer is still set up and the printer's state now.
struct LostJob {
  bool printed = false;
  std::string text;  // printed: the note for the order's steps; otherwise the failure text
};
LostJob lostJobOutcome(int lastState, bool printerThere, const PrinterState& printer, std::string_view printerName);
inline constexpr char kLostJobNote[] =
    "The print server kept no record of this job once it left the queue, so it is counted as printed.";

// A job in a Windows printer's queue as the spooler lists it: its id, its document's name and its
// JOB_STATUS_* bits.
struct SpoolerJob {
  uint32_t id = 0;
  std::string document;
  uint32_t status = 0;
};
// The print program's job among a queue's jobs: the one with the job's id, unless its document is
// another file (the spooler counts ids from 1 again after a restart); else the newest whose document
// is the printed file.
std::optional<SpoolerJob> findSpoolerJob(const std::vector<SpoolerJob>& queue, const PrintJobRef& job);
// What settling a job in a Windows queue comes to, from the job as the queue shows it (none: not
// listed): printed when the spooler says so; not printed, after it is deleted, while it waits or
// prints; a job no longer listed counts as printed once the spooler had it (an id), as the spooler
// drops jobs it has printed, and as not printed when it was never seen there.
struct SpoolerSettle {
  JobFate fate = JobFate::NotPrinted;
  bool remove = false;  // delete the job from the queue
  std::string note;     // for a job counted as printed without the spooler saying so
};
SpoolerSettle spoolerSettle(const std::optional<SpoolerJob>& listed, const PrintJobRef& job);
inline constexpr char kSpoolerLostJobNote[] =
    "The printer's queue no longer lists this job, so it is counted as printed.";

// Whether a document in a printer's queue is the printed file: its name, alone or at the end of a
// path (print programs name their documents either way), without regard to letter case; or the
// name without its extension.
bool spoolerDocumentIs(std::string_view document, std::string_view fileName);

// The stand-in print program on Linux: the print program in `folder` when the folder holds one,
// else (for an empty folder) what the KPA_PRINT_PROGRAM value names: a folder holding the print
// program under its name, or the program itself. None: print through the print server.
std::optional<std::filesystem::path> standInPrintProgram(const std::filesystem::path& folder,
                                                         std::string_view variable);
// A print program named by KPA_PRINT_PROGRAM that is not there.
std::string printProgramMissingText(const std::filesystem::path& path);

// The print program's arguments: "-print-to" NAME or "-print-to-default" (for a blank name),
// then "-print-settings" SETTINGS "-silent" FILE.
std::vector<std::string> sumatraArgs(const std::string& printer, const std::string& settings, const std::string& file);
std::string sumatraNotFoundText(const std::filesystem::path& path);
// A sentence for the shop keeper (what happened, what to do), then "Details: " and
// printer="NAME" settings="SETTINGS" -> DETAIL, the two values quoted (see quote in base/text.h);
// DETAIL is what the program wrote on standard error and standard output, trimmed, else the run
// error's text, with how much of the output was not kept.
std::string sumatraFailureText(const std::string& printer, const std::string& settings, const RunResult& r);
// The run error's text, a blank and the captured output trimmed, with how much was not kept.
std::string shortcutFailureText(const RunResult& r);

// Runs a print program (found at `program`) for one file, as platRunSumatra does; whileRunning is
// asked every `every` while it runs and ends it by answering false.
Result<void> runPrintProgram(const std::filesystem::path& program, const std::string& printer,
                             const std::string& settings, const std::string& file, const PlatformTiming& timing,
                             const std::function<bool()>& whileRunning = {},
                             std::chrono::milliseconds every = std::chrono::milliseconds(250));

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

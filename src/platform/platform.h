#pragma once

// Every operation that touches the operating system's printers, programs, windows and desktop.
// One implementation per system, in the files named for it (*_windows.cpp, *_posix.cpp). None of
// them keeps state between calls except the window search, which is one at a time.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace agent {

// The limits of the outside programs the agent waits for. Tests pass shorter ones.
struct PlatformTiming {
  std::chrono::milliseconds printerQuery{20000};  // each try of the printer list and the default printer
  std::chrono::milliseconds machineQuery{10000};
  // One run of the print program; at the print server, how long a job may go without progress
  // (waiting in the queue, held, stopped, or printing without a page counted) before it is
  // canceled.
  std::chrono::milliseconds print{180000};
  // The longest a print-server job that keeps making progress is followed before it is canceled.
  std::chrono::milliseconds printCap{1800000};
  // How often the printer's state is read again while a job waits on it.
  std::chrono::milliseconds printerLook{3000};
  // How often the printer's queue is looked at for the print program's job while it runs (Windows).
  std::chrono::milliseconds spoolerLook{500};
  std::chrono::milliseconds shortcuts{30000};
  std::chrono::milliseconds focus{10000};  // the window tool on Linux
  // At log-off and shut-down, how long Windows is kept waiting for the agent's shutdown: about what
  // Windows gives a program before it offers to end it.
  std::chrono::milliseconds endSession{5000};
};

inline constexpr char kSumatraFileName[] = "SumatraPDF-3.6.1-64.exe";
// The agent window page ends its title with this: U+00B7, a blank and "Print Agent".
inline constexpr char kWindowTitleSuffix[] = "\xC2\xB7 Print Agent";
inline constexpr char kShortcutName[] = "Kovra Print Agent.lnk";
inline constexpr char kShortcutDescription[] = "Kovra Print Agent - prints your shop's QR orders";
inline constexpr char kAutoStartValue[] = "KovraPrintAgent";
inline constexpr char kDesktopFileName[] = "kovra-print-agent.desktop";

// What the window shows of one printer. State: "ready", "printing", "paused" (held on purpose,
// for example from the printer's queue), "stopped" (held by a fault), "offline". Reasons: what
// the shop keeper can put right, as fixed keys: "out-of-paper", "paper-jam", "door-open",
// "toner-low", "toner-empty", "ink-low", "ink-empty". Accepting is false for a printer whose
// queue turns jobs away.
struct PrinterState {
  std::string State = "ready";
  std::vector<std::string> Reasons;
  bool Accepting = true;

  bool operator==(const PrinterState&) const = default;
  template <class V>
  void fields(V& v) {
    v("state", State);
    v("reasons", Reasons);
    v("accepting", Accepting);
  }
};

// The printers as one question to the system finds them: the names in the system's order, the
// default printer (empty when there is none) and the state of each name.
struct PrinterSet {
  std::vector<std::string> names;
  std::string defaultName;
  std::vector<std::pair<std::string, PrinterState>> states;
};

// The printer refresh: list, default and states. Empty when none can be had.
PrinterSet platPrinters(const PlatformTiming& timing = {});
// Installed printers in the system's order; empty when none can be had.
std::vector<std::string> platListPrinters(const PlatformTiming& timing = {});
// The default printer's name, or empty text.
std::string platDefaultPrinter(const PlatformTiming& timing = {});
// The machine identity sent to the portal; never fails (falls back to a digest of the host name).
std::string platMachineID(const PlatformTiming& timing = {});
// Opens the printing-preferences dialog of a printer (blank: the default printer), not waited for.
void platPrinterPrefs(const std::string& printer);

// The print program beside the agent: `folder` (empty: the executable's folder) and the fixed name.
std::filesystem::path sumatraPath(const std::filesystem::path& folder = {});
// Names the stand-in print program on Linux, or the folder that holds it under the print
// program's name; without it (and without a folder given to platPrint) orders print through CUPS.
inline constexpr char kPrintProgramVariable[] = "KPA_PRINT_PROGRAM";
// Prints one file on one printer (blank: the default printer) with a print-settings string and
// waits for the print program. The error is the text the shop keeper sees behind "Printer error: ".
Result<void> platRunSumatra(const std::string& printer, const std::string& settings, const std::string& file,
                            const PlatformTiming& timing = {}, const std::filesystem::path& folder = {});

// A job at the print server, as a print run hands it to its caller the moment the job exists, so
// that what a stop or a kill leaves behind can be settled with the print server afterwards
// (platSettleJob). Kept with the order in the list of jobs in hand.
struct PrintJobRef {
  std::string printer;   // the printer whose queue holds the job
  int64_t id = 0;        // the print server's job id; 0 while it is not known
  std::string document;  // the document's name in the printer's queue (how the spooler's job is found)

  bool operator==(const PrintJobRef&) const = default;
  template <class V>
  void fields(V& v) {
    v("printer", printer);
    v("id", id);
    v("document", document);
  }
};

// What a print run tells its caller while it runs, on the print run's own thread. Any member may
// be left empty.
struct PrintWatch {
  // The job exists at the print server; called again when more of it becomes known. On Windows it
  // is called before the print program starts, with the queue and the document's name and the id 0,
  // and again with the id once the spooler shows the job.
  std::function<void(const PrintJobRef&)> created;
  // The job waits on its printer: why, in plain words ("the printer is paused"); empty text once
  // it moves on again.
  std::function<void(const std::string&)> waiting;
  // Once true, the run stops waiting for its job and returns at once with an error; the job is
  // left as it is, for platSettleJob.
  const std::atomic<bool>* stop = nullptr;
  // The run failed and could not take its job out of the print server's queue (the server had
  // stopped answering): the job may still print once the server is back, so what became of it is
  // for platSettleJob to say later. Called before the run returns its error.
  std::function<void()> unsettled;
};

// What a print run that succeeded knows of its job.
struct PrintDone {
  // A word for the order's steps when the print server could not confirm the job's end (it kept
  // no record of it); empty when it said the job completed.
  std::string note;
};

// Prints one file. On Windows through the print program (SumatraPDF) in `folder`, else beside the
// agent; the print program's job in the printer's queue is handed to watch.created as soon as it
// is seen. On Linux through CUPS, followed by the job's id until it completes; a print program (the
// stand-in of the tests and the demo) only when `folder` holds one or KPA_PRINT_PROGRAM names one.
// The error is the text the shop keeper sees behind "Printer error: ".
Result<PrintDone> platPrint(const std::string& printer, const std::string& settings, const std::string& file,
                            const PlatformTiming& timing = {}, const std::filesystem::path& folder = {},
                            const PrintWatch& watch = {});

// What became of a job that a print run left at the print server.
enum class JobFate {
  Printed,     // the print server says it completed
  NotPrinted,  // it had not completed; it is cancelled now, so it never prints later
  // The print server could not be asked (not running yet, not answering), or did not take the
  // cancel: the job may still print once the server is back, so nothing is known yet. Ask again
  // later.
  Unknown,
};
// Settles a job that a stopped print run (or one of an earlier run of the agent) left at the print
// server: asks the server about it, and cancels it unless it completed. A job the server no longer
// knows counts as printed when it had reached the server (an id) and its printer is still there,
// since a server that keeps no history forgets jobs as they complete; `note`, when given, then
// gets a word for the order's steps, as PrintDone::note. A server (or spooler) that cannot be
// reached, or that still holds the job after the cancel, gives Unknown.
JobFate platSettleJob(const PrintJobRef& job, const PlatformTiming& timing = {}, std::string* note = nullptr);

// Which way orders print on this computer, for the window: "print-program" (the print program:
// SumatraPDF on Windows, a stand-in on Linux) or "print-server" (CUPS on Linux).
std::string platPrintPath(const std::filesystem::path& folder = {});

// The browser that shows the agent window in app mode, or empty when there is none.
std::filesystem::path findBrowser();
// The size of the agent window.
inline constexpr int kWindowWidth = 1280;
inline constexpr int kWindowHeight = 860;
// Starts the agent window for an address and a size and returns at once.
void platOpenWindow(const std::string& url, int width, int height);
// Brings the agent window to the front when there is one.
void platFocusWindow(const PlatformTiming& timing = {});

// Creates the Desktop and Start-menu shortcuts for the executable.
Result<void> platCreateShortcuts(const std::filesystem::path& exePath, const PlatformTiming& timing = {});
// Makes the agent start (with --background) when the user logs on, or stops that. A failure to
// switch it on is returned; switching off fails quietly (there may be nothing to remove).
Result<void> platAutoStart(bool on, const std::filesystem::path& exePath);

}  // namespace agent

// Printers on Windows from the print spooler: EnumPrintersW for the local and connected printers,
// GetDefaultPrinterW, and GetPrinterW level 2 for each printer's status. PowerShell and then WMIC
// are asked only when the spooler answers with an error: WMIC is gone from current Windows 11
// releases and PowerShell is often locked down on shop computers.

#include <windows.h>
#include <winspool.h>

#include <optional>
#include <system_error>
#include <vector>

#include "base/text.h"
#include "base/wide.h"
#include "platform/platform.h"
#include "platform/platform_common.h"
#include "platform/tools_windows.h"

namespace agent {

namespace {

std::string spoolerError(const char* what) {
  return std::string(what) + " failed with Windows error " + std::to_string(GetLastError());
}

Result<std::vector<std::string>> spoolerPrinters() {
  const DWORD flags = PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS;
  std::vector<BYTE> buf;
  DWORD needed = 0, count = 0;
  // The list can grow between the two calls; try again with the new size.
  for (int tries = 0; tries < 4; ++tries) {
    if (EnumPrintersW(flags, nullptr, 4, buf.empty() ? nullptr : buf.data(), static_cast<DWORD>(buf.size()), &needed,
                      &count)) {
      std::vector<std::string> names;
      auto* info = reinterpret_cast<const PRINTER_INFO_4W*>(buf.data());
      for (DWORD i = 0; i < count; ++i)
        if (info[i].pPrinterName && *info[i].pPrinterName) names.push_back(narrow(info[i].pPrinterName));
      return names;
    }
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) break;
    buf.assign(needed, 0);
  }
  return fail(spoolerError("EnumPrintersW"));
}

Result<std::string> spoolerDefault() {
  DWORD n = 0;
  if (!GetDefaultPrinterW(nullptr, &n)) {
    DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND) return std::string();  // the spooler knows no default
    if (e != ERROR_INSUFFICIENT_BUFFER) return fail(spoolerError("GetDefaultPrinterW"));
  }
  std::wstring name(n, L'\0');
  if (!GetDefaultPrinterW(name.data(), &n)) return fail(spoolerError("GetDefaultPrinterW"));
  name.resize(wcsnlen(name.c_str(), name.size()));
  return narrow(name);
}

// Level 2 of one printer; a printer that cannot be opened is reported as it was listed.
PrinterState spoolerState(const std::string& name) {
  std::wstring w = widen(name);
  HANDLE h = nullptr;
  if (!OpenPrinterW(w.data(), &h, nullptr)) return {};
  PrinterState s;
  DWORD needed = 0;
  GetPrinterW(h, 2, nullptr, 0, &needed);
  if (needed > 0) {
    std::vector<BYTE> buf(needed);
    if (GetPrinterW(h, 2, buf.data(), needed, &needed)) {
      auto* info = reinterpret_cast<const PRINTER_INFO_2W*>(buf.data());
      s = printerStateFromSpooler(info->Status, info->Attributes);
    }
  }
  ClosePrinter(h);
  return s;
}

}  // namespace

std::vector<std::string> platListPrinters(const PlatformTiming& timing) {
  return printersFromSpooler(spoolerPrinters, runTool, timing.printerQuery);
}

std::string platDefaultPrinter(const PlatformTiming& timing) {
  return defaultPrinterFromSpooler(spoolerDefault, runTool, timing.printerQuery);
}

PrinterSet platPrinters(const PlatformTiming& timing) {
  PrinterSet set;
  set.names = platListPrinters(timing);
  set.defaultName = platDefaultPrinter(timing);
  for (const auto& n : set.names) set.states.emplace_back(n, spoolerState(n));
  return set;
}

namespace {

// One printer of the spooler, open for questions about its jobs.
class SpoolerPrinter {
 public:
  explicit SpoolerPrinter(const std::string& name) {
    std::wstring w = widen(name);
    PRINTER_DEFAULTSW access{nullptr, nullptr, PRINTER_ACCESS_USE};
    if (!OpenPrinterW(w.data(), &h_, &access)) {
      h_ = nullptr;
      openError_ = GetLastError();
    }
  }
  ~SpoolerPrinter() {
    if (h_) ClosePrinter(h_);
  }
  SpoolerPrinter(const SpoolerPrinter&) = delete;
  SpoolerPrinter& operator=(const SpoolerPrinter&) = delete;

  bool open() const { return h_ != nullptr; }
  // The printer could not be opened because there is no such printer (rather than a spooler that
  // is not running, or the print server of a shared printer that is away).
  bool gone() const { return openError_ == ERROR_INVALID_PRINTER_NAME; }

  // The printer's queue; none when the spooler will not list it.
  std::optional<std::vector<SpoolerJob>> queue() const {
    std::vector<SpoolerJob> out;
    if (!h_) return std::nullopt;
    std::vector<BYTE> buf(16 * 1024);
    DWORD needed = 0, count = 0;
    // The queue can grow between two calls; try again with the new size.
    for (int tries = 0; tries < 4; ++tries) {
      if (EnumJobsW(h_, 0, 100000, 1, buf.data(), static_cast<DWORD>(buf.size()), &needed, &count)) {
        auto* info = reinterpret_cast<const JOB_INFO_1W*>(buf.data());
        for (DWORD i = 0; i < count; ++i) out.push_back(jobOf(info[i]));
        return out;
      }
      if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) break;
      buf.assign(needed, 0);
    }
    return std::nullopt;
  }
  // One job by its id, when the spooler has it.
  std::optional<SpoolerJob> job(uint32_t id) const {
    if (!h_ || id == 0) return std::nullopt;
    DWORD needed = 0;
    GetJobW(h_, id, 1, nullptr, 0, &needed);
    if (needed == 0) return std::nullopt;
    std::vector<BYTE> buf(needed);
    if (!GetJobW(h_, id, 1, buf.data(), needed, &needed)) return std::nullopt;
    return jobOf(*reinterpret_cast<const JOB_INFO_1W*>(buf.data()));
  }
  // The print program's job: by its id first, which the spooler answers even where it will not
  // list a queue, then by its document's name. An error when neither could be asked.
  Result<std::optional<SpoolerJob>> lookFor(const PrintJobRef& ref) const {
    std::vector<SpoolerJob> seen;
    if (auto j = job(static_cast<uint32_t>(ref.id))) seen.push_back(*j);
    if (auto j = findSpoolerJob(seen, ref)) return j;
    auto listed = queue();
    if (!listed) return fail("the printer's queue could not be listed");
    return findSpoolerJob(*listed, ref);
  }
  std::optional<SpoolerJob> find(const PrintJobRef& ref) const {
    auto r = lookFor(ref);
    return r ? *r : std::nullopt;
  }
  bool remove(uint32_t id) const {
    return h_ && (SetJobW(h_, id, 0, nullptr, JOB_CONTROL_DELETE) || SetJobW(h_, id, 0, nullptr, JOB_CONTROL_CANCEL));
  }

 private:
  static SpoolerJob jobOf(const JOB_INFO_1W& j) {
    return {static_cast<uint32_t>(j.JobId), j.pDocument ? narrow(j.pDocument) : std::string(),
            static_cast<uint32_t>(j.Status)};
  }
  HANDLE h_ = nullptr;
  DWORD openError_ = 0;
};

bool stopped(const PrintWatch& w) { return w.stop && w.stop->load(); }

}  // namespace

Result<PrintDone> platPrint(const std::string& printer, const std::string& settings, const std::string& file,
                            const PlatformTiming& timing, const std::filesystem::path& folder,
                            const PrintWatch& watch) {
  auto program = sumatraPath(folder);
  std::error_code ec;
  if (auto st = std::filesystem::status(program, ec); ec || !std::filesystem::exists(st))
    return fail(sumatraNotFoundText(program));

  // The queue the print program will use, and the name its job will have there: SumatraPDF names a
  // print job after the printed file (the file's name, or its whole path in some releases).
  PrintJobRef ref{trim(printer).empty() ? spoolerDefault().value_or("") : printer, 0,
                  pathToUtf8(pathFromUtf8(file).filename())};
  // Said before the program starts: a kill while it spools still leaves the queue and the name to
  // find its job by.
  if (watch.created) watch.created(ref);

  std::optional<SpoolerPrinter> queue;
  if (!ref.printer.empty()) queue.emplace(ref.printer);
  auto lookForJob = [&] {
    if (ref.id != 0 || !queue || !queue->open()) return;
    if (auto j = queue->find(ref)) {
      ref.id = j->id;
      if (watch.created) watch.created(ref);
    }
  };
  std::string told;
  auto tell = [&](const std::string& words) {
    if (words == told) return;
    told = words;
    if (watch.waiting) watch.waiting(told);
  };
  auto nextPrinterLook = std::chrono::steady_clock::now();
  auto whileRunning = [&] {
    if (stopped(watch)) return false;
    lookForJob();
    if (auto now = std::chrono::steady_clock::now(); now >= nextPrinterLook && !ref.printer.empty()) {
      nextPrinterLook = now + timing.printerLook;
      tell(printerStateWords(spoolerState(ref.printer)));
    }
    return true;
  };
  auto r = runPrintProgram(program, printer, settings, file, timing, whileRunning, timing.spoolerLook);
  tell("");
  if (stopped(watch)) return fail(kPrintStoppedText);
  // The program may have spooled and ended between two looks.
  lookForJob();
  if (!r) {
    // What a failed or stopped-at-the-limit program left in the queue would print later, after
    // the order has failed.
    if (ref.id != 0 && queue && queue->open()) (void)queue->remove(static_cast<uint32_t>(ref.id));
    return std::unexpected(r.error());
  }
  return PrintDone{};
}

JobFate platSettleJob(const PrintJobRef& job, const PlatformTiming&, std::string* note) {
  if (job.printer.empty()) return JobFate::NotPrinted;
  SpoolerPrinter printer(job.printer);
  // A printer that is gone took its queue with it. A spooler that is not running keeps the queue
  // (as the print server of a shared printer that is away does), and may print the job later.
  if (!printer.open()) return printer.gone() ? JobFate::NotPrinted : JobFate::Unknown;
  auto listed = printer.lookFor(job);
  if (!listed) return JobFate::Unknown;
  auto settle = spoolerSettle(*listed, job);
  if (settle.remove) {
    uint32_t id = (*listed)->id;
    bool removed = printer.remove(id);
    if (auto again = printer.job(id)) {
      auto now = spoolerSettle(again, job);
      // It may have printed just before.
      if (now.fate == JobFate::Printed) return JobFate::Printed;
      // Still waiting in the queue, not even being deleted: it would print later.
      if (!removed && now.remove) return JobFate::Unknown;
    }
  }
  if (note && !settle.note.empty()) *note = settle.note;
  return settle.fate;
}

std::string platPrintPath(const std::filesystem::path&) { return "print-program"; }

}  // namespace agent

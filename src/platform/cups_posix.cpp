// Printers and printing on Linux through the CUPS print server, with libcups: the printer list,
// the default printer and each printer's state from one CUPS-Get-Printers, and a print as an IPP
// job whose attributes come from the print-settings string, followed by its id until the server
// says how it ended. Progress is what the server counts (pages, sheets, kilobytes, the move from
// waiting to printing): a job is given up only when it goes without any for the limit, or at the cap
// on a whole print. The server is the one the environment names (CUPS_SERVER, client.conf, else
// the local socket), as for every other program of the computer.

#include <cups/cups.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "base/text.h"
#include "platform/platform.h"
#include "platform/platform_common.h"

namespace agent {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr int kJobPending = 3, kJobHeld = 4, kJobProcessing = 5, kJobStopped = 6, kJobCanceled = 7, kJobAborted = 8,
              kJobCompleted = 9;

bool stopped(const PrintWatch& w) { return w.stop && w.stop->load(); }

constexpr char kCheckCups[] = "check that CUPS is running, then print the order again";

struct HttpClose {
  void operator()(http_t* h) const { httpClose(h); }
};
using Connection = std::unique_ptr<http_t, HttpClose>;
struct IppDelete {
  void operator()(ipp_t* p) const { ippDelete(p); }
};
using Ipp = std::unique_ptr<ipp_t, IppDelete>;

std::string serverName() {
  // libcups keeps the server it found for the thread; look again each time, so a changed
  // client.conf or CUPS_SERVER counts from the next question on, without a restart.
  cupsSetServer(nullptr);
  const char* s = cupsServer();
  return s && *s ? s : "localhost";
}

// The server's own words for the last request of this thread.
std::string lastError() {
  const char* s = cupsLastErrorString();
  return s && *s ? std::string(s) : std::string(ippErrorString(cupsLastError()));
}

// libcups waits this long for each answer; past it the request fails.
int giveUp(http_t*, void*) { return 0; }

Result<Connection> connect(milliseconds limit) {
  int msec = static_cast<int>(std::clamp<long long>(limit.count(), 1, 3600000));
  std::string server = serverName();
  http_t* h = httpConnect2(server.c_str(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, msec, nullptr);
  if (!h) return fail("the print server (" + server + ") cannot be reached; " + kCheckCups);
  httpSetTimeout(h, static_cast<double>(msec) / 1000.0, giveUp, nullptr);
  return Connection(h);
}

std::vector<std::string> splitCommas(const char* s) {
  std::vector<std::string> out;
  if (!s) return out;
  std::string_view v = s;
  while (!v.empty()) {
    size_t c = v.find(',');
    std::string item = trim(v.substr(0, c));
    if (!item.empty()) out.push_back(std::move(item));
    if (c == std::string_view::npos) break;
    v.remove_prefix(c + 1);
  }
  return out;
}

std::string printerURI(const std::string& name) {
  char uri[HTTP_MAX_URI];
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(), "/printers/%s",
                   name.c_str());
  return uri;
}

struct PrinterFacts {
  bool found = false;
  PrinterState state;
  std::string message;
};

Result<PrinterFacts> askPrinter(http_t* http, const std::string& name) {
  static const char* const kWanted[] = {"printer-state", "printer-state-reasons", "printer-state-message",
                                        "printer-is-accepting-jobs"};
  ipp_t* req = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, printerURI(name).c_str());
  ippAddStrings(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 4, nullptr, kWanted);
  Ipp resp(cupsDoRequest(http, req, "/"));
  PrinterFacts f;
  if (cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) return f;
  if (!resp || cupsLastError() > IPP_STATUS_OK_CONFLICTING)
    return fail("the print server did not answer about the printer; " + std::string(kCheckCups) + " (" + lastError() +
                ")");
  f.found = true;
  std::vector<std::string> reasons;
  if (auto* a = ippFindAttribute(resp.get(), "printer-state-reasons", IPP_TAG_KEYWORD))
    for (int i = 0; i < ippGetCount(a); ++i) reasons.emplace_back(ippGetString(a, i, nullptr));
  int state = 3;
  if (auto* a = ippFindAttribute(resp.get(), "printer-state", IPP_TAG_ENUM)) state = ippGetInteger(a, 0);
  bool accepting = true;
  if (auto* a = ippFindAttribute(resp.get(), "printer-is-accepting-jobs", IPP_TAG_BOOLEAN))
    accepting = ippGetBoolean(a, 0) != 0;
  if (auto* a = ippFindAttribute(resp.get(), "printer-state-message", IPP_TAG_TEXT))
    f.message = trim(ippGetString(a, 0, nullptr));
  f.state = printerStateFromIpp(state, reasons, accepting);
  return f;
}

// What the printer says of itself after a job failed.
std::string printerWordsNow(http_t* http, const std::string& name) {
  auto f = askPrinter(http, name);
  if (!f) return "";
  if (!f->found) return "the printer " + quote(name) + " is no longer set up on this computer";
  return printerWords(f->state, f->message);
}

std::string defaultDest(http_t* http) {
  cups_dest_t* dests = nullptr;
  int n = cupsGetDests2(http, &dests);
  std::string def;
  for (int i = 0; i < n; ++i)
    if (dests[i].is_default) def = dests[i].name;
  cupsFreeDests(n, dests);
  return def;
}

// What the print server says of a job at one look.
struct JobLook {
  bool known = false;   // false: the server has no such job (any more)
  int state = 0;        // IPP job-state
  std::string printer;  // the printer the job is queued on, from job-printer-uri
  // The progress counters the server keeps; -1 where it keeps none.
  int impressions = -1, sheets = -1, kOctets = -1;
};

int intAttr(ipp_t* resp, const char* name) {
  auto* a = ippFindAttribute(resp, name, IPP_TAG_INTEGER);
  return a ? ippGetInteger(a, 0) : -1;
}

Result<JobLook> lookAtJob(http_t* http, int job) {
  static const char* const kWanted[] = {"job-state", "job-printer-uri", "job-impressions-completed",
                                        "job-media-sheets-completed", "job-k-octets-processed"};
  ipp_t* req = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
  char uri[HTTP_MAX_URI];
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(), "/jobs/%d", job);
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri);
  ippAddStrings(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", static_cast<int>(std::size(kWanted)),
                nullptr, kWanted);
  Ipp resp(cupsDoRequest(http, req, "/"));
  JobLook look;
  if (cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) return look;
  if (!resp || cupsLastError() > IPP_STATUS_OK_CONFLICTING)
    return fail("the print server did not answer about the job: " + lastError());
  auto* state = ippFindAttribute(resp.get(), "job-state", IPP_TAG_ENUM);
  if (!state) return fail("the print server did not say the job's state");
  look.known = true;
  look.state = ippGetInteger(state, 0);
  if (auto* a = ippFindAttribute(resp.get(), "job-printer-uri", IPP_TAG_URI)) {
    char scheme[32], user[256], host[256], resource[1024];
    int port = 0;
    if (httpSeparateURI(HTTP_URI_CODING_ALL, ippGetString(a, 0, nullptr), scheme, sizeof scheme, user, sizeof user,
                        host, sizeof host, &port, resource, sizeof resource) >= HTTP_URI_STATUS_OK) {
      std::string_view r = resource;
      if (auto slash = r.rfind('/'); slash != std::string_view::npos) look.printer = std::string(r.substr(slash + 1));
    }
  }
  look.impressions = intAttr(resp.get(), "job-impressions-completed");
  look.sheets = intAttr(resp.get(), "job-media-sheets-completed");
  look.kOctets = intAttr(resp.get(), "job-k-octets-processed");
  return look;
}

// Whether the job moved on between two looks: it began to print, or the server counted a page, a
// sheet or a kilobyte more. Messages of the printer are not counted: a backend that cannot reach
// its printer alternates between two of them for as long as it tries.
bool moved(const JobLook& before, const JobLook& now) {
  return (now.state == kJobProcessing && before.state != kJobProcessing) || now.impressions > before.impressions ||
         now.sheets > before.sheets || now.kOctets > before.kOctets;
}

// False when the cancel did not reach the print server (it is away, or stopped answering): the
// job is then still queued there, as far as anyone can tell. A job that has ended already needs
// no cancel, which the server says with a refusal of the client's kind.
bool cancelJob(http_t* http, const std::string& printer, int job) {
  return cupsCancelJob2(http, printer.c_str(), job, 0) < IPP_STATUS_ERROR_INTERNAL;
}

// Why a job waits, in plain words: the printer's state, else that the job itself is held.
std::string waitWords(int jobState, const PrinterState& printer) {
  std::string words = printerStateWords(printer);
  if (words.empty() && jobState == kJobHeld) words = "the job is held at the print server";
  return words;
}

// Sends the file as the job's one document, as it is: the print server converts PDF and pictures.
Result<void> sendDocument(http_t* http, const std::string& printer, int job, const std::string& file,
                          const PrintWatch& watch) {
  std::ifstream in(pathFromUtf8(file), std::ios::binary);
  if (!in) return fail("the file to print cannot be read: " + file);
  std::string title = pathToUtf8(pathFromUtf8(file).filename());
  std::string format = documentFormatFor(pathFromUtf8(file));
  auto notTaken = [&] {
    return fail(
        "the print server did not take the file; check that CUPS is running and has room for it, then "
        "print the order again (" +
        lastError() + ")");
  };
  if (cupsStartDocument(http, printer.c_str(), job, title.c_str(), format.c_str(), 1) != HTTP_STATUS_CONTINUE)
    return notTaken();
  std::vector<char> buf(64 * 1024);
  while (in) {
    if (stopped(watch)) {
      (void)cupsFinishDocument(http, printer.c_str());
      return fail(kPrintStoppedText);
    }
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    auto n = static_cast<size_t>(in.gcount());
    if (n == 0) break;
    if (cupsWriteRequestData(http, buf.data(), n) != HTTP_STATUS_CONTINUE) {
      auto f = notTaken();
      (void)cupsFinishDocument(http, printer.c_str());
      return f;
    }
  }
  if (in.bad()) {
    (void)cupsFinishDocument(http, printer.c_str());
    return fail("the file to print cannot be read: " + file);
  }
  if (cupsFinishDocument(http, printer.c_str()) > IPP_STATUS_OK_CONFLICTING) return notTaken();
  return {};
}

// How a job has ended, by one look at it; none while it goes on. lastState is the state seen before.
std::optional<Result<PrintDone>> endSeen(http_t* http, const std::string& name, const JobLook& look, int lastState,
                                         const PlatformTiming& timing) {
  if (!look.known) {
    // Gone from the server while followed: it ended, and the server kept no record of it, or its
    // printer was deleted with the jobs queued on it.
    auto f = askPrinter(http, name);
    bool there = !f || f->found;
    auto lost = lostJobOutcome(lastState, there, f ? f->state : PrinterState{}, name);
    if (!lost.printed) return fail(lost.text);
    return PrintDone{lost.text};
  }
  if (look.state == kJobCompleted) return PrintDone{};
  if (look.state == kJobCanceled || look.state == kJobAborted)
    return fail(jobEndText(look.state, timing.print, printerWordsNow(http, name)));
  return std::nullopt;
}

// Follows a job by its id until the server says how it ended. The no-progress limit (timing.print)
// runs from the last time the job moved on; the cap (timing.printCap) from its creation.
Result<PrintDone> followJob(http_t* http, const std::string& name, int job, const PlatformTiming& timing,
                            const PrintWatch& watch) {
  const auto start = steady_clock::now();
  auto lastMove = start;
  auto nextPrinterLook = start;
  JobLook last;  // state 0: not seen yet
  bool wasPrinting = false, lookFailed = false;
  std::string told;
  auto tell = [&](const std::string& words) {
    if (words == told) return;
    told = words;
    if (watch.waiting) watch.waiting(told);
  };
  auto cancelAndFail = [&](const std::string& text) -> Result<PrintDone> {
    if (!cancelJob(http, name, job) && watch.unsettled) watch.unsettled();
    tell("");
    return fail(text);
  };
  // Short looks at first, so a quick job is known done at once; then ten a second, which costs the
  // server next to nothing on its local socket.
  milliseconds pause{10};
  for (;;) {
    if (stopped(watch)) return fail(kPrintStoppedText);
    auto look = lookAtJob(http, job);
    auto now = steady_clock::now();
    lookFailed = !look;
    if (look) {
      if (auto end = endSeen(http, name, *look, last.state, timing)) {
        tell("");
        return *end;
      }
      if (moved(last, *look)) lastMove = now;
      wasPrinting = wasPrinting || look->state == kJobProcessing;
      last = *look;
    }
    // Why the job waits, read again every so often; a printer that has gone from the server will
    // not print the job, however long it is waited for.
    bool waiting = last.state != kJobProcessing || now - lastMove >= timing.printerLook;
    if (now >= nextPrinterLook) {
      nextPrinterLook = now + timing.printerLook;
      if (auto f = askPrinter(http, name); f && !f->found) return cancelAndFail(printerRemovedText(name));
      else if (f) tell(waiting ? waitWords(last.state, f->state) : std::string());
    } else if (!waiting) {
      tell("");
    }
    if (now - lastMove >= timing.print) {
      if (lookFailed) {
        if (cancelJob(http, name, job)) return cancelAndFail(serverSilentText(timing.print));
        // Not even the cancel reached it: the job stays queued there, for the caller to settle.
        if (watch.unsettled) watch.unsettled();
        tell("");
        return fail(serverGoneText(timing.print));
      }
      return cancelAndFail(wasPrinting ? jobStalledText(timing.print, printerWordsNow(http, name))
                                       : jobEndText(0, timing.print, printerWordsNow(http, name)));
    }
    if (now - start >= timing.printCap) return cancelAndFail(jobCapText(timing.printCap, printerWordsNow(http, name)));
    auto left = std::min(lastMove + timing.print, start + timing.printCap) - now;
    std::this_thread::sleep_for(
        std::clamp(pause, milliseconds(1), std::max(std::chrono::duration_cast<milliseconds>(left), milliseconds(1))));
    // Looked at often while a short job may be ending (most orders are a page or a few), then
    // every 100 ms: a page that took 200 ms was otherwise reported up to 100 ms late.
    pause = std::min(pause * 2,
                     steady_clock::now() - start < std::chrono::seconds(5) ? milliseconds(20) : milliseconds(100));
  }
}

Result<PrintDone> cupsPrint(const std::string& printer, const std::string& settings, const std::string& file,
                            const PlatformTiming& timing, const PrintWatch& watch) {
  auto conn = connect(timing.printerQuery);
  if (!conn) return std::unexpected(conn.error());
  http_t* http = conn->get();

  std::string name = trim(printer).empty() ? defaultDest(http) : printer;
  if (name.empty())
    return fail(
        "no printer is set for this print and the computer has no default printer; choose a printer for this kind of "
        "print in the settings");
  auto facts = askPrinter(http, name);
  if (!facts) return std::unexpected(facts.error());
  if (!facts->found) return fail("the printer " + quote(name) + " is not set up on this computer");
  if (!facts->state.Accepting) {
    return fail("the printer " + quote(name) + " is not accepting jobs" +
                (facts->message.empty() ? std::string() : ": " + facts->message));
  }

  cups_option_t* options = nullptr;
  int count = 0;
  for (const auto& [attr, value] : ippJobAttributes(settings))
    count = cupsAddOption(attr.c_str(), value.c_str(), count, &options);
  std::string title = pathToUtf8(pathFromUtf8(file).filename());
  int job = cupsCreateJob(http, name.c_str(), title.c_str(), count, options);
  cupsFreeOptions(count, options);
  if (job <= 0)
    return fail(
        "the print server refused the job; check the printer and this order's settings at the print "
        "server, then print the order again (" +
        lastError() + ")");
  // From here on the job exists at the server; a stop or a kill leaves it to be settled.
  if (watch.created) watch.created(PrintJobRef{name, job, title});

  if (auto sent = sendDocument(http, name, job, file, watch); !sent) {
    if (sent.error().text != kPrintStoppedText && !cancelJob(http, name, job) && watch.unsettled) watch.unsettled();
    return std::unexpected(sent.error());
  }
  return followJob(http, name, job, timing, watch);
}

}  // namespace

PrinterSet platPrinters(const PlatformTiming& timing) {
  PrinterSet set;
  auto conn = connect(timing.printerQuery);
  if (!conn) return set;
  cups_dest_t* dests = nullptr;
  int n = cupsGetDests2(conn->get(), &dests);
  for (int i = 0; i < n; ++i) {
    const cups_dest_t& d = dests[i];
    // An instance is a set of saved options on a printer, not a printer of its own.
    if (d.is_default) set.defaultName = d.name;
    if (d.instance) continue;
    set.names.emplace_back(d.name);
    const char* state = cupsGetOption("printer-state", d.num_options, d.options);
    const char* accepting = cupsGetOption("printer-is-accepting-jobs", d.num_options, d.options);
    set.states.emplace_back(
        d.name, printerStateFromIpp(state ? std::atoi(state) : 3,
                                    splitCommas(cupsGetOption("printer-state-reasons", d.num_options, d.options)),
                                    !accepting || std::string_view(accepting) != "false"));
  }
  cupsFreeDests(n, dests);
  return set;
}

std::vector<std::string> platListPrinters(const PlatformTiming& timing) { return platPrinters(timing).names; }

std::string platDefaultPrinter(const PlatformTiming& timing) { return platPrinters(timing).defaultName; }

namespace {

// The stand-in print program, when one is asked for; see standInPrintProgram.
std::optional<std::filesystem::path> standIn(const std::filesystem::path& folder) {
  const char* v = std::getenv(kPrintProgramVariable);
  return standInPrintProgram(folder, v ? v : "");
}

}  // namespace

Result<PrintDone> platPrint(const std::string& printer, const std::string& settings, const std::string& file,
                            const PlatformTiming& timing, const std::filesystem::path& folder,
                            const PrintWatch& watch) {
  if (auto program = standIn(folder)) {
    std::error_code ec;
    if (!std::filesystem::exists(*program, ec)) return fail(printProgramMissingText(*program));
    auto r = runPrintProgram(*program, printer, settings, file, timing, [&] { return !stopped(watch); });
    if (!r) return std::unexpected(stopped(watch) ? Error{kPrintStoppedText} : r.error());
    return PrintDone{};
  }
  return cupsPrint(printer, settings, file, timing, watch);
}

JobFate platSettleJob(const PrintJobRef& job, const PlatformTiming& timing, std::string* note) {
  // Without an id nothing reached the print server.
  if (job.id <= 0 || job.id > std::numeric_limits<int>::max()) return JobFate::NotPrinted;
  int id = static_cast<int>(job.id);
  // A server that cannot be reached keeps its queue: the job may print once it is back (a computer
  // whose agent starts at log-in before CUPS is up), so nothing is decided until it answers.
  auto conn = connect(timing.printerQuery);
  if (!conn) return JobFate::Unknown;
  http_t* http = conn->get();
  auto look = lookAtJob(http, id);
  if (!look) return JobFate::Unknown;
  // An id that names a job of another printer is not this job (a print server set up anew counts
  // from 1 again).
  if (look->known && !job.printer.empty() && look->printer != job.printer) look->known = false;
  if (!look->known) {
    auto f = askPrinter(http, job.printer);
    if (!f) return JobFate::Unknown;
    if (f->found) {
      if (note) *note = kLostJobNote;
      return JobFate::Printed;
    }
    return JobFate::NotPrinted;
  }
  if (look->state == kJobCompleted) return JobFate::Printed;
  if (look->state == kJobCanceled || look->state == kJobAborted) return JobFate::NotPrinted;
  (void)cancelJob(http, job.printer, id);
  // It may have completed just before the cancel came; and a cancel that did not reach the server
  // (it went away in between) leaves the job to print later.
  auto again = lookAtJob(http, id);
  if (!again) return JobFate::Unknown;
  if (again->known && again->state == kJobCompleted) return JobFate::Printed;
  if (again->known && (again->state == kJobPending || again->state == kJobHeld || again->state == kJobStopped))
    return JobFate::Unknown;
  return JobFate::NotPrinted;
}

std::string platPrintPath(const std::filesystem::path& folder) {
  return standIn(folder) ? "print-program" : "print-server";
}

}  // namespace agent

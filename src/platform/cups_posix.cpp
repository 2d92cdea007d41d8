// Printers and printing on Linux through the CUPS print server, with libcups: the printer list,
// the default printer and each printer's state from one CUPS-Get-Printers, and a print as an IPP
// job whose attributes come from the print-settings string, followed until the server says it is
// completed. The server is the one the environment names (CUPS_SERVER, client.conf, else the
// local socket), as for every other program of the computer.

#include <cups/cups.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <system_error>
#include <thread>

#include "base/text.h"
#include "platform/platform.h"
#include "platform/platform_common.h"

namespace agent {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr int kJobStopped = 6, kJobCompleted = 9;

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
  if (!h) return fail("the print server (" + server + ") cannot be reached");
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
    return fail("the print server did not answer about the printer: " + lastError());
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

int jobState(http_t* http, int job) {
  static const char* const kWanted[] = {"job-state"};
  ipp_t* req = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
  char uri[HTTP_MAX_URI];
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(), "/jobs/%d", job);
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri);
  ippAddStrings(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 1, nullptr, kWanted);
  Ipp resp(cupsDoRequest(http, req, "/"));
  if (!resp) return 0;
  auto* a = ippFindAttribute(resp.get(), "job-state", IPP_TAG_ENUM);
  return a ? ippGetInteger(a, 0) : 0;
}

// Sends the file as the job's one document, as it is: the print server converts PDF and pictures.
Result<void> sendDocument(http_t* http, const std::string& printer, int job, const std::string& file) {
  std::ifstream in(pathFromUtf8(file), std::ios::binary);
  if (!in) return fail("the file to print cannot be read: " + file);
  std::string title = pathToUtf8(pathFromUtf8(file).filename());
  std::string format = documentFormatFor(pathFromUtf8(file));
  if (cupsStartDocument(http, printer.c_str(), job, title.c_str(), format.c_str(), 1) != HTTP_STATUS_CONTINUE)
    return fail("the print server did not take the file: " + lastError());
  std::vector<char> buf(64 * 1024);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    auto n = static_cast<size_t>(in.gcount());
    if (n == 0) break;
    if (cupsWriteRequestData(http, buf.data(), n) != HTTP_STATUS_CONTINUE) {
      (void)cupsFinishDocument(http, printer.c_str());
      return fail("the print server did not take the file: " + lastError());
    }
  }
  if (in.bad()) {
    (void)cupsFinishDocument(http, printer.c_str());
    return fail("the file to print cannot be read: " + file);
  }
  if (cupsFinishDocument(http, printer.c_str()) > IPP_STATUS_OK_CONFLICTING)
    return fail("the print server did not take the file: " + lastError());
  return {};
}

Result<void> cupsPrint(const std::string& printer, const std::string& settings, const std::string& file,
                       const PlatformTiming& timing) {
  auto deadline = steady_clock::now() + timing.print;
  auto conn = connect(timing.print);
  if (!conn) return std::unexpected(conn.error());
  http_t* http = conn->get();

  std::string name = trim(printer).empty() ? defaultDest(http) : printer;
  if (name.empty()) return fail("no printer is set for this print and the computer has no default printer");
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
  if (job <= 0) return fail("the print server refused the job: " + lastError());

  auto cancel = [&] { (void)cupsCancelJob2(http, name.c_str(), job, 0); };
  if (auto sent = sendDocument(http, name, job, file); !sent) {
    cancel();
    return sent;
  }

  // Short looks at first, so a quick job is known done at once; then ten a second, which costs the
  // server next to nothing on its local socket.
  milliseconds pause{10};
  for (;;) {
    int state = jobState(http, job);
    if (state == kJobCompleted) return {};
    bool ended = state >= kJobStopped;
    if (ended || steady_clock::now() >= deadline) {
      // A stopped job, or one still waiting, would print later, after the order has failed.
      if (state < 7) cancel();
      return fail(jobEndText(ended ? state : 0, timing.print, printerWordsNow(http, name)));
    }
    auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now());
    std::this_thread::sleep_for(std::clamp(pause, milliseconds(1), std::max(left, milliseconds(1))));
    pause = std::min(pause * 2, milliseconds(100));
  }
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

bool printProgramThere(const std::filesystem::path& folder) {
  std::error_code ec;
  auto st = std::filesystem::status(sumatraPath(folder), ec);
  return !ec && std::filesystem::exists(st);
}

}  // namespace

Result<PrintDone> platPrint(const std::string& printer, const std::string& settings, const std::string& file,
                            const PlatformTiming& timing, const std::filesystem::path& folder, const PrintWatch&) {
  auto r = printProgramThere(folder) ? platRunSumatra(printer, settings, file, timing, folder)
                                     : cupsPrint(printer, settings, file, timing);
  if (!r) return std::unexpected(r.error());
  return PrintDone{};
}

JobFate platSettleJob(const PrintJobRef&, const PlatformTiming&) { return JobFate::NotPrinted; }

std::string platPrintPath(const std::filesystem::path& folder) {
  return printProgramThere(folder) ? "print-program" : "print-server";
}

}  // namespace agent

#include "platform/platform_common.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>

#include "base/crypto.h"
#include "base/text.h"
#include "config/config.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/system.h"

namespace agent {

std::filesystem::path pathFromUtf8(std::string_view s) {
  return std::filesystem::path(std::u8string(s.begin(), s.end()));
}

std::string pathToUtf8(const std::filesystem::path& p) {
  auto u = p.u8string();
  return std::string(u.begin(), u.end());
}

namespace {

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string secondsText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) {
    long long s = d.count() / 1000;
    return std::to_string(s) + (s == 1 ? " second" : " seconds");
  }
  return std::to_string(d.count()) + " ms";
}

}  // namespace

std::string decodeUtf16Output(std::string_view raw) {
  bool bom =
      raw.size() >= 2 && static_cast<unsigned char>(raw[0]) == 0xFF && static_cast<unsigned char>(raw[1]) == 0xFE;
  if (!bom && (raw.size() % 2 != 0 || raw.find('\0') == std::string_view::npos)) return std::string(raw);
  if (bom) raw.remove_prefix(2);
  std::string out;
  out.reserve(raw.size() / 2);
  auto unit = [&](size_t i) {
    return static_cast<uint32_t>(static_cast<unsigned char>(raw[i])) |
           (static_cast<uint32_t>(static_cast<unsigned char>(raw[i + 1])) << 8);
  };
  for (size_t i = 0; i + 1 < raw.size(); i += 2) {
    uint32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < raw.size()) {
      uint32_t lo = unit(i + 2);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        i += 2;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
    appendUtf8(out, u);
  }
  return out;
}

std::vector<std::string> printersFromTools(const ToolRunner& run, std::chrono::milliseconds limit) {
  if (auto ps =
          run(limit, "powershell",
              {"-NoProfile", "-NonInteractive", "-Command", "Get-Printer | Select-Object -ExpandProperty Name"})) {
    auto lines = splitLines(*ps);
    if (!lines.empty()) return lines;
  }
  auto wmic = run(limit, "wmic", {"printer", "get", "name"});
  if (!wmic) return {};
  std::vector<std::string> names;
  for (auto& line : splitLines(*wmic))
    if (lower(line) != "name") names.push_back(std::move(line));
  return names;
}

std::string defaultPrinterFromTools(const ToolRunner& run, std::chrono::milliseconds limit) {
  if (auto ps = run(limit, "powershell",
                    {"-NoProfile", "-NonInteractive", "-Command",
                     "(Get-CimInstance Win32_Printer | Where-Object { $_.Default }).Name"})) {
    auto lines = splitLines(*ps);
    if (!lines.empty()) return lines.front();
  }
  auto wmic = run(limit, "wmic", {"printer", "where", "default=true", "get", "name"});
  if (!wmic) return "";
  for (auto& line : splitLines(*wmic))
    if (lower(line) != "name") return line;
  return "";
}

std::vector<std::string> printersFromSpooler(const SpoolerQuery& spooler, const ToolRunner& run,
                                             std::chrono::milliseconds limit) {
  if (auto names = spooler()) return std::move(*names);
  return printersFromTools(run, limit);
}

std::string defaultPrinterFromSpooler(const SpoolerDefault& spooler, const ToolRunner& run,
                                      std::chrono::milliseconds limit) {
  if (auto name = spooler()) return std::move(*name);
  return defaultPrinterFromTools(run, limit);
}

std::optional<std::string> machineGuidFromReg(std::string_view regOutput) {
  for (const auto& line : splitLines(regOutput)) {
    if (line.find("MachineGuid") == std::string::npos) continue;
    // splitLines trimmed the line, so the last field runs from the last white space to the end.
    size_t i = line.size();
    while (i > 0 && !isSpace(line[i - 1])) --i;
    return line.substr(i);
  }
  return std::nullopt;
}

std::string hostIdentity(std::string_view hostName) {
  auto digest = crypto::sha1(hostName);
  std::string hex = digest ? hexEncode(*digest) : std::string(40, '0');
  return ("HOST-" + hex).substr(0, 17);
}

namespace {

// printer-state-reasons keywords the shop keeper can act on, as the keys the window knows.
constexpr std::pair<std::string_view, std::string_view> kIppReasons[] = {
    {"media-empty", "out-of-paper"},      {"media-needed", "out-of-paper"}, {"media-jam", "paper-jam"},
    {"door-open", "door-open"},           {"cover-open", "door-open"},      {"interlock-open", "door-open"},
    {"toner-low", "toner-low"},           {"toner-empty", "toner-empty"},   {"marker-supply-low", "ink-low"},
    {"marker-supply-empty", "ink-empty"},
};

// The Status and Attributes bits of the Windows spooler, with their winspool.h values.
constexpr uint32_t kStatusPaused = 0x1, kStatusError = 0x2, kStatusPendingDeletion = 0x4, kStatusPaperJam = 0x8,
                   kStatusPaperOut = 0x10, kStatusPaperProblem = 0x40, kStatusOffline = 0x80, kStatusIoActive = 0x100,
                   kStatusBusy = 0x200, kStatusPrinting = 0x400, kStatusNotAvailable = 0x1000,
                   kStatusProcessing = 0x4000, kStatusTonerLow = 0x20000, kStatusNoToner = 0x40000,
                   kStatusUserIntervention = 0x100000, kStatusOutOfMemory = 0x200000, kStatusDoorOpen = 0x400000,
                   kStatusServerUnknown = 0x800000, kStatusServerOffline = 0x2000000;
constexpr uint32_t kAttributeWorkOffline = 0x400;

void addReason(PrinterState& s, std::string_view key) {
  if (std::find(s.Reasons.begin(), s.Reasons.end(), key) == s.Reasons.end()) s.Reasons.emplace_back(key);
}

std::string joinWords(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += i + 1 == parts.size() ? " and " : ", ";
    out += parts[i];
  }
  return out;
}

}  // namespace

PrinterState printerStateFromIpp(int state, const std::vector<std::string>& reasons, bool accepting) {
  PrinterState s;
  s.Accepting = accepting;
  bool paused = false, offline = false;
  for (const auto& r : reasons) {
    std::string_view k = r;
    for (std::string_view end : {"-error", "-warning", "-report"})
      if (endsWith(k, end)) k.remove_suffix(end.size());
    if (k == "paused") paused = true;
    if (k == "offline") offline = true;
    for (const auto& [ipp, key] : kIppReasons)
      if (k == ipp) addReason(s, key);
  }
  if (offline) {
    s.State = "offline";
  } else if (state == 5) {
    s.State = paused ? "paused" : "stopped";
  } else if (state == 4) {
    s.State = "printing";
  }
  return s;
}

PrinterState printerStateFromSpooler(uint32_t status, uint32_t attributes) {
  PrinterState s;
  s.Accepting = (status & kStatusPendingDeletion) == 0;
  if ((status & (kStatusOffline | kStatusNotAvailable | kStatusServerOffline | kStatusServerUnknown)) ||
      (attributes & kAttributeWorkOffline)) {
    s.State = "offline";
  } else if (status & kStatusPaused) {
    s.State = "paused";
  } else if (status & (kStatusError | kStatusUserIntervention | kStatusOutOfMemory | kStatusPendingDeletion)) {
    s.State = "stopped";
  } else if (status & (kStatusPrinting | kStatusProcessing | kStatusBusy | kStatusIoActive)) {
    s.State = "printing";
  }
  if (status & (kStatusPaperOut | kStatusPaperProblem)) addReason(s, "out-of-paper");
  if (status & kStatusPaperJam) addReason(s, "paper-jam");
  if (status & kStatusDoorOpen) addReason(s, "door-open");
  if (status & kStatusTonerLow) addReason(s, "toner-low");
  if (status & kStatusNoToner) addReason(s, "toner-empty");
  return s;
}

std::string printerStateWords(const PrinterState& state) {
  static constexpr std::pair<std::string_view, std::string_view> kWords[] = {
      {"paused", "is paused"},          {"stopped", "has stopped"},
      {"offline", "is offline"},        {"out-of-paper", "is out of paper"},
      {"paper-jam", "has a paper jam"}, {"door-open", "has a door open"},
      {"toner-low", "is low on toner"}, {"toner-empty", "is out of toner"},
      {"ink-low", "is low on ink"},     {"ink-empty", "is out of ink"},
  };
  auto words = [&](std::string_view key) {
    for (const auto& [k, w] : kWords)
      if (k == key) return std::string(w);
    return std::string();
  };
  std::vector<std::string> parts;
  if (auto w = words(state.State); !w.empty()) parts.push_back(w);
  if (!state.Accepting) parts.push_back("is not accepting jobs");
  for (const auto& r : state.Reasons)
    if (auto w = words(r); !w.empty()) parts.push_back(w);
  if (parts.empty()) return "";
  return "the printer " + joinWords(parts);
}

std::string printerWords(const PrinterState& state, std::string_view message) {
  std::string words = printerStateWords(state), said = trim(message);
  if (said.empty() || lower(words).find(lower(said)) != std::string::npos) return words;
  return words.empty() ? said : words + " (" + said + ")";
}

std::vector<std::pair<std::string, std::string>> ippJobAttributes(std::string_view settings) {
  std::vector<std::pair<std::string, std::string>> out;
  std::string pages;
  size_t start = 0;
  while (start <= settings.size()) {
    size_t comma = settings.find(',', start);
    std::string_view t =
        settings.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    start = comma == std::string_view::npos ? settings.size() + 1 : comma + 1;
    if (t.empty()) continue;
    if (t.find_first_not_of("0123456789-") == std::string_view::npos && t.front() != '-') {
      // The items of the page range are the leading tokens made of digits and hyphens.
      if (!pages.empty()) pages += ",";
      pages += t;
      continue;
    }
    if (!pages.empty()) {
      out.emplace_back("page-ranges", ippPageRanges(pages));
      pages.clear();
    }
    if (t == "odd" || t == "even") {
      out.emplace_back("page-set", std::string(t));
    } else if (t == "fit") {
      out.emplace_back("print-scaling", "fit");
    } else if (t == "noscale") {
      out.emplace_back("print-scaling", "none");
    } else if (t == "monochrome" || t == "color") {
      out.emplace_back("print-color-mode", std::string(t));
    } else if (t == "duplexlong") {
      out.emplace_back("sides", "two-sided-long-edge");
    } else if (t == "simplex") {
      out.emplace_back("sides", "one-sided");
    } else if (t == "paper=A3") {
      out.emplace_back("media", "iso_a3_297x420mm");
    } else if (t.size() > 1 && t.back() == 'x' &&
               t.substr(0, t.size() - 1).find_first_not_of("0123456789") == std::string_view::npos) {
      std::string n(t.substr(0, t.size() - 1));
      out.emplace_back("copies", n);
      // Left to itself a driver may stack the copies of each page (1,1,1,2,2,2); asked for
      // collated copies, each copy comes out as a whole document.
      std::string_view digits = std::string_view(n).substr(std::min(n.find_first_not_of('0'), n.size()));
      if (digits.size() > 1 || (digits.size() == 1 && digits[0] > '1'))
        out.emplace_back("multiple-document-handling", "separate-documents-collated-copies");
    }
  }
  if (!pages.empty()) out.emplace_back("page-ranges", ippPageRanges(pages));
  return out;
}

std::string ippPageRanges(std::string_view pages) {
  constexpr long long kMax = 2147483647;  // IPP integers are 32 bits
  auto number = [&](std::string_view d, long long& v) {
    if (d.empty() || d.find_first_not_of("0123456789") != std::string_view::npos) return false;
    v = 0;
    for (char c : d) v = std::min(kMax, v * 10 + (c - '0'));
    v = std::max(v, 1LL);
    return true;
  };
  std::vector<std::pair<long long, long long>> ranges;
  size_t start = 0;
  while (start <= pages.size()) {
    size_t comma = pages.find(',', start);
    std::string_view item =
        pages.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    start = comma == std::string_view::npos ? pages.size() + 1 : comma + 1;
    size_t dash = item.find('-');
    long long a = 0, b = 0;
    if (dash == std::string_view::npos) {
      if (!number(item, a)) continue;
      b = a;
    } else if (!number(item.substr(0, dash), a) || !number(item.substr(dash + 1), b)) {
      continue;
    }
    ranges.emplace_back(std::min(a, b), std::max(a, b));
  }
  std::sort(ranges.begin(), ranges.end());
  std::string out;
  for (size_t i = 0; i < ranges.size();) {
    auto [a, b] = ranges[i];
    for (++i; i < ranges.size() && ranges[i].first <= b + 1; ++i) b = std::max(b, ranges[i].second);
    if (!out.empty()) out += ",";
    out += a == b ? std::to_string(a) : std::to_string(a) + "-" + std::to_string(b);
  }
  return out;
}

std::string documentFormatFor(const std::filesystem::path& file) {
  std::string ext = lower(pathToUtf8(file.extension()));
  if (ext == ".pdf") return "application/pdf";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".png") return "image/png";
  return "application/octet-stream";
}

std::string jobEndText(int jobState, std::chrono::milliseconds limit, std::string_view printerWords) {
  std::string what;
  switch (jobState) {
    case 6: what = "the print server stopped the job"; break;
    case 7: what = "the job was canceled at the print server"; break;
    case 8: what = "the print server gave up on the job"; break;
    default: what = "the job was not printed within " + secondsText(limit) + " and was canceled";
  }
  std::string words = trim(printerWords);
  return words.empty() ? what : what + ": " + words;
}

namespace {

std::string durationText(std::chrono::milliseconds d) {
  if (d.count() >= 60000 && d.count() % 60000 == 0) {
    long long m = d.count() / 60000;
    return std::to_string(m) + (m == 1 ? " minute" : " minutes");
  }
  return secondsText(d);
}

std::string withWords(std::string what, std::string_view printerWords) {
  std::string words = trim(printerWords);
  return words.empty() ? what : what + ": " + words;
}

}  // namespace

std::string jobStalledText(std::chrono::milliseconds limit, std::string_view printerWords) {
  return withWords("the printer printed nothing of the job for " + secondsText(limit) + " and the job was canceled",
                   printerWords);
}

std::string jobCapText(std::chrono::milliseconds cap, std::string_view printerWords) {
  return withWords("the job was still printing after " + durationText(cap) + " and was canceled", printerWords);
}

std::string serverSilentText(std::chrono::milliseconds limit) {
  return "the print server did not answer about the job for " + secondsText(limit) +
         " and the job was canceled; check that CUPS is running, then print the order again";
}

std::string serverGoneText(std::chrono::milliseconds limit) {
  return "the print server did not answer about the job for " + secondsText(limit) +
         ", so the job could not be taken out of its queue; check that CUPS is running";
}

std::string printerRemovedText(std::string_view printer) {
  return "the printer " + quote(printer) +
         " was removed from this computer while the job waited for it; set another printer for this kind of "
         "print in the settings";
}

LostJob lostJobOutcome(int lastState, bool printerThere, const PrinterState& printer, std::string_view printerName) {
  if (!printerThere) return {false, printerRemovedText(printerName)};
  bool halted = printer.State == "paused" || printer.State == "stopped" || printer.State == "offline";
  // A held job, or one still waiting on a printer that cannot print, cannot have been printed: it
  // was taken out of the queue.
  if (lastState == 4 || ((lastState == 3 || lastState == 6) && halted))
    return {false,
            withWords("the job was removed from the print server before it printed", printerStateWords(printer))};
  // A job that was printing when its printer stopped with a fault was given up.
  if (lastState == 5 && printer.State == "stopped") return {false, jobEndText(8, {}, printerStateWords(printer))};
  return {true, kLostJobNote};
}

bool spoolerDocumentIs(std::string_view document, std::string_view fileName) {
  if (fileName.empty()) return false;
  std::string doc = lower(trim(document)), name = lower(fileName);
  if (doc == name) return true;
  for (const char* sep : {"\\", "/"})
    if (endsWith(doc, sep + name)) return true;
  size_t dot = name.rfind('.');
  return dot != std::string::npos && dot > 0 && doc == name.substr(0, dot);
}

std::optional<SpoolerJob> findSpoolerJob(const std::vector<SpoolerJob>& queue, const PrintJobRef& job) {
  auto sameFile = [&](const SpoolerJob& j) {
    return job.document.empty() || j.document.empty() || spoolerDocumentIs(j.document, job.document);
  };
  if (job.id > 0)
    for (const auto& j : queue)
      if (j.id == job.id && sameFile(j)) return j;
  if (job.document.empty()) return std::nullopt;
  std::optional<SpoolerJob> found;
  for (const auto& j : queue)
    if (spoolerDocumentIs(j.document, job.document) && (!found || j.id > found->id)) found = j;
  return found;
}

SpoolerSettle spoolerSettle(const std::optional<SpoolerJob>& listed, const PrintJobRef& job) {
  // The JOB_STATUS_* bits of winspool.h.
  constexpr uint32_t kDeleting = 0x4, kDeleted = 0x100, kPrinted = 0x80, kComplete = 0x1000;
  if (!listed) {
    if (job.id > 0) return {JobFate::Printed, false, kSpoolerLostJobNote};
    return {};
  }
  if (listed->status & (kPrinted | kComplete)) return {JobFate::Printed, false, ""};
  if (listed->status & (kDeleting | kDeleted)) return {};
  return {JobFate::NotPrinted, true, ""};
}

std::optional<std::filesystem::path> standInPrintProgram(const std::filesystem::path& folder,
                                                         std::string_view variable) {
  std::error_code ec;
  if (!folder.empty()) {
    auto p = sumatraPath(folder);
    if (std::filesystem::exists(p, ec)) return p;
    return std::nullopt;
  }
  std::string v = trim(variable);
  if (v.empty()) return std::nullopt;
  auto p = pathFromUtf8(v);
  if (std::filesystem::is_directory(p, ec)) return p / kSumatraFileName;
  return p;
}

std::string printProgramMissingText(const std::filesystem::path& path) {
  return "the print program that " + std::string(kPrintProgramVariable) + " names is not at " + pathToUtf8(path) +
         "; correct " + kPrintProgramVariable + ", or remove it to print through CUPS";
}

std::vector<std::string> sumatraArgs(const std::string& printer, const std::string& settings, const std::string& file) {
  std::vector<std::string> args;
  if (trim(printer).empty()) {
    args.push_back("-print-to-default");
  } else {
    args.push_back("-print-to");
    args.push_back(printer);
  }
  args.insert(args.end(), {"-print-settings", settings, "-silent", file});
  return args;
}

std::string sumatraNotFoundText(const std::filesystem::path& path) {
  return "SumatraPDF not found at " + pathToUtf8(path) + " (keep " + kSumatraFileName +
         " in the same folder as this program)";
}

std::string keptOutputText(const std::string& text, size_t dropped) {
  std::string t = trim(text);
  if (dropped == 0) return t;
  return t + " (and " + std::to_string(dropped) + " more bytes of output, not kept)";
}

std::string sumatraFailureText(const std::string& printer, const std::string& settings, const RunResult& r) {
  std::string detail = keptOutputText(r.err + " " + r.out, r.errDropped + r.outDropped);
  if (detail.empty() && !r.status) detail = r.status.error().text;
  std::string what = r.timedOut  ? "the print program did not finish in time and was stopped"
                     : r.stopped ? "the print program was stopped before it finished"
                                 : "the print program could not print the file";
  return what + ". Check that the printer is switched on and ready, then print the order again. Details: printer=" +
         quote(printer) + " settings=" + quote(settings) + " -> " + detail;
}

std::string shortcutFailureText(const RunResult& r) {
  std::string why = r.status ? std::string() : r.status.error().text;
  return why + " " + keptOutputText(r.out, r.outDropped);
}

std::string exitStatusText(long long status) {
  if (status >= 0x80000000LL && status <= 0xFFFFFFFFLL) {
    // Windows status codes such as 0xC0000005 mean something only in hexadecimal.
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08llX", status);
    return std::string("the program exited with status ") + buf;
  }
  return "the program exited with status " + std::to_string(status);
}

std::string timedOutText(std::chrono::milliseconds limit) {
  return "the program did not end within " + secondsText(limit) + " and was stopped";
}

std::vector<std::filesystem::path> windowsBrowserCandidates(
    const std::function<std::filesystem::path(const char* name)>& env) {
  std::vector<std::filesystem::path> out;
  for (const char* base : {"ProgramFiles(x86)", "ProgramFiles", "LocalAppData"}) {
    auto dir = env(base);
    if (dir.empty()) continue;
    out.push_back(dir / "Microsoft" / "Edge" / "Application" / "msedge.exe");
    out.push_back(dir / "Google" / "Chrome" / "Application" / "chrome.exe");
  }
  return out;
}

std::vector<std::string> browserArgs(const std::string& url, int width, int height,
                                     const std::filesystem::path& profileDir) {
  return {"--app=" + url,
          "--window-size=" + std::to_string(width) + "," + std::to_string(height),
          "--user-data-dir=" + pathToUtf8(profileDir),
          "--no-first-run",
          "--no-default-browser-check",
          "--disable-background-timer-throttling",
          "--disable-renderer-backgrounding",
          "--disable-backgrounding-occluded-windows",
          "--autoplay-policy=no-user-gesture-required"};
}

std::filesystem::path browserProfileDir() { return dataDir() / "browser"; }

bool isAgentWindowTitle(std::string_view title) { return endsWith(title, kWindowTitleSuffix); }

std::string urlEscapeSegment(std::string_view s) { return percentEscape(s); }

namespace {

// A string value of a desktop entry: the format's own escapes for backslash and control characters.
std::string desktopString(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string desktopExecArg(std::string_view arg) {
  // Inside the quotation marks of an Exec argument, these four take a backslash; a literal
  // percent sign is doubled so it is not read as a field code. The whole value then gets the
  // string escapes, which double the backslashes once more.
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') {
      quoted.push_back('\\');
      quoted.push_back(c);
    } else if (c == '%') {
      quoted += "%%";
    } else {
      quoted.push_back(c);
    }
  }
  quoted.push_back('"');
  return desktopString(quoted);
}

std::string desktopEntry(const std::filesystem::path& exePath, bool background) {
  std::string exe = pathToUtf8(exePath);
  std::string entry = "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Kovra Print Agent\n";
  entry += std::string("Comment=") + kShortcutDescription + "\n";
  entry += "Exec=" + desktopExecArg(exe) + (background ? " --background" : "") + "\n";
  entry += "Path=" + desktopString(pathToUtf8(exePath.parent_path())) + "\n";
  entry += "Icon=printer\nTerminal=false\nCategories=Office;\n";
  if (background) entry += "X-GNOME-Autostart-enabled=true\n";
  return entry;
}

std::optional<std::filesystem::path> desktopDirFromUserDirs(std::string_view text, const std::filesystem::path& home) {
  static constexpr std::string_view kKey = "XDG_DESKTOP_DIR=";
  // The file is read by a shell, so the last setting wins.
  std::optional<std::filesystem::path> found;
  for (const auto& line : splitLines(text)) {
    if (!startsWith(line, kKey)) continue;
    std::string_view v = std::string_view(line).substr(kKey.size());
    if (v.size() < 2 || v.front() != '"' || v.back() != '"') continue;
    v = v.substr(1, v.size() - 2);
    std::string value;
    for (size_t i = 0; i < v.size(); ++i) {
      if (v[i] == '\\' && i + 1 < v.size()) ++i;
      value.push_back(v[i]);
    }
    if (startsWith(value, "$HOME")) {
      std::string rest = value.substr(5);
      if (!rest.empty() && rest.front() != '/') continue;
      if (home.empty()) continue;
      while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
      found = rest.empty() ? home : home / pathFromUtf8(rest);
    } else if (startsWith(value, "/")) {
      found = pathFromUtf8(value);
    }
  }
  return found;
}

std::filesystem::path sumatraPath(const std::filesystem::path& folder) {
  return (folder.empty() ? exeDir() : folder) / kSumatraFileName;
}

Result<void> runPrintProgram(const std::filesystem::path& program, const std::string& printer,
                             const std::string& settings, const std::string& file, const PlatformTiming& timing,
                             const std::function<bool()>& whileRunning, std::chrono::milliseconds every) {
  RunOptions o;
  o.limit = timing.print;
  o.capture = Capture::Apart;
  o.whileRunning = whileRunning;
  o.every = every;
  auto r = run(pathToUtf8(program), sumatraArgs(printer, settings, file), o);
  if (r.status) return {};
  return fail(sumatraFailureText(printer, settings, r));
}

Result<void> platRunSumatra(const std::string& printer, const std::string& settings, const std::string& file,
                            const PlatformTiming& timing, const std::filesystem::path& folder) {
  auto path = sumatraPath(folder);
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(st)) return fail(sumatraNotFoundText(path));
  return runPrintProgram(path, printer, settings, file, timing);
}

// The same on every system: run() with a time limit, the output only on success.
Result<std::string> runOut(std::chrono::milliseconds limit, const std::string& program,
                           const std::vector<std::string>& args) {
  RunOptions o;
  o.limit = limit;
  auto r = run(program, args, o);
  if (!r.status) return std::unexpected(r.status.error());
  return std::move(r.out);
}

bool holdsZeroByte(const std::vector<std::string>& args, const RunOptions* options) {
  for (const auto& a : args)
    if (a.find('\0') != std::string::npos) return true;
  if (options)
    for (const auto& [k, v] : options->env)
      if (k.find('\0') != std::string::npos || v.find('\0') != std::string::npos) return true;
  return false;
}

std::filesystem::path exeDir() {
  auto p = platExePath();
  if (p.empty()) return ".";
  auto d = p.parent_path();
  return d.empty() ? std::filesystem::path(".") : d;
}

bool runGuarded(std::string_view task, const std::function<void()>& fn) noexcept {
  std::string what;
  try {
    fn();
    return true;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "an exception of unknown kind";
  }
  try {
    std::string line = "unexpected error in the " + std::string(task) + ": " + what;
    std::replace_if(line.begin(), line.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    platWriteStderr(line + "\n");
  } catch (...) {
    // Not even the line could be made (out of memory); the task still goes on.
  }
  return false;
}

void keepRunning(std::string_view task, const std::function<void()>& fn, std::chrono::milliseconds pause) noexcept {
  while (!runGuarded(task, fn)) {
    // A pause, so that a fault that comes back at once does not spin.
    try {
      std::this_thread::sleep_for(pause);
    } catch (...) {
    }
  }
}

}  // namespace agent

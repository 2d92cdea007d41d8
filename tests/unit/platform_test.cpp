// The rules of the platform layer that are the same on every system, and the print program
// contract through the stand-in (on Linux and under Wine alike).

#include "platform/platform.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "config/config.h"
#include "platform/platform_common.h"
#include "platform/system.h"
#include "platform_test_support.h"
#include "startup/startup.h"

using namespace agent;
using namespace std::chrono_literals;

namespace {

// A made-up set of tools: each program name answers with a fixed output or error, and every
// call is recorded.
struct FakeTools {
  // Keyed by the program's name alone, so one program gives the same answer whatever its
  // arguments. A name that is not in the map answers with an error, which is how the "both fail"
  // cases work with an empty map.
  std::map<std::string, Result<std::string>> answers;
  // One entry per call, in order: the program's name first, then its arguments. That is the same
  // shape as kPsList and the other lists below, so whole command lines can be compared at once.
  std::vector<std::vector<std::string>> calls;

  // The returned function holds a pointer to this object, so the object must outlive it and stay
  // where it is. The tests keep the FakeTools in a local variable for that reason.
  ToolRunner runner() {
    return [this](std::chrono::milliseconds limit, const std::string& program,
                  const std::vector<std::string>& args) -> Result<std::string> {
      // The tests pass 20s to the query functions. This checks that the limit reaches the tool
      // unchanged, on the fallback call as well as the first.
      EXPECT_EQ(limit, 20s);
      std::vector<std::string> call = {program};
      call.insert(call.end(), args.begin(), args.end());
      // Recorded before the answer is looked up, so a call that fails still counts. Without this
      // order the fallback cases would miss the failed PowerShell call.
      calls.push_back(call);
      auto it = answers.find(program);
      if (it == answers.end()) return fail("could not find the program");
      return it->second;
    };
  }
};

// The exact command lines the queries must run. The whole PowerShell script is one argument, pipe
// included; splitting it would change the vector and fail the comparison.
const std::vector<std::string> kPsList = {"powershell", "-NoProfile", "-NonInteractive", "-Command",
                                          "Get-Printer | Select-Object -ExpandProperty Name"};
const std::vector<std::string> kWmicList = {"wmic", "printer", "get", "name"};
const std::vector<std::string> kPsDefault = {"powershell", "-NoProfile", "-NonInteractive", "-Command",
                                             "(Get-CimInstance Win32_Printer | Where-Object { $_.Default }).Name"};
const std::vector<std::string> kWmicDefault = {"wmic", "printer", "where", "default=true", "get", "name"};

}  // namespace

// WMIC is asked when PowerShell fails and also when it succeeds with nothing but blank lines. From
// "Name   \r\r\nHP One  \r\r\n\r\nNAME\r\nCanon\r\n" the heading is dropped in either letter case
// and even in the middle, blanks around the names and the doubled CR go, and "HP One" and "Canon"
// are left.
TEST(PrinterQueries, PowerShellFirstThenWmic) {
  struct Case {
    const char* what;
    std::map<std::string, Result<std::string>> answers;
    std::vector<std::string> printers;
    std::vector<std::vector<std::string>> calls;
  } cases[] = {
      {"CR LF and a blank line at the end",
       {{"powershell", "Office Laser\r\nPhoto Printer\r\n\r\n"}},
       {"Office Laser", "Photo Printer"},
       {kPsList}},
      {"PowerShell prints nothing",
       {{"powershell", "\r\n"}, {"wmic", "Name   \r\r\nHP One  \r\r\n\r\nNAME\r\nCanon\r\n"}},
       {"HP One", "Canon"},
       {kPsList, kWmicList}},
      {"PowerShell fails", {{"powershell", fail("exit status 1")}, {"wmic", "Name\nA"}}, {"A"}, {kPsList, kWmicList}},
      {"both fail", {}, {}, {kPsList, kWmicList}},
  };
  for (auto& c : cases) {
    // A fresh copy of the tools for each case, so the recorded calls start empty and one case
    // cannot add to the next.
    FakeTools tools{c.answers, {}};
    // The result is a plain list without an error: when both tools fail, the caller gets an empty
    // list, the same as for a computer without printers.
    EXPECT_EQ(printersFromTools(tools.runner(), 20s), c.printers) << c.what;
    EXPECT_EQ(tools.calls, c.calls) << c.what;
  }
}

// The first line with a name on it wins. "  Office Laser \r\nignored\r\n" gives "Office Laser",
// and "name\r\n\r\nPhoto\r\n" gives "Photo" once the heading and the blank line are passed over. A
// heading with nothing below it means no default printer, written as an empty string.
TEST(PrinterQueries, DefaultPrinter) {
  struct Case {
    const char* what;
    std::map<std::string, Result<std::string>> answers;
    std::string want;
    size_t calls;
  } cases[] = {
      {"PowerShell answers", {{"powershell", "  Office Laser \r\nignored\r\n"}}, "Office Laser", 1},
      {"PowerShell empty", {{"powershell", ""}, {"wmic", "name\r\n\r\nPhoto\r\n"}}, "Photo", 2},
      {"WMIC only the heading", {{"powershell", fail("no")}, {"wmic", "Name\r\n"}}, "", 2},
      {"both fail", {}, "", 2},
  };
  for (auto& c : cases) {
    FakeTools tools{c.answers, {}};
    EXPECT_EQ(defaultPrinterFromTools(tools.runner(), 20s), c.want) << c.what;
    // ASSERT and not EXPECT, because the next lines index into the calls; with too few of them the
    // test has to stop here.
    ASSERT_EQ(tools.calls.size(), c.calls) << c.what;
    EXPECT_EQ(tools.calls[0], kPsDefault);
    if (c.calls == 2) {
      EXPECT_EQ(tools.calls[1], kWmicDefault);
    }
  }
}

TEST(PrinterQueries, WmicWritesUtf16) {
  std::string wide = "\xFF\xFE";
  // The braces make a string of two characters, the letter and a zero byte, which is the
  // little-endian UTF-16 form of an ASCII letter. With round brackets the letter would be taken as
  // a repeat count.
  for (char c : std::string("Name\r\nB")) wide += std::string{c, '\0'};
  // The length is given because the literal holds a zero byte, where a plain C string would end.
  // The unit E9 00 comes out as the two UTF-8 bytes C3 A9.
  wide += std::string("\xE9\x00", 2);  // U+00E9
  EXPECT_EQ(decodeUtf16Output(wide), "Name\r\nB\xC3\xA9");
  // Text without the mark is still recognized by its zero bytes: "N", 0, "a", 0 becomes "Na". The
  // next check shows that ordinary text without zero bytes passes through unchanged.
  EXPECT_EQ(decodeUtf16Output(std::string("N\0a\0", 4)), "Na");  // no byte-order mark
  EXPECT_EQ(decodeUtf16Output("plain text\r\n"), "plain text\r\n");
  EXPECT_EQ(decodeUtf16Output(std::string("abc\0d", 5)), std::string("abc\0d", 5));  // odd length: not UTF-16
}

TEST(MachineIdentity, RegOutputAndHostFallback) {
  std::string reg =
      "\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\r\n"
      "    MachineGuid    REG_SZ    5c2f16eb-c6e8-438a-a2df-e91ab0680f0f\r\n\r\n";
  // The value is picked out of the line that names MachineGuid, past the key's heading line and
  // the type column. Output without such a line, like the error text below, gives nullopt and not
  // an empty string.
  EXPECT_EQ(machineGuidFromReg(reg), "5c2f16eb-c6e8-438a-a2df-e91ab0680f0f");
  EXPECT_EQ(machineGuidFromReg("ERROR: The system was unable to find the specified registry key or value.\r\n"),
            std::nullopt);
  EXPECT_EQ(machineGuidFromReg("machineguid REG_SZ x"), std::nullopt);  // letter case counts

  // The fallback identity is "HOST-" and 12 hex digits worked out from the host name. It must come
  // out the same on each run, so the expected values are written out here; a change in how it is
  // derived would give existing computers a new identity.
  EXPECT_EQ(hostIdentity("abc"), "HOST-a9993e364706");
  EXPECT_EQ(hostIdentity(""), "HOST-da39a3ee5e6b");
  EXPECT_EQ(hostIdentity("SHOP-PC"), hostIdentity("SHOP-PC"));
  // The host name is not folded to one letter case first, so the same name in other letters is
  // another identity.
  EXPECT_NE(hostIdentity("SHOP-PC"), hostIdentity("shop-pc"));
}

// The spooler first; the tools only when it answered with an error, not when it has no printers.
TEST(PrinterQueries, SpoolerFirst) {
  using Names = Result<std::vector<std::string>>;
  struct Case {
    const char* what;
    Names spooler;
    Result<std::string> spoolerDefault;
    std::vector<std::string> printers;
    std::string def;
    // Calls made by both queries together. When the spooler fails, each query asks PowerShell once
    // and gets "A", so WMIC is not needed and the count is 2. An empty list or an empty default
    // from the spooler is a real answer and leaves the count at 0.
    size_t toolCalls;
  } cases[] = {
      {"the spooler answers",
       Names{std::vector<std::string>{"Office Laser", "\\\\srv\\Jet"}},
       std::string("Office Laser"),
       {"Office Laser", "\\\\srv\\Jet"},
       "Office Laser",
       0},
      {"no printers and no default: nothing more to ask", Names{std::vector<std::string>{}}, std::string(), {}, "", 0},
      {"the spooler fails", fail("EnumPrintersW failed"), fail("GetDefaultPrinterW failed"), {"A"}, "A", 2},
  };
  for (auto& c : cases) {
    FakeTools tools{{{"powershell", "A\r\n"}}, {}};
    EXPECT_EQ(printersFromSpooler([&] { return c.spooler; }, tools.runner(), 20s), c.printers) << c.what;
    EXPECT_EQ(defaultPrinterFromSpooler([&] { return c.spoolerDefault; }, tools.runner(), 20s), c.def) << c.what;
    EXPECT_EQ(tools.calls.size(), c.toolCalls) << c.what;
  }
}

TEST(PrinterState, FromIpp) {
  struct Case {
    // The IPP printer-state number: 3 is idle, 4 is processing, 5 is stopped. It gives the state's
    // name unless a reason says more: "paused" turns a stopped printer into "paused", and
    // "offline-report" gives "offline" even for an idle one.
    int state;
    // The endings -report, -warning and -error do not matter to the result. Reasons with the same
    // meaning are merged: "media-empty-error" and "media-needed" give a single "out-of-paper", and
    // the cover, door and interlock reasons give a single "door-open".
    std::vector<std::string> reasons;
    bool accepting;
    PrinterState want;
  } cases[] = {
      {3, {"none"}, true, {"ready", {}, true}},
      {4, {}, true, {"printing", {}, true}},
      {5, {"paused"}, true, {"paused", {}, true}},
      {5, {"other-error"}, true, {"stopped", {}, true}},
      {3, {"offline-report"}, true, {"offline", {}, true}},
      {5, {"paused", "offline-report"}, false, {"offline", {}, false}},
      {4,
       {"media-empty-error", "media-needed", "media-jam-error"},
       true,
       {"printing", {"out-of-paper", "paper-jam"}, true}},
      {3, {"cover-open-warning", "door-open-error", "interlock-open"}, true, {"ready", {"door-open"}, true}},
      {3,
       {"toner-low-report", "toner-empty-error", "marker-supply-low-warning", "marker-supply-empty-error"},
       true,
       {"ready", {"toner-low", "toner-empty", "ink-low", "ink-empty"}, true}},
      {3, {"cups-insecure-filter-warning", "media-low"}, true, {"ready", {}, true}},  // nothing to act on
  };
  // PrinterState is compared as a whole, so the order of the reasons counts too. The message on
  // failure is the number of reasons given.
  for (auto& c : cases) EXPECT_EQ(printerStateFromIpp(c.state, c.reasons, c.accepting), c.want) << c.reasons.size();
}

TEST(PrinterState, FromSpooler) {
  struct Case {
    // Two separate sets of Windows flags, and the same number means different things in them:
    // 0x400 is "printing" in the status but "work offline" in the attributes. Mixing up the two
    // arguments would still compile.
    uint32_t status, attributes;
    // The reasons come in a fixed order and not by bit value: 0x10 | 0x8 gives "out-of-paper"
    // before "paper-jam". The paper-problem bit 0x40 is reported as "out-of-paper" too. Reasons
    // alone leave the state at "ready"; a pending deletion makes it "stopped" and no longer
    // accepting jobs.
    PrinterState want;
  } cases[] = {
      {0, 0, {"ready", {}, true}},
      {0x400, 0, {"printing", {}, true}},      // PRINTER_STATUS_PRINTING
      {0x1, 0, {"paused", {}, true}},          // PRINTER_STATUS_PAUSED
      {0x2, 0, {"stopped", {}, true}},         // PRINTER_STATUS_ERROR
      {0x80 | 0x1, 0, {"offline", {}, true}},  // PRINTER_STATUS_OFFLINE wins over paused
      {0, 0x400, {"offline", {}, true}},       // PRINTER_ATTRIBUTE_WORK_OFFLINE
      {0x10 | 0x8 | 0x400000, 0, {"ready", {"out-of-paper", "paper-jam", "door-open"}, true}},
      {0x20000 | 0x40000 | 0x40, 0, {"ready", {"out-of-paper", "toner-low", "toner-empty"}, true}},
      {0x4, 0, {"stopped", {}, false}},  // PRINTER_STATUS_PENDING_DELETION
  };
  for (auto& c : cases) EXPECT_EQ(printerStateFromSpooler(c.status, c.attributes), c.want) << c.status;
}

TEST(PrinterState, InPlainWords) {
  struct Case {
    PrinterState state;
    // Empty when there is nothing to tell, as for a ready or printing printer without reasons.
    // Otherwise the parts share one "the printer", with commas between them and "and" before the
    // last: three reasons read "has a paper jam, has a door open and is out of toner".
    std::string want;
  } cases[] = {
      {{"ready", {}, true}, ""},
      {{"printing", {}, true}, ""},
      {{"paused", {}, true}, "the printer is paused"},
      {{"stopped", {"out-of-paper"}, true}, "the printer has stopped and is out of paper"},
      {{"offline", {}, false}, "the printer is offline and is not accepting jobs"},
      {{"ready", {"paper-jam", "door-open", "toner-empty"}, true},
       "the printer has a paper jam, has a door open and is out of toner"},
      {{"ready", {"ink-low", "toner-low", "ink-empty"}, true},
       "the printer is low on ink, is low on toner and is out of ink"},
  };
  for (auto& c : cases) EXPECT_EQ(printerStateWords(c.state), c.want);

  // The default PrinterState stands for a printer with nothing wrong, so it adds no words of its
  // own.
  PrinterState paused{"paused", {}, true}, ready;
  EXPECT_EQ(printerWords(paused, "Paused"), "the printer is paused");  // says the same: once
  // The system's own message is trimmed and put in brackets after the state's words. When the
  // state has no words, the message stands alone without brackets, as in the next check.
  EXPECT_EQ(printerWords(paused, " Tray 2 open "), "the printer is paused (Tray 2 open)");
  EXPECT_EQ(printerWords(ready, "Unable to locate printer."), "Unable to locate printer.");
  EXPECT_EQ(printerWords(ready, ""), "");
}

// The rows of the print-settings table, as the job attributes the print server gets.
TEST(PrintServerJob, SettingsAsIppAttributes) {
  using A = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* settings;
    // A list of pairs and not a map, because the order is checked and a name may come twice. In
    // "12x,010x,01x" each count gives its own "copies" with the digits as written. The collating
    // attribute follows when the number is above 1, so "010" gets it and "01" does not.
    A want;
  } cases[] = {
      {"2-4,7,fit,color,2x,simplex",
       {{"page-ranges", "2-4,7"},
        {"print-scaling", "fit"},
        {"print-color-mode", "color"},
        {"copies", "2"},
        {"multiple-document-handling", "separate-documents-collated-copies"},
        {"sides", "one-sided"}}},
      {"noscale,simplex", {{"print-scaling", "none"}, {"sides", "one-sided"}}},
      {"fit,monochrome,3x,duplexlong",
       {{"print-scaling", "fit"},
        {"print-color-mode", "monochrome"},
        {"copies", "3"},
        {"multiple-document-handling", "separate-documents-collated-copies"},
        {"sides", "two-sided-long-edge"}}},
      {"odd,fit,color,simplex",
       {{"page-set", "odd"}, {"print-scaling", "fit"}, {"print-color-mode", "color"}, {"sides", "one-sided"}}},
      {"1-3,even,fit,color,simplex",
       {{"page-ranges", "1-3"},
        {"page-set", "even"},
        {"print-scaling", "fit"},
        {"print-color-mode", "color"},
        {"sides", "one-sided"}}},
      {"fit,simplex,paper=A3", {{"print-scaling", "fit"}, {"sides", "one-sided"}, {"media", "iso_a3_297x420mm"}}},
      {"fit,color,simplex,paper=A3",
       {{"print-scaling", "fit"},
        {"print-color-mode", "color"},
        {"sides", "one-sided"},
        {"media", "iso_a3_297x420mm"}}},
      {"3-1,0,fit,simplex", {{"page-ranges", "1-3"}, {"print-scaling", "fit"}, {"sides", "one-sided"}}},
      {"5,2,1x,simplex", {{"page-ranges", "2,5"}, {"copies", "1"}, {"sides", "one-sided"}}},
      {"12x,010x,01x",
       {{"copies", "12"},
        {"multiple-document-handling", "separate-documents-collated-copies"},
        {"copies", "010"},
        {"multiple-document-handling", "separate-documents-collated-copies"},
        {"copies", "01"}}},
      {"", {}},
      {"fit,,x,-2,12x3,paper=a3,simplex", {{"print-scaling", "fit"}, {"sides", "one-sided"}}},  // not ours: left out
  };
  // Page parts are gathered into one "page-ranges" value, put in order: "3-1,0" becomes "1-3",
  // since 3-1 is turned round and 0 counts as page 1, which is already inside. Parts that do not
  // match exactly are dropped without an error, such as "12x3" or the lower-case "paper=a3".
  for (auto& c : cases) EXPECT_EQ(ippJobAttributes(c.settings), c.want) << c.settings;
}

// CUPS refuses page ranges that go down or overlap ("Bad page-ranges values"); the print server
// gets the same pages as ascending ranges.
TEST(PrintServerJob, PageRangesAscendingAndApart) {
  // Each range is turned to run upwards, then they are sorted and joined. In "7,1-2,3,9-8,5" the 3
  // continues 1-2 and gives 1-3, 9-8 becomes 8-9 and continues 7 to give 7-9, and 5 stays by
  // itself. Page 0 is raised to 1, and a number too large is held at 2147483647.
  struct Case {
    const char* pages;
    const char* want;
  } cases[] = {
      {"5,2", "2,5"},
      {"1-3,2", "1-3"},
      {"4-2", "2-4"},
      {"2-4,7", "2-4,7"},
      {"7,1-2,3,9-8,5", "1-3,5,7-9"},  // touching ranges become one
      {"3,3,3", "3"},
      {"0", "1"},
      {"0-2,10-12,11", "1-2,10-12"},
      {"99999999999999999999", "2147483647"},
      {"1-2-3,x,,4-,-5,6", "6"},  // only what reads as a number or a range of two
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ippPageRanges(c.pages), c.want) << c.pages;
}

TEST(PrintServerJob, DocumentFormatAndEndTexts) {
  EXPECT_EQ(documentFormatFor("/t/job_1.pdf"), "application/pdf");
  // The ending is matched without regard to letter case. A file without an ending gets the general
  // binary type, so the print server still receives a format.
  EXPECT_EQ(documentFormatFor("/t/job_1.JPEG"), "image/jpeg");
  EXPECT_EQ(documentFormatFor("/t/job_1.jpg"), "image/jpeg");
  EXPECT_EQ(documentFormatFor("/t/job_1.png"), "image/png");
  EXPECT_EQ(documentFormatFor("/t/job_1"), "application/octet-stream");

  // The first argument is the IPP job state: 7 canceled, 8 aborted, 6 stopped while processing.
  // Those have their own texts and do not mention the limit; the other states tried here, 3 and 0,
  // are told as running out of time. The reason is trimmed and added after a colon, and an empty
  // one leaves no colon behind.
  EXPECT_EQ(jobEndText(7, 180s, "the printer is paused"),
            "the job was canceled at the print server: the printer is paused");
  EXPECT_EQ(jobEndText(8, 180s, ""), "the print server gave up on the job");
  EXPECT_EQ(jobEndText(6, 180s, " Ink low "), "the print server stopped the job: Ink low");
  EXPECT_EQ(jobEndText(3, 180s, "the printer is out of paper"),
            "the job was not printed within 180 seconds and was canceled: the printer is out of paper");
  // The limit is given in a unit that keeps it whole: 1500 ms stays in milliseconds, where seconds
  // would have to be rounded. The cap text below has 30 minutes in minutes but 90 seconds in
  // seconds.
  EXPECT_EQ(jobEndText(0, 1500ms, ""), "the job was not printed within 1500 ms and was canceled");

  EXPECT_EQ(jobStalledText(180s, "the printer is out of paper"),
            "the printer printed nothing of the job for 180 seconds and the job was canceled: the printer is out of "
            "paper");
  EXPECT_EQ(jobCapText(30min, ""), "the job was still printing after 30 minutes and was canceled");
  EXPECT_EQ(serverSilentText(180s),
            "the print server did not answer about the job for 180 seconds and the job was canceled; check that CUPS "
            "is running, then print the order again");
  EXPECT_EQ(jobCapText(90s, "the printer has a paper jam"),
            "the job was still printing after 90 seconds and was canceled: the printer has a paper jam");
  EXPECT_EQ(printerRemovedText("Front Desk"),
            "the printer \"Front Desk\" was removed from this computer while the job waited for it; set another "
            "printer for this kind of print in the settings");
}

// A job the print server no longer knows: what can still be seen decides what it came to.
TEST(PrintServerJob, LostJobOutcome) {
  PrinterState ready, paused{"paused", {}, true}, stopped{"stopped", {"paper-jam"}, true}, offline{"offline", {}, true};
  struct Case {
    const char* what;
    // The IPP job state at the last look: 3 pending, 4 held, 5 processing, 6 stopped while
    // processing; 0 when the job was not seen at all.
    int lastState;
    bool printerThere;
    PrinterState printer;
    // A missing printer settles it first: not printed, even if the job was in state 5. A job that
    // was printing counts as printed unless the printer has stopped with a fault, so a pause since
    // then does not matter. A pending job depends on whether the printer was ready, and a held one
    // did not print even then.
    bool printed;
    std::string text;
  } cases[] = {
      {"printing at the last look", 5, true, ready, true, kLostJobNote},
      {"waiting on a ready printer: it may have printed since", 3, true, ready, true, kLostJobNote},
      {"never seen", 0, true, ready, true, kLostJobNote},
      {"the printer was deleted", 3, false, ready, false, printerRemovedText("P")},
      {"the printer was deleted while printing", 5, false, ready, false, printerRemovedText("P")},
      {"waiting on a paused printer", 3, true, paused, false,
       "the job was removed from the print server before it printed: the printer is paused"},
      {"stopped with its printer offline", 6, true, offline, false,
       "the job was removed from the print server before it printed: the printer is offline"},
      {"held", 4, true, ready, false, "the job was removed from the print server before it printed"},
      {"printing when the printer stopped with a fault", 5, true, stopped, false,
       "the print server gave up on the job: the printer has stopped and has a paper jam"},
      {"printing, and the printer paused since", 5, true, paused, true, kLostJobNote},
  };
  for (const auto& c : cases) {
    auto got = lostJobOutcome(c.lastState, c.printerThere, c.printer, "P");
    EXPECT_EQ(got.printed, c.printed) << c.what;
    EXPECT_EQ(got.text, c.text) << c.what;
  }
}

// The print program's job in a Windows printer queue, by the name the print program gave it.
TEST(PrintProgram, SpoolerDocumentName) {
  struct Case {
    const char* document;
    bool same;
  } cases[] = {
      {"job_12.pdf", true},
      {"JOB_12.PDF", true},
      {"C:\\Users\\shop\\AppData\\Local\\Temp\\KovraPrintAgent\\job_12.pdf", true},
      {"Z:/tmp/KovraPrintAgent/job_12.pdf", true},
      {"job_12", true},
      {" job_12.pdf ", true},
      {"job_120.pdf", false},
      {"xjob_12.pdf", false},
      {"C:\\x\\ajob_12.pdf", false},
      {"job_12.pdf - Notepad", false},
      {"", false},
  };
  // The last part of the path must match as a whole, after either kind of slash. Letter case and
  // blanks around it are ignored, and the ending may be missing. Comparing just the end of the
  // text would wrongly take "ajob_12.pdf" for "job_12.pdf".
  for (const auto& c : cases) EXPECT_EQ(spoolerDocumentIs(c.document, "job_12.pdf"), c.same) << c.document;
  // An empty document name does not match an empty wanted name, or a job without a name would be
  // taken for ours.
  EXPECT_FALSE(spoolerDocumentIs("", ""));
}

// The print program's job in a Windows queue: by its id while that is still its file, else by the
// file's name; and what settling it comes to.
TEST(PrintProgram, SpoolerJobLeftBehind) {
  const std::vector<SpoolerJob> queue = {
      {3, "report.docx", 0},
      {7, "C:\\Temp\\KovraPrintAgent\\job_12.pdf", 0x8},  // printing
      {9, "job_12.pdf", 0},                               // the same file sent again later
      {11, "job_40.pdf", 0x80},                           // printed, kept in the queue
  };
  struct Find {
    // Printer, job id and file name. Id 0 means that the spooler's id is not known, so the name
    // has to do. An id that is known is still checked against the name, since here id 3 belongs to
    // "report.docx" and the search falls back to job 9.
    PrintJobRef ref;
    std::optional<uint32_t> want;
  } finds[] = {
      {{"P", 7, "job_12.pdf"}, 7u},
      {{"P", 0, "job_12.pdf"}, 9u},  // the newest of that name
      {{"P", 3, "job_12.pdf"}, 9u},  // id 3 is another file now
      {{"P", 5, "job_12.pdf"}, 9u},  // not listed by its id
      {{"P", 11, ""}, 11u},          // no name to check
      {{"P", 0, "job_77.pdf"}, std::nullopt},
      {{"P", 0, ""}, std::nullopt},
  };
  for (const auto& f : finds) {
    auto got = findSpoolerJob(queue, f.ref);
    EXPECT_EQ(got ? std::optional<uint32_t>(got->id) : std::nullopt, f.want) << f.ref.id << " " << f.ref.document;
  }

  struct Settle {
    const char* what;
    // The job as the queue lists it now, or nullopt when it is not there. In that case the id
    // decides: an id from the spooler means that it had the job, which counts as printed with a
    // note, while id 0 means the job never got that far.
    std::optional<SpoolerJob> listed;
    int64_t id;
    JobFate fate;
    // Whether the job still has to be taken out of the queue. That is so for a job that waits,
    // prints or is paused, as it could otherwise come out later although it is reported as not
    // printed. A finished job is left alone, and so is one that is already being deleted (0x4).
    bool remove;
    std::string note;
  } settles[] = {
      {"waiting in the queue", SpoolerJob{9, "job_12.pdf", 0}, 9, JobFate::NotPrinted, true, ""},
      {"printing", SpoolerJob{9, "job_12.pdf", 0x10 | 0x8}, 9, JobFate::NotPrinted, true, ""},
      {"paused", SpoolerJob{9, "job_12.pdf", 0x1}, 9, JobFate::NotPrinted, true, ""},
      {"printed and kept", SpoolerJob{9, "job_12.pdf", 0x80}, 9, JobFate::Printed, false, ""},
      {"complete", SpoolerJob{9, "job_12.pdf", 0x1000}, 9, JobFate::Printed, false, ""},
      {"being deleted", SpoolerJob{9, "job_12.pdf", 0x4}, 9, JobFate::NotPrinted, false, ""},
      {"gone after the spooler had it", std::nullopt, 9, JobFate::Printed, false, kSpoolerLostJobNote},
      {"never seen in the queue", std::nullopt, 0, JobFate::NotPrinted, false, ""},
  };
  for (const auto& c : settles) {
    auto got = spoolerSettle(c.listed, {"P", c.id, "job_12.pdf"});
    EXPECT_EQ(got.fate, c.fate) << c.what;
    EXPECT_EQ(got.remove, c.remove) << c.what;
    EXPECT_EQ(got.note, c.note) << c.what;
  }
}

// On Linux the stand-in print program is used only when asked for: the folder the in-process tests
// give, or KPA_PRINT_PROGRAM naming the program or its folder. A file beside the agent is no
// longer enough.
TEST(PrintProgram, StandInOnlyWhenNamed) {
  TempDir with, without;
  // The stream is a temporary, so the file is written and closed at the end of this statement,
  // before the lookups below.
  std::ofstream(with.path() / kSumatraFileName) << "x";
  auto program = with.path() / kSumatraFileName;
  using P = std::optional<std::filesystem::path>;
  EXPECT_EQ(standInPrintProgram(with.path(), ""), P(program));
  EXPECT_EQ(standInPrintProgram(with.path(), pathToUtf8(without.path())), P(program));  // the folder first
  // A folder that is given settles the matter: the environment value is not tried next, although
  // it names a folder that has the program.
  EXPECT_EQ(standInPrintProgram(without.path(), pathToUtf8(with.path())), P());         // given: nothing there
  EXPECT_EQ(standInPrintProgram({}, ""), P());
  EXPECT_EQ(standInPrintProgram({}, "  "), P());
  EXPECT_EQ(standInPrintProgram({}, pathToUtf8(with.path())), P(program));
  // No file of this name was made, yet the path is returned. A program that was named but is
  // missing can so be reported with the text below, where nullopt would look as if none had been
  // asked for.
  EXPECT_EQ(standInPrintProgram({}, pathToUtf8(with.path() / "fake-print")), P(with.path() / "fake-print"));
  EXPECT_EQ(printProgramMissingText(pathFromUtf8("/opt/fake")),
            "the print program that KPA_PRINT_PROGRAM names is not at /opt/fake; correct KPA_PRINT_PROGRAM, or "
            "remove it to print through CUPS");
}

TEST(PrintProgram, Arguments) {
  using V = std::vector<std::string>;
  EXPECT_EQ(sumatraArgs("Office Laser", "fit,simplex", "C:\\t\\a b.pdf"),
            (V{"-print-to", "Office Laser", "-print-settings", "fit,simplex", "-silent", "C:\\t\\a b.pdf"}));
  // A printer's name is passed on with its blanks, as they may belong to the name. Trimming serves
  // just to tell whether it is blank, and then the switch for the default printer takes the place
  // of the name.
  EXPECT_EQ(sumatraArgs("  Office  ", "s", "f"),
            (V{"-print-to", "  Office  ", "-print-settings", "s", "-silent", "f"}));
  for (std::string blank : {"", "   ", "\t"})
    EXPECT_EQ(sumatraArgs(blank, "s", "f"), (V{"-print-to-default", "-print-settings", "s", "-silent", "f"}));
}

TEST(PrintProgram, FailureTexts) {
  // Builds a finished run by hand. Without a runError the status keeps its default; with one it
  // becomes that failure.
  auto result = [](std::string err, std::string out, std::optional<std::string> runError) {
    RunResult r;
    r.err = std::move(err);
    r.out = std::move(out);
    if (runError) r.status = fail(*runError);
    return r;
  };
  // A sentence for the shop keeper first; the print program's own words after it.
  const std::string failed =
      "the print program could not print the file. Check that the printer is switched on and ready, then print the "
      "order again. Details: ";
  // The error output comes first, then the normal output, each trimmed and joined by a blank. The
  // exit status is left out when the program said something itself; the next check shows it used
  // when there is no output.
  EXPECT_EQ(sumatraFailureText("Office", "fit", result("Error", "x", "the program exited with status 1")),
            failed + R"(printer="Office" settings="fit" -> Error x)");
  EXPECT_EQ(sumatraFailureText("Office", "fit", result("", "", "the program exited with status 1")),
            failed + R"(printer="Office" settings="fit" -> the program exited with status 1)");
  EXPECT_EQ(sumatraFailureText("   ", "", result("\n  no paper \r\n", "", "e")),
            failed + R"(printer="   " settings="" -> no paper)");
  EXPECT_EQ(sumatraFailureText("", "a\"b", result("", " only out ", "e")),
            failed + R"(printer="" settings="a\"b" -> only out)");
  // The printer and the settings are quoted with escapes, so the details stay on one line: a
  // backslash is doubled and the line break shows as a backslash and an n. The expected text is a
  // raw string and holds exactly those characters.
  EXPECT_EQ(sumatraFailureText("\\\\srv\\P\n", "s", result("", "", "e")),
            failed + R"(printer="\\\\srv\\P\n" settings="s" -> e)");
  auto hung = result("", "", "the program did not end within 180 seconds and was stopped");
  // This flag, and not the wording of the status, picks the sentence about not finishing in time.
  hung.timedOut = true;
  EXPECT_EQ(sumatraFailureText("Office", "fit", hung),
            "the print program did not finish in time and was stopped. Check that the printer is switched on and "
            "ready, then print the order again. Details: printer=\"Office\" settings=\"fit\" -> the program did not "
            "end within 180 seconds and was stopped");
  // Output past what was kept is said, not silently cut.
  auto chatty = result("e", "o", "the program exited with status 1");
  // The bytes dropped from both outputs are told as one sum: 100 + 23 = 123.
  chatty.errDropped = 100;
  chatty.outDropped = 23;
  EXPECT_EQ(sumatraFailureText("P", "s", chatty),
            failed + R"(printer="P" settings="s" -> e o (and 123 more bytes of output, not kept))");

  // Other than in the print program's text, the status stays in front here and the output follows
  // it.
  EXPECT_EQ(shortcutFailureText(result("", "  Access denied.\r\n", "the program exited with status 1")),
            "the program exited with status 1 Access denied.");
  auto long_ = result("", "Access denied.", "the program exited with status 1");
  long_.outDropped = 5;
  EXPECT_EQ(shortcutFailureText(long_),
            "the program exited with status 1 Access denied. (and 5 more bytes of output, not kept)");
  EXPECT_EQ(sumatraNotFoundText(pathFromUtf8("/opt/k/SumatraPDF-3.6.1-64.exe")),
            "SumatraPDF not found at /opt/k/SumatraPDF-3.6.1-64.exe (keep SumatraPDF-3.6.1-64.exe in the same folder "
            "as this program)");
}

TEST(Browser, WindowsPlacesInOrder) {
  auto candidates = [](std::map<std::string, std::string> env) {
    std::vector<std::string> out;
    for (const auto& p : windowsBrowserCandidates([&](const char* name) {
           auto it = env.find(name);
           // A variable that is not set gives an empty path. Such a place must be skipped, as must
           // one set to an empty value; otherwise the candidate would be a relative path, looked
           // up from the current folder.
           return it == env.end() ? std::filesystem::path() : pathFromUtf8(it->second);
         }))
      out.push_back(pathToUtf8(p));
    return out;
  };
  // Built through path on both sides, so that the separators match on each system the test runs
  // on.
  auto join = [](std::string base, std::string rest) { return pathToUtf8(pathFromUtf8(base) / pathFromUtf8(rest)); };
  std::string edge = pathToUtf8(std::filesystem::path("Microsoft") / "Edge" / "Application" / "msedge.exe");
  std::string chrome = pathToUtf8(std::filesystem::path("Google") / "Chrome" / "Application" / "chrome.exe");
  // The folders are gone through in this fixed order, and Edge comes before Chrome within each of
  // them, so an Edge in a later folder ranks behind a Chrome in an earlier one.
  EXPECT_EQ(candidates({{"ProgramFiles(x86)", "X86"}, {"ProgramFiles", "PF"}, {"LocalAppData", "LAD"}}),
            (std::vector<std::string>{join("X86", edge), join("X86", chrome), join("PF", edge), join("PF", chrome),
                                      join("LAD", edge), join("LAD", chrome)}));
  EXPECT_EQ(candidates({{"ProgramFiles(x86)", ""}, {"LocalAppData", "LAD"}}),
            (std::vector<std::string>{join("LAD", edge), join("LAD", chrome)}));
  EXPECT_TRUE(candidates({}).empty());
}

TEST(Browser, NineArguments) {
  TempDir data;
  // Must come before browserProfileDir, which is worked out from the data folder set here.
  setDataDir(data.path());
  EXPECT_EQ(browserProfileDir(), data.path() / "browser");
  EXPECT_EQ(browserArgs("http://127.0.0.1:47631/?t=abc", 1280, 860, pathFromUtf8("/d/browser")),
            (std::vector<std::string>{"--app=http://127.0.0.1:47631/?t=abc", "--window-size=1280,860",
                                      "--user-data-dir=/d/browser", "--no-first-run", "--no-default-browser-check",
                                      "--disable-background-timer-throttling", "--disable-renderer-backgrounding",
                                      "--disable-backgrounding-occluded-windows",
                                      "--autoplay-policy=no-user-gesture-required"}));
}

TEST(Window, TitleSuffix) {
  EXPECT_EQ(std::string(kWindowTitleSuffix), "\xC2\xB7\x20\x50\x72\x69\x6E\x74\x20\x41\x67\x65\x6E\x74");
  // Counted in bytes: the middle dot takes two in UTF-8, the blank one and "Print Agent" eleven,
  // 14 in all.
  EXPECT_EQ(std::string(kWindowTitleSuffix).size(), 14u);
  struct Case {
    std::string title;
    bool agent;
  } cases[] = {
      {"(2) Approve order \xC2\xB7 Print Agent", true},
      {"Corner Copy Shop \xC2\xB7 Print Agent", true},
      {"\xC2\xB7 Print Agent", true},
      {"Print Agent", false},
      {"x \xC2\xB7 Print Agent ", false},
      {"x . Print Agent", false},
      {"x \xC2\xB7 print agent", false},
      {"", false},
  };
  // The title must end with the exact suffix. A blank after it, other letter case or a plain full
  // stop for the middle dot is refused, while the suffix by itself is accepted.
  for (const auto& c : cases) EXPECT_EQ(isAgentWindowTitle(c.title), c.agent) << c.title;
}

TEST(Desktop, UrlSegmentEscape) {
  EXPECT_EQ(urlEscapeSegment("Office_Laser-2.x~"), "Office_Laser-2.x~");
  // The slash is escaped too, so a printer's name stays one segment and cannot lead to another
  // path. The dots may stay, because without slashes they do not form a ".." segment. Letters
  // outside ASCII are escaped byte by byte in UTF-8, as the next check shows.
  EXPECT_EQ(urlEscapeSegment("Office Laser/../x?y#z"), "Office%20Laser%2F..%2Fx%3Fy%23z");
  EXPECT_EQ(urlEscapeSegment("Caf\xC3\xA9"), "Caf%C3%A9");
}

TEST(Desktop, ExecArgumentEscapes) {
  struct Case {
    // Two layers of escaping meet in an Exec line. Quoting puts a backslash before $, a backtick,
    // a quote or a backslash, and the entry's own string rules then double each backslash. So $
    // becomes \\$ and one backslash becomes four. A percent sign is doubled, since a single one
    // starts a field code.
    std::string path, want;
  } cases[] = {
      {"/opt/kovra/kovra-print-agent", R"("/opt/kovra/kovra-print-agent")"},
      {"/home/a b/agent", R"("/home/a b/agent")"},
      {"/x/$HOME/a`b`", R"("/x/\\$HOME/a\\`b\\`")"},
      {"/x/100%/a", R"("/x/100%%/a")"},
      {"/x/\"q\"", R"("/x/\\"q\\"")"},
      {"/x/back\\slash", R"("/x/back\\\\slash")"},
      {"/x/new\nline", R"("/x/new\nline")"},
  };
  for (const auto& c : cases) EXPECT_EQ(desktopExecArg(c.path), c.want) << c.path;

  std::string entry = desktopEntry(pathFromUtf8("/opt/kovra agent/kovra-print-agent"), true);
  // The line breaks around the text make sure that it is a whole line. The program is quoted in
  // Exec, but the folder in Path below is not, as that value is a plain string and quotes would
  // become part of it.
  EXPECT_NE(entry.find("\nExec=\"/opt/kovra agent/kovra-print-agent\" --background\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nPath=/opt/kovra agent\n"), std::string::npos) << entry;
  EXPECT_EQ(entry.rfind("[Desktop Entry]\n", 0), 0u);
  EXPECT_EQ(desktopEntry(pathFromUtf8("/a/b"), false).find("--background"), std::string::npos);
}

TEST(Desktop, UserDirsFile) {
  std::filesystem::path home = pathFromUtf8("/home/shop");
  struct Case {
    std::string text;
    std::optional<std::filesystem::path> want;
  } cases[] = {
      {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\nXDG_MUSIC_DIR=\"$HOME/Music\"\n", home / "Schreibtisch"},
      {"XDG_DESKTOP_DIR=\"/srv/desk\"\n", pathFromUtf8("/srv/desk")},
      {"XDG_DESKTOP_DIR=\"$HOME/a\"\nXDG_DESKTOP_DIR=\"$HOME/b\"\n", home / "b"},
      {"XDG_DESKTOP_DIR=\"$HOME/My \\\"Desk\\\"\"\n", home / "My \"Desk\""},
      {"XDG_DESKTOP_DIR=relative\n", std::nullopt},
      {"XDG_DESKTOP_DIR=\"$HOMEX\"\n", std::nullopt},
      {"", std::nullopt},
  };
  // The last assignment wins when there are several, and \" inside the value becomes a plain
  // quote. $HOME must be the whole word, so "$HOMEX" is refused, and so is a relative path.
  // Nullopt leaves the choice of another folder to the caller.
  for (const auto& c : cases) EXPECT_EQ(desktopDirFromUserDirs(c.text, home), c.want) << c.text;
}

TEST(PrintProgram, PathBesideTheAgent) {
  TempDir dir;
  EXPECT_EQ(sumatraPath(dir.path()), dir.path() / "SumatraPDF-3.6.1-64.exe");
  EXPECT_EQ(sumatraPath(), exeDir() / "SumatraPDF-3.6.1-64.exe");
}

class PrintProgramRun : public ::testing::Test {
 protected:
  const std::string kFailed =
      "the print program could not print the file. Check that the printer is switched on and ready, then print the "
      "order again. Details: ";
  PlatformTiming timing() const {
    PlatformTiming t;
    // A limit well above what the fake program needs, so a slow computer does not fail the tests,
    // while a program that hangs still ends the test.
    t.print = 20s;
    return t;
  }
  // GoogleTest builds a new fixture object for each test, so each one starts with a folder of its
  // own.
  FakePrintFolder fake;
};

TEST_F(PrintProgramRun, EachArgumentArrivesWhole) {
  // Blanks and quotes in the file's name, to show that it arrives as one argument.
  const std::string file = pathToUtf8(fake.folder() / "order 12 \"copy\".pdf");
  struct Case {
    std::string printer, settings;
    std::vector<std::string> want;
  } cases[] = {
      {"Office Laser", "fit,simplex", {"-print-to", "Office Laser", "-print-settings", "fit,simplex", "-silent", file}},
      {"   ", "1x,fit", {"-print-to-default", "-print-settings", "1x,fit", "-silent", file}},
      {"", "", {"-print-to-default", "-print-settings", "", "-silent", file}},
      {R"(\\srv\Office "Laser" 2\)",
       "odd,even",
       {"-print-to", R"(\\srv\Office "Laser" 2\)", "-print-settings", "odd,even", "-silent", file}},
      {"Caf\xC3\xA9 \xE2\x82\xAC Drucker",
       "fit",
       {"-print-to", "Caf\xC3\xA9 \xE2\x82\xAC Drucker", "-print-settings", "fit", "-silent", file}},
  };
  for (const auto& c : cases) {
    auto r = platRunSumatra(c.printer, c.settings, file, timing(), fake.folder());
    EXPECT_TRUE(r) << c.printer << ": " << (r ? "" : r.error().text);
  }
  auto calls = fake.calls();
  // Checked with ASSERT because the loop below uses the same index for the calls and the cases.
  ASSERT_EQ(calls.size(), std::size(cases));
  for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i], cases[i].want) << cases[i].printer;
}

TEST_F(PrintProgramRun, Failures) {
  {
    // Set for this block alone. The last block expects success and depends on the exit status set
    // here being gone again.
    ScopedEnv code("KPA_FAKE_PRINT_EXIT", "1");
    auto r = platRunSumatra("Office", "fit", "f.pdf", timing(), fake.folder());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, kFailed + R"(printer="Office" settings="fit" -> the program exited with status 1)");
  }
  {
    ScopedEnv code("KPA_FAKE_PRINT_EXIT", "3");
    ScopedEnv err("KPA_FAKE_PRINT_STDERR", "Error");
    ScopedEnv out("KPA_FAKE_PRINT_STDOUT", "x\n");
    auto r = platRunSumatra("   ", "fit", "f.pdf", timing(), fake.folder());
    ASSERT_FALSE(r);
    // Exit status 3 does not show up, because the program's own words take its place. The blank
    // printer is quoted as it was given, although the run used the default printer.
    EXPECT_EQ(r.error().text, kFailed + R"(printer="   " settings="fit" -> Error x)");
  }
  {
    // Complaints with exit status 0 are not failures.
    ScopedEnv err("KPA_FAKE_PRINT_STDERR", "warning: slow printer");
    EXPECT_TRUE(platRunSumatra("Office", "fit", "f.pdf", timing(), fake.folder()));
  }
}

TEST_F(PrintProgramRun, HangingProgramIsStoppedAtTheLimit) {
  // Far longer than the limit below, so the program cannot end by itself while the test waits.
  ScopedEnv sleep("KPA_FAKE_PRINT_SLEEP_MS", "60000");
  PlatformTiming t;
  t.print = 1500ms;
  // The steady clock is not moved by changes to the system time, so the two bounds below hold.
  auto start = std::chrono::steady_clock::now();
  auto r = platRunSumatra("Office", "fit", "f.pdf", t, fake.folder());
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().text,
      "the print program did not finish in time and was stopped. Check that the printer is switched on and "
      "ready, then print the order again. Details: " +
          std::string(R"(printer="Office" settings="fit" -> the program did not end within 1500 ms and was stopped)"));
  EXPECT_GE(took, 1500ms);
  // Well under the program's 60 seconds: the call returned because the program was stopped, and
  // did not wait for it to end. The lower bound above shows that it was not stopped too early.
  EXPECT_LT(took, 15s);
}

TEST(PrintProgram, NotFoundNamesTheFullPath) {
  TempDir dir;
  // A program that works, but under another name, so the failure can come from nothing but the
  // name. A looser search would find it and the run would succeed.
  std::filesystem::copy_file(fakePrintProgram(), dir.path() / "SumatraPDF.exe");  // the wrong name
  auto r = platRunSumatra("Office", "fit", "f.pdf", {}, dir.path());
  ASSERT_FALSE(r);
  auto notFound = [](const std::filesystem::path& p) {
    return "SumatraPDF not found at " + pathToUtf8(p) +
           " (keep SumatraPDF-3.6.1-64.exe in the same folder as this program)";
  };
  EXPECT_EQ(r.error().text, notFound(dir.path() / "SumatraPDF-3.6.1-64.exe"));

  // A folder that does not exist gives the same message as a folder without the program, with the
  // full path that was tried.
  auto missingFolder = platRunSumatra("Office", "fit", "f.pdf", {}, dir.path() / "gone");
  ASSERT_FALSE(missingFolder);
  EXPECT_EQ(missingFolder.error().text, notFound(dir.path() / "gone" / "SumatraPDF-3.6.1-64.exe"));
}

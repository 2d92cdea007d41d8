/*
 * Checks how a print job is turned into a printer slot and then into the comma-separated settings
 * for the print program. slotFor picks a slot from the table by the job's type, and the type it
 * settles on goes on to buildSettings with the slot, the file and the number of copies. Whether
 * the file is a PDF and whether the page choice is well formed decide which tokens appear, so
 * isPDF and cleanPageRange are tested by themselves as well. The tests share no state, and the
 * files they name need not exist.
 */
#include "printing/print_settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

using namespace agent;

namespace {

// With the defaults the slot has no printer name and automatic duplex, so a test spells out only
// what it is about.
Slot on(std::string printer = "", std::string duplexMode = "auto") {
  return Slot{.Enabled = true, .Printer = std::move(printer), .PrinterHigh = "", .DuplexMode = std::move(duplexMode)};
}
// Keeps a printer name although the slot is off, to show that Enabled decides and not a filled-in
// name.
Slot off(std::string printer = "Office Laser") {
  return Slot{.Enabled = false, .Printer = std::move(printer), .PrinterHigh = "", .DuplexMode = "auto"};
}

// Fit, paper and pages stay blank because the choice of slot depends on the type and, when that is
// blank, on the colour mode.
JobPrintOptions job(std::string printerType, std::string colorMode = "") {
  return JobPrintOptions{.FitMode = "",
                         .ColorMode = std::move(colorMode),
                         .PrinterType = std::move(printerType),
                         .Paper = "",
                         .CustomPages = ""};
}

}  // namespace

// A blank type means "bw" if the colour mode is exactly "bw", and "color" otherwise. Just these
// two stand in for each other when one is off; duplex, a3, photo and unknown types fail instead of
// printing on the wrong kind of printer. The error names the type that was asked for, not the
// fallback: a blank type with both plain slots off complains about "Colour".
TEST(SlotFor, ChoosesSlotOrFallsBack) {
  // Each slot has its own printer name, so a wrong pick shows up in the comparison.
  const SlotTable allOn = {{"bw", on("Mono")},
                           {"color", on("Colour Jet")},
                           {"duplex", on("Duplexer")},
                           {"a3", on("Wide")},
                           {"photo", on("Photo")}};
  // Photo is present but off, and duplex is absent. Both have to end in the same kind of error.
  const SlotTable plainOnly = {{"bw", on("Mono")}, {"color", on("Colour Jet")}, {"photo", off("Photo")}};
  const SlotTable colourOnly = {{"bw", off("Mono")}, {"color", on("Colour Jet")}};
  const SlotTable bwOnly = {{"bw", on("Mono")}, {"color", off("Colour Jet")}};
  // An enabled slot is chosen even when its printer name is blank, and the blank name is handed
  // back as it is.
  const SlotTable blankPrinter = {{"a3", on("")}};
  // A type that only the table knows is still matched by its name.
  const SlotTable oddType = {{"poster", on("Plotter")}};

  struct Case {
    const char* name;
    SlotTable slots;
    JobPrintOptions job;
    std::string wantType;  // empty: an error is wanted
    std::string wantPrinter;
    std::string wantError;
  } cases[] = {
      {"each type on its own slot", allOn, job("duplex"), "duplex", "Duplexer", ""},
      {"photo", allOn, job("photo", "bw"), "photo", "Photo", ""},
      {"empty type, bw colour mode", allOn, job("", "bw"), "bw", "Mono", ""},
      {"empty type, no colour mode", allOn, job(""), "color", "Colour Jet", ""},
      {"empty type, BW in capitals is colour", allOn, job("", "BW"), "color", "Colour Jet", ""},
      {"bw falls back to colour", colourOnly, job("bw", "bw"), "color", "Colour Jet", ""},
      {"colour falls back to bw", bwOnly, job("color"), "bw", "Mono", ""},
      {"empty type falls back too", bwOnly, job(""), "bw", "Mono", ""},
      {"blank printer name is chosen", blankPrinter, job("a3"), "a3", "", ""},
      {"a type the table knows but the agent does not", oddType, job("poster"), "poster", "Plotter", ""},
      {"both plain slots off", SlotTable{{"bw", off()}, {"color", off()}}, job("bw"), "", "",
       "no printer is set up for \"Black & White\" in this agent"},
      {"colour with both off", SlotTable{{"bw", off()}, {"color", off()}}, job(""), "", "",
       "no printer is set up for \"Colour\" in this agent"},
      {"photo has no fallback", plainOnly, job("photo"), "", "",
       "no printer is set up for \"Photo 4x6\" in this agent"},
      {"missing entry counts as off", plainOnly, job("duplex"), "", "",
       "no printer is set up for \"Double-sided\" in this agent"},
      {"a3 missing", SlotTable{}, job("a3"), "", "", "no printer is set up for \"A3\" in this agent"},
      {"unknown type is its own label", allOn, job("poster"), "", "",
       "no printer is set up for \"poster\" in this agent"},
      {"types compare exactly", allOn, job("BW"), "", "", "no printer is set up for \"BW\" in this agent"},
      {"empty table", SlotTable{}, job("bw"), "", "", "no printer is set up for \"Black & White\" in this agent"},
  };
  for (const auto& c : cases) {
    auto got = slotFor(c.slots, c.job);
    if (c.wantType.empty()) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().text, c.wantError) << c.name;
    } else {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().text;
      EXPECT_EQ(got->type, c.wantType) << c.name;
      // Compares the whole slot with the table's entry under the expected type, so a result whose
      // type and slot don't belong together fails.
      EXPECT_EQ(got->slot, c.slots.at(c.wantType)) << c.name;
      EXPECT_EQ(got->slot.Printer, c.wantPrinter) << c.name;
    }
  }
}

TEST(SlotFor, ReadsTheSlotsOfConfig) {
  Config cfg;
  EXPECT_FALSE(slotFor(cfg, job("bw")).has_value());  // no table at all: every slot off

  // Only "color" is added. The missing "bw" entry counts as off, which is what sends the black and
  // white job below to the colour slot.
  cfg.slots()["color"] = on("Colour Jet");
  auto got = slotFor(cfg, job("bw", "bw"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->type, "color");
  // The fallback slot prints a bw PDF in monochrome, a colour job's PDF in colour.
  EXPECT_EQ(buildSettings(job("bw", "bw"), got->type, "job_1.pdf", "", 1, got->slot), "fit,monochrome,simplex");
  // Colour follows the job's colour mode, not its type or the slot: here a job of type "bw" with
  // mode "color" prints in colour.
  EXPECT_EQ(buildSettings(job("bw", "color"), got->type, "job_1.pdf", "", 1, got->slot), "fit,color,simplex");
}

// The order is fixed: pages, odd or even, fit, colour, copies, sides, paper. Pages and colour
// appear only for PDFs. Copies appear only above 1, so 3 gives "3x" while 1, 0 and -4 give
// nothing. The duplex slot prints two-sided unless its mode is exactly "manual", where each pass
// is "simplex". A3 is asked for by the slot or by the job's paper, and if both do, the token still
// comes once.
TEST(BuildSettings, TokensInOrder) {
  struct Case {
    const char* name;
    // The bare braces fill fit mode, colour mode, printer type, paper and page choice, in that
    // order.
    JobPrintOptions job;
    // Given apart from the job's own type, since a fallback can make them differ. It decides the
    // sides: a blank job on "duplex" still gives "duplexlong".
    std::string slotType;
    std::string file;
    // "odd" or "even" for one pass of manual duplex, blank when all chosen pages go out together.
    // It follows the page choice, as in "1-5,even".
    std::string subset;
    // 64 bits wide, and large counts are written out in full, with no upper limit.
    int64_t copies;
    Slot slot;
    std::string want;
  } cases[] = {
      {"pdf with pages and copies",
       {"fit", "color", "color", "", " 2 - 4 , 7"},
       "color",
       "C:\\T\\job_1.pdf",
       "",
       2,
       on(),
       "2-4,7,fit,color,2x,simplex"},
      {"jpg actual size bw", {"actual", "bw", "bw", "", ""}, "bw", "job_2.jpg", "", 1, on(), "noscale,simplex"},
      {"pdf on auto duplex",
       {"", "bw", "duplex", "", ""},
       "duplex",
       "job_3.pdf",
       "",
       3,
       on("", "auto"),
       "fit,monochrome,3x,duplexlong"},
      {"manual duplex, odd pass",
       {"", "", "duplex", "", ""},
       "duplex",
       "job_4.pdf",
       "odd",
       1,
       on("", "manual"),
       "odd,fit,color,simplex"},
      {"manual duplex, even pass",
       {"", "", "duplex", "", "1-5"},
       "duplex",
       "job_4.pdf",
       "even",
       1,
       on("", "manual"),
       "1-5,even,fit,color,simplex"},
      {"png on a3", {"", "", "a3", "", ""}, "a3", "job_5.png", "", 1, on(), "fit,simplex,paper=A3"},
      {"bad pages, photo slot, a3 paper",
       {"", "", "photo", "a3", "1-3;5"},
       "photo",
       "job_6.pdf",
       "",
       1,
       on(),
       "fit,color,simplex,paper=A3"},
      {"a3 slot and a3 paper: one token",
       {"", "", "a3", "a3", ""},
       "a3",
       "job_7.pdf",
       "",
       1,
       on(),
       "fit,color,simplex,paper=A3"},
      {"paper compares exactly", {"", "", "bw", "A3", ""}, "bw", "job_8.pdf", "", 1, on(), "fit,color,simplex"},
      {"picture ignores a valid page choice",
       {"", "bw", "bw", "", "1-2"},
       "bw",
       "job_9.jpeg",
       "",
       1,
       on(),
       "fit,simplex"},
      {"fit mode compares exactly", {"Actual", "", "bw", "", ""}, "bw", "job_10.pdf", "", 1, on(), "fit,color,simplex"},
      {"colour mode compares exactly", {"", "BW", "bw", "", ""}, "bw", "job_11.pdf", "", 1, on(), "fit,color,simplex"},
      {"copies 0", {}, "bw", "job_12.pdf", "", 0, on(), "fit,color,simplex"},
      {"copies 1", {}, "bw", "job_12.pdf", "", 1, on(), "fit,color,simplex"},
      {"negative copies", {}, "bw", "job_12.pdf", "", -4, on(), "fit,color,simplex"},
      {"many copies", {}, "bw", "job_12.pdf", "", 1000000000000, on(), "fit,color,1000000000000x,simplex"},
      {"Manual in capitals is automatic", {}, "duplex", "job_13.pdf", "", 1, on("", "Manual"), "fit,color,duplexlong"},
      {"empty duplex mode is automatic", {}, "duplex", "job_13.pdf", "", 1, on("", ""), "fit,color,duplexlong"},
      {"duplex mode counts only on the duplex slot",
       {},
       "bw",
       "job_14.pdf",
       "",
       1,
       on("", "auto"),
       "fit,color,simplex"},
      {"upper-case extension is a pdf",
       {"", "bw", "bw", "", "3-1,0"},
       "bw",
       "SCAN.PDF",
       "",
       1,
       on(),
       "3-1,0,fit,monochrome,simplex"},
      {"a folder ending in .pdf is not a pdf",
       {"", "bw", "bw", "", "2"},
       "bw",
       "/tmp/x.pdf/job_15",
       "",
       1,
       on(),
       "fit,simplex"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(buildSettings(c.job, c.slotType, c.file, c.subset, c.copies, c.slot), c.want) << c.name;
}

TEST(BuildSettings, TakesFilesystemPaths) {
  const JobPrintOptions j{"", "bw", "bw", "", "2-3"};
  // A folder name outside ASCII must not upset the test on the wide Windows path form.
  const std::filesystem::path dir = std::filesystem::path(u8"Temp \u00e9\u4e2d") / "KovraPrintAgent";
  EXPECT_EQ(buildSettings(j, "bw", dir / "job_1.pdf", "", 2, on()), "2-3,fit,monochrome,2x,simplex");
  // The same options as the line above, but for a picture the page choice and "monochrome" drop
  // out while the copies stay.
  EXPECT_EQ(buildSettings(j, "bw", dir / "job_1.png", "", 2, on()), "fit,2x,simplex");
  EXPECT_TRUE(isPDF(dir / "Job.Pdf"));
  // The extension of a parent folder doesn't count.
  EXPECT_FALSE(isPDF(std::filesystem::path(u8"\u00e9.pdf") / "job_1"));
}

// Blanks inside are removed, so " 1 - 3 , 5 " becomes "1-3,5". What is left must be a list of
// numbers or pairs of numbers, with no empty items. One bad item spoils the whole choice: "1-3;5"
// gives an empty text, not "1-3", and the job is then printed without a page choice.
TEST(CleanPageRange, KeepsOnlyPageLists) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"2-4,7", "2-4,7"},
      {" 1 - 3 , 5 ", "1-3,5"},
      {"\t\n12\r\n", "12"},  // white space of any kind at the ends goes
      {"3-1", "3-1"},        // form only: order and zero reach the print program as they are
      {"0", "0"},
      {"007-010", "007-010"},
      {"", ""},
      {"   ", ""},
      {"1-3;5", ""},
      {"1-", ""},
      {"-1", ""},
      {"1,,2", ""},
      {",1", ""},
      {"1,", ""},
      {"1-2-3", ""},
      {"1\t2", ""},  // white space other than blanks inside stays, and spoils the choice
      {"1,\n2", ""},
      {"a", ""},
      {"all", ""},
      {"\xd9\xa1-\xd9\xa3", ""},  // Arabic-Indic digits are not page numbers
      {"\xef\xbc\x91", ""},       // nor is a full-width one
      {"1\xc2\xa0", ""},          // a no-break space is not trimmed
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPageRange(c.in), c.want) << '"' << c.in << '"';
}

// The page choice is the customer's text and lands inside the print program's arguments: it must
// never add a setting, an option or a second argument.
TEST(CleanPageRange, CannotSmuggleSettings) {
  // All of these begin with a valid page number, so keeping just the good start would also fail
  // the test. The NUL entry passes its length, 3, because a plain literal would end at the NUL and
  // be a valid "1".
  const std::string attempts[] = {
      "1,paper=A3",
      "1,duplexlong",
      "1-2,odd",
      "1,5x",
      "1 -print-to Evil",
      "1\" -silent \"x",
      "1\n-print-to-default",
      std::string("1\0002", 3),  // a NUL between two numbers
      "1,noscale",
      "1 ,fit",
      "1;2",
      "1%2C2",
      "1\\,2",
      "1/2",
  };
  for (const auto& a : attempts) {
    JobPrintOptions j{"", "bw", "bw", "", a};
    EXPECT_EQ(cleanPageRange(a), "") << a;
    // The settings must equal those of a job without a page choice, which shows that buildSettings
    // applies the same rule and doesn't use the raw text.
    EXPECT_EQ(buildSettings(j, "bw", "job_1.pdf", "", 1, on()), "fit,monochrome,simplex") << a;
  }
}

// The list has 100001 items in about 400 KB. A matcher that recurses for each item or character,
// as some regex libraries do, could overflow the stack here.
TEST(CleanPageRange, LongChoicesDoNotExhaustTheStack) {
  std::string many;
  for (int i = 0; i < 100000; ++i) many += "1-2,";
  many += "3";
  EXPECT_EQ(cleanPageRange(many), many);
  // One comma at the very end still rejects the list, so the text is checked to its last
  // character.
  EXPECT_EQ(cleanPageRange(many + ","), "");
  // About a million digits come back unchanged: numbers are checked by form and never converted,
  // so none can overflow.
  EXPECT_EQ(cleanPageRange(std::string(1 << 20, '9')), std::string(1 << 20, '9'));
}

// Only the end of the last path element counts, in any letter case. A file named just ".pdf" is a
// PDF here, although std::filesystem would say that it has no extension. A path ending in a slash
// has no last element to look at, and a trailing blank makes the extension a different one.
TEST(IsPDF, LastElementExtension) {
  struct Case {
    std::string in;
    bool want;
  } cases[] = {
      {"a.pdf", true},
      {"scan.PDF", true},
      {"Mixed.pDf", true},
      {".pdf", true},
      {"C:\\Users\\Shop\\AppData\\Local\\Temp\\KovraPrintAgent\\job_1.pdf", true},
      {"/tmp/KovraPrintAgent/job_1.pdf", true},
      {"report.pdf.png", false},
      {"report.png.pdf", true},
      {"C:\\docs.pdf\\job_1", false},
      {"/tmp/docs.pdf/job_1", false},
      {"dir.pdf/", false},
      {"pdf", false},
      {"", false},
      {"a.pdff", false},
      {"a.pd", false},
      {"a.", false},
      {"a.pdf ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isPDF(c.in), c.want) << c.in;
}

// The record is a type local to this test, so printOptionsOf has to work from the member names
// alone. JobID and Quality are extras that it must ignore.
TEST(JobPrintOptions, FilledFromAJobRecord) {
  struct PortalJob {
    int64_t JobID = 7;
    std::string FitMode = "actual", ColorMode = "bw", PrinterType = "duplex", Quality = "high", Paper = "a3",
                CustomPages = "1-2";
  } pj;
  // The five values all differ, so two members swapped in the copy would be noticed.
  EXPECT_EQ(printOptionsOf(pj), (JobPrintOptions{"actual", "bw", "duplex", "a3", "1-2"}));
}

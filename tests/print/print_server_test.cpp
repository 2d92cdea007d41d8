// Printing on a real print server: a private CUPS scheduler with virtual PDF printers. The pages
// that come out are checked with poppler (pdfinfo, pdftoppm): page counts for page ranges and the
// odd/even passes and collated copies, the page size for A3, grey pages for monochrome, a filled
// page for fit against actual size. What a PDF cannot show (sides) is checked in the job attributes
// the server recorded. Then the faults of a real server, and one job from the portal to the page.

#include <cups/cups.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <thread>

#include "base/text.h"
#include "platform/platform.h"
#include "platform/platform_common.h"
#include "platform/process.h"
#include "portal_sim.h"
#include "print_test_support.h"
#include "printing/print_settings.h"
#include "support/print_server.h"
#include "support/temp_dir.h"
#include "worker/app.h"

using namespace agent;
using namespace print_test;
using namespace std::chrono_literals;

namespace {

// One print server and one folder of files serve a whole suite, so printers stay from test to
// test: each test adds printers under names no other test of its suite uses, or job counts would
// mix.
class PrintServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir("kpa-ps-");
    server_ = new print_test::PrintServer(dir_->path() / "cups");
    // The server object is kept even when it cannot run, because SetUp asks it for the reason to
    // skip; the files are not made then.
    if (!server_->available()) return;
    auto files = dir_->path() / "files";
    std::filesystem::create_directories(files);
    // The colours are what the checks look for: red shows whether colour survived. The A6 page is
    // black and half an A4 page each way, 298 x 421 against 595 x 842, so at actual size it
    // darkens about a quarter of the sheet and fitted nearly all of it.
    std::ofstream(files / "eight.pdf", std::ios::binary) << makePdf(8, 595, 842, "1 0 0 rg");
    std::ofstream(files / "a6.pdf", std::ios::binary) << makePdf(1, 298, 421, "0 g");
    std::ofstream(files / "picture.pdf", std::ios::binary) << makePdf(1, 200, 150, "0 0 1 rg");
    // At 36 dots an inch the 200 x 150 point page becomes a picture of 100 x 75 pixels. With
    // -singlefile no page number is added to the name, so the tests can ask for photo.png and
    // photo.jpg.
    output("pdftoppm",
           {"-r", "36", "-singlefile", "-png", (files / "picture.pdf").string(), (files / "photo").string()});
    output("pdftoppm",
           {"-r", "36", "-singlefile", "-jpeg", (files / "picture.pdf").string(), (files / "photo").string()});
  }
  static void TearDownTestSuite() {
    // The server goes first, since its own folder lies inside dir_.
    delete server_;
    delete dir_;
  }
  void SetUp() override {
    if (!server_->available()) GTEST_SKIP() << server_->why();
  }

  static std::filesystem::path file(const std::string& name) { return dir_->path() / "files" / name; }
  static print_test::PrintServer& server() { return *server_; }

  static TempDir* dir_;
  static print_test::PrintServer* server_;
  TempDir scratch;
  TempDir noPrintProgram;  // no print program beside the agent: the print goes to the server
};
TempDir* PrintServerTest::dir_ = nullptr;
print_test::PrintServer* PrintServerTest::server_ = nullptr;

PlatformTiming timing(std::chrono::milliseconds print) {
  PlatformTiming t;
  t.print = print;
  t.printerQuery = 10s;
  return t;
}

}  // namespace

// The rows of the print-settings table, printed; each row on a printer of its own, all at once.
TEST_F(PrintServerTest, SettingsOnRealPages) {
  struct Case {
    const char* what;
    const char* file;
    std::string settings;
    // Pages in the PDF, copies included: 2-4,7 twice is 4 x 2 = 8, eight pages three times is 24,
    // and the even pages of 1-5 are 2 and 4, so 2.
    int pages;
    const char* size;
    // Left empty, a row says nothing about colour; false asks for at least one coloured pixel on
    // the first page, true for none.
    std::optional<bool> grey{};
    std::optional<bool> filled{};  // the page filled to its edges (fit), or not (actual size)
    std::map<std::string, std::string> attrs{};
  } cases[] = {
      // Collated copies come out of the virtual printer as whole documents, one after the other.
      {"page range, colour, copies",
       "eight.pdf",
       "2-4,7,fit,color,2x,simplex",
       8,
       "595 x 842",
       false,
       {},
       {{"copies", "2"},
        {"sides", "one-sided"},
        {"page-ranges", "2-4,7-7"},
        {"multiple-document-handling", "separate-documents-collated-copies"}}},
      {"a picture at actual size", "photo.jpg", "noscale,simplex", 1, "595 x 842", false, {}, {{"sides", "one-sided"}}},
      {"monochrome, copies, duplex",
       "eight.pdf",
       "fit,monochrome,3x,duplexlong",
       24,
       "595 x 842",
       true,
       {},
       {{"copies", "3"}, {"sides", "two-sided-long-edge"}, {"print-color-mode", "monochrome"}}},
      {"the odd pass", "eight.pdf", "odd,fit,color,simplex", 4, "595 x 842", false, {}, {{"page-set", "odd"}}},
      {"the even pass of a range",
       "eight.pdf",
       "1-5,even,fit,color,simplex",
       2,
       "595 x 842",
       false,
       {},
       {{"page-set", "even"}}},
      {"a picture on A3",
       "photo.png",
       "fit,simplex,paper=A3",
       1,
       "842 x 1191",
       false,
       {},
       {{"media", "iso_a3_297x420mm"}}},
      {"a PDF on A3", "eight.pdf", "fit,color,simplex,paper=A3", 8, "842 x 1191", false},
      {"a small page fitted", "a6.pdf", "fit,color,simplex", 1, "595 x 842", {}, true, {{"print-scaling", "fit"}}},
      {"a small page at actual size",
       "a6.pdf",
       "noscale,color,simplex",
       1,
       "595 x 842",
       {},
       false,
       {{"print-scaling", "none"}}},
  };
  const size_t n = std::size(cases);
  // The printers are all added before a thread starts: a failed ASSERT returns from the test, and
  // leaving with unjoined threads would end the whole program.
  for (size_t i = 0; i < n; ++i) ASSERT_TRUE(server().add("Table" + std::to_string(i)));
  // Sized up front, so that each thread writes only its own element and no lock is needed. A row
  // whose thread stored nothing would fail with "not run".
  std::vector<Result<PrintDone>> results(n, fail("not run"));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < n; ++i)
    threads.emplace_back([&, i] {
      // The index is captured by value because the loop goes on changing it; the rest is captured
      // by reference and outlives the threads, which are joined below.
      results[i] = platPrint("Table" + std::to_string(i), cases[i].settings, file(cases[i].file).string(), timing(60s),
                             noPrintProgram.path());
    });
  for (auto& t : threads) t.join();

  for (size_t i = 0; i < n; ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(results[i]) << results[i].error().text;
    // The row's printer had no other job, so exactly one ended job is expected, and its id leads
    // to both the PDF and the recorded attributes.
    auto jobs = jobsOf(server().socket(), "Table" + std::to_string(i), true);
    ASSERT_EQ(jobs.size(), 1u);
    auto pdf = server().outputOf(jobs[0]);
    ASSERT_TRUE(pdf) << "no PDF for job " << jobs[0];
    auto info = pdfInfo(*pdf);
    EXPECT_EQ(info.pages, c.pages);
    EXPECT_EQ(info.size, c.size);
    auto px = firstPage(*pdf, scratch.path());
    if (c.grey) {
      EXPECT_EQ(px.coloured == 0, *c.grey) << px.coloured;
    }
    if (c.filled) {
      if (*c.filled) {
        // The limits lie well apart from what is expected: close to 1 for the fitted A6 page,
        // about 0.25 for the same page at actual size.
        EXPECT_GT(px.dark, 0.9);
      } else {
        EXPECT_LT(px.dark, 0.5);
      }
    }
    auto attrs = jobAttributes(server().socket(), jobs[0]);
    // Only the attributes a row names are compared; others the server recorded are ignored.
    for (const auto& [k, v] : c.attrs) EXPECT_EQ(attrs[k], v) << k;
  }
}

TEST_F(PrintServerTest, PrinterListStateAndDefault) {
  ASSERT_TRUE(server().add("ListA"));
  ASSERT_TRUE(server().add("ListB"));
  ASSERT_TRUE(server().tool({"lpadmin", "-d", "ListB"}));
  ASSERT_TRUE(server().tool({"cupsdisable", "ListA"}));
  ASSERT_TRUE(server().tool({"cupsreject", "ListB"}));
  auto set = platPrinters(timing(10s));
  EXPECT_EQ(set.defaultName, "ListB");
  std::map<std::string, PrinterState> states(set.states.begin(), set.states.end());
  // Checked first, because looking up a missing name with [] would add an empty state and the
  // checks below would judge that instead.
  ASSERT_TRUE(states.count("ListA") && states.count("ListB"));
  EXPECT_EQ(states["ListA"].State, "paused");
  EXPECT_FALSE(states["ListB"].Accepting);
  EXPECT_NE(std::find(set.names.begin(), set.names.end(), "ListA"), set.names.end());
  // Both printers are put back to work; ListB has to accept jobs again, as the blank name below is
  // to reach it as the default.
  ASSERT_TRUE(server().tool({"cupsenable", "ListA"}));
  ASSERT_TRUE(server().tool({"cupsaccept", "ListB"}));

  // A blank printer name prints on the default printer.
  auto before = jobsOf(server().socket(), "ListB", true).size();
  auto r = platPrint("  ", "fit,simplex", file("a6.pdf").string(), timing(60s), noPrintProgram.path());
  ASSERT_TRUE(r) << r.error().text;
  // Counted as a difference, so the check holds whatever ListB had printed before.
  EXPECT_EQ(jobsOf(server().socket(), "ListB", true).size(), before + 1);
}

// The faults of a real server, each as an order: failed with the server's words, reported to the
// portal as not printed, nothing left in the queue, the spool or the temp folder.
class OrderOnPrintServer : public PrintServerTest {
 protected:
  void SetUp() override {
    PrintServerTest::SetUp();
    // A skip in the base SetUp returns only from that function, so it has to be asked for here
    // before anything is started.
    if (IsSkipped()) return;
    // The old values are kept before they are replaced; nullopt marks a variable that was not set,
    // which is not the same as one set to nothing.
    for (const char* name : {"TMPDIR", "HOME"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    std::filesystem::create_directories(scratch / "tmp");
    // Set before the simulator and the agent's loops start, since changing the environment while
    // another thread reads it is undefined. tempFiles() counts under this folder.
    setenv("TMPDIR", (scratch / "tmp").c_str(), 1);
    setenv("HOME", (scratch / "home").c_str(), 1);
    ASSERT_TRUE(sim.start(0));
    sim.addShop({.ShopCode = "S1", .Name = "Corner Print"});
    sim.pair(cfg, "S1");
    cfg.normalize();
    t.notPairedPause = 20ms;
    t.offlinePause = 50ms;
    t.refreshAfter = 300ms;
    t.reportAfter = 60s;
    t.idleWait = 50ms;
    // The limit a paused printer runs into; it appears as "4 seconds" in the message PausedPrinter
    // expects.
    t.platform.print = 4s;
  }
  // Also runs after a skip or a failed ASSERT, so app may be null when start() was never reached.
  // The loops are stopped and joined before the environment goes back and the members they use are
  // destroyed.
  void TearDown() override {
    if (app) {
      app->stop();
      if (loop.joinable()) loop.join();
      if (printing.joinable()) printing.join();
    }
    for (const auto& [name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
  }

  // Hands cfg and t to the agent, so a test changes them before calling this. The fields of app
  // are filled in before the two threads that run its loops exist.
  void start(const std::string& printer) {
    cfg.slots()["bw"] = {.Enabled = true, .Printer = printer, .PrinterHigh = "", .DuplexMode = "auto"};
    app = newApp(cfg, t);
    app->printProgramFolder = noPrintProgram.path();
    app->port = 1;
    app->token = "t";
    loop = std::thread([this] { app->loop(); });
    printing = std::thread([this] { app->printLoop(); });
  }

  struct Seen {
    std::string status, message;
  };
  std::optional<Seen> finished(int64_t jobID) {
    // The lock covers the walk through recent, and the texts are copied into Seen, so nothing
    // points into the list once it is released.
    App::Read lock(*app);
    for (const auto& o : app->recent)
      if (o->JobID == jobID) return Seen{o->Status, o->Message};
    return std::nullopt;
  }
  Seen waitFinished(int64_t jobID, std::chrono::milliseconds limit = 30s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (auto s = finished(jobID)) return *s;
      std::this_thread::sleep_for(20ms);
    }
    // A timeout comes back as a status of its own, so the caller's comparison fails with a
    // readable word instead of hanging.
    return {"not finished", ""};
  }
  // The success value of every report for the job, in the order of the requests. Callers compare
  // the whole list, so a second report fails the test as well.
  std::vector<std::string> marks(int64_t jobID) const {
    std::vector<std::string> out;
    for (const auto& r : sim.requests("mark_printed.php"))
      if (r.Form.count("job_id") && r.Form.at("job_id") == std::to_string(jobID)) out.push_back(r.Form.at("success"));
    return out;
  }
  size_t tempFiles() const {
    size_t n = 0;
    std::error_code ec;
    // If the folder was never made, the iterator comes back as the end with ec set, and the count
    // is 0.
    for (auto it = std::filesystem::directory_iterator(scratch / "tmp" / "KovraPrintAgent", ec);
         !ec && it != std::filesystem::directory_iterator(); ++it)
      ++n;
    return n;
  }
  void expectFailedAndClean(int64_t jobID, const std::string& printer, const std::string& message) {
    auto seen = waitFinished(jobID);
    EXPECT_EQ(seen.status, "failed");
    EXPECT_EQ(seen.message, message);
    // The order can show as failed before its report has reached the portal, so up to 100 x 20 ms
    // = 2 s are allowed for it.
    for (int i = 0; i < 100 && marks(jobID).empty(); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(marks(jobID), std::vector<std::string>{"0"});
    EXPECT_EQ(tempFiles(), 0u);
    EXPECT_TRUE(jobsOf(server().socket(), printer, false).empty());
    // Counts for the whole server, not for this printer alone, so a document left by an earlier
    // test of the suite would show here too.
    EXPECT_EQ(server().spooledDocuments(), 0u);
  }

  sim::PortalSim sim;
  Config cfg;
  Timing t;
  std::unique_ptr<App> app;
  std::thread loop, printing;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(OrderOnPrintServer, PausedPrinter) {
  ASSERT_TRUE(server().add("Paused"));
  ASSERT_TRUE(server().tool({"cupsdisable", "Paused"}));
  auto job = sim.addJob({.ShopCode = "S1", .Pages = 2});
  start("Paused");
  expectFailedAndClean(
      job.JobID, "Paused",
      "Printer error: the job was not printed within 4 seconds and was canceled: the printer is paused");
}

TEST_F(OrderOnPrintServer, PrinterThatRejectsJobs) {
  ASSERT_TRUE(server().add("Rejecting"));
  // The reason given here is the server's text for the refusal and has to come back word for word
  // in the order's message.
  ASSERT_TRUE(server().tool({"cupsreject", "-r", "Tray 2 is being repaired", "Rejecting"}));
  auto job = sim.addJob({.ShopCode = "S1"});
  start("Rejecting");
  expectFailedAndClean(job.JobID, "Rejecting",
                       "Printer error: the printer \"Rejecting\" is not accepting jobs: Tray 2 is being repaired");
}

TEST_F(OrderOnPrintServer, JobCanceledWhileQueued) {
  ASSERT_TRUE(server().add("Held"));
  ASSERT_TRUE(server().tool({"cupsdisable", "Held"}));
  // Far above the 4 s from SetUp, so that the cancel by hand ends the job and not the limit. It is
  // also longer than the 30 s of waitFinished, so an unnoticed cancel shows as "not finished".
  t.platform.print = 60s;
  auto job = sim.addJob({.ShopCode = "S1"});
  start("Held");
  // The cancel has to find the job in the queue; sent earlier it would cancel nothing and the
  // order would just wait.
  auto end = std::chrono::steady_clock::now() + 20s;
  while (jobsOf(server().socket(), "Held", false).empty() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(server().tool({"cancel", "-a", "Held"}));
  expectFailedAndClean(job.JobID, "Held",
                       "Printer error: the job was canceled at the print server: the printer is paused");
}

TEST_F(OrderOnPrintServer, PrinterRemovedAfterTheList) {
  ASSERT_TRUE(server().add("Leaving"));
  EXPECT_NE(platListPrinters(timing(10s)), std::vector<std::string>{});
  // Removed before the order is placed, while the slot still names it: the order meets a printer
  // that was in the list and is gone.
  ASSERT_TRUE(server().tool({"lpadmin", "-x", "Leaving"}));
  auto job = sim.addJob({.ShopCode = "S1"});
  start("Leaving");
  expectFailedAndClean(job.JobID, "Leaving", "Printer error: the printer \"Leaving\" is not set up on this computer");
}

// From the portal to the page: the job the customer sent comes out with the pages asked for.
TEST_F(OrderOnPrintServer, PortalJobToPaper) {
  ASSERT_TRUE(server().add("Counter"));
  auto job = sim.addJob(
      {.ShopCode = "S1", .Copies = 1, .ColorMode = "bw", .PrinterType = "bw", .CustomPages = "2-3,5", .Pages = 6});
  start("Counter");
  auto seen = waitFinished(job.JobID);
  ASSERT_EQ(seen.status, "done") << seen.message;
  for (int i = 0; i < 100 && marks(job.JobID).empty(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(marks(job.JobID), std::vector<std::string>{"1"});
  auto jobs = jobsOf(server().socket(), "Counter", true);
  ASSERT_EQ(jobs.size(), 1u);
  auto pdf = server().outputOf(jobs[0]);
  ASSERT_TRUE(pdf);
  // Pages 2, 3 and 5 of the six, in one copy.
  EXPECT_EQ(pdfInfo(*pdf).pages, 3);
  EXPECT_EQ(tempFiles(), 0u);
}

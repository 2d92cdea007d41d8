// A print followed at a real print server, by its job id, to every end it can have: a slow printer
// that keeps printing, one that stalls, the cap on a whole print, a printer deleted under its job,
// a scheduler that keeps no job history, a run stopped by its caller and the job it leaves behind,
// the words of a job that waits, and page lists and copies as they come out of the printer.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <mutex>

#include "platform/platform.h"
#include "platform/platform_common.h"
#include "print_test_support.h"
#include "support/print_server.h"
#include "support/temp_dir.h"

using namespace agent;
using namespace print_test;
using namespace std::chrono_literals;

namespace {

// What a print run told its watch, in order.
struct Watched {
  std::mutex mu;
  std::vector<PrintJobRef> created;
  std::vector<std::string> waiting;
  std::atomic<bool> stop{false};
  std::atomic<int> unsettledCalls{0};

  PrintWatch watch() {
    PrintWatch w;
    w.created = [this](const PrintJobRef& r) {
      std::lock_guard lock(mu);
      created.push_back(r);
    };
    w.waiting = [this](const std::string& why) {
      std::lock_guard lock(mu);
      waiting.push_back(why);
    };
    w.stop = &stop;
    w.unsettled = [this] { ++unsettledCalls; };
    return w;
  }
  std::vector<PrintJobRef> jobs() {
    std::lock_guard lock(mu);
    return created;
  }
  std::vector<std::string> words() {
    std::lock_guard lock(mu);
    return waiting;
  }
};

template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// One print server for a suite of tests, with a folder of files to print; each test adds printers
// of its own.
class PrintJobTest : public ::testing::Test {
 protected:
  static void startServer(PrintServer::Options options) {
    dir_ = new TempDir("kpa-pj-");
    server_ = new PrintServer(dir_->path() / "cups", options);
    if (!server_->available()) return;
    auto files = dir_->path() / "files";
    std::filesystem::create_directories(files);
    std::ofstream(files / "six.pdf", std::ios::binary) << makePdf(6, 595, 842, "0 0 1 rg");
    std::ofstream(files / "two.pdf", std::ios::binary) << makePdf(2, 595, 842, "0 g");
    // Each page its own grey, so that the pages that come out can be told apart: page N is N/10.
    std::vector<std::string> greys;
    for (int i = 1; i <= 8; ++i) greys.push_back("0." + std::to_string(i) + " g");
    std::ofstream(files / "greys.pdf", std::ios::binary) << makePdfPages(greys, 595, 842);
    std::ofstream(files / "rgb.pdf", std::ios::binary) << makePdfPages({"1 0 0 rg", "0 1 0 rg", "0 0 1 rg"}, 595, 842);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
    server_ = nullptr;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!server_->available()) GTEST_SKIP() << server_->why();
  }

  static std::string file(const std::string& name) { return (dir_->path() / "files" / name).string(); }
  static PrintServer& server() { return *server_; }

  // Short limits: a job may go 3 s without progress; the printer is looked at every 200 ms.
  static PlatformTiming timing() {
    PlatformTiming t;
    t.print = 3s;
    t.printerQuery = 10s;
    t.printerLook = 200ms;
    return t;
  }
  Result<PrintDone> print(const std::string& printer, const std::string& settings, const std::string& f,
                          const PlatformTiming& t, const PrintWatch& watch = {}) {
    return platPrint(printer, settings, f, t, noPrintProgram.path(), watch);
  }
  // The one job of a printer that ended, and the PDF it made.
  std::optional<std::filesystem::path> onlyOutput(const std::string& printer) {
    auto jobs = jobsOf(server().socket(), printer, true);
    if (jobs.size() != 1) return std::nullopt;
    return server().outputOf(jobs[0]);
  }
  // The page of greys.pdf that a page that came out shows, from its grey (page N is N/10); 0 for
  // anything else.
  static std::vector<int> greyPages(const std::vector<std::string>& colours) {
    std::vector<int> out;
    for (const auto& c : colours) {
      int r = -1, g = -2, b = -3;
      std::sscanf(c.c_str(), "%d %d %d", &r, &g, &b);
      out.push_back(r == g && g == b ? (r * 10 + 127) / 255 : 0);
    }
    return out;
  }

  static TempDir* dir_;
  static PrintServer* server_;
  TempDir scratch;
  TempDir noPrintProgram;  // no print program: the print goes to the server
};
TempDir* PrintJobTest::dir_ = nullptr;
PrintServer* PrintJobTest::server_ = nullptr;

class WithHistory : public PrintJobTest {
 protected:
  static void SetUpTestSuite() { startServer({}); }
};

class WithoutHistory : public PrintJobTest {
 protected:
  static void SetUpTestSuite() { startServer({.history = false}); }
};

}  // namespace

// A slow printer that takes 1 s a page and reports each page: six pages take longer than the 3 s
// limit, but the job never goes 3 s without a page, so it is followed to its end.
TEST_F(WithHistory, SlowPrinterIsFollowedToTheEnd) {
  ASSERT_TRUE(server().add("Slow", "1"));
  Watched w;
  auto r = print("Slow", "fit,color,simplex", file("six.pdf"), timing(), w.watch());
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->note, "");
  auto pdf = onlyOutput("Slow");
  ASSERT_TRUE(pdf);
  EXPECT_EQ(pdfInfo(*pdf).pages, 6);
}

// A printer that takes the job and then prints nothing: canceled when 3 s passed without progress,
// and nothing comes out later.
TEST_F(WithHistory, StalledPrinterIsCanceled) {
  ASSERT_TRUE(server().add("Stalled", "stall"));
  auto r = print("Stalled", "fit,color,simplex", file("two.pdf"), timing());
  ASSERT_FALSE(r);
  EXPECT_TRUE(
      r.error().text.starts_with("the printer printed nothing of the job for 3 seconds and the job was canceled"))
      << r.error().text;
  EXPECT_TRUE(jobsOf(server().socket(), "Stalled", false).empty());
  auto ended = jobsOf(server().socket(), "Stalled", true);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(jobAttributes(server().socket(), ended[0])["job-state"], "canceled");
  EXPECT_FALSE(server().outputOf(ended[0]));
}

// A job that keeps printing is still canceled at the cap on a whole print.
TEST_F(WithHistory, CapEndsAJobThatKeepsPrinting) {
  ASSERT_TRUE(server().add("Endless", "1"));
  auto t = timing();
  t.printCap = 2500ms;
  auto r = print("Endless", "fit,color,simplex", file("six.pdf"), t);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("the job was still printing after 2500 ms and was canceled"))
      << r.error().text;
  EXPECT_TRUE(jobsOf(server().socket(), "Endless", false).empty());
  auto ended = jobsOf(server().socket(), "Endless", true);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_FALSE(server().outputOf(ended[0]));
}

// The job is handed over as soon as the server made it; while it waits on a paused printer the
// watch hears why, and hears nothing more to say once the printer goes on.
TEST_F(WithHistory, WaitingJobSaysWhyAndGoesOn) {
  ASSERT_TRUE(server().add("Resting"));
  ASSERT_TRUE(server().tool({"cupsdisable", "Resting"}));
  Watched w;
  auto t = timing();
  t.print = 60s;
  auto run =
      std::async(std::launch::async, [&] { return print("Resting", "fit,simplex", file("two.pdf"), t, w.watch()); });
  ASSERT_TRUE(eventually([&] { return !w.words().empty(); })) << "no word of the wait";
  EXPECT_EQ(w.words(), std::vector<std::string>{"the printer is paused"});
  auto jobs = w.jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].printer, "Resting");
  EXPECT_EQ(jobs[0].document, "two.pdf");
  EXPECT_EQ(jobsOf(server().socket(), "Resting", false), std::vector<int>{static_cast<int>(jobs[0].id)});

  ASSERT_TRUE(server().tool({"cupsenable", "Resting"}));
  auto r = run.get();
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(w.words(), (std::vector<std::string>{"the printer is paused", ""}));
  EXPECT_EQ(jobsOf(server().socket(), "Resting", true), std::vector<int>{static_cast<int>(jobs[0].id)});
}

// A printer deleted while its job waits takes the job with it: the print fails at once, with the
// limit still far off.
TEST_F(WithHistory, PrinterDeletedUnderItsJob) {
  ASSERT_TRUE(server().add("Doomed"));
  ASSERT_TRUE(server().tool({"cupsdisable", "Doomed"}));
  Watched w;
  auto t = timing();
  t.print = 600s;
  auto run =
      std::async(std::launch::async, [&] { return print("Doomed", "fit,simplex", file("two.pdf"), t, w.watch()); });
  ASSERT_TRUE(eventually([&] { return !w.jobs().empty(); }));
  ASSERT_TRUE(server().tool({"lpadmin", "-x", "Doomed"}));
  ASSERT_EQ(run.wait_for(60s), std::future_status::ready) << "the print waited on a printer that is gone";
  auto r = run.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, printerRemovedText("Doomed"));
}

// A stop leaves the job as it is; settling it cancels it, so it never prints when the printer
// comes back.
TEST_F(WithHistory, StoppedRunLeavesItsJobToBeSettled) {
  ASSERT_TRUE(server().add("Later"));
  ASSERT_TRUE(server().tool({"cupsdisable", "Later"}));
  Watched w;
  auto t = timing();
  t.print = 600s;
  auto run =
      std::async(std::launch::async, [&] { return print("Later", "fit,simplex", file("two.pdf"), t, w.watch()); });
  ASSERT_TRUE(eventually([&] { return !w.jobs().empty(); }));
  w.stop = true;
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready) << "the stop was not seen";
  auto r = run.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, kPrintStoppedText);
  auto job = w.jobs()[0];
  EXPECT_EQ(jobsOf(server().socket(), "Later", false), std::vector<int>{static_cast<int>(job.id)});

  EXPECT_EQ(platSettleJob(job, timing()), JobFate::NotPrinted);
  EXPECT_TRUE(jobsOf(server().socket(), "Later", false).empty());
  EXPECT_EQ(jobAttributes(server().socket(), static_cast<int>(job.id))["job-state"], "canceled");
  ASSERT_TRUE(server().tool({"cupsenable", "Later"}));
  std::this_thread::sleep_for(2s);
  EXPECT_FALSE(server().outputOf(static_cast<int>(job.id)));
  // Settled again (a second start after a kill): still not printed, and nothing more to cancel.
  EXPECT_EQ(platSettleJob(job, timing()), JobFate::NotPrinted);
}

// The jobs a stop or a kill can leave, and what settling each says.
TEST_F(WithHistory, SettlingJobsLeftBehind) {
  ASSERT_TRUE(server().add("Done"));
  Watched w;
  ASSERT_TRUE(print("Done", "fit,simplex", file("two.pdf"), timing(), w.watch()));
  auto done = w.jobs().at(0);
  std::string note = "untouched";
  EXPECT_EQ(platSettleJob(done, timing(), &note), JobFate::Printed);
  EXPECT_EQ(note, "untouched");
  EXPECT_EQ(platSettleJob({"Done", 0, "two.pdf"}, timing()), JobFate::NotPrinted);    // never reached the server
  EXPECT_EQ(platSettleJob({"Done", 999999, "two.pdf"}, timing()), JobFate::Printed);  // forgotten by the server
  EXPECT_EQ(platSettleJob({"Elsewhere", done.id, "two.pdf"}, timing()), JobFate::NotPrinted);  // not this job

  // A job canceled by hand stays not printed.
  ASSERT_TRUE(server().add("ByHand"));
  ASSERT_TRUE(server().tool({"cupsdisable", "ByHand"}));
  Watched held;
  auto t = timing();
  t.print = 600s;
  auto run =
      std::async(std::launch::async, [&] { return print("ByHand", "fit,simplex", file("two.pdf"), t, held.watch()); });
  ASSERT_TRUE(eventually([&] { return !held.jobs().empty(); }));
  ASSERT_TRUE(server().tool({"cancel", "-a", "ByHand"}));
  EXPECT_FALSE(run.get());
  EXPECT_EQ(platSettleJob(held.jobs()[0], timing()), JobFate::NotPrinted);
}

// Page lists that go down or overlap, which CUPS refuses as they are: the pages asked for come out,
// in the order of the document.
TEST_F(WithHistory, PageListsTheServerRefusedAsTheyWere) {
  struct Case {
    const char* pages;
    std::vector<int> want;
  } cases[] = {
      {"5,2", {2, 5}},
      {"1-3,2", {1, 2, 3}},
      {"4-2", {2, 3, 4}},
      {"7,1-2,8-6", {1, 2, 6, 7, 8}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.pages);
    std::string printer = "Pages" + std::to_string(i);
    ASSERT_TRUE(server().add(printer));
    auto r = print(printer, std::string(c.pages) + ",fit,monochrome,simplex", file("greys.pdf"), timing());
    ASSERT_TRUE(r) << r.error().text;
    auto pdf = onlyOutput(printer);
    ASSERT_TRUE(pdf);
    EXPECT_EQ(greyPages(pageColours(*pdf, scratch.path())), c.want);
  }
}

// Copies come out as whole documents, one after the other: red, green, blue, red, green, blue.
TEST_F(WithHistory, CopiesComeOutCollated) {
  ASSERT_TRUE(server().add("Copies"));
  auto r = print("Copies", "fit,color,2x,simplex", file("rgb.pdf"), timing());
  ASSERT_TRUE(r) << r.error().text;
  auto pdf = onlyOutput("Copies");
  ASSERT_TRUE(pdf);
  const std::string red = "255 0 0", green = "0 255 0", blue = "0 0 255";
  EXPECT_EQ(pageColours(*pdf, scratch.path()), (std::vector<std::string>{red, green, blue, red, green, blue}));
}

// A scheduler that keeps no job history forgets a job the moment it completes. The print ends
// then, counted as printed with a note that says the server could not confirm it.
TEST_F(WithoutHistory, JobForgottenAsItCompletes) {
  ASSERT_TRUE(server().add("Quick"));
  Watched w;
  auto t = timing();
  t.print = 60s;
  auto r = print("Quick", "fit,simplex", file("two.pdf"), t, w.watch());
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->note, kLostJobNote);
  ASSERT_EQ(server().outputs().size(), 1u);
  EXPECT_EQ(pdfInfo(server().outputs()[0]).pages, 2);

  // Settled afterwards: the server knows nothing of it, its printer is still there.
  std::string note;
  EXPECT_EQ(platSettleJob(w.jobs().at(0), timing(), &note), JobFate::Printed);
  EXPECT_EQ(note, kLostJobNote);
}

// A job canceled while it waits on a paused printer is forgotten as well; it cannot have printed.
TEST_F(WithoutHistory, JobForgottenBeforeItPrinted) {
  ASSERT_TRUE(server().add("Paused"));
  ASSERT_TRUE(server().tool({"cupsdisable", "Paused"}));
  Watched w;
  auto t = timing();
  t.print = 600s;
  auto run =
      std::async(std::launch::async, [&] { return print("Paused", "fit,simplex", file("two.pdf"), t, w.watch()); });
  ASSERT_TRUE(eventually([&] { return !w.words().empty(); }));
  ASSERT_TRUE(server().tool({"cancel", "-a", "Paused"}));
  ASSERT_EQ(run.wait_for(60s), std::future_status::ready);
  auto r = run.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "the job was removed from the print server before it printed: the printer is paused");
}

// A print server that goes away while its job waits: the job is given up once the server has said
// nothing for the limit, with what to do about it; since not even the cancel reaches the server,
// the run says that the job is still queued there.
TEST(PrintServerGone, JobWhoseServerStopsAnswering) {
  TempDir dir("kpa-pg-");
  PrintServer server(dir.path() / "cups");
  if (!server.available()) GTEST_SKIP() << server.why();
  ASSERT_TRUE(server.add("Lonely"));
  ASSERT_TRUE(server.tool({"cupsdisable", "Lonely"}));
  std::ofstream(dir.path() / "two.pdf", std::ios::binary) << makePdf(2, 595, 842, "0 g");
  TempDir noPrintProgram;
  PlatformTiming t;
  t.print = 3s;
  t.printerQuery = 5s;
  t.printerLook = 200ms;
  Watched w;
  auto run = std::async(std::launch::async, [&] {
    return platPrint("Lonely", "fit,simplex", (dir.path() / "two.pdf").string(), t, noPrintProgram.path(), w.watch());
  });
  ASSERT_TRUE(eventually([&] { return !w.jobs().empty(); }));
  server.stop();
  auto r = run.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, serverGoneText(3s));
  EXPECT_EQ(w.unsettledCalls, 1);
}

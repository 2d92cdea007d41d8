// Why each of today's orders failed on this computer, kept with the jobs in hand: shown beside the
// order in today's list after its card has gone, after a restart too, for a job a stopped run
// left in hand, and never for another day's.

#include <fstream>

#include "base/text.h"
#include "integration/live_fixture.h"

using namespace live_test;

namespace {

class FailureReasonsTest : public LiveTest {
 protected:
  std::filesystem::path journalFile() const { return dir / "data" / kJournalFileName; }
  // A new App on the same data folder, as after a restart, with its first shop refresh done.
  void restart() {
    stopAgent();
    stopServing();
    app.reset();
    makeApp();
    app->openJournal(journalFile());
    serve();
  }
  // The entry of today's list for a job, as the window gets it.
  json::Json todayOf(int64_t jobID) {
    app->refreshInfo();
    auto s = body(ask("/api/state"));
    for (const auto& o : s["today"])
      if (o["job_id"] == jobID) return o;
    return nullptr;
  }
};

}  // namespace

TEST_F(FailureReasonsTest, AFailedOrdersReasonStaysInTodaysListAfterARestart) {
  std::filesystem::create_directories(dir / "data");
  makeApp();
  app->openJournal(journalFile());
  cfg.slots()["bw"].Enabled = true;
  cfg.slots()["bw"].Printer = "Office Laser";
  start();
  serve();
  sim.addFault({.Script = "files", .Status = 404});
  auto gone = sim.addJob({.ShopCode = "S1"});
  auto printed = sim.addJob({.ShopCode = "S1"});
  ASSERT_TRUE(waitStatus(gone.JobID, "failed"));
  ASSERT_TRUE(waitStatus(printed.JobID, "done"));
  const std::string why =
      "Could not get the file: the file is no longer on the portal (error 404). Ask the customer to upload it again.";
  auto row = todayOf(gone.JobID);
  EXPECT_EQ(row["status"], "failed");
  EXPECT_EQ(row["reason"], why);
  EXPECT_EQ(row["reason_code"], "download.gone");
  EXPECT_FALSE(todayOf(printed.JobID).contains("reason"));

  restart();
  row = todayOf(gone.JobID);
  EXPECT_EQ(row["reason"], why) << "kept over the restart";
  EXPECT_EQ(row["reason_code"], "download.gone");
}

TEST_F(FailureReasonsTest, AJobAStoppedRunLeftInHandIsNotPrintedAndSaysWhy) {
  std::filesystem::create_directories(dir / "data");
  makeApp();
  app->openJournal(journalFile());
  auto left = sim.addJob({.ShopCode = "S1"});
  auto job = fetchPending(app->pairing(), app->machineID);
  ASSERT_TRUE(job && job->JobID == left.JobID);
  app->journal->add(app->pairing(), job->JobID);  // taken, and the process killed before it printed
  serve();

  restart();
  app->sendUnreported();
  EXPECT_EQ(marks(left.JobID), std::vector<std::string>{"0"});
  auto row = todayOf(left.JobID);
  EXPECT_EQ(row["status"], "failed");
  EXPECT_EQ(row["reason"], kInterruptedSentence);
  EXPECT_EQ(row["reason_code"], "print.interrupted");
}

TEST_F(FailureReasonsTest, AnotherDaysReasonIsNotShownAndGoesFromTheFile) {
  std::filesystem::create_directories(dir / "data");
  auto old = sim.addJob({.ShopCode = "S1", .Status = "failed"});
  auto today = sim.addJob({.ShopCode = "S1", .Status = "failed"});
  std::string now = dateText(std::chrono::system_clock::now());
  std::ofstream(dir / "data" / kFailuresFileName)
      << R"({"failures":[{"kiosk_id":)" << cfg.KioskID << R"(,"job_id":)" << old.JobID
      << R"(,"day":"2001-02-03","reason":"Printer error: jam","code":"print.failed"},{"kiosk_id":)" << cfg.KioskID
      << R"(,"job_id":)" << today.JobID << R"(,"day":")" << now
      << R"(","reason":"Printer error: out of paper","code":"print.failed"},{"kiosk_id":)" << cfg.KioskID + 1
      << R"(,"job_id":)" << today.JobID << R"(,"day":")" << now << R"(","reason":"another shop's","code":""}]})";
  makeApp();
  app->openJournal(journalFile());
  serve();
  EXPECT_FALSE(todayOf(old.JobID).contains("reason"));
  EXPECT_EQ(todayOf(today.JobID)["reason"], "Printer error: out of paper") << "this shop's, not another's";
  std::string kept = Subprocess::slurp(dir / "data" / kFailuresFileName);
  EXPECT_EQ(kept.find("2001-02-03"), std::string::npos) << kept;
  EXPECT_NE(kept.find("out of paper"), std::string::npos) << kept;
}

// The shop's answer is not read again while its text stays the same; a reason noted meanwhile is
// shown at the next refresh all the same, and an answer that changed is read.
TEST_F(FailureReasonsTest, AReasonNotedWhileTheShopsAnswerStaysTheSameIsShown) {
  std::filesystem::create_directories(dir / "data");
  makeApp();
  app->openJournal(journalFile());
  serve();
  auto failed = sim.addJob({.ShopCode = "S1", .Status = "failed"});
  EXPECT_EQ(todayOf(failed.JobID)["status"], "failed");
  EXPECT_FALSE(todayOf(failed.JobID).contains("reason"));  // the same answer again
  app->journal->noteFailure(app->pairing().KioskID, failed.JobID, {"Printer error: paper jam", Code::printFailed},
                            dateText(Clock::now()));
  auto row = todayOf(failed.JobID);
  EXPECT_EQ(row["reason"], "Printer error: paper jam");
  EXPECT_EQ(row["reason_code"], "print.failed");
  auto later = sim.addJob({.ShopCode = "S1", .Status = "printed"});
  EXPECT_EQ(todayOf(later.JobID)["status"], "printed");
  EXPECT_EQ(todayOf(failed.JobID)["reason"], "Printer error: paper jam");
}

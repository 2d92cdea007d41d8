// The intake of jobs against the simulated portal: what the portal hands out becomes exactly one
// order with one outcome, whatever the portal's decisions, field types and repeats.

#include <atomic>
#include <thread>

#include "integration/worker_fixture.h"

using namespace worker_test;

namespace {

// The portal's answer to a poll while the test holds the hand-outs back.
const std::string kNoJob = R"({"success":true,"error":"","job_id":0})";

class IntakeTest : public WorkerTest {
 protected:
  // Orders of a job id in every list of the App.
  size_t ordersOf(int64_t jobID) {
    App::Read lock(*app);
    size_t n = 0;
    for (const auto* list : {&app->approvals, &app->queued, &app->printing, &app->recent})
      for (const auto& o : *list) n += o->JobID == jobID;
    return n;
  }
  // The agent refreshes the shop at its first idle cycle and after an order ends. A refresh sent
  // after the website approved an order finds it gone from the awaiting list and takes it for
  // cancelled; a case starts once the refresh after `since` is done (a poll came after it).
  void refreshedSince(int64_t since) {
    auto refresh = sim.waitForRequest("shop_info.php", since, 10s);
    ASSERT_TRUE(refresh);
    ASSERT_TRUE(sim.waitForRequest("get_pending_job.php", refresh->Seq, 10s));
  }
  // The last request that names the job, to any of these scripts.
  int64_t lastAbout(int64_t jobID, std::initializer_list<const char*> scripts) {
    int64_t seq = 0;
    for (const char* script : scripts)
      for (const auto& r : sim.requests(script))
        if (r.Form.count("job_id") && r.Form.at("job_id") == std::to_string(jobID)) seq = std::max(seq, r.Seq);
    return seq;
  }
  std::string sentTo(const std::string& script, int64_t jobID) {
    std::string out;
    for (const auto& r : sim.requests(script))
      if (r.Form.count("job_id") && r.Form.at("job_id") == std::to_string(jobID)) out += r.Form.at("decision");
    return out;
  }
};

}  // namespace

TEST_F(IntakeTest, ADecisionRacingTheWebsitesApprovalEndsWithOneOutcome) {
  // The order is approved on the website just before the shop keeper decides at the counter; the
  // decision's answer is slow, and the poll hands the job out to print while it is on its way.
  struct Case {
    const char* name;
    const char* press;
    std::optional<std::string> answer;  // instead of the portal's own ("already handled")
    const char* status;                 // how the order ends
    std::vector<std::string> marks;     // what mark_printed.php heard
  } cases[] = {
      {"Approve, which the portal finds already handled", "approve", std::nullopt, "done", {"1"}},
      {"Reject, which the portal finds already handled", "reject", std::nullopt, "done", {"1"}},
      {"Approve, which the portal takes as well", "approve", R"({"success":true,"error":""})", "done", {"1"}},
      {"Reject, which the portal takes",
       "reject",
       R"({"success":true,"error":"","status":"rejected"})",
       "rejected",
       {}},
  };
  // A shop refresh would see the job gone from the awaiting list when the website approves it, and
  // take it for cancelled before the shop keeper's press; only the first idle cycle refreshes.
  timing.refreshAfter = 60s;
  start();
  int64_t ended = 0;
  for (const auto& c : cases) {
    ASSERT_NO_FATAL_FAILURE(refreshedSince(ended)) << c.name;
    auto j = sim.addJob({.ShopCode = "S1", .NeedsApproval = true});
    ASSERT_TRUE(waitStatus(j.JobID, "waiting")) << c.name;
    sim.addFault({.Script = "get_pending_job.php", .Times = 0, .Body = kNoJob});
    sim.addFault({.Script = "job_decision.php", .DelayMs = 3000, .Body = c.answer});
    ASSERT_TRUE(sim.approveJob(j.JobID));
    int64_t since = sim.lastSeq();
    Result<void> r;
    std::atomic<bool> answered{false};
    std::jthread decider([&] {
      r = app->decision(j.JobID, c.press);
      answered = true;
    });
    ASSERT_TRUE(sim.waitForRequest("job_decision.php", since, 5s)) << c.name;
    sim.clearFaults();  // the decision has its delay already; the polls go on
    EXPECT_TRUE(waitFor([&] { return sim.job(j.JobID)->Handed == 2; }, 5s)) << c.name;
    EXPECT_FALSE(answered) << c.name << ": the hand-out came only after the decision's answer";
    decider.join();
    EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error().text);
    ASSERT_TRUE(waitStatus(j.JobID, c.status))
        << c.name << ": " << find(j.JobID)->status << " " << find(j.JobID)->message;
    EXPECT_TRUE(waitFor([&] { return marks(j.JobID) == c.marks; }, 5s)) << c.name;
    EXPECT_EQ(ordersOf(j.JobID), 1u) << c.name;
    EXPECT_TRUE(waitFor([&] { return app->journal->entries().empty(); }, 5s)) << c.name << ": left in hand";
    ended = lastAbout(j.JobID, {"mark_printed.php", "job_decision.php"});
  }
  EXPECT_EQ(printRuns().size(), 3u);
}

TEST_F(IntakeTest, JobFieldsWrittenAsTextAreRead) {
  auto plain = sim.addJob({.ShopCode = "S1", .Copies = 2, .Price = 2.5, .PhpTypes = true});
  auto held = sim.addJob({.ShopCode = "S1", .Pages = 3, .NeedsApproval = true, .PhpTypes = true});
  start();
  ASSERT_TRUE(waitStatus(plain.JobID, "done"));
  EXPECT_EQ(marks(plain.JobID), std::vector<std::string>{"1"});
  auto runs = printRuns();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_NE(runs[0].find(",2x,"), std::string::npos) << "copies \"2\": " << runs[0];
  {
    App::Read lock(*app);
    ASSERT_FALSE(app->recent.empty());
    EXPECT_EQ(app->recent.front()->Price, 2.5);
  }
  ASSERT_TRUE(waitStatus(held.JobID, "waiting")) << "needs_approval 1";
  // The shop refresh lists it in the same style and keeps it waiting.
  int64_t since = sim.lastSeq();
  ASSERT_TRUE(sim.waitForRequest("shop_info.php", since, 5s));
  ASSERT_TRUE(sim.waitForRequest("get_pending_job.php", sim.lastSeq(), 5s));
  {
    App::Read lock(*app);
    EXPECT_EQ(app->lastErr, "");
    EXPECT_TRUE(app->info.has_value());
  }
  EXPECT_EQ(find(held.JobID)->status, "waiting");
  ASSERT_TRUE(app->decision(held.JobID, "approve"));
  ASSERT_TRUE(waitStatus(held.JobID, "done"));
}

TEST_F(IntakeTest, AJobThatCannotBeUsedIsReportedNotPrinted) {
  // The simulator keeps the job as handed out, and the test words the hand-out.
  auto j = *sim.updateJob(sim.addJob({.ShopCode = "S1"}).JobID, {{"status", "processing"}});
  std::string url = sim.job(j.JobID)->FileURL;
  std::string id = std::to_string(j.JobID);
  sim.addFault(
      {.Script = "get_pending_job.php",
       .Body = R"({"error":"","job_id":")" + id + R"(","order_label":"#77","price":"two","file_url":")" + url + "\"}"});
  // A reply whose job id cannot be read stays an unreadable reply.
  sim.addFault({.Script = "get_pending_job.php", .Body = std::string(R"({"error":"","job_id":"seven"})")});
  timing.offlinePause = 2s;  // long enough to see the unreadable reply's error
  start();
  ASSERT_TRUE(waitStatus(j.JobID, "failed"));
  auto s = find(j.JobID);
  EXPECT_EQ(s->message, "The portal sent this order with a price that is not a number.");
  EXPECT_EQ(s->steps[0], "error");
  EXPECT_TRUE(waitFor([&] { return marks(j.JobID) == std::vector<std::string>{"0"}; }, 5s));
  EXPECT_TRUE(printRuns().empty());
  EXPECT_TRUE(waitFor(
      [&] {
        App::Read lock(*app);
        return app->lastErr.starts_with("the server sent back something unexpected: ");
      },
      5s));
}

TEST_F(IntakeTest, AJobHandedOutAgainWhileInHandIsNotASecondOrder) {
  setenv("KPA_FAKE_PRINT_SLEEP_MS", "1500", 1);
  auto printing = sim.addJob({.ShopCode = "S1"});
  auto queued = sim.addJob({.ShopCode = "S1"});
  start();
  ASSERT_TRUE(waitStatus(printing.JobID, "printing"));
  ASSERT_TRUE(waitStatus(queued.JobID, "queued"));
  testing::internal::CaptureStderr();
  for (const auto& j : {printing, queued}) {
    ASSERT_TRUE(sim.updateJob(j.JobID, {{"status", "pending"}}));
    EXPECT_TRUE(waitFor([&] { return sim.job(j.JobID)->Handed == 2; }, 5s));
  }
  // One more poll, so that the second hand-out has been through the intake.
  ASSERT_TRUE(sim.waitForRequest("get_pending_job.php", sim.lastSeq(), 5s));
  std::string said = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(waitStatus(queued.JobID, "done"));
  EXPECT_EQ(printRuns().size(), 2u);
  EXPECT_EQ(ordersOf(printing.JobID), 1u);
  EXPECT_EQ(ordersOf(queued.JobID), 1u);
  {
    App::Read lock(*app);
    EXPECT_EQ(app->repeatedHandOuts, 2u);
  }
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  EXPECT_NE(said.find("job " + std::to_string(printing.JobID)), std::string::npos) << said;

  // Once the first has ended, a hand-out of the same job is a new order, as before.
  ASSERT_TRUE(sim.updateJob(printing.JobID, {{"status", "pending"}}));
  EXPECT_TRUE(waitFor([&] { return ordersOf(printing.JobID) == 2; }, 5s));
  EXPECT_TRUE(waitFor([&] { return printRuns().size() == 3u; }, 10s));
}

// One lane per printer, the print server's job kept with the order, the stop that settles it, and
// the pairing an order keeps. The print server here is a stand-in the test holds in its hands: it
// says when a job exists, holds jobs on a paused printer and says why, honours the stop, and
// answers what became of a job, the way the platform's print server path does. The same cases on a
// real private print server are in tests/print.

#include <condition_variable>
#include <map>
#include <set>

#include "base/json_record.h"
#include "integration/worker_fixture.h"
#include "server/server.h"

using namespace worker_test;

namespace {

class StandInPrintServer {
 public:
  struct Printed {
    std::string printer, file;
    std::chrono::steady_clock::time_point at;
  };

  // Lets every held job go (a test that failed half-way must still stop its lanes).
  void resumeAll() {
    {
      std::lock_guard lock(mu_);
      paused_.clear();
    }
    cv_.notify_all();
  }
  void pause(const std::string& printer, bool paused) {
    {
      std::lock_guard lock(mu_);
      if (paused) paused_.insert(printer);
      else paused_.erase(printer);
    }
    cv_.notify_all();
  }
  // The next jobs end without a word the print server could confirm.
  void setNote(std::string note) {
    std::lock_guard lock(mu_);
    note_ = std::move(note);
  }
  // What settling a job answers when the job had not completed: as if it had, after all.
  void completeWhenSettled(bool yes) {
    std::lock_guard lock(mu_);
    completeWhenSettled_ = yes;
  }

  Result<PrintDone> print(const std::string& printer, const std::string& file, const PrintWatch& watch) {
    PrintJobRef ref;
    {
      std::lock_guard lock(mu_);
      ref = {printer, ++lastId_, std::filesystem::path(file).filename().string()};
      state_[ref.id] = "pending";
    }
    if (watch.created) watch.created(ref);
    std::unique_lock lock(mu_);
    bool said = false;
    while (paused_.count(printer)) {
      if (!said && watch.waiting) {
        said = true;
        lock.unlock();
        watch.waiting("the printer is paused");
        lock.lock();
        continue;
      }
      if (watch.stop && *watch.stop) return fail("stopped");  // the job stays as it is
      cv_.wait_for(lock, 10ms);
    }
    if (said && watch.waiting) {
      lock.unlock();
      watch.waiting("");
      lock.lock();
    }
    state_[ref.id] = "completed";
    printed_.push_back({printer, file, std::chrono::steady_clock::now()});
    return PrintDone{note_};
  }

  JobFate settle(const PrintJobRef& job) {
    std::lock_guard lock(mu_);
    settled_.push_back(job.id);
    if (state_[job.id] == "completed" || completeWhenSettled_) return JobFate::Printed;
    state_[job.id] = "cancelled";
    return JobFate::NotPrinted;
  }

  std::vector<Printed> printed() const {
    std::lock_guard lock(mu_);
    return printed_;
  }
  std::vector<int64_t> settled() const {
    std::lock_guard lock(mu_);
    return settled_;
  }
  std::string state(int64_t id) const {
    std::lock_guard lock(mu_);
    auto it = state_.find(id);
    return it == state_.end() ? "" : it->second;
  }
  size_t jobs() const {
    std::lock_guard lock(mu_);
    return state_.size();
  }

  void attach(App& app) {
    app.printFile = [this](const std::string& printer, const std::string&, const std::string& file,
                           const PrintWatch& watch) { return print(printer, file, watch); };
    app.settleJob = [this](const PrintJobRef& job) { return settle(job); };
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> paused_;
  std::map<int64_t, std::string> state_;
  std::vector<Printed> printed_;
  std::vector<int64_t> settled_;
  std::string note_;
  bool completeWhenSettled_ = false;
  int64_t lastId_ = 100;
};

class LanesTest : public WorkerTest {
 protected:
  void SetUp() override {
    WorkerTest::SetUp();
    cfg.slots()["bw"] = Slot{true, "Office Laser", "", ""};
    cfg.slots()["color"] = Slot{true, "Photo Jet", "", ""};
  }
  void TearDown() override {
    server.resumeAll();
    WorkerTest::TearDown();
  }
  App& startWithStandIn() {
    makeApp();
    server.attach(*app);
    return start();
  }
  json::Json snapshot() { return *json::parse(stateText(*app)); }
  // The kiosk that each report of a job was sent for.
  std::vector<std::string> reportedTo(int64_t jobID) const {
    std::vector<std::string> out;
    for (const auto& r : sim.requests("mark_printed.php"))
      if (r.Form.count("job_id") && r.Form.at("job_id") == std::to_string(jobID)) out.push_back(r.Form.at("kiosk_id"));
    return out;
  }

  StandInPrintServer server;
};

}  // namespace

TEST_F(LanesTest, APausedPrinterHoldsOnlyItsOwnOrders) {
  server.pause("Office Laser", true);
  auto held = sim.addJob({.ShopCode = "S1", .ColorMode = "bw", .PrinterType = "bw"});
  auto behind = sim.addJob({.ShopCode = "S1", .ColorMode = "bw", .PrinterType = "bw"});
  auto colour = sim.addJob({.ShopCode = "S1", .ColorMode = "color", .PrinterType = "color"});
  startWithStandIn();
  ASSERT_TRUE(waitFor(
      [&] {
        auto s = find(held.JobID);
        return s && s->message == "Waiting: the printer is paused";
      },
      10s));
  auto queuedAt = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitStatus(colour.JobID, "done"));
  auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(server.printed().at(0).at - queuedAt);
  EXPECT_EQ(server.printed().at(0).printer, "Photo Jet");
  std::printf("[ figure   ] the colour order came out %lld ms after the other printer's order began to wait\n",
              static_cast<long long>(delay.count()));
  RecordProperty("good_printer_delay_ms", static_cast<int>(delay.count()));

  // The paused printer's orders keep their order: the second waits behind the first.
  auto s = snapshot();
  EXPECT_EQ(s["active_order"]["job_id"], held.JobID);
  ASSERT_TRUE(s["printing"].is_array());
  ASSERT_EQ(s["printing"].size(), 1u);
  EXPECT_EQ(s["printing"][0]["message"], "Waiting: the printer is paused");
  EXPECT_EQ(find(behind.JobID)->status, "queued");
  EXPECT_EQ(marks(colour.JobID), std::vector<std::string>{"1"});

  server.pause("Office Laser", false);
  ASSERT_TRUE(waitStatus(behind.JobID, "done"));
  EXPECT_EQ(find(held.JobID)->status, "done");
  EXPECT_EQ(find(held.JobID)->message, "") << "the word about the pause goes when the printer moves on";
  auto printed = server.printed();
  ASSERT_EQ(printed.size(), 3u);
  EXPECT_NE(printed[1].file.find("job_" + std::to_string(held.JobID)), std::string::npos);
  EXPECT_NE(printed[2].file.find("job_" + std::to_string(behind.JobID)), std::string::npos);
  EXPECT_EQ(snapshot()["printing"], nullptr);
}

TEST_F(LanesTest, ContinueFindsItsOrderAmongThoseFlipping) {
  // Two manual double-sided orders on two printers (the slot's high-quality printer is the other
  // one): both wait for their pages to be turned at once.
  cfg.slots()["duplex"] = Slot{true, "Office Laser", "Photo Jet", "manual"};
  auto first = sim.addJob({.ShopCode = "S1", .PrinterType = "duplex"});
  auto second = sim.addJob({.ShopCode = "S1", .PrinterType = "duplex", .Quality = "high"});
  startWithStandIn();
  ASSERT_TRUE(waitStatus(first.JobID, "flip"));
  ASSERT_TRUE(waitStatus(second.JobID, "flip"));
  ASSERT_TRUE(app->continueFlip(second.JobID));
  ASSERT_TRUE(waitStatus(second.JobID, "done"));
  EXPECT_EQ(find(first.JobID)->status, "flip") << "the other order still waits for its own Continue";
  ASSERT_TRUE(app->continueFlip(first.JobID));
  ASSERT_TRUE(waitStatus(first.JobID, "done"));
  std::map<std::string, int> sides;
  for (const auto& p : server.printed()) ++sides[p.printer];
  EXPECT_EQ(sides, (std::map<std::string, int>{{"Office Laser", 2}, {"Photo Jet", 2}}));
}

TEST_F(LanesTest, AStopSettlesTheJobsAtThePrintServer) {
  struct Case {
    const char* name;
    bool completedMeanwhile;  // the print server finished the job before the stop asked about it
    const char* told;
  } cases[] = {{"a job still queued is cancelled and reported not printed", false, "0"},
               {"a job that completed is reported printed", true, "1"}};
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandInPrintServer ps;
    struct Resume {
      StandInPrintServer& ps;
      ~Resume() { ps.resumeAll(); }
    } resume{ps};
    ps.completeWhenSettled(c.completedMeanwhile);
    ps.pause("Office Laser", true);
    auto held = sim.addJob({.ShopCode = "S1", .ColorMode = "bw", .PrinterType = "bw"});
    auto notSent = sim.addJob({.ShopCode = "S1", .ColorMode = "bw", .PrinterType = "bw"});
    makeApp();
    ps.attach(*app);
    app->openJournal(dir / ("journal" + std::to_string(++round) + ".json"));
    start();
    ASSERT_TRUE(waitFor(
        [&] {
          auto s = find(held.JobID);
          return s && s->message.starts_with("Waiting: ");
        },
        10s));
    ASSERT_TRUE(waitStatus(notSent.JobID, "queued"));
    app->shutdown();
    ASSERT_TRUE(waitFor([&] { return !marks(held.JobID).empty(); }, 5s));
    EXPECT_EQ(marks(held.JobID), std::vector<std::string>{c.told}) << "one outcome, and the true one";
    ASSERT_EQ(ps.settled().size(), 1u);
    EXPECT_EQ(ps.state(ps.settled()[0]), c.completedMeanwhile ? "pending" : "cancelled");
    // The order behind it never reached a printer: it stays listed, and the next start reports it.
    EXPECT_TRUE(marks(notSent.JobID).empty());
    std::set<int64_t> inHand;
    for (const auto& e : app->journal->entries()) inHand.insert(e.JobID);
    EXPECT_EQ(inHand, std::set<int64_t>{notSent.JobID});
    stopAgent();
    app.reset();
  }
}

TEST_F(LanesTest, TheNextStartSettlesWhatAKillLeft) {
  // Another shop this computer was paired with before: its jobs still go to it.
  sim.addShop({.ShopCode = "S2", .Name = "Old Shop"});
  Config before;
  sim.pair(before, "S2");
  Pairing old = pairingOf(before), now = pairingOf(cfg);
  const PrintJobRef completed{"Office Laser", 7, "job_1.pdf"}, waiting{"Office Laser", 8, "job_2.pdf"};
  {
    Journal left(dir / "journal.json");
    (void)left.open();
    left.add(now, 1);
    left.setPrintJob(now.KioskID, 1, completed);
    left.add(now, 2);
    left.setPrintJob(now.KioskID, 2, waiting);
    left.add(now, 3);  // killed before it reached a printer
    left.add(old, 4);
    left.setPrintJob(old.KioskID, 4, completed);
  }
  std::string file = Subprocess::slurp(dir / "journal.json");
  EXPECT_EQ(file.find(now.Secret), std::string::npos) << "no secret in the clear";
  EXPECT_EQ(file.find(old.Secret), std::string::npos) << "no secret in the clear";
  // A line as an older version wrote it: the kiosk alone.
  auto j = *json::parse(file);
  j["jobs"].push_back(json::Json{{"kiosk_id", now.KioskID}, {"job_id", 5}, {"outcome", ""}});
  std::ofstream(dir / "journal.json") << j.dump();

  makeApp();
  server.attach(*app);
  // Job 7 completed at the print server while the agent was gone; job 8 still waits there.
  server.completeWhenSettled(false);
  app->settleJob = [&](const PrintJobRef& ref) {
    return ref.id == completed.id ? JobFate::Printed : server.settle(ref);
  };
  app->openJournal(dir / "journal.json");
  start();
  std::map<int64_t, std::string> want = {{1, "1"}, {2, "0"}, {3, "0"}, {4, "1"}, {5, "0"}};
  ASSERT_TRUE(waitFor(
      [&] {
        for (const auto& [id, told] : want)
          if (marks(id).empty()) return false;
        return true;
      },
      10s));
  for (const auto& [id, told] : want) EXPECT_EQ(marks(id), std::vector<std::string>{told}) << "job " << id;
  EXPECT_EQ(server.settled(), std::vector<int64_t>{waiting.id});
  EXPECT_EQ(server.state(waiting.id), "cancelled") << "it must never print after the portal heard it did not";
  EXPECT_EQ(reportedTo(4), std::vector<std::string>{std::to_string(old.KioskID)}) << "to the shop it was taken for";
  EXPECT_EQ(reportedTo(5), std::vector<std::string>{std::to_string(now.KioskID)});
  EXPECT_TRUE(waitFor([&] { return app->journal->entries().empty(); }, 5s));
}

TEST_F(LanesTest, AnOrderKeepsItsPairingWhenTheShopIsUnpaired) {
  server.pause("Office Laser", true);
  auto held = sim.addJob({.ShopCode = "S1", .ColorMode = "bw", .PrinterType = "bw"});
  const int64_t kiosk = cfg.KioskID;
  startWithStandIn();
  ASSERT_TRUE(waitFor(
      [&] {
        auto s = find(held.JobID);
        return s && s->message.starts_with("Waiting: ");
      },
      10s));
  {
    App::Edit lock(*app);
    app->cfg.KioskID = 0;
    app->cfg.Secret.clear();
  }
  server.pause("Office Laser", false);
  ASSERT_TRUE(waitStatus(held.JobID, "done"));
  ASSERT_TRUE(waitFor([&] { return !marks(held.JobID).empty(); }, 5s));
  EXPECT_EQ(marks(held.JobID), std::vector<std::string>{"1"});
  EXPECT_EQ(reportedTo(held.JobID), std::vector<std::string>{std::to_string(kiosk)});
}

TEST_F(LanesTest, AnEndThePrintServerCouldNotConfirmIsSaid) {
  server.setNote("the print server kept no record of how the job ended");
  auto j = sim.addJob({.ShopCode = "S1", .ColorMode = "bw", .PrinterType = "bw"});
  startWithStandIn();
  ASSERT_TRUE(waitStatus(j.JobID, "done"));
  EXPECT_EQ(find(j.JobID)->message,
            "Counted as printed: the print server kept no record of how the job ended. Check that the pages came "
            "out.");
  ASSERT_TRUE(waitFor([&] { return !marks(j.JobID).empty(); }, 5s));
  EXPECT_EQ(marks(j.JobID), std::vector<std::string>{"1"});
}

TEST_F(LanesTest, AJobsInHandListThatCannotBeWrittenIsSaid) {
  makeApp();
  server.attach(*app);
  EXPECT_EQ(snapshot()["journal_err"], "");
  EXPECT_EQ(snapshot()["print_path"], "print-program") << "the stand-in print program is beside the agent";
  // A file where its folder should be: every write of the list fails.
  std::ofstream(dir / "not-a-folder") << "x";
  app->openJournal(dir / "not-a-folder" / "journal.json");
  auto j = sim.addJob({.ShopCode = "S1", .ColorMode = "bw", .PrinterType = "bw"});
  start();
  ASSERT_TRUE(waitStatus(j.JobID, "done"));
  std::string said = snapshot()["journal_err"];
  EXPECT_TRUE(said.starts_with("Orders in hand could not be recorded: ")) << said;
  EXPECT_GT(said.size(), std::string("Orders in hand could not be recorded: ").size()) << "and why";
}

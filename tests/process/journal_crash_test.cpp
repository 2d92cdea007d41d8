// An agent killed at random moments, again and again, must still give every job the portal
// handed out exactly one outcome: the jobs in its hands are reported at the next start.

#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <random>
#include <set>

#include "base/json_record.h"
#include "config/config.h"
#include "platform/platform.h"
#include "portal_sim.h"
#include "process/agent_process.h"
#include "worker/journal.h"

using namespace std::chrono_literals;

namespace {

// The job ids of the jobs-in-hand list a killed agent left behind.
std::set<int64_t> listedJobs(const std::filesystem::path& file) {
  std::set<int64_t> out;
  auto j = agent::json::parse(Subprocess::slurp(file));
  if (!j || !j->is_object() || !j->contains("jobs") || !(*j)["jobs"].is_array()) return out;
  for (const auto& e : (*j)["jobs"])
    if (e.is_object() && e.contains("job_id") && e["job_id"].is_number_integer())
      out.insert(e["job_id"].get<int64_t>());
  return out;
}

}  // namespace

TEST(Journal, JobsInHandSurviveKilledAgents) {
  AgentSandbox box;
  // The agent runs from a copy in the sandbox, with the stand-in print program beside it, which
  // KPA_PRINT_PROGRAM names.
  auto exeDir = box.dir / "app";
  std::filesystem::create_directories(exeDir);
  auto exe = exeDir / "kovra-print-agent";
  std::filesystem::copy_file(KPA_AGENT_EXE, exe);
  std::filesystem::copy_file(KPA_FAKE_PRINT, exeDir / agent::kSumatraFileName);

  agent::sim::PortalSim sim;
  ASSERT_TRUE(sim.start(0));
  sim.addShop({.ShopCode = "S1"});
  std::mt19937 rng(2026);
  const int kJobs = 40;
  for (int i = 0; i < kJobs; ++i) sim.addJob({.ShopCode = "S1", .FileSize = 20000, .NeedsApproval = i % 5 == 4});

  agent::setDataDir(box.dataDir());
  std::filesystem::create_directories(box.dataDir());
  agent::Config cfg = agent::loadConfig();
  sim.pair(cfg, "S1");
  cfg.ShortcutDone = true;
  ASSERT_TRUE(agent::saveConfig(cfg));

  auto opts = box.options("agent");
  opts.env["KPA_FAKE_PRINT_LOG"] = (box.dir / "printed.log").string();
  opts.env["KPA_PRINT_PROGRAM"] = exeDir.string();
  opts.env["KPA_FAKE_PRINT_SLEEP_MS"] = "40";
  std::vector<std::string> args = {exe.string(), "-port", "0", "-data-dir", box.dataDir().string(), "-no-browser"};
  auto handedOut = [&] {
    std::set<int64_t> out;
    for (const auto& j : sim.jobs())
      if (j.Handed > 0) out.insert(j.JobID);
    return out;
  };
  auto reported = [&] {
    std::map<int64_t, std::set<std::string>> out;
    for (const auto& r : sim.requests("mark_printed.php"))
      if (r.Form.count("job_id")) out[std::stoll(r.Form.at("job_id"))].insert(r.Form.at("success"));
    return out;
  };

  // Jobs the portal handed out that the agent never got to write down: the reply had left the
  // portal but the process was killed before the list was on disk. No protocol can save those
  // (the portal counts them as handed out; the agent never knew of them); the agent keeps that
  // moment as short as it can, so a kill catches at most the one job of the poll in progress.
  std::set<int64_t> listed, caughtInFlight, handedBefore;
  std::uniform_int_distribution<int> life(30, 700);
  const int kKills = 25;
  for (int round = 0; round < kKills; ++round) {
    Subprocess agentProc(args, opts);
    ASSERT_TRUE(agentProc.started());
    std::this_thread::sleep_for(std::chrono::milliseconds(life(rng)));
    agentProc.signal(SIGKILL);
    ASSERT_TRUE(agentProc.wait(10s));
    // The process is gone: what the portal handed out and what the list holds can no longer move.
    auto inList = listedJobs(box.dataDir() / agent::kJournalFileName);
    listed.insert(inList.begin(), inList.end());
    auto handed = handedOut();
    auto outcomes = reported();
    int inFlight = 0;
    for (int64_t id : handed)
      if (!handedBefore.count(id) && !inList.count(id) && !outcomes.count(id)) {
        caughtInFlight.insert(id);
        ++inFlight;
      }
    EXPECT_LE(inFlight, 1) << "kill " << round << ": more than the one job of a poll was lost";
    handedBefore = handed;
  }
  std::cout << "[ figure   ] " << caughtInFlight.size() << " of " << handedBefore.size()
            << " handed-out jobs were caught in flight by " << kKills << " kills\n";

  // One last run that is left alone until the portal has heard about every job it handed out and
  // the agent knew of.
  Subprocess last(args, opts);
  auto openJobs = [&] {
    std::string open;
    auto outcomes = reported();
    for (const auto& j : sim.jobs()) {
      if (caughtInFlight.count(j.JobID)) continue;
      if (j.Status == "pending" || (j.Handed > 0 && !outcomes.count(j.JobID) && j.Status != "awaiting_approval"))
        open += " " + std::to_string(j.JobID) + ":" + j.Status;
    }
    return open;
  };
  bool done = waitFor([&] { return openJobs().empty(); }, 60s);
  last.signal(SIGTERM);
  last.wait(10s);
  ASSERT_TRUE(done) << "jobs still without an outcome:" << openJobs() << "; last run: " << last.err().substr(0, 2000);

  auto outcomes = reported();
  for (const auto& j : sim.jobs()) {
    const auto& got = outcomes[j.JobID];
    if (caughtInFlight.count(j.JobID)) {
      EXPECT_TRUE(got.empty()) << "job " << j.JobID << " was never in the agent's hands";
      continue;
    }
    if (j.Status == "awaiting_approval") {
      // Still waiting for the shop keeper in the last run: in hand, not yet decided.
      EXPECT_TRUE(got.empty()) << "job " << j.JobID;
      continue;
    }
    EXPECT_EQ(got.size(), 1u) << "job " << j.JobID << " status " << j.Status
                              << (listed.count(j.JobID) ? ", listed at a kill" : "");
  }
  // Nothing caught in flight was printed: the list is written before the file is even fetched.
  std::string printed = Subprocess::slurp(box.dir / "printed.log");
  for (int64_t id : caughtInFlight)
    EXPECT_EQ(printed.find("job_" + std::to_string(id) + "."), std::string::npos) << "job " << id;
  // The downloads of killed runs went with their reports; at most those still waiting remain (the
  // last run may have stopped before it fetched one of them).
  size_t waiting = 0;
  for (const auto& j : sim.jobs()) waiting += j.Status == "awaiting_approval";
  std::error_code ec;
  size_t left = 0;
  for (auto it = std::filesystem::directory_iterator(box.dir / "tmp" / "KovraPrintAgent", ec);
       !ec && it != std::filesystem::directory_iterator(); ++it)
    ++left;
  EXPECT_LE(left, waiting);
}

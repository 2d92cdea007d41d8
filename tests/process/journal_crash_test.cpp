// An agent killed at random moments, again and again, must still give every job the portal
// handed out exactly one outcome: the jobs in its hands are reported at the next start.

#include <gtest/gtest.h>

#include <random>

#include "config/config.h"
#include "platform/platform.h"
#include "portal_sim.h"
#include "process/agent_process.h"

using namespace std::chrono_literals;

TEST(Journal, JobsInHandSurviveKilledAgents) {
#ifdef KPA_SANITIZED
  // A job exists for the agent only once the portal's answer has arrived and been written down; a
  // kill between the two leaves it with the portal alone. Sanitizer builds run many times slower
  // and widen that moment enough for random kills to land in it.
  GTEST_SKIP() << "timing-bound; run in the plain build";
#endif
  AgentSandbox box;
  // The agent looks for the print program beside itself, so it runs from a copy in the sandbox.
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
  for (int i = 0; i < kJobs; ++i)
    sim.addJob({.ShopCode = "S1", .FileSize = 20000, .NeedsApproval = i % 5 == 4});

  agent::setDataDir(box.dataDir());
  std::filesystem::create_directories(box.dataDir());
  agent::Config cfg = agent::loadConfig();
  sim.pair(cfg, "S1");
  cfg.ShortcutDone = true;
  ASSERT_TRUE(agent::saveConfig(cfg));

  auto opts = box.options("agent");
  opts.env["KPA_FAKE_PRINT_LOG"] = (box.dir / "printed.log").string();
  opts.env["KPA_FAKE_PRINT_SLEEP_MS"] = "40";
  std::vector<std::string> args = {exe.string(), "-port", "0", "-data-dir", box.dataDir().string(), "-no-browser"};
  std::uniform_int_distribution<int> life(30, 700);
  for (int round = 0; round < 25; ++round) {
    Subprocess agentProc(args, opts);
    ASSERT_TRUE(agentProc.started());
    std::this_thread::sleep_for(std::chrono::milliseconds(life(rng)));
    agentProc.signal(SIGKILL);
    ASSERT_TRUE(agentProc.wait(10s));
  }
  // One last run that is left alone until the portal has heard about every job it handed out.
  Subprocess last(args, opts);
  auto settled = [&] {
    for (const auto& j : sim.jobs()) {
      if (j.Status == "pending") return false;
      if (j.Handed > 0 && !j.Printed && j.Status != "awaiting_approval") return false;
    }
    return true;
  };
  bool done = waitFor(settled, 60s);
  last.signal(SIGTERM);
  last.wait(10s);
  std::string open;
  for (const auto& j : sim.jobs())
    if (j.Status == "pending" || (j.Handed > 0 && !j.Printed && j.Status != "awaiting_approval"))
      open += " " + std::to_string(j.JobID) + ":" + j.Status;
  ASSERT_TRUE(done) << "jobs still without an outcome:" << open << "; last run: " << last.err().substr(0, 2000);

  for (const auto& j : sim.jobs()) {
    std::set<std::string> outcomes;
    for (const auto& r : sim.requests("mark_printed.php"))
      if (r.Form.count("job_id") && r.Form.at("job_id") == std::to_string(j.JobID)) outcomes.insert(r.Form.at("success"));
    if (j.Status == "awaiting_approval") {
      // Still waiting for the shop keeper in the last run: in hand, not yet decided.
      EXPECT_TRUE(outcomes.empty()) << "job " << j.JobID;
      continue;
    }
    EXPECT_EQ(outcomes.size(), 1u) << "job " << j.JobID << " status " << j.Status;
  }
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

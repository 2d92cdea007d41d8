// A minute without the portal, its files included, while an order's file is in transfer over a
// slow line: the real agent, with the download limits it ships with, against the simulator and a
// private print server. The order prints once the portal is back, going on from the byte where the
// transfer stopped, and the portal is told so.

#include <gtest/gtest.h>

#include <cstdio>

#include "config/config.h"
#include "platform/platform.h"
#include "portal_sim.h"
#include "print_test_support.h"
#include "process/agent_process.h"
#include "support/print_server.h"
#include "support/temp_dir.h"

using namespace agent;
using namespace std::chrono_literals;

TEST(Outage, AMinuteWithoutThePortalWhileAFileIsInTransfer) {
  TempDir dir("kpa-out-");
  print_test::PrintServer server(dir.path() / "cups");
  if (!server.available()) GTEST_SKIP() << server.why();
  ASSERT_TRUE(server.add("Counter"));
  AgentSandbox box;
  // Run from a folder of its own, without the stand-in print program: the order goes to the print
  // server, and its pages are read back.
  auto exe = box.dir / "app" / "kovra-print-agent";
  std::filesystem::create_directories(exe.parent_path());
  std::filesystem::copy_file(KPA_AGENT_EXE, exe);
  sim::PortalSim sim;
  ASSERT_TRUE(sim.start(0));
  sim.addShop({.ShopCode = "S1"});
  sim.setRanges(true);
  setDataDir(box.dataDir());
  std::filesystem::create_directories(box.dataDir());
  Config cfg = loadConfig();
  sim.pair(cfg, "S1");
  cfg.ShortcutDone = true;
  cfg.slots()["bw"] = Slot{true, "Counter", "", ""};
  ASSERT_TRUE(saveConfig(cfg));

  // A 1 MB file of 3 pages trickling out over 40 s: about 25 KB a second.
  const int64_t kSize = 1'000'000;
  sim.addFault({.Script = "files", .Times = 1, .SlowMs = 40000});
  auto job = sim.addJob({.ShopCode = "S1", .FileSize = kSize, .Pages = 3});
  auto opts = box.options("agent");
  opts.env["CUPS_SERVER"] = server.socket().string();
  Subprocess agentProc({exe.string(), "-port", "0", "-data-dir", box.dataDir().string(), "-no-browser"}, opts);
  ASSERT_TRUE(agentProc.started());

  auto first = sim.waitForRequest("files", 0, 30s);
  ASSERT_TRUE(first) << "the file was never asked for";
  // The portal's clock against the test's: its request times are milliseconds since it started.
  auto steadyAt = [&, seen = std::chrono::steady_clock::now(), at = first->TimeMs](int64_t simMs) {
    return seen + std::chrono::milliseconds(simMs - at);
  };
  std::this_thread::sleep_for(4s);  // some 100 KB in
  auto cut = std::chrono::steady_clock::now();
  sim.outage(60s);

  auto told = sim.waitForRequest("mark_printed.php", 0, 180s);
  agentProc.signal(SIGTERM);
  agentProc.wait(30s);
  ASSERT_TRUE(told) << "no outcome reached the portal";
  EXPECT_EQ(told->Form["success"], "1") << "the order failed";
  // The file was asked for again once the portal was back, from where it had stopped.
  auto files = sim.requests("files");
  ASSERT_EQ(files.size(), 2u);
  std::string range = files[1].Headers["range"];
  ASSERT_TRUE(range.starts_with("bytes=") && range.ends_with("-")) << range;
  int64_t from = std::stoll(range.substr(6));
  EXPECT_GT(from, 0);
  EXPECT_LT(from, kSize);
  EXPECT_EQ(files[1].Status, 206);
  auto resumed = steadyAt(files[1].TimeMs);
  EXPECT_GE(resumed - cut, 60s) << "the portal was away";
  // The pages that came out are the whole file's.
  auto pdf = server.outputs();
  ASSERT_EQ(pdf.size(), 1u);
  EXPECT_EQ(print_test::pdfInfo(pdf[0]).pages, 3);
  auto ms = [&](auto d) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  std::printf(
      "[ figure   ] cut %lld ms into the transfer; the file asked for again %lld ms after the cut, from byte %lld of "
      "%lld; the portal told printed %lld ms after the cut\n",
      ms(cut - steadyAt(first->TimeMs)), ms(resumed - cut), static_cast<long long>(from), static_cast<long long>(kSize),
      ms(steadyAt(told->TimeMs) - cut));
  RecordProperty("resumed_after_cut_ms", static_cast<int>(ms(resumed - cut)));
  RecordProperty("resumed_from_byte", static_cast<int>(from));
}

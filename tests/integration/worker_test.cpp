// The order worker from poll to print, against the simulated portal.

#include "integration/worker_fixture.h"
#include "server/server.h"

using namespace worker_test;

TEST_F(WorkerTest, JobWithoutApprovalPrintsAndIsReported) {
  auto job = sim.addJob({.ShopCode = "S1",
                         .Copies = 2,
                         .OriginalFilename = "Thesis.pdf",
                         .ColorMode = "bw",
                         .PrinterType = "bw",
                         .CustomPages = " 1 - 3 "});
  start();
  ASSERT_TRUE(waitStatus(job.JobID, "done")) << (find(job.JobID) ? find(job.JobID)->status : "none");
  EXPECT_TRUE(waitFor([&] { return marks(job.JobID).size() == 1; }, 5s));
  EXPECT_EQ(marks(job.JobID), std::vector<std::string>{"1"});
  auto runs = printRuns();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_NE(runs[0].find("\"-print-to-default\""), std::string::npos) << runs[0];
  // The spaces in " 1 - 3 " are gone, and both copies go into one run as 2x, which is why a single
  // run is expected.
  EXPECT_NE(runs[0].find("\"1-3,fit,monochrome,2x,simplex\""), std::string::npos) << runs[0];
  auto seen = find(job.JobID);
  EXPECT_EQ(seen->where, "recent");
  EXPECT_EQ(seen->steps, (std::vector<std::string>{"done", "done", "done", "done", "done", "done"}));
  EXPECT_EQ(tempFiles(), 0u);
}

TEST_F(WorkerTest, IdleCadenceRefreshAndReport) {
  start();
  ASSERT_TRUE(waitFor([&] { return sim.requests("get_pending_job.php").size() >= 6; }, 5s));
  // The first idle cycle refreshes the shop and reports before it waits.
  auto all = sim.requests();
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(all[0].Script, "get_pending_job.php");
  EXPECT_EQ(all[1].Script, "shop_info.php");
  EXPECT_EQ(all[2].Script, "agent_report.php");
  EXPECT_EQ(all[2].Form.at("agent_version"), "v5.2");
  EXPECT_EQ(all[0].Form.at("caps"), "approval");
  EXPECT_EQ(all[0].Form.at("machine_id"), app->machineID);
  // Polls come about one idle wait apart; the report does not repeat within its period.
  auto polls = sim.requests("get_pending_job.php");
  for (size_t i = 1; i < polls.size(); ++i) {
    // The lower bound sits 10 ms under the 50 ms idleWait to allow for rounding; the upper one is
    // wide because some cycles also refresh the shop.
    EXPECT_GE(polls[i].TimeMs - polls[i - 1].TimeMs, 40);
    EXPECT_LT(polls[i].TimeMs - polls[i - 1].TimeMs, 1000);
  }
  EXPECT_EQ(sim.requests("agent_report.php").size(), 1u);
  App::Read lock(*app);
  EXPECT_TRUE(app->online);
  EXPECT_TRUE(app->lastSync.has_value());
  EXPECT_TRUE(app->info.has_value());
  EXPECT_EQ(app->printers, (std::vector<std::string>{"Office Laser", "Photo Jet"}));
  EXPECT_EQ(app->defPrint, "Office Laser");
}

TEST_F(WorkerTest, NotPairedMakesNoPortalCall) {
  // Without a secret the agent counts as not paired. 200 ms covers about ten of its 20 ms pauses,
  // so a loop that polled anyway would have been seen.
  cfg.Secret.clear();
  start();
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(sim.requests().empty());
  {
    // The loop is already running and reads the pairing on its own thread, so the secret goes in
    // under the write lock; no restart is needed.
    App::Edit lock(*app);
    app->cfg.Secret = sim.kiosks()[0].Secret;
  }
  EXPECT_TRUE(waitFor([&] { return !sim.requests("get_pending_job.php").empty(); }, 2s));
}

TEST_F(WorkerTest, UnreachablePortal) {
  // Port 1 on the loopback address normally has no listener, so the connection is refused at once
  // instead of running into a time limit.
  cfg.Server = "http://127.0.0.1:1";
  start();
  ASSERT_TRUE(waitFor(
      [&] {
        // Locked for one check at a time, so the loop can get in between to write the error.
        App::Read lock(*app);
        return !app->lastErr.empty();
      },
      5s));
  App::Read lock(*app);
  EXPECT_FALSE(app->online);
  EXPECT_NE(app->lastErr.find("127.0.0.1"), std::string::npos) << app->lastErr;
  // The text is shown to the shop keeper; it may name the host but must not carry the secret.
  EXPECT_EQ(app->lastErr.find(cfg.Secret), std::string::npos);
}

TEST_F(WorkerTest, InvalidCredentials) {
  sim.revokeKiosk(cfg.KioskID);
  start();
  ASSERT_TRUE(waitFor([&] { return sim.requests("get_pending_job.php").size() >= 2; }, 5s));
  auto polls = sim.requests("get_pending_job.php");
  // 300 ms of refusedPause less some slack, and well above the 50 ms a normal idle wait would
  // give.
  EXPECT_GE(polls[1].TimeMs - polls[0].TimeMs, 250) << "the next poll waits the refusal pause";
  App::Read lock(*app);
  // A refusal is still an answer, so the portal counts as reached; errCode keeps the short reason
  // and lastErr the text that tells the shop keeper what to do.
  EXPECT_TRUE(app->online);
  EXPECT_EQ(app->errCode, "Invalid kiosk credentials");
  EXPECT_EQ(app->lastErr,
            "This Shop ID is no longer valid on the server. Choose \"Change shop\" and enter the new Shop ID.");
}

TEST_F(WorkerTest, ApprovalApproveAndReject) {
  auto a = sim.addJob({.ShopCode = "S1", .NeedsApproval = true});
  auto b = sim.addJob({.ShopCode = "S1", .NeedsApproval = true});
  start();
  ASSERT_TRUE(waitStatus(a.JobID, "waiting"));
  ASSERT_TRUE(waitStatus(b.JobID, "waiting"));
  EXPECT_EQ(find(a.JobID)->steps, (std::vector<std::string>{"done", "active", "todo", "todo", "todo", "todo"}));
  // The browser is started without waiting for it, so its record may come a moment later.
  EXPECT_TRUE(waitFor([&] { return Subprocess::slurp(dir / "window.log").find("/?t=t") != std::string::npos; }, 5s))
      << "a waiting order opens the window";
  // The files are fetched before anyone decides, so two waiting orders hold two files.
  EXPECT_EQ(tempFiles(), 2u);

  ASSERT_TRUE(app->decision(a.JobID, "approve"));
  ASSERT_TRUE(waitStatus(a.JobID, "done"));
  EXPECT_EQ(marks(a.JobID), std::vector<std::string>{"1"});
  EXPECT_EQ(decisions(a.JobID), std::vector<std::string>{"approve"});

  ASSERT_TRUE(app->decision(b.JobID, "reject"));
  auto rb = find(b.JobID);
  EXPECT_EQ(rb->status, "rejected");
  EXPECT_EQ(rb->message, "You rejected this order.");
  EXPECT_EQ(rb->steps[1], "error");
  EXPECT_TRUE(marks(b.JobID).empty()) << "a decision is the portal's answer; no mark_printed";
  EXPECT_EQ(tempFiles(), 0u);

  // The order has left the waiting list, so this is refused inside the agent: the portal's count
  // stays at one decision.
  auto again = app->decision(b.JobID, "approve");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "this order is no longer waiting");
  EXPECT_EQ(decisions(b.JobID).size(), 1u);
}

TEST_F(WorkerTest, DecisionRefusedByThePortal) {
  auto j = sim.addJob({.ShopCode = "S1", .NeedsApproval = true});
  start();
  ASSERT_TRUE(waitStatus(j.JobID, "waiting"));
  sim.addFault({.Script = "job_decision.php", .Body = std::string(R"({"success":false,"error":"already done"})")});
  // The call succeeds although the order fails: the portal answered, and its refusal settles the
  // order, which leaves the waiting list and loses its file.
  ASSERT_TRUE(app->decision(j.JobID, "approve"));
  auto s = find(j.JobID);
  EXPECT_EQ(s->where, "recent");
  EXPECT_EQ(s->status, "failed");
  EXPECT_EQ(s->message, "This order was already handled.");
  EXPECT_EQ(s->steps[1], "active");
  EXPECT_EQ(tempFiles(), 0u);
}

TEST_F(WorkerTest, DecisionThatCannotReachThePortalKeepsTheOrderWaiting) {
  auto j = sim.addJob({.ShopCode = "S1", .NeedsApproval = true});
  start();
  ASSERT_TRUE(waitStatus(j.JobID, "waiting"));
  // The client tries again when a kept-alive connection dies before its reply, once for each
  // such connection it holds, so every attempt is dropped.
  sim.addFault({.Script = "job_decision.php", .Times = 10, .Drop = "before_reply"});
  // With no answer the outcome is open, so the order keeps its place, and a later press can still
  // settle it.
  auto r = app->decision(j.JobID, "approve");
  EXPECT_FALSE(r);
  EXPECT_EQ(find(j.JobID)->status, "waiting");
  sim.clearFaults();  // how many drops were used depends on the connections being reused
  EXPECT_TRUE(app->decision(j.JobID, "approve"));
  EXPECT_TRUE(waitStatus(j.JobID, "done"));
}

TEST_F(WorkerTest, CancelledOnTheWebsite) {
  auto j = sim.addJob({.ShopCode = "S1", .NeedsApproval = true});
  start();
  ASSERT_TRUE(waitStatus(j.JobID, "waiting"));
  sim.cancelJob(j.JobID);
  // The 300 ms shop refresh brings an awaiting list without this job, and a waiting order missing
  // from it is taken as cancelled.
  ASSERT_TRUE(waitStatus(j.JobID, "rejected"));
  auto s = find(j.JobID);
  EXPECT_EQ(s->where, "recent");
  EXPECT_EQ(s->message, "This order was cancelled on the website.");
  EXPECT_EQ(s->steps[1], "active") << "steps are left as they were";
  EXPECT_EQ(tempFiles(), 0u);
  EXPECT_TRUE(marks(j.JobID).empty());
}

TEST_F(WorkerTest, ApprovedOnTheWebsiteIsHandedOutAgain) {
  // No shop refresh in between: one answered before the next poll would see the job gone from
  // the awaiting list and take it for cancelled, as the rules say.
  timing.refreshAfter = 60s;
  auto j = sim.addJob({.ShopCode = "S1", .NeedsApproval = true});
  start();
  ASSERT_TRUE(waitStatus(j.JobID, "waiting"));
  // The loop's first idle cycle refreshes the shop once; let that pass first.
  ASSERT_TRUE(waitFor([&] { return !sim.requests("shop_info.php").empty(); }, 5s));
  // The approved job comes back through the poll with the same id. An unchanged count shows that
  // the waiting order's file was printed, not a second copy.
  auto downloads = sim.requests("files").size();
  sim.approveJob(j.JobID);
  ASSERT_TRUE(waitStatus(j.JobID, "done"));
  EXPECT_EQ(sim.requests("files").size(), downloads) << "the first download is used";
  App::Read lock(*app);
  size_t orders = 0;
  for (const auto& o : app->recent) orders += o->JobID == j.JobID;
  EXPECT_EQ(orders, 1u);
}

TEST_F(WorkerTest, DownloadFailures) {
  // The type is read from the address without its query and in either letter case: x.docx?y=1
  // gives .docx, missing-file.PDF?v=2 passes as a PDF, and none has no ending at all.
  struct Case {
    std::string url;
    std::string message;
  } cases[] = {
      {sim.baseUrl() + "/files/none", "Could not get the file: unsupported file type \"\""},
      {sim.baseUrl() + "/files/x.docx?y=1", "Could not get the file: unsupported file type \".docx\""},
      {"ftp://127.0.0.1/x.pdf", "Could not get the file: bad file address"},
      {sim.baseUrl() + "/files/missing-file.PDF?v=2",
       "Could not get the file: the file is no longer on the portal (error 404). Ask the customer to upload it "
       "again."},
  };
  sim.addFault({.Script = "files", .Status = 404});  // only the last case gets as far as downloading
  std::vector<int64_t> ids;
  for (const auto& c : cases) ids.push_back(sim.addJob({.ShopCode = "S1", .FileURL = c.url}).JobID);
  start();
  for (size_t i = 0; i < ids.size(); ++i) {
    ASSERT_TRUE(waitStatus(ids[i], "failed")) << cases[i].url;
    auto s = find(ids[i]);
    EXPECT_EQ(s->message, cases[i].message);
    EXPECT_EQ(s->steps[0], "error");
    EXPECT_TRUE(waitFor([&] { return marks(ids[i]) == std::vector<std::string>{"0"}; }, 5s));
  }
  EXPECT_EQ(tempFiles(), 0u);
  EXPECT_TRUE(printRuns().empty());
}

TEST_F(WorkerTest, DownloadCutOffByTheTimeLimitLeavesNoFile) {
  ClientOptions shortLimit;
  // The fault slows the file by 4000 ms against a limit of 1500 ms, so the download is cut off
  // under way.
  shortLimit.download.whole = 1500ms;
  httpClient().setOptions(shortLimit);
  auto j = sim.addJob({.ShopCode = "S1", .FileSize = 200000});
  sim.addFault({.Script = "files", .SlowMs = 4000});
  start();
  bool failed = waitStatus(j.JobID, "failed");
  // The client is shared by the whole process. Its options go back before the assertion, which
  // would return early and leave the short limit to later tests.
  httpClient().setOptions({});
  ASSERT_TRUE(failed);
  EXPECT_TRUE(find(j.JobID)->message.starts_with("Could not get the file: ")) << find(j.JobID)->message;
  EXPECT_EQ(tempFiles(), 0u);
}

TEST_F(WorkerTest, PrintProgramFailure) {
  // Set before start() because the print program inherits these, and changing the environment
  // while other threads read it is a data race.
  setenv("KPA_FAKE_PRINT_EXIT", "3", 1);
  setenv("KPA_FAKE_PRINT_STDERR", "paper jam", 1);
  auto j = sim.addJob({.ShopCode = "S1"});
  start();
  ASSERT_TRUE(waitStatus(j.JobID, "failed"));
  auto s = find(j.JobID);
  EXPECT_TRUE(s->message.starts_with("Printer error: the print program could not print the file.")) << s->message;
  EXPECT_NE(s->message.find(" Details: printer=\"\" settings="), std::string::npos) << s->message;
  EXPECT_NE(s->message.find("paper jam"), std::string::npos) << s->message;
  EXPECT_EQ(s->steps[2], "error");
  EXPECT_TRUE(waitFor([&] { return marks(j.JobID) == std::vector<std::string>{"0"}; }, 5s));
  EXPECT_EQ(tempFiles(), 0u);
}

TEST_F(WorkerTest, NoSlotForTheJob) {
  // No slot is set up for this type. The order fails before the print program runs, where a slot
  // with a blank printer name would still print.
  auto j = sim.addJob({.ShopCode = "S1", .PrinterType = "photo"});
  start();
  ASSERT_TRUE(waitStatus(j.JobID, "failed"));
  EXPECT_EQ(find(j.JobID)->message,
            "Not printed: no printer is set up for \"Photo 4x6\" in this agent. Set a printer for it and save the "
            "settings.");
  EXPECT_TRUE(printRuns().empty());
  EXPECT_TRUE(waitFor([&] { return marks(j.JobID) == std::vector<std::string>{"0"}; }, 5s));
}

TEST_F(WorkerTest, CopiesZeroHighQualityAndNamedPrinter) {
  // The second field is the usual printer and the third the one for high quality. Zero asks for
  // high quality, but the color slot has just blanks there, so it goes to Office Laser; high goes
  // to Photo Jet; caps says HIGH, which does not match, and stays on Office Laser.
  cfg.slots()["color"] = Slot{true, "Office Laser", "  ", ""};
  cfg.slots()["bw"] = Slot{true, "Office Laser", "Photo Jet", ""};
  auto zero =
      sim.addJob({.ShopCode = "S1", .Copies = 0, .ColorMode = "color", .PrinterType = "color", .Quality = "high"});
  auto high = sim.addJob({.ShopCode = "S1", .Copies = 1, .PrinterType = "bw", .Quality = "high"});
  auto caps = sim.addJob({.ShopCode = "S1", .Copies = 1, .PrinterType = "bw", .Quality = "HIGH"});
  start();
  // Zero is not waited for: it is queued before caps for the same printer, so it has printed by
  // the time caps is done.
  ASSERT_TRUE(waitStatus(caps.JobID, "done"));
  ASSERT_TRUE(waitStatus(high.JobID, "done"));
  auto all = printRuns();
  ASSERT_EQ(all.size(), 3u);
  // Two printers print side by side, so the runs are found by the file of their job.
  auto runOf = [&](int64_t id) {
    // The ending .pdf closes the number, so job 1 does not match the run of job 12.
    for (const auto& r : all)
      if (r.find("job_" + std::to_string(id) + ".pdf") != std::string::npos) return r;
    return std::string();
  };
  std::string runs[] = {runOf(zero.JobID), runOf(high.JobID), runOf(caps.JobID)};
  EXPECT_NE(runs[0].find("\"-print-to\",\"Office Laser\""), std::string::npos)
      << "a blank high-quality printer: " << runs[0];
  EXPECT_NE(runs[0].find("\"fit,color,simplex\""), std::string::npos) << "copies 0 prints one: " << runs[0];
  EXPECT_NE(runs[1].find("\"-print-to\",\"Photo Jet\""), std::string::npos) << runs[1];
  EXPECT_NE(runs[2].find("\"-print-to\",\"Office Laser\""), std::string::npos) << "only \"high\" is high: " << runs[2];
}

TEST_F(WorkerTest, ManualDoubleSidedWithContinue) {
  cfg.slots()["duplex"] = Slot{true, "Office Laser", "", "manual"};
  auto j = sim.addJob({.ShopCode = "S1", .Copies = 2, .PrinterType = "duplex"});
  start();
  for (int copy = 1; copy <= 2; ++copy) {
    // The whole message is compared, copy number included. After the first Continue the status
    // reads flip again for copy 2, and the number tells which flip is waiting.
    std::string want = "Copy " + std::to_string(copy) +
                       " of 2: take the printed pages, flip them and put them back in the tray, then press Continue.";
    ASSERT_TRUE(waitFor(
        [&] {
          auto s = find(j.JobID);
          return s && s->status == "flip" && s->message == want;
        },
        5s))
        << "copy " << copy;
    ASSERT_TRUE(app->continueFlip(j.JobID));
  }
  ASSERT_TRUE(waitStatus(j.JobID, "done"));
  auto runs = printRuns();
  // Two copies of two sides: odd, flip, even for copy 1, then the same for copy 2. The copies are
  // separate runs here, not one run with 2x.
  ASSERT_EQ(runs.size(), 4u);
  const char* passes[] = {"\"odd,", "\"even,", "\"odd,", "\"even,"};
  for (size_t i = 0; i < 4; ++i) EXPECT_NE(runs[i].find(passes[i]), std::string::npos) << runs[i];
  EXPECT_EQ(find(j.JobID)->message, "");
  EXPECT_EQ(marks(j.JobID), std::vector<std::string>{"1"});
}

TEST_F(WorkerTest, AStrayContinueIsRefusedAndNeverSkipsAFlip) {
  // Each side takes a while, as on a real printer, so a Continue can come while one prints.
  setenv("KPA_FAKE_PRINT_SLEEP_MS", "300", 1);
  cfg.slots()["duplex"] = Slot{true, "Office Laser", "", "manual"};
  auto j = sim.addJob({.ShopCode = "S1", .Copies = 2, .PrinterType = "duplex"});
  start();
  auto flipOf = [&](int copy) {
    return waitFor(
        [&] {
          auto s = find(j.JobID);
          return s && s->status == "flip" && s->message.starts_with("Copy " + std::to_string(copy) + " of 2");
        },
        10s);
  };
  ASSERT_TRUE(waitStatus(j.JobID, "printing"));
  auto early = app->continueFlip(j.JobID);  // pressed while the odd side of copy 1 still prints
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().text, kNotFlipping);

  ASSERT_TRUE(flipOf(1)) << "the early Continue was not kept for the first flip";
  // This Continue uses up the flip. A further one that was kept for later would let copy 2 go past
  // its flip with the paper unturned.
  EXPECT_TRUE(app->continueFlip(j.JobID));
  // The second click of a double click, before the window has redrawn.
  EXPECT_FALSE(app->continueFlip(j.JobID));
  EXPECT_FALSE(app->continueFlip(j.JobID + 1)) << "another order";

  ASSERT_TRUE(flipOf(2)) << "the second flip was skipped: the even side went onto unturned paper";
  EXPECT_EQ(printRuns().size(), 3u) << "odd, even, odd: the last even side waits for its Continue";
  EXPECT_TRUE(app->continueFlip(j.JobID));
  ASSERT_TRUE(waitStatus(j.JobID, "done"));
  EXPECT_EQ(printRuns().size(), 4u);
  EXPECT_FALSE(app->continueFlip(j.JobID)) << "after the order ended";
}

TEST_F(WorkerTest, ManualDoubleSidedNobodyPressedContinue) {
  // Shorter than the fixture's 3 s, as the test has to sit out the whole wait.
  timing.flipWait = 300ms;
  cfg.slots()["duplex"] = Slot{true, "", "", "manual"};
  auto j = sim.addJob({.ShopCode = "S1", .PrinterType = "duplex"});
  start();
  ASSERT_TRUE(waitStatus(j.JobID, "failed"));
  EXPECT_EQ(find(j.JobID)->message, "Nobody pressed Continue after flipping the pages.");
  // The odd side alone: giving up must not send the even side onto unturned paper.
  EXPECT_EQ(printRuns().size(), 1u);
  EXPECT_TRUE(waitFor([&] { return marks(j.JobID) == std::vector<std::string>{"0"}; }, 5s));
  EXPECT_EQ(tempFiles(), 0u);
}

TEST_F(WorkerTest, OrdersPrintOneAtATimeInQueueOrder) {
  // Slow enough for the later orders to be seen queued while the first prints.
  setenv("KPA_FAKE_PRINT_SLEEP_MS", "150", 1);
  std::vector<int64_t> ids;
  for (int i = 0; i < 4; ++i)
    ids.push_back(sim.addJob({.ShopCode = "S1", .OriginalFilename = "f" + std::to_string(i) + ".pdf"}).JobID);
  start();
  ASSERT_TRUE(waitFor([&] { return find(ids[1]) && find(ids[1])->status == "queued"; }, 5s));
  // While the first prints, the others wait their turn.
  EXPECT_TRUE(waitFor(
      [&] {
        App::Read lock(*app);
        return app->printing.size() == 1 && app->printing[0]->JobID == ids[0];
      },
      5s));
  EXPECT_EQ(find(ids[1])->status, "queued");
  ASSERT_TRUE(waitStatus(ids[3], "done"));
  auto runs = printRuns();
  ASSERT_EQ(runs.size(), 4u);
  for (size_t i = 0; i < 4; ++i)
    EXPECT_NE(runs[i].find("job_" + std::to_string(ids[i]) + ".pdf"), std::string::npos) << runs[i];
}

TEST_F(WorkerTest, RecentKeepsTheNewestFifteen) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 17; ++i) ids.push_back(sim.addJob({.ShopCode = "S1"}).JobID);
  start();
  // One printer takes the orders in turn, so the last being done means the other 16 are too.
  ASSERT_TRUE(waitStatus(ids.back(), "done", 20s));
  App::Read lock(*app);
  ASSERT_EQ(app->recent.size(), 15u);
  EXPECT_EQ(app->recent.front()->JobID, ids.back());
  // Newest first: ids[16] is in front, ids[0] and ids[1] have dropped out, and ids[2] is the
  // oldest kept.
  EXPECT_EQ(app->recent.back()->JobID, ids[2]);
}

TEST_F(WorkerTest, StaleShopRefreshDoesNotCancelANewWaitingOrder) {
  // The shop refresh's answer is built before the job is handed out, and arrives after.
  auto first = sim.addJob({.ShopCode = "S1"});
  makeApp();
  start();
  ASSERT_TRUE(waitStatus(first.JobID, "done"));
  sim.addFault({.Script = "shop_info.php", .DelayMs = 800});
  // The count lets the wait below end at a refresh sent after this point. The new job is added
  // once that request is with the portal, so its answer cannot list the job.
  size_t asked = sim.requests("shop_info.php").size();
  std::thread refresher([&] { app->refreshInfo(); });
  ASSERT_TRUE(waitFor([&] { return sim.requests("shop_info.php").size() > asked; }, 5s));
  auto j = sim.addJob({.ShopCode = "S1", .NeedsApproval = true});
  ASSERT_TRUE(waitStatus(j.JobID, "waiting"));
  // The late answer has been applied once this returns; checking earlier could pass without
  // testing anything.
  refresher.join();
  EXPECT_EQ(find(j.JobID)->status, "waiting");
  EXPECT_EQ(find(j.JobID)->where, "approvals");
  EXPECT_EQ(tempFiles(), 1u) << "its file stays";
}

TEST_F(WorkerTest, ReadingTheStateKeepsTheWrittenSnapshot) {
  // The loops are not started, since their polls and refreshes could move the revision at a moment
  // of their own.
  makeApp();
  auto rev = [&] {
    App::Read lock(*app);
    return app->stateRev;
  };
  uint64_t before = rev();
  // Each of these only reads what the snapshot shows, or changes what it does not show.
  (void)app->pairing();
  // No order has this id, so both calls fail without changing a list.
  EXPECT_FALSE(app->decision(12345, "approve"));
  EXPECT_FALSE(app->continueFlip(12345));
  (void)stateJSON(*app);
  EXPECT_EQ(rev(), before);
  // The first refresh brings in the printer names, which are part of the snapshot.
  app->refreshPrinters();
  EXPECT_GT(rev(), before) << "a change is seen";
}

TEST_F(WorkerTest, TwoDecisionsAtOnceReachThePortalOnce) {
  auto j = sim.addJob({.ShopCode = "S1", .NeedsApproval = true});
  start();
  ASSERT_TRUE(waitStatus(j.JobID, "waiting"));
  // Holds the first answer back for 500 ms, long enough for the second press to come while the
  // first is unsettled.
  sim.addFault({.Script = "job_decision.php", .DelayMs = 500});
  Result<void> r1, r2;
  std::thread t1([&] { r1 = app->decision(j.JobID, "approve"); });
  ASSERT_TRUE(waitFor([&] { return !decisions(j.JobID).empty(); }, 5s));
  // The second press while the first is on its way.
  std::thread t2([&] { r2 = app->decision(j.JobID, "approve"); });
  t1.join();
  t2.join();
  EXPECT_EQ(decisions(j.JobID).size(), 1u);
  // True when exactly one press succeeded; the test does not fix which.
  EXPECT_TRUE(r1.has_value() != r2.has_value());
  ASSERT_TRUE(waitStatus(j.JobID, "done"));
  EXPECT_EQ(marks(j.JobID), std::vector<std::string>{"1"});
}

TEST_F(WorkerTest, RefreshDuringADecisionLeavesTheOrderToIt) {
  auto j = sim.addJob({.ShopCode = "S1", .NeedsApproval = true});
  start();
  ASSERT_TRUE(waitStatus(j.JobID, "waiting"));
  sim.addFault({.Script = "job_decision.php", .DelayMs = 600});
  std::thread t([&] { EXPECT_TRUE(app->decision(j.JobID, "approve")); });
  // The portal has the decision (and takes the job off its awaiting list) before it answers.
  ASSERT_TRUE(waitFor([&] { return !decisions(j.JobID).empty(); }, 5s));
  // The awaiting list no longer has the job, which would normally mean cancelled. With a decision
  // under way the refresh must leave the order alone.
  app->refreshInfo();
  // The decision may be pending or finished by now, so anything but rejected is accepted.
  EXPECT_NE(find(j.JobID)->status, "rejected");
  t.join();
  ASSERT_TRUE(waitStatus(j.JobID, "done"));
}

TEST_F(WorkerTest, ApprovalWhoseAnswerWasLostStillPrints) {
  // The portal takes the approval but the answer is cut off; the order must not be dropped.
  struct Case {
    const char* name;
    const char* pressAfter;  // nothing: the next shop refresh settles it
  } cases[] = {{"the next shop refresh settles it", nullptr},
               {"the shop keeper presses Approve again", "approve"},
               {"the shop keeper changes their mind and presses Reject", "reject"}};
  start();
  for (const auto& c : cases) {
    auto j = sim.addJob({.ShopCode = "S1", .NeedsApproval = true});
    ASSERT_TRUE(waitStatus(j.JobID, "waiting")) << c.name;
    sim.addFault({.Script = "job_decision.php", .Drop = "mid_body"});
    // The reply breaks off in its body, so the agent sees a failure although the portal has
    // recorded the approval.
    EXPECT_FALSE(app->decision(j.JobID, "approve")) << c.name;
    EXPECT_EQ(sim.job(j.JobID)->Decision, "approve");
    if (c.pressAfter) {
      // Even Reject ends in a print, because the portal already holds the approval. The call
      // succeeds, as the order is settled.
      EXPECT_TRUE(app->decision(j.JobID, c.pressAfter)) << c.name;
    } else {
      // Here too the job is gone from the awaiting list, but an approval was tried before, so it
      // goes on to print instead of counting as cancelled.
      app->refreshInfo();
    }
    ASSERT_TRUE(waitStatus(j.JobID, "done"))
        << c.name << ": " << find(j.JobID)->status << " " << find(j.JobID)->message;
    EXPECT_EQ(marks(j.JobID), std::vector<std::string>{"1"}) << c.name;
  }
}

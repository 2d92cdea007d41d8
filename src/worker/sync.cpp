// The sync loop, the intake of jobs, the shop keeper's decisions and the shop refresh.

#include <algorithm>
#include <set>
#include <thread>

#include "printing/print_settings.h"
#include "worker/app.h"

namespace agent {

void App::loop() {
  refreshPrinters();
  // Zero times: the first idle cycle refreshes the shop and reports at once.
  Clock::time_point lastRefresh{}, lastReport{};
  while (!stopping_) {
    auto wait = syncOnce(lastRefresh, lastReport);
    if (wait.count() > 0) pause(wait);
  }
}

std::chrono::milliseconds App::syncOnce(Clock::time_point& lastRefresh, Clock::time_point& lastReport) {
  bool paired;
  Pairing asked;
  {
    MutexLock lock(mu);
    paired = cfg.Configured();
    asked = pairingOf(cfg);
  }
  if (!paired) return timing.notPairedPause;
  sendUnreported();

  auto reply = fetchPending(asked, machineID);
  // From the portal's side the job is in the agent's hands from this moment, so it goes into the
  // list before anything else is done with it: a process killed at any later point still reports it.
  if (reply && reply->Error.empty() && reply->JobID >= 1) journal->add(asked, reply->JobID);
  uint64_t at;
  {
    Edit lock(*this);
    at = stamp();
    if (!reply) {
      online = false;
      lastErr = reply.error().text;
      return timing.offlinePause;
    }
    online = true;
    lastErr.clear();
    lastSync = Clock::now();
    errCode = reply->Error;
    if (!reply->Error.empty()) {
      if (reply->Error == kInvalidCredentials) lastErr = kCredentialsSentence;
      return timing.refusedPause;
    }
  }
  if (reply->JobID >= 1) {
    handlePending(*reply, at, asked);
    return std::chrono::milliseconds(0);
  }

  // An idle cycle.
  auto now = Clock::now();
  if (now - lastRefresh > timing.refreshAfter) {
    refreshInfo();
    lastRefresh = Clock::now();
  }
  if (now - lastReport > timing.reportAfter) {
    (void)report(pairing());
    lastReport = Clock::now();
  }
  if (kick.wait(timing.idleWait)) {
    refreshInfo();
    lastRefresh = Clock::now();
  }
  return std::chrono::milliseconds(0);
}

namespace {

// The last order in the list with this job id.
OrderPtr findLast(const std::vector<OrderPtr>& list, int64_t jobID) {
  for (auto it = list.rbegin(); it != list.rend(); ++it)
    if ((*it)->JobID == jobID) return *it;
  return nullptr;
}

}  // namespace

void App::handlePending(const PendingJob& job, uint64_t handedOutAt, std::optional<Pairing> taken) {
  OrderPtr waiting;
  {
    Edit lock(*this);
    if (!taken) taken = pairingOf(cfg);
    waiting = findLast(approvals, job.JobID);
    // An order whose decision is on its way is the decision's to settle.
    if (waiting && waiting->deciding) return;
    if (waiting) {
      if (job.NeedsApproval) return;  // handed out again while it waits for the shop keeper
      // Approved elsewhere (on the website): the waiting order prints with its first download. In
      // the same hold as the look, so that no decision or shop refresh moves it in between.
      waiting->job = job;
      waiting->step(1, "done");
      queueLocked(waiting);
    }
  }
  if (waiting) {
    printWake.notifyAll();
    return;
  }
  journal->add(*taken, job.JobID);
  OrderPtr o;
  {
    // No other task sees the order yet; its fields are written under the lock they are marked with.
    Edit lock(*this);
    o = newOrder(job);
    o->handedOutAt = handedOutAt;
    o->pairing = *taken;
    if (job.NeedsApproval) o->Status = "waiting";
    o->step(0, "active");
  }
  auto file = download(job);
  if (!file) {
    failOrder(o, 0, "Could not get the file: " + file.error().text);
    return;
  }
  {
    Edit lock(*this);
    o->file = *file;
    o->step(0, "done");
    if (job.NeedsApproval) {
      o->step(1, "active");
      approvals.push_back(o);
    } else {
      o->step(1, "done");
      queueLocked(o);
    }
  }
  if (job.NeedsApproval) {
    ensureWindow();
  } else {
    printWake.notifyAll();
  }
}

Result<void> App::decision(int64_t jobID, const std::string& choice) {
  OrderPtr o;
  {
    // A decision for no waiting order changes nothing, so it is looked at under a reader's hold.
    Read look(*this);
    if (!findLast(approvals, jobID)) return fail("this order is no longer waiting");
  }
  {
    Edit lock(*this);
    o = findLast(approvals, jobID);
    // A second decision while the first is on its way would reach the portal twice.
    if (!o || o->deciding) return fail("this order is no longer waiting");
    o->deciding = true;
  }
  auto reply = decide(pairing(), jobID, choice);
  if (!reply) {
    Edit lock(*this);
    o->deciding = false;
    o->decidedAt = stamp();
    o->doubtful = choice;
    return std::unexpected(reply.error());
  }
  // A pairing the portal no longer knows has decided nothing: the order keeps waiting.
  if (reply->Error == kInvalidCredentials) {
    Edit lock(*this);
    o->deciding = false;
    return fail(kCredentialsSentence);
  }
  bool refused = !reply->Error.empty() || (reply->Success && !*reply->Success);
  std::string taken = choice;
  {
    // One hold from the answer to the order's new place, so that neither the intake nor a shop
    // refresh can act on the order halfway.
    Edit lock(*this);
    o->deciding = false;
    // The portal refusing after an earlier decision whose answer got lost most likely took that
    // earlier one: it stands, whatever was pressed since, so an approved order is not dropped.
    if (refused && !o->doubtful.empty()) {
      refused = false;
      taken = o->doubtful;
    }
    if (refused) {
      o->Status = "failed";
      o->Message = "This order was already handled.";
      finishLocked(o);
    } else if (taken == "reject") {
      o->step(1, "error");
      o->Status = "rejected";
      o->Message = "You rejected this order.";
      finishLocked(o);
    } else {
      o->step(1, "done");
      if (reply->Error.empty() && !reply->FileURL.empty()) {
        o->job = *reply;
        o->job.NeedsApproval = false;
      }
      queueLocked(o);
    }
  }
  if (!refused && taken != "reject") {
    printWake.notifyAll();
    return {};
  }
  journal->remove(o->pairing.KioskID, o->JobID);
  removeFile(o);
  if (!refused) triggerSync();
  return {};
}

void App::refreshInfo() {
  uint64_t sentAt;
  Pairing asked;
  {
    MutexLock lock(mu);
    sentAt = stamp();
    asked = pairingOf(cfg);
  }
  auto reply = shopInfo(asked);
  std::vector<OrderPtr> cancelled, approved;
  {
    Edit lock(*this);
    // An answer about a pairing that has ended (unpaired, or paired with another shop while it was
    // on its way) says nothing about this one.
    if (pairingOf(cfg) != asked) return;
    if (!reply) {
      lastErr = reply.error().text;
      return;
    }
    if (!reply->Error.empty()) {
      errCode = reply->Error;
      return;
    }
    std::set<int64_t> awaiting;
    for (const auto& j : reply->Awaiting) awaiting.insert(j.JobID);
    info = std::move(*reply);
    std::vector<OrderPtr> keep;
    for (const auto& o : approvals) {
      // Only an answer given after the order was handed out (and after any decision whose answer
      // was lost) can tell that the portal no longer awaits it; an order being decided is left to
      // its decision.
      bool knowable = o->handedOutAt < sentAt && o->decidedAt < sentAt && !o->deciding;
      if (awaiting.count(o->JobID) || !knowable) {
        keep.push_back(o);
        continue;
      }
      if (isPrinting(o)) continue;
      // Gone from the portal's list after a decision whose answer was lost: the portal took it.
      if (o->doubtful == "approve") {
        o->step(1, "done");
        approved.push_back(o);
        continue;
      }
      o->Status = "rejected";
      if (o->doubtful == "reject") {
        o->step(1, "error");
        o->Message = "You rejected this order.";
      } else {
        o->Message = "This order was cancelled on the website.";
      }
      cancelled.push_back(o);
    }
    approvals = std::move(keep);
    // In the same hold: no poll in between may find these orders neither waiting nor queued.
    for (const auto& o : approved) queueLocked(o);
    for (const auto& o : cancelled) finishLocked(o);
  }
  for (const auto& o : cancelled) {
    journal->remove(o->pairing.KioskID, o->JobID);
    removeFile(o);
  }
  if (!approved.empty()) printWake.notifyAll();
}

void App::refreshPrinters() {
  // One question to the system gives the list, the default and each printer's state.
  auto set = platPrinters(timing.platform);
  Edit lock(*this);
  printers = std::move(set.names);
  defPrint = std::move(set.defaultName);
  printerStates = std::move(set.states);
}

void App::ensureWindow() {
  bool open;
  {
    MutexLock lock(mu);
    open = winBeat && std::chrono::steady_clock::now() - *winBeat <= timing.windowBeat;
  }
  if (open) {
    platFocusWindow(timing.platform);
    return;
  }
  platOpenWindow(baseURL() + "/?t=" + token, kWindowWidth, kWindowHeight);
  MutexLock lock(mu);
  winBeat = std::chrono::steady_clock::now();
}

}  // namespace agent

// The sync loop, the intake of jobs and their downloads, the shop keeper's decisions and the shop
// refresh.

#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "base/text.h"
#include "platform/platform_common.h"
#include "platform/system.h"
#include "printing/print_settings.h"
#include "worker/app.h"

namespace agent {

namespace {

// Whether an interval has passed since a time, or the time has never been.
bool due(const std::optional<SteadyClock::time_point>& last, std::chrono::milliseconds every) {
  return !last || SteadyClock::now() - *last > every;
}

// Today's orders as the snapshot's JSON list: each as the portal gave it (as the reader wrote it,
// where it did), and for one that failed on this computer today, the reason the window showed,
// with its code.
std::string todayList(const ShopInfo& shop, const std::vector<FailureNote>& notes) {
  std::map<int64_t, const FailureNote*> why;
  for (const auto& n : notes) why[n.JobID] = &n;
  const auto& today = shop.Today;
  bool written = shop.TodayWritten.size() == today.size();
  std::string out = "[";
  if (written) {
    size_t size = today.size() + 2;
    for (const auto& w : shop.TodayWritten) size += w ? w->size() : 0;
    out.reserve(size);
  }
  for (size_t i = 0; i < today.size(); ++i) {
    const auto& t = today[i];
    if (i) out += ',';
    auto it = why.find(t.JobID);
    bool reason = it != why.end() && t.Status == "failed";
    if (written && !reason && shop.TodayWritten[i]) {
      out += *shop.TodayWritten[i];
      continue;
    }
    json::Json o = json::write(t);
    if (reason) {
      o["reason"] = it->second->Reason;
      o["reason_code"] = it->second->Code;
    }
    out += json::dump(o);
  }
  out += ']';
  return out;
}

}  // namespace

void App::loop() {
  refreshPrinters();
  // None yet: the first idle cycle refreshes the shop and reports at once.
  std::optional<SteadyClock::time_point> lastRefresh, lastReport;
  while (!stopping_) {
    auto wait = syncOnce(lastRefresh, lastReport);
    if (wait.count() > 0) pause(wait);
  }
}

std::chrono::milliseconds App::syncOnce(std::optional<SteadyClock::time_point>& lastRefresh,
                                        std::optional<SteadyClock::time_point>& lastReport) {
  bool paired;
  Pairing asked;
  {
    MutexLock lock(mu);
    paired = cfg.Configured();
    asked = pairingOf(cfg);
  }
  // Whatever the pairing: a job left at the print server is cancelled there as soon as it can be.
  settleUnsettled();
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
      lastErrCode = offlineCode(reply.error().kind);
      return timing.offlinePause;
    }
    online = true;
    lastErr.clear();
    lastErrCode = Code::none;
    lastSync = Clock::now();
    errCode = reply->Error;
    if (!reply->Error.empty()) {
      if (reply->Error == kInvalidCredentials) {
        lastErr = kCredentialsSentence;
        lastErrCode = Code::credentialsInvalid;
      }
      return timing.refusedPause;
    }
  }
  if (reply->JobID >= 1) {
    handlePending(*reply, at, asked);
    return std::chrono::milliseconds(0);
  }

  // An idle cycle. The intervals are on the steady clock: a clock set back (by hand, or by the
  // time service) must not stop the refresh and the report.
  if (due(lastRefresh, timing.refreshAfter)) {
    refreshInfo();
    lastRefresh = SteadyClock::now();
  }
  if (due(lastReport, timing.reportAfter)) {
    (void)report(pairing());
    lastReport = SteadyClock::now();
  }
  if (kick.wait(timing.idleWait)) {
    refreshInfo();
    lastRefresh = SteadyClock::now();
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

// The extension of a file address: from the last "." of the part before any "?", provided no
// "/" or "\" follows it; lower case.
std::string extensionOf(const std::string& url) {
  std::string path = url.substr(0, url.find('?'));
  auto dot = path.rfind('.');
  if (dot == std::string::npos) return "";
  std::string ext = path.substr(dot);
  if (ext.find('/') != std::string::npos || ext.find('\\') != std::string::npos) return "";
  return lower(ext);
}

// What the shop keeper can do about a file the portal's server would not give.
Sentence refusedFile(int status) {
  std::string code = " (error " + std::to_string(status) + ")";
  if (status == 404 || status == 410)
    return {"the file is no longer on the portal" + code + ". Ask the customer to upload it again.",
            Code::downloadGone};
  if (status == 401 || status == 403)
    return {"the portal did not allow the download" + code +
                ". Check that this computer is still connected to the shop, or ask the customer to upload it again.",
            Code::downloadDenied};
  if (status >= 500)
    return {"the portal could not send the file just now" + code + ". Ask the customer to send the order again.",
            Code::downloadBusy};
  return {"the portal answered with something other than the file" + code + ". Ask the customer to upload it again.",
          Code::downloadRefused};
}

}  // namespace

std::expected<std::filesystem::path, Sentence> App::download(const PendingJob& job, const DownloadWatch& watch) {
  const std::string& url = job.FileURL;
  std::string ext = extensionOf(url);
  if (ext != ".pdf" && ext != ".jpg" && ext != ".jpeg" && ext != ".png")
    return std::unexpected(Sentence{"unsupported file type " + quote(ext), Code::downloadType});
  auto parsed = parseUrl(url);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https"))
    return std::unexpected(Sentence{"bad file address", Code::downloadAddress});

  auto failed = [](const Error& e) { return std::unexpected(Sentence{e.text, Code::downloadFailed}); };
  // Made again when a cleaner took it away while the agent ran.
  if (auto dir = platPrivateDir(tempDir); !dir) return failed(dir.error());
  auto path = tempDir / ("job_" + std::to_string(job.JobID) + ext);
  // Whatever an earlier run left under this name goes first, so that the download makes a new file
  // of its own: it never writes through a link, nor into a file it may not write.
  std::error_code ec;
  std::filesystem::remove(path, ec);

  ClientRequest req;
  req.method = "GET";
  req.url = url;
  req.headers = {{"User-Agent", kUserAgent}};
  auto status = httpClient().download(req, path, 200, watch);
  if (!status) return failed(status.error());
  if (*status != 200) return std::unexpected(refusedFile(*status));
  return path;
}

DownloadWatch App::progressOf(const OrderPtr& o) {
  return DownloadWatch{[this, o](uint64_t bytes, uint64_t total) {
    Edit lock(*this);
    o->gotBytes = bytes;
    o->totalBytes = total;
  }};
}

bool App::inHand(int64_t jobID) const {
  auto of = [jobID](const OrderPtr& o) { return o && o->JobID == jobID; };
  return std::any_of(printing.begin(), printing.end(), of) || std::any_of(incoming.begin(), incoming.end(), of) ||
         std::any_of(queued.begin(), queued.end(), of);
}

void App::takeApproved(const OrderPtr& waiting, const PendingJob& job) {
  waiting->job = job;
  waiting->step(1, "done");
  queueLocked(waiting);
}

void App::handlePending(const PendingJob& job, uint64_t handedOutAt, std::optional<Pairing> taken) {
  OrderPtr waiting;
  bool repeated = false, firstRepeat = false;
  {
    // In the same hold as the look, so that no decision or shop refresh moves the order in between.
    Edit lock(*this);
    if (!taken) taken = pairingOf(cfg);
    waiting = findLast(approvals, job.JobID);
    if (waiting && job.NeedsApproval && job.Unusable.empty()) return;  // handed out again while it waits
    if (waiting && waiting->deciding) {
      // Handed out to print while the shop keeper's decision is on its way: kept, for the
      // decision's answer to settle (App::settleDecision).
      waiting->handout = job;
      return;
    }
    if (waiting && job.Unusable.empty()) {
      // Approved elsewhere (on the website): the waiting order prints with its first download.
      takeApproved(waiting, job);
    } else if (waiting) {
      std::erase(approvals, waiting);  // no decision for it from now on: it fails below
    } else if (!waiting && inHand(job.JobID)) {
      // Handed out again while the first hand-out is still in hand: printing it again would print
      // the customer's order twice. Once the first has ended, a hand-out is a new order again.
      repeated = true;
      firstRepeat = repeatedHandOuts++ == 0;
    }
  }
  if (repeated) {
    if (firstRepeat)
      platWriteStderr("The portal handed out job " + std::to_string(job.JobID) +
                      " again while the agent still had it; it was not taken as a second order (further repeats "
                      "are only counted).\n");
    return;
  }
  if (waiting && job.Unusable.empty()) {
    printWake.notifyAll();
    return;
  }
  journal->add(*taken, job.JobID);
  // A job the portal sent in a form that cannot be used ends at once with what was wrong with it;
  // a waiting order of it goes the same way, since the portal has handed it out again.
  if (!job.Unusable.empty()) {
    OrderPtr o = waiting;
    if (!o) {
      Edit lock(*this);
      o = newOrder(job);
      o->handedOutAt = handedOutAt;
      o->pairing = *taken;
    }
    failOrder(o, waiting ? 1 : 0, {job.Unusable, Code::orderUnusable});
    return;
  }
  takeNew(job, handedOutAt, *taken);
}

void App::takeNew(const PendingJob& job, uint64_t handedOutAt, const Pairing& taken) {
  OrderPtr o;
  SteadyClock::time_point waitsSince;
  {
    // Shown from this moment, while its file downloads.
    Edit lock(*this);
    o = newOrder(job);
    o->handedOutAt = handedOutAt;
    o->pairing = taken;
    if (job.NeedsApproval) o->Status = "waiting";
    o->step(0, "active");
    incoming.push_back(o);
  }
  auto file = download(job, progressOf(o));
  if (!file) {
    {
      Edit lock(*this);
      std::erase(incoming, o);
    }
    failOrder(o, 0, {"Could not get the file: " + file.error().text, file.error().code});
    return;
  }
  {
    Edit lock(*this);
    std::erase(incoming, o);
    o->file = *file;
    o->step(0, "done");
    if (job.NeedsApproval) {
      o->step(1, "active");
      approvals.push_back(o);
      waitsSince = SteadyClock::now();
    } else {
      o->step(1, "done");
      queueLocked(o);
    }
  }
  if (job.NeedsApproval) {
    ensureWindow(waitsSince);
  } else {
    printWake.notifyAll();
  }
}

Result<void> App::decision(int64_t jobID, const std::string& choice) {
  // A second decision while the first is on its way would reach the portal twice. Looked at
  // first without changing anything, so that a press for an order gone leaves the snapshot as it is.
  auto waiting = [&]() REQUIRES_SHARED(mu, orderState) {
    OrderPtr w = findLast(approvals, jobID);
    return w && !w->deciding ? w : nullptr;
  };
  {
    Read lock(*this);
    if (!waiting()) return fail("this order is no longer waiting");
  }
  OrderPtr o;
  {
    Edit lock(*this);
    o = waiting();
    if (!o) return fail("this order is no longer waiting");
    o->deciding = true;
  }
  auto reply = decide(pairing(), jobID, choice);
  Answer answer = !reply                                                          ? Answer::lost
                  : reply->Error == kInvalidCredentials                           ? Answer::none
                  : !reply->Error.empty() || (reply->Success && !*reply->Success) ? Answer::refused
                                                                                  : Answer::accepted;
  Settled next;
  {
    // One hold from the answer to the order's new place, so that neither the intake nor a shop
    // refresh can act on the order halfway.
    Edit lock(*this);
    next = settleDecision(o, choice, answer, reply ? &*reply : nullptr);
  }
  switch (next.how) {
    case Settled::waits:
      if (answer == Answer::none) return fail(kCredentialsSentence);
      return std::unexpected(reply.error());
    case Settled::prints: printWake.notifyAll(); return {};
    case Settled::fails: failOrder(o, 1, next.why); return {};
    case Settled::ends: break;
  }
  // The portal learnt the outcome from the decision itself.
  journal->remove(o->pairing.KioskID, o->JobID);
  removeFile(o);
  if (next.rejected) triggerSync();
  return {};
}

App::Settled App::settleDecision(const OrderPtr& o, const std::string& choice, Answer answer, const PendingJob* reply) {
  o->deciding = false;
  std::optional<PendingJob> handout = std::move(o->handout);
  o->handout.reset();
  // The portal handed the job out to print meanwhile, and did not take the decision (or its answer
  // never came): the hand-out stands, whatever was pressed.
  auto takeHandout = [&]() REQUIRES(mu, orderState) -> Settled {
    if (!handout->Unusable.empty()) {
      std::erase(approvals, o);  // no second decision while it fails
      return {Settled::fails, {handout->Unusable, Code::orderUnusable}};
    }
    takeApproved(o, *handout);
    return {Settled::prints};
  };
  if (answer == Answer::none) return handout ? takeHandout() : Settled{Settled::waits};
  if (answer == Answer::lost) {
    o->decidedAt = stamp();
    o->doubtful = choice;
    return handout ? takeHandout() : Settled{Settled::waits};
  }
  if (answer == Answer::refused && handout) return takeHandout();
  std::string taken = choice;
  // The portal refusing after an earlier decision whose answer got lost most likely took that
  // earlier one: it stands, whatever was pressed since, so an approved order is not dropped.
  if (answer == Answer::refused && !o->doubtful.empty()) {
    answer = Answer::accepted;
    taken = o->doubtful;
  }
  if (answer == Answer::refused) {
    o->Status = "failed";
    o->say({"This order was already handled.", Code::orderAlreadyHandled});
    finishLocked(o);
    return {Settled::ends};
  }
  if (taken == "reject") {
    // A rejection the portal took ends the order, also when a hand-out came meanwhile.
    o->step(1, "error");
    o->Status = "rejected";
    o->say({"You rejected this order.", Code::orderRejected});
    finishLocked(o);
    return {Settled::ends, {}, true};
  }
  o->step(1, "done");
  if (reply && reply->Error.empty() && !reply->FileURL.empty()) {
    o->job = *reply;
    o->job.NeedsApproval = false;
  } else if (handout && handout->Unusable.empty()) {
    o->job = *handout;
  }
  queueLocked(o);
  return {Settled::prints};
}

Result<ShopInfo> App::readShop(const Pairing& asked, std::shared_ptr<const std::string>& today) {
  // An answer that is the text of the last one read, for the same pairing and failure notes, is the
  // shop information the state has: a quiet day costs one comparison at each refresh, however long
  // its list. The kept text is taken out for the call, so that no lock is held over it.
  std::string seen;
  uint64_t notes = journal->notesRev();
  {
    MutexLock lock(shopSeen_.mu);
    if (shopSeen_.pairing == asked && shopSeen_.notesRev == notes) seen = std::move(shopSeen_.text);
    shopSeen_.text.clear();
  }
  auto read = shopInfoUnlessSeen(asked, seen);
  std::optional<ShopInfo> kept;
  if (read && !*read) {
    App::Read lock(*this);
    if (info && todayText) {
      kept = *info;
      today = todayText;
    } else {
      seen.clear();  // the state has no shop information now: read afresh below
    }
  }
  {
    MutexLock lock(shopSeen_.mu);
    shopSeen_.text = std::move(seen);
    shopSeen_.pairing = asked;
    shopSeen_.notesRev = notes;
  }
  if (!read) return std::unexpected(read.error());
  if (kept) return std::move(*kept);
  if (!*read) return shopInfo(asked);
  return std::move(**read);
}

void App::refreshInfo() {
  uint64_t sentAt;
  Pairing asked;
  {
    MutexLock lock(mu);
    sentAt = stamp();
    asked = pairingOf(cfg);
  }
  std::shared_ptr<const std::string> today;
  auto reply = readShop(asked, today);
  // The day's list as every snapshot sends it, written once here, outside the state lock; the
  // parsed list goes, so that the day is kept once.
  if (reply && reply->Error.empty() && !today) {
    today = std::make_shared<const std::string>(
        todayList(*reply, journal->failures(asked.KioskID, dateText(Clock::now()))));
    std::vector<TodayOrder>().swap(reply->Today);
    std::vector<std::shared_ptr<const std::string>>().swap(reply->TodayWritten);
  }
  std::vector<OrderPtr> cancelled, approved;
  {
    Edit lock(*this);
    // An answer about a pairing that has ended (unpaired, or paired with another shop while it was
    // on its way) says nothing about this one.
    if (pairingOf(cfg) != asked) return;
    if (!reply) {
      lastErr = reply.error().text;
      lastErrCode = offlineCode(reply.error().kind);
      return;
    }
    if (!reply->Error.empty()) {
      errCode = reply->Error;
      return;
    }
    std::set<int64_t> awaiting;
    for (const auto& j : reply->Awaiting) awaiting.insert(j.JobID);
    info = std::move(*reply);
    // The same list keeps the text the snapshots have already.
    if (!todayText || (todayText != today && *todayText != *today)) todayText = std::move(today);
    settleApprovals(awaiting, sentAt, cancelled, approved);
  }
  for (const auto& o : cancelled) {
    journal->remove(o->pairing.KioskID, o->JobID);
    removeFile(o);
  }
  if (!approved.empty()) printWake.notifyAll();
}

void App::settleApprovals(const std::set<int64_t>& awaiting, uint64_t sentAt, std::vector<OrderPtr>& cancelled,
                          std::vector<OrderPtr>& approved) {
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
      o->say({"You rejected this order.", Code::orderRejected});
    } else {
      o->say({"This order was cancelled on the website.", Code::orderCancelledOnWebsite});
    }
    cancelled.push_back(o);
  }
  approvals = std::move(keep);
  // In the same hold: no poll in between may find these orders neither waiting nor queued.
  for (const auto& o : approved) queueLocked(o);
  for (const auto& o : cancelled) finishLocked(o);
}

void App::refreshPrinters() {
  // One question to the system gives the list, the default and each printer's state.
  auto set = platPrinters(timing.platform);
  Edit lock(*this);
  printers = std::move(set.names);
  defPrint = std::move(set.defaultName);
  printerStates = std::move(set.states);
}

void App::ensureWindow(SteadyClock::time_point changedAt) {
  bool starting, seemsOpen;
  {
    MutexLock lock(mu);
    auto now = SteadyClock::now();
    // A window this agent opened a moment ago, which has not asked for anything yet: still on its way.
    starting = winOpened && now - *winOpened <= timing.windowBeat && !(winAsked && *winAsked >= *winOpened);
    seemsOpen = windowsHeld > 0 || (winBeat && now - *winBeat <= timing.windowBeat);
  }
  // A held request stays held after its window has gone (nothing tells the agent), so an open
  // window proves itself: shown the change, it asks for the state again at once (a window that
  // polls without holding, within its pause).
  if (starting || (seemsOpen && windowAskedSince(changedAt, timing.windowAnswer))) {
    platFocusWindow(timing.platform);
    return;
  }
  platOpenWindow(baseURL() + "/?t=" + token, kWindowWidth, kWindowHeight);
  MutexLock lock(mu);
  winBeat = winOpened = SteadyClock::now();
}

bool App::windowAskedSince(SteadyClock::time_point since, std::chrono::milliseconds limit) {
  auto end = SteadyClock::now() + limit;
  for (;;) {
    {
      MutexLock lock(mu);
      if (winAsked && *winAsked >= since) return true;
    }
    auto now = SteadyClock::now();
    if (now >= end || stopping_) return false;
    (void)windowAsked.wait(std::chrono::duration_cast<std::chrono::milliseconds>(end - now) +
                           std::chrono::milliseconds(1));
  }
}

}  // namespace agent

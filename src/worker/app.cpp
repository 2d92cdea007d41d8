#include "worker/app.h"

#include <algorithm>
#include <set>
#include <system_error>
#include <thread>

#include "base/text.h"
#include "platform/platform_common.h"
#include "platform/system.h"

namespace agent {

using namespace std::chrono_literals;

namespace {

const char* const kStepNames[6] = {
    "File received", "Waiting for approval", "Now printing", "Local temp file deleting", "File deleting from server",
    "Job completed"};

void eraseFirst(std::vector<OrderPtr>& list, const OrderPtr& o) {
  auto it = std::find(list.begin(), list.end(), o);
  if (it != list.end()) list.erase(it);
}

}  // namespace

OrderView Order::view() const {
  // A code only beside a sentence.
  return OrderView{*this, Steps, Status, Message, Message.empty() ? std::string() : std::string(codeName(MessageCode))};
}

void Order::say(const Sentence& s) {
  Message = s.text;
  MessageCode = s.code;
}

void Order::quiet() {
  Message.clear();
  MessageCode = Code::none;
}

void Order::step(int index, const std::string& state) {
  if (index < 0 || index >= static_cast<int>(Steps.size())) return;
  Steps[static_cast<size_t>(index)].State = state;
  if (state == "active" || state == "done" || state == "error")
    Steps[static_cast<size_t>(index)].Time = clockText(Clock::now());
}

App::App(Config& c, Timing t) : cfg(c), timing(t) {
  printFile = [this](const std::string& printer, const std::string& settings, const std::string& file,
                     const PrintWatch& watch) {
    return platPrint(printer, settings, file, timing.platform, printProgramFolder, watch);
  };
  settleJob = [this](const PrintJobRef& job) { return platSettleJob(job, timing.platform); };
}

std::unique_ptr<App> newApp(Config& cfg, Timing timing) {
  auto app = std::make_unique<App>(cfg, timing);
  app->machineID = platMachineID(timing.platform);
  auto tmp = platTempDir();
  app->tempDir = (tmp.empty() ? std::filesystem::path(".") : tmp) / "KovraPrintAgent";
  (void)platPrivateDir(app->tempDir);  // a failure shows later, as failed downloads
  return app;
}

OrderPtr App::newOrder(const PendingJob& job) const {
  auto o = std::make_shared<Order>();
  o->Received = clockText(Clock::now());
  o->JobID = job.JobID;
  o->Label = job.OrderLabel;
  o->Filename = job.OriginalFilename.empty() ? "Document" : job.OriginalFilename;
  o->Type = job.PrinterType;
  o->Pages = job.Pages;
  o->Copies = job.Copies;
  o->Price = job.Price;
  o->Mobile = job.CustomerMobile;
  o->Color = job.ColorMode;
  o->job = job;
  o->Status = "queued";
  for (const char* name : kStepNames) o->Steps.push_back(Step{name, "todo", ""});
  return o;
}

void App::removeFile(const OrderPtr& o) {
  std::filesystem::path f;
  {
    Read lock(*this);
    f = o->file;
  }
  if (f.empty()) return;
  std::error_code ec;
  std::filesystem::remove(f, ec);
}

void App::failOrder(const OrderPtr& o, int stepIndex, const Sentence& why) {
  int64_t jobID;
  {
    Edit lock(*this);
    o->step(stepIndex, "error");
    o->Status = "failed";
    o->say(why);
    jobID = o->job.JobID;
  }
  removeFile(o);
  // Noted before the portal hears of it, so that the day's list that shows the order failed can
  // say why.
  journal->noteFailure(o->pairing.KioskID, jobID, why, dateText(Clock::now()));
  journal->setOutcome(o->pairing.KioskID, jobID, "failed");
  journal->reported(o->pairing.KioskID, jobID, reportOutcome(o->pairing, jobID, false));
  finish(o);
  // The shop refresh brings the day's list with the order failed, and its reason beside it.
  triggerSync();
}

void App::openJournal(const std::filesystem::path& file) {
  journal = std::make_unique<Journal>(file);
  journal->onErrorChange([this] { edited(); });
  // The downloads of jobs an earlier run held are of no use now; they go with their report. One
  // look through the folder, however long the list a killed run left.
  std::set<std::string> left;
  auto now = SteadyClock::now();
  for (const auto& e : journal->open(settleJob, dateText(Clock::now()))) {
    left.insert(std::to_string(e.JobID));
    // Still in hand: its print server could not be asked; the sync loop asks again.
    if (e.Outcome.empty() && e.PrintJob) {
      MutexLock lock(unsettledMu_);
      unsettled_.push_back({e.KioskID, e.JobID, *e.PrintJob, now, now + timing.unsettledPause});
    }
  }
  if (left.empty()) return;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(tempDir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    // "job_ID.ext" or "job_ID_failme.ext"
    std::string name = pathToUtf8(it->path().filename());
    if (!name.starts_with("job_")) continue;
    size_t end = name.find_first_not_of("0123456789", 4);
    if (end == std::string::npos || end == 4 || (name[end] != '.' && name[end] != '_')) continue;
    if (!left.count(name.substr(4, end - 4))) continue;
    std::error_code rm;
    std::filesystem::remove(it->path(), rm);
  }
}

bool App::reportOutcome(const Pairing& to, int64_t jobID, bool printed) {
  json::Json reply;
  Form f;
  f["job_id"].push_back(std::to_string(jobID));
  f["success"].push_back(printed ? "1" : "0");
  if (!post(to, "mark_printed.php", f, reply)) return false;
  // A refused pairing has not recorded anything; another refusal is the portal's final word.
  if (reply.is_object())
    for (auto it = reply.begin(); it != reply.end(); ++it)
      if (json::keyEquals(it.key(), "error") && it.value().is_string() &&
          it.value().get<std::string>() == kInvalidCredentials)
        return false;
  return true;
}

Pairing App::pairing() {
  ReaderLock lock(mu);
  return pairingOf(cfg);
}

void App::sendUnreported() {
  Pairing current = pairing();
  for (const auto& e : journal->claimUnreported()) {
    // An entry of an older file knows only its kiosk: the current pairing serves when it is the same
    // kiosk; the jobs of an earlier pairing cannot be reported any more.
    auto to = e.pairing();
    if (!to && e.KioskID == current.KioskID) to = current;
    bool delivered = !to || reportOutcome(*to, e.JobID, e.Outcome == "printed");
    journal->reported(e.KioskID, e.JobID, delivered);
  }
}

void App::stop() {
  {
    MutexLock lock(stopMu_);
    stopping_ = true;
  }
  stopCv_.notifyAll();
  kick.set();
  {
    // Taken so that every lane is either before its test of stopping_ or in its wait.
    MutexLock lock(mu);
  }
  printWake.notifyAll();
}

void App::shutdown() {
  printStop_ = true;
  stop();
  {
    // The print runs return as soon as they see printStop_; what they leave is settled below.
    MutexLock lock(mu);
    auto end = std::chrono::steady_clock::now() + timing.stopPrints;
    while (inPrint_ > 0) {
      auto left = end - std::chrono::steady_clock::now();
      if (left <= left.zero()) break;
      (void)printWake.waitFor(mu, std::chrono::duration_cast<std::chrono::milliseconds>(left) + 1ms);
    }
  }
  settleLeftJobs();
  // The outcomes go to the portal now when they can; the process may end before an answer comes,
  // and then the next start sends what is still listed.
  auto done = std::make_shared<Signal>();
  std::thread([this, done] {
    runGuarded("report at the stop", [this] { sendUnreported(); });
    done->set();
  }).detach();
  (void)done->wait(timing.stopReports);
}

void App::settleLeftJobs() { journal->settleInHand(settleJob, dateText(Clock::now())); }

uint64_t App::watchEdits(std::function<void()> fn) {
  MutexLock lock(watchMu_);
  watchers_.emplace_back(++lastWatch_, std::move(fn));
  watched_ = true;
  return lastWatch_;
}

void App::unwatchEdits(uint64_t id) {
  MutexLock lock(watchMu_);
  std::erase_if(watchers_, [id](const auto& w) { return w.first == id; });
  watched_ = !watchers_.empty();
}

void App::edited() {
  if (!watched_) return;
  MutexLock lock(watchMu_);
  for (const auto& [id, fn] : watchers_) fn();
}

void App::pause(std::chrono::milliseconds d) {
  const auto end = std::chrono::steady_clock::now() + d;
  MutexLock lock(stopMu_);
  while (!stopping_) {
    auto now = std::chrono::steady_clock::now();
    if (now >= end) return;
    (void)stopCv_.waitFor(stopMu_, end - now);
  }
}

void App::finish(const OrderPtr& o) {
  Edit lock(*this);
  finishLocked(o);
}

bool App::isPrinting(const OrderPtr& o) const {
  return std::find(printing.begin(), printing.end(), o) != printing.end();
}

void App::finishLocked(const OrderPtr& o) {
  eraseFirst(approvals, o);
  eraseFirst(queued, o);
  eraseFirst(printing, o);
  recent.insert(recent.begin(), o);
  if (recent.size() > static_cast<size_t>(kRecentKept)) recent.resize(kRecentKept);
}

}  // namespace agent

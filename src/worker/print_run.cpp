// The print run: the print queue, and printing one order.

#include <algorithm>
#include <thread>

#include "base/http_client.h"
#include "base/text.h"
#include "platform/platform_common.h"
#include "platform/system.h"
#include "printing/print_settings.h"
#include "worker/app.h"

namespace agent {

using namespace std::chrono_literals;

void App::queueLocked(const OrderPtr& o) {
  if (auto it = std::find(approvals.begin(), approvals.end(), o); it != approvals.end()) approvals.erase(it);
  o->Status = "queued";
  queued.push_back(o);
}

namespace {

constexpr char kDefaultLane[] = "default";  // a blank printer: the system's default printer
constexpr char kNoSlotLane[] = "no slot";   // an order that fails at once: no printer is set up for it

JobPrintOptions optionsOf(const PendingJob& job) {
  return JobPrintOptions{job.FitMode, job.ColorMode, job.PrinterType, job.Paper, job.CustomPages};
}

// The printer of a job on its slot: the high-quality one when the job asks for it and there is one.
std::string printerFor(const PendingJob& job, const Slot& slot) {
  return job.Quality == "high" && !trim(slot.PrinterHigh).empty() ? slot.PrinterHigh : slot.Printer;
}

constexpr char kWaitingPrefix[] = "Waiting: ";

}  // namespace

std::string App::laneOf(const Order& o) const {
  auto choice = slotFor(cfg.slots(), optionsOf(o.job));
  if (!choice) return kNoSlotLane;
  std::string printer = printerFor(o.job, choice->slot);
  return trim(printer).empty() ? std::string(kDefaultLane) : "printer " + printer;
}

void App::printLoop() {
  for (;;) {
    std::vector<std::thread> ended;
    {
      Hold lock(*this);
      while (!stopping_ && endedLanes_.empty()) {
        // A lane for every printer that a queued order waits for; the lane takes its orders itself.
        for (const auto& o : queued) {
          std::string lane = laneOf(*o);
          if (!lanes_.count(lane)) lanes_.emplace(lane, std::thread([this, lane] { runLane(lane); }));
        }
        (void)printWake.waitFor(mu, timing.queueLook);
      }
      for (auto& t : endedLanes_) ended.push_back(std::move(t));
      endedLanes_.clear();
      if (stopping_) {
        for (auto& [lane, t] : lanes_) ended.push_back(std::move(t));
        lanes_.clear();
      }
    }
    // Joined outside the lock: an ended lane has let go of it, a running one may still need it.
    for (auto& t : ended)
      if (t.joinable()) t.join();
    if (stopping_) return;
  }
}

void App::runLane(const std::string& lane) {
  for (;;) {
    OrderPtr next;
    RunInput in;
    {
      Edit lock(*this);
      auto idleUntil = std::chrono::steady_clock::now() + timing.laneIdle;
      for (;;) {
        if (!stopping_) {
          // The first queued order of this printer: each printer's orders print in their order.
          for (const auto& o : queued)
            if (laneOf(*o) == lane) {
              next = o;
              break;
            }
          if (next) break;
        }
        auto now = std::chrono::steady_clock::now();
        if (stopping_ || now >= idleUntil) {
          // Ended by itself: the dispatcher joins the thread (after stop() it has taken it already).
          if (auto self = lanes_.find(lane); self != lanes_.end()) {
            endedLanes_.push_back(std::move(self->second));
            lanes_.erase(self);
          }
          printWake.notifyAll();
          return;
        }
        (void)printWake.waitFor(mu, std::chrono::duration_cast<std::chrono::milliseconds>(idleUntil - now) + 1ms);
      }
      in = beginRun(next);
    }
    if (!runGuarded("print run", [&] { process(next, in); })) {
      // The run ended half-way: the order must still get its outcome, and leave the lists.
      runGuarded("print run", [&] {
        bool ended;
        {
          Read lock(*this);
          ended = next->Status == "done" || next->Status == "failed" || next->Status == "rejected";
        }
        if (!ended)
          failOrder(next, 2, {"Not printed: the print run stopped on an unexpected error.", Code::printStopped});
      });
      Edit lock(*this);
      std::erase(queued, next);
      std::erase(printing, next);
    }
    printWake.notifyAll();  // the dispatcher looks at the queue again
  }
}

App::RunInput App::beginRun(const OrderPtr& o) {
  if (auto it = std::find(approvals.begin(), approvals.end(), o); it != approvals.end()) approvals.erase(it);
  if (auto it = std::find(queued.begin(), queued.end(), o); it != queued.end()) queued.erase(it);
  printing.push_back(o);
  if (o->Steps[1].State != "done") o->step(1, "skipped");
  o->step(2, "active");
  o->Status = "printing";
  return RunInput{cfg.slots(), o->job, o->file};
}

Result<void> App::continueFlip(int64_t jobID) {
  auto flipping = [&](const OrderPtr& o)
                      REQUIRES_SHARED(orderState) { return o->JobID == jobID && o->Status == "flip"; };
  {
    // A click for no order that waits for it changes nothing, so it is looked at under a reader's hold.
    Read look(*this);
    if (std::none_of(printing.begin(), printing.end(), flipping)) return fail(kNotFlipping);
  }
  Edit lock(*this);
  auto it = std::find_if(printing.begin(), printing.end(), flipping);
  if (it == printing.end()) return fail(kNotFlipping);
  const OrderPtr& o = *it;
  o->cont.set();
  o->Status = "printing";
  o->quiet();
  return {};
}

bool App::printOnce(const OrderPtr& o, const std::string& printer, const std::string& settings,
                    const std::filesystem::path& file, bool last, std::string& note) {
  const int64_t kiosk = o->pairing.KioskID, jobID = o->JobID;
  PrintWatch watch;
  // The print server's job goes into the jobs-in-hand list the moment it exists, so that a stop or
  // a kill from here on leaves something that can be settled with the print server.
  std::optional<PrintJobRef> made;
  bool unsettled = false;
  watch.created = [this, kiosk, jobID, &made](const PrintJobRef& job) {
    made = job;
    journal->setPrintJob(kiosk, jobID, job);
  };
  watch.unsettled = [&unsettled] { unsettled = true; };
  watch.waiting = [this, &o](const std::string& why) {
    Edit lock(*this);
    if (!why.empty()) o->say({kWaitingPrefix + why, Code::printWaiting});
    else if (o->MessageCode == Code::printWaiting) o->quiet();
  };
  watch.stop = &printStop_;
  {
    MutexLock lock(mu);
    ++inPrint_;
  }
  auto r = printFile(printer, settings, pathToUtf8(file), watch);
  {
    MutexLock lock(mu);
    --inPrint_;
  }
  printWake.notifyAll();
  {
    Edit lock(*this);
    if (o->MessageCode == Code::printWaiting) o->quiet();
  }
  if (printStop_) {
    // The process is ending: the job stays as the print server has it, for shutdown() to settle, and
    // the order gets no outcome here (a run that completed keeps its outcome below).
    if (!r) return false;
  }
  if (!r) {
    if (unsettled && made && made->id > 0) failAwaitingServer(o, "Printer error: " + r.error().text, *made);
    else failOrder(o, 2, {"Printer error: " + r.error().text, Code::printFailed});
    return false;
  }
  if (!r->note.empty()) note = r->note;
  // A side or copy that came out is no longer a job to settle: the order is printed only once its
  // last pass has, and a stop in between leaves it not printed.
  if (!last) journal->setPrintJob(kiosk, jobID, std::nullopt);
  return true;
}

bool App::waitForFlip(const OrderPtr& o, int64_t copy, int64_t copies) {
  {
    Edit lock(*this);
    (void)o->cont.take();
    o->Status = "flip";
    o->say({"Copy " + std::to_string(copy) + " of " + std::to_string(copies) +
                ": take the printed pages, flip them and put them back in the tray, then press Continue.",
            Code::flipTurn});
  }
  bool continued = o->cont.wait(timing.flipWait);
  {
    Edit lock(*this);
    // A Continue that came in just as the wait ran out still counts; after this none does.
    continued = continued || o->cont.take();
    o->Status = continued ? "printing" : "failed";
    o->quiet();
  }
  if (!continued) failOrder(o, 2, {"Nobody pressed Continue after flipping the pages.", Code::flipTimeout});
  return continued;
}

void App::process(const OrderPtr& o, const RunInput& in) {
  const PendingJob& job = in.job;
  JobPrintOptions opts = optionsOf(job);
  auto choice = slotFor(in.slots, opts);
  if (!choice) {
    failOrder(o, 2,
              {"Not printed: " + choice.error().text + ". Set a printer for it and save the settings.",
               Code::printNoPrinter});
    return;
  }
  const Slot& slot = choice->slot;
  std::string printer = printerFor(job, slot);
  int64_t copies = std::max<int64_t>(job.Copies, 1);
  std::string note;
  auto pass = [&](std::string_view subset, int64_t n, bool last) {
    std::string settings = buildSettingsForPath(opts, choice->type, in.file, subset, n, slot);
    return printOnce(o, printer, settings, in.file, last, note);
  };

  if (choice->type == "duplex" && slot.DuplexMode == "manual") {
    for (int64_t i = 1; i <= copies; ++i) {
      if (!pass("odd", 1, false) || !waitForFlip(o, i, copies) || !pass("even", 1, i == copies)) return;
    }
  } else if (!pass("", copies, true)) {
    return;
  }
  finishPrinted(o, note);
}

void App::finishPrinted(const OrderPtr& o, const std::string& note) {
  const int64_t kiosk = o->pairing.KioskID, jobID = o->JobID;
  // Written down before anything else, so that a stop from here on reports it printed.
  journal->setOutcome(kiosk, jobID, "printed");
  {
    Edit lock(*this);
    o->step(2, "done");
    o->step(3, "active");
    // The print server took the job but kept no word of how it ended: it counts as printed, and the
    // shop keeper is told why it could not be confirmed.
    if (!note.empty())
      o->say(
          {"Counted as printed: " + trimRight(note, ".") + ". Check that the pages came out.", Code::printUnconfirmed});
  }
  removeFile(o);
  {
    Edit lock(*this);
    o->step(3, "done");
    o->step(4, "active");
  }
  journal->reported(kiosk, jobID, reportOutcome(o->pairing, jobID, true));
  {
    Edit lock(*this);
    o->step(4, "done");
    o->step(5, "done");
    o->Status = "done";
  }
  finish(o);
  triggerSync();
}

}  // namespace agent

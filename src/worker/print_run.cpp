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

void App::queueLocked(const OrderPtr& o) {
  if (auto it = std::find(approvals.begin(), approvals.end(), o); it != approvals.end()) approvals.erase(it);
  o->Status = "queued";
  queued.push_back(o);
}

void App::printLoop() {
  while (!stopping_) {
    OrderPtr next;
    {
      MutexLock lock(mu);
      while (queued.empty() && !stopping_) printWake.wait(mu);
      if (stopping_) return;
      next = queued.front();
    }
    if (runGuarded("print run", [&] { process(next); })) continue;
    // The run ended half-way: the order must still get its outcome, and leave the queue.
    runGuarded("print run", [&] {
      bool ended;
      {
        Read lock(*this);
        ended = next->Status == "done" || next->Status == "failed" || next->Status == "rejected";
      }
      if (!ended) failOrder(next, 2, "Not printed: the print run stopped on an unexpected error.");
    });
    Edit lock(*this);
    std::erase(queued, next);  // never the same fault again and again
  }
}

Result<void> App::continueFlip(int64_t jobID) {
  Read lock(*this);
  if (!active || active->JobID != jobID || active->Status != "flip") return fail(kNotFlipping);
  active->cont.set();
  active->Status = "printing";
  active->Message.clear();
  changed();
  return {};
}

void App::process(const OrderPtr& o) {
  MutexLock printLock(printMu);
  SlotTable slots;
  PendingJob job;
  std::filesystem::path file;
  {
    Edit lock(*this);
    if (auto it = std::find(approvals.begin(), approvals.end(), o); it != approvals.end()) approvals.erase(it);
    if (auto it = std::find(queued.begin(), queued.end(), o); it != queued.end()) queued.erase(it);
    active = o;
    if (o->Steps[1].State != "done") o->step(1, "skipped");
    o->step(2, "active");
    o->Status = "printing";
    slots = cfg.slots();
    job = o->job;
    file = o->file;
  }

  JobPrintOptions opts{job.FitMode, job.ColorMode, job.PrinterType, job.Paper, job.CustomPages};
  auto choice = slotFor(slots, opts);
  if (!choice) {
    failOrder(o, 2, "Not printed: " + choice.error().text + ". Set a printer for it and save the settings.");
    return;
  }
  const Slot& slot = choice->slot;
  std::string printer = job.Quality == "high" && !trim(slot.PrinterHigh).empty() ? slot.PrinterHigh : slot.Printer;
  int64_t copies = std::max<int64_t>(job.Copies, 1);

  auto print = [&](std::string_view subset, int64_t n) -> bool {
    std::string settings = buildSettingsForPath(opts, choice->type, file, subset, n, slot);
    auto r = platPrint(printer, settings, pathToUtf8(file), timing.platform, printProgramFolder);
    if (r) return true;
    failOrder(o, 2, "Printer error: " + r.error().text);
    return false;
  };

  if (choice->type == "duplex" && slot.DuplexMode == "manual") {
    for (int64_t i = 1; i <= copies; ++i) {
      if (!print("odd", 1)) return;
      {
        Edit lock(*this);
        (void)o->cont.take();
        o->Status = "flip";
        o->Message = "Copy " + std::to_string(i) + " of " + std::to_string(copies) +
                     ": take the printed pages, flip them and put them back in the tray, then press Continue.";
      }
      bool continued = o->cont.wait(timing.flipWait);
      {
        Edit lock(*this);
        // A Continue that came in just as the wait ran out still counts; after this none does.
        continued = continued || o->cont.take();
        o->Status = continued ? "printing" : "failed";
        o->Message.clear();
      }
      if (!continued) {
        failOrder(o, 2, "Nobody pressed Continue after flipping the pages.");
        return;
      }
      if (!print("even", 1)) return;
    }
  } else if (!print("", copies)) {
    return;
  }

  {
    Edit lock(*this);
    o->step(2, "done");
    o->step(3, "active");
  }
  removeFile(o);
  {
    Edit lock(*this);
    o->step(3, "done");
    o->step(4, "active");
  }
  journal->setOutcome(o->kioskID, job.JobID, "printed");
  journal->reported(o->kioskID, job.JobID, reportOutcome(job.JobID, true));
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

// The jobs in hand whose print server could not be asked how they ended. Such a job may still
// print once the server is back (a computer whose agent starts at log-in before CUPS does), so the
// portal is told nothing about it until the server answers, or until it has not answered for a long
// time.

#include "base/text.h"
#include "platform/system.h"
#include "worker/app.h"

namespace agent {

namespace {

// "10 minutes", or in seconds when it is no whole number of minutes.
std::string durationText(std::chrono::milliseconds d) {
  bool minutes = d.count() >= 60000 && d.count() % 60000 == 0;
  long long n = minutes ? d.count() / 60000 : d.count() / 1000;
  return std::to_string(n) + (minutes ? " minute" : " second") + (n == 1 ? "" : "s");
}

}  // namespace

std::string unsettledGivenUpText(int64_t jobID, std::chrono::milliseconds limit) {
  return "Job " + std::to_string(jobID) +
         " was reported to the portal as not printed: the print server did not answer " + "about it for " +
         durationText(limit) +
         ". It is taken out of the printer's queue if the print server comes back while the agent runs; should it "
         "print all the same, its pages are that order's.";
}

void App::failAwaitingServer(const OrderPtr& o, const std::string& message, const PrintJobRef& job) {
  {
    Edit lock(*this);
    o->step(2, "error");
    o->Status = "failed";
    o->say({message + ". " + kAwaitingServerNote, Code::printAwaitingServer});
  }
  removeFile(o);
  // Should the portal hear that it failed, the day's list says why.
  journal->noteFailure(o->pairing.KioskID, o->JobID, {message + ". " + kAwaitingServerNote, Code::printAwaitingServer},
                       dateText(Clock::now()));
  // The entry stays in hand with its job; the portal hears of it from settleUnsettled.
  {
    MutexLock lock(unsettledMu_);
    auto now = SteadyClock::now();
    unsettled_.push_back({o->pairing.KioskID, o->JobID, job, now, now + timing.unsettledPause, false, o, message});
  }
  finish(o);
}

void App::settleUnsettled() {
  std::vector<Unsettled> due;
  {
    MutexLock lock(unsettledMu_);
    auto now = SteadyClock::now();
    for (auto it = unsettled_.begin(); it != unsettled_.end();) {
      if (now < it->next) {
        ++it;
        continue;
      }
      due.push_back(std::move(*it));
      it = unsettled_.erase(it);
    }
  }
  if (due.empty()) return;
  // One print server that does not answer is not asked about the rest in the same round.
  bool answers = true;
  std::vector<Unsettled> again;
  for (auto& u : due) {
    JobFate fate = answers ? settleJob(u.job) : JobFate::Unknown;
    if (fate != JobFate::Unknown) {
      settledLater(u, fate);
      continue;
    }
    answers = false;
    auto now = SteadyClock::now();
    u.next = now + timing.unsettledPause;
    if (!u.givenUp && now - u.since >= timing.unsettledLimit) {
      u.givenUp = true;
      settledLater(u, JobFate::Unknown);
    }
    again.push_back(std::move(u));
  }
  MutexLock lock(unsettledMu_);
  for (auto& u : again) unsettled_.push_back(std::move(u));
}

void App::settledLater(const Unsettled& u, JobFate fate) {
  std::string givenUp = unsettledGivenUpText(u.jobID, timing.unsettledLimit);
  if (fate == JobFate::Unknown) {
    // The limit has passed without a word: reported not printed, and said so.
    if (journal->settled(u.kioskID, u.jobID, u.job, "failed")) platWriteStderr(givenUp + "\n");
  } else if (!u.givenUp) {
    (void)journal->settled(u.kioskID, u.jobID, u.job, fate == JobFate::Printed ? "printed" : "failed");
  }
  // A job given up on was reported already; the question has cancelled it, or found it printed
  // after all, which can no longer be told. The window shows what the portal was told.
  auto o = u.order.lock();
  if (!o) {
    // A job an earlier run left: the day's list says why it was not printed.
    if (fate == JobFate::Unknown || (fate != JobFate::Printed && !u.givenUp))
      journal->noteFailure(u.kioskID, u.jobID, {kInterruptedSentence, Code::printInterrupted}, dateText(Clock::now()));
    return;
  }
  std::optional<Sentence> failed;
  {
    Edit lock(*this);
    if (fate == JobFate::Unknown) {
      failed = Sentence{u.failure + ". " + givenUp, Code::printGivenUp};
    } else if (u.givenUp) {
      return;
    } else if (fate == JobFate::Printed) {
      for (int i = 2; i <= 5; ++i) o->step(i, "done");
      o->Status = "done";
      o->say({kPrintedAfterAll, Code::printedAfterAll});
    } else {
      failed = Sentence{u.failure + ". " + kCancelledAfterAll, Code::printCancelledAfterAll};
    }
    if (failed) o->say(*failed);
  }
  if (failed) journal->noteFailure(u.kioskID, u.jobID, *failed, dateText(Clock::now()));
}

}  // namespace agent

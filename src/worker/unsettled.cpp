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

void App::settleUnsettled() {
  if (unsettled_.empty()) return;
  // One print server that does not answer is not asked about the rest in the same round.
  bool answers = true;
  for (auto it = unsettled_.begin(); it != unsettled_.end();) {
    auto now = SteadyClock::now();
    if (now < it->next) {
      ++it;
      continue;
    }
    JobFate fate = answers ? settleJob(it->job) : JobFate::Unknown;
    if (fate != JobFate::Unknown) {
      // A job given up on has been reported already; the question has cancelled it, or found it
      // printed after all, which can no longer be told.
      if (!it->givenUp)
        (void)journal->settled(it->kioskID, it->jobID, it->job, fate == JobFate::Printed ? "printed" : "failed");
      it = unsettled_.erase(it);
      continue;
    }
    answers = false;
    now = SteadyClock::now();
    it->next = now + timing.unsettledPause;
    if (!it->givenUp && now - it->since >= timing.unsettledLimit) {
      it->givenUp = true;
      if (journal->settled(it->kioskID, it->jobID, it->job, "failed"))
        platWriteStderr(unsettledGivenUpText(it->jobID, timing.unsettledLimit) + "\n");
    }
    ++it;
  }
}

}  // namespace agent

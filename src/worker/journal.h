#pragma once

// The jobs in the agent's hands, kept in a small file in the data folder, so that a job the
// portal handed out is never left without an outcome when the process ends abruptly (killed,
// power cut): at the next start every job still listed is reported to the portal, as printed when
// its print run had finished and as not printed otherwise.
//
// The file is replaced whole at every change, the way the settings file is, so a crash leaves the
// old list or the new one. Entries carry the kiosk id they were handed out to; after pairing with
// another shop the old ones cannot be reported and are dropped.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/mutex.h"

namespace agent {

struct JournalEntry {
  int64_t KioskID = 0;
  int64_t JobID = 0;
  std::string Outcome;   // "": still in hand; "printed" or "failed": to be reported
  bool Sending = false;  // a report of it is on its way (not saved)

  template <class V>
  void fields(V& v) {
    v("kiosk_id", KioskID);
    v("job_id", JobID);
    v("outcome", Outcome);
  }
  bool operator==(const JournalEntry&) const = default;
};

inline constexpr char kJournalFileName[] = "jobs-in-hand.json";

class Journal {
 public:
  // An empty path keeps the list in memory only.
  explicit Journal(std::filesystem::path file = {}) : file_(std::move(file)) {}

  // Reads what an earlier run left; those entries are the leftovers to report.
  std::vector<JournalEntry> open();

  // Records a job as in hand; one that is in hand already (handed out again while it waits for
  // approval) keeps its one entry.
  void add(int64_t kioskID, int64_t jobID);
  // Records the outcome of one entry of that job, about to be reported by the caller.
  void setOutcome(int64_t kioskID, int64_t jobID, const std::string& outcome);
  // After a report: removes the entry when the portal has its outcome, else leaves it for a retry.
  void reported(int64_t kioskID, int64_t jobID, bool delivered);
  // Removes one entry of that job without a report (the portal learnt the outcome otherwise).
  void remove(int64_t kioskID, int64_t jobID);
  // Entries with an outcome that no one is reporting now; they are marked as being reported.
  std::vector<JournalEntry> claimUnreported();
  std::vector<JournalEntry> entries() const;

 private:
  void save() REQUIRES(mu_);

  std::filesystem::path file_;
  mutable Mutex mu_;
  std::vector<JournalEntry> entries_ GUARDED_BY(mu_);
};

}  // namespace agent

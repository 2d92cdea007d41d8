#pragma once

// The jobs in the agent's hands, kept in a small file in the data folder, so that a job the
// portal handed out is never left without an outcome when the process ends abruptly (killed,
// power cut): at the next start every job still listed is reported to the portal, as printed when
// its print run had finished and as not printed otherwise. A job that had reached the print server
// is settled there first: one that completed counts as printed, any other is cancelled so that it
// never comes out after the portal was told it did not.
//
// The file is replaced whole at every change, the way the settings file is, so a crash leaves the
// old list or the new one. Each entry carries the pairing it was handed out to (the portal
// address, the kiosk id and the secret, sealed like the settings file's), so its outcome reaches
// that shop whatever happens to the settings meanwhile. Entries of older files have only the kiosk
// id; they are reported with the current pairing when the kiosk id matches, and dropped otherwise.
//
// Beside it, in a small file of its own, the journal keeps why each of today's orders failed on
// this computer, so that Today's orders can say so after its card has left the window, and after
// a restart too. That file holds one day: a note of another day is dropped at the next write.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "api/portal.h"
#include "base/mutex.h"
#include "platform/platform.h"
#include "worker/codes.h"

namespace agent {

struct JournalEntry {
  int64_t KioskID = 0;
  int64_t JobID = 0;
  std::string Outcome;  // "": still in hand; "printed" or "failed": to be reported
  std::string Server;   // the portal address of the pairing; empty in older files
  std::string Sealed;   // the pairing's secret, sealed with the deployment's key, in hex; empty in older files
  std::optional<PrintJobRef> PrintJob;  // the print server's job of its print run, once there is one
  bool Sending = false;                 // a report of it is on its way (not saved)

  template <class V>
  void fields(V& v) {
    v("kiosk_id", KioskID);
    v("job_id", JobID);
    v("outcome", Outcome);
    v("server", Server);
    v("secret_sealed", Sealed);
    v("print_job", PrintJob);
  }
  bool operator==(const JournalEntry&) const = default;

  // The pairing it was taken with; none for an entry of an older file, or one whose seal cannot be
  // opened (a file from a build with another key).
  std::optional<Pairing> pairing() const;
};

inline constexpr char kJournalFileName[] = "jobs-in-hand.json";
inline constexpr char kFailuresFileName[] = "failures-today.json";

// Why one of the day's orders was not printed on this computer.
struct FailureNote {
  int64_t KioskID = 0;
  int64_t JobID = 0;
  std::string Day;     // the local date it failed on (dateText)
  std::string Reason;  // the sentence the window showed
  std::string Code;    // its code (codeName), or empty

  template <class V>
  void fields(V& v) {
    v("kiosk_id", KioskID);
    v("job_id", JobID);
    v("day", Day);
    v("reason", Reason);
    v("code", Code);
  }
  bool operator==(const FailureNote&) const = default;
};

// The sentence of a job that was still in hand when an earlier run ended, or that a stop left at
// the print server unfinished: it is reported as not printed.
inline constexpr char kInterruptedSentence[] = "Not printed: the agent stopped before this order had printed.";

class Journal {
 public:
  using Settle = std::function<JobFate(const PrintJobRef&)>;

  // An empty path keeps the lists in memory only; the failure notes go beside the file.
  explicit Journal(std::filesystem::path file = {}) : file_(std::move(file)) {}

  // Reads what an earlier run left; those entries are the leftovers to report. A job of theirs
  // still at the print server is settled there first (`settle`); when the server cannot be asked,
  // the entry stays in hand with its job (no outcome), and so do the rest with a job. The failure
  // notes of days other than `today` are dropped; each leftover found not printed gets one for today.
  std::vector<JournalEntry> open(const Settle& settle = {}, const std::string& today = {});

  // Records a job as in hand; one that is in hand already (handed out again while it waits for
  // approval) keeps its one entry.
  void add(const Pairing& pairing, int64_t jobID);
  // Records the print server's job of the entry's print run (an empty one: none any more).
  void setPrintJob(int64_t kioskID, int64_t jobID, const std::optional<PrintJobRef>& job);
  // Records the outcome of one entry of that job, about to be reported by the caller.
  void setOutcome(int64_t kioskID, int64_t jobID, const std::string& outcome);
  // After a report: removes the entry when the portal has its outcome, else leaves it for a retry.
  void reported(int64_t kioskID, int64_t jobID, bool delivered);
  // Removes one entry of that job without a report (the portal learnt the outcome otherwise).
  void remove(int64_t kioskID, int64_t jobID);
  // Settles every entry in hand whose job is at the print server; they get their outcome (and a
  // failure note for `today` when not printed), but for those whose print server could not be
  // asked (JobFate::Unknown), which stay in hand with their job. Once the server has not answered,
  // the rest are not asked either.
  void settleInHand(const Settle& settle, const std::string& today = {});
  // The outcome of an entry in hand whose print server has now answered about its job; given only
  // while the entry still holds that job. Left for sendUnreported. False when no entry matched.
  bool settled(int64_t kioskID, int64_t jobID, const PrintJobRef& job, const std::string& outcome);
  // Entries with an outcome that no one is reporting now; they are marked as being reported.
  std::vector<JournalEntry> claimUnreported();
  std::vector<JournalEntry> entries() const;

  // Why an order of that job failed on `day`; a note of the same job replaces the earlier one,
  // and notes of other days go.
  void noteFailure(int64_t kioskID, int64_t jobID, const Sentence& why, const std::string& day);
  // Raised whenever a failure note is made.
  uint64_t notesRev() const { return notesRev_; }
  // The failure notes of one kiosk's orders on that day.
  std::vector<FailureNote> failures(int64_t kioskID, const std::string& day) const;

  // Why the last write of the file failed; empty when it succeeded.
  std::string lastError() const;
  // Raised whenever lastError changes.
  uint64_t errorRev() const { return errorRev_; }
  // Called whenever lastError changes, under the journal's lock: it may only wake someone. Set
  // before the tasks start.
  void onErrorChange(std::function<void()> fn) { errorChanged_ = std::move(fn); }

 private:
  void save() REQUIRES(mu_);
  void saveNotes() REQUIRES(mu_);
  void noteLocked(const FailureNote& note) REQUIRES(mu_);
  // False when the print server could not be asked; the entry then stays as it was.
  bool settleLocked(JournalEntry& e, const Settle& settle, const std::string& today) REQUIRES(mu_);
  // Records the outcome of a write of the journal's file.
  void written(const Result<void>& w) REQUIRES(mu_);

  std::filesystem::path file_;
  mutable Mutex mu_;
  std::vector<JournalEntry> entries_ GUARDED_BY(mu_);
  std::vector<FailureNote> notes_ GUARDED_BY(mu_);
  std::atomic<uint64_t> notesRev_{0};
  std::string error_ GUARDED_BY(mu_);
  std::atomic<uint64_t> errorRev_{0};
  std::function<void()> errorChanged_;
};

}  // namespace agent

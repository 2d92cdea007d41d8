#include "worker/journal.h"

#include <algorithm>

#include "base/atomic_file.h"
#include "base/json_record.h"
#include "base/text.h"
#include "config/config.h"

namespace agent {

namespace {

struct JournalFile {
  std::vector<JournalEntry> Jobs;
  template <class V>
  void fields(V& v) {
    v("jobs", Jobs);
  }
};

struct FailuresFile {
  std::vector<FailureNote> Failures;
  template <class V>
  void fields(V& v) {
    v("failures", Failures);
  }
};

template <class R>
void readInto(const std::filesystem::path& file, R& rec) {
  if (auto raw = readFile(file))
    if (auto j = json::parse(*raw)) {
      R read;
      if (json::read(*j, read)) rec = std::move(read);
    }
}

}  // namespace

std::optional<Pairing> JournalEntry::pairing() const {
  if (Sealed.empty() || Server.empty()) return std::nullopt;
  std::string raw;
  if (!hexDecode(Sealed, raw)) return std::nullopt;
  auto secret = decrypt(raw);
  if (!secret || secret->empty()) return std::nullopt;
  return Pairing{Server, KioskID, *secret};
}

std::vector<JournalEntry> Journal::open(const Settle& settle, const std::string& today) {
  MutexLock lock(mu_);
  entries_.clear();
  notes_.clear();
  if (file_.empty()) return {};
  JournalFile f;
  readInto(file_, f);
  entries_ = std::move(f.Jobs);
  FailuresFile n;
  readInto(file_.parent_path() / kFailuresFileName, n);
  notes_ = std::move(n.Failures);
  size_t noted = notes_.size();
  if (!today.empty()) std::erase_if(notes_, [&](const FailureNote& x) { return x.Day != today; });
  bool notesChanged = notes_.size() != noted;
  std::erase_if(entries_, [](const JournalEntry& e) { return e.JobID < 1; });
  bool answers = true;
  for (auto& e : entries_) {
    e.Sending = false;
    if (!e.Outcome.empty()) continue;
    // A job whose print server could not be asked stays in hand, with its job, to be asked again.
    if (e.PrintJob && settle) {
      answers = answers && settleLocked(e, settle, today);
      notesChanged = notesChanged || e.Outcome == "failed";
      continue;
    }
    // What was still in hand when the last run ended, and never reached a printer, was not printed.
    e.Outcome = "failed";
    if (!today.empty()) {
      noteLocked({e.KioskID, e.JobID, today, kInterruptedSentence, std::string(codeName(Code::printInterrupted))});
      notesChanged = true;
    }
  }
  save();
  if (notesChanged) saveNotes();
  return entries_;
}

bool Journal::settleLocked(JournalEntry& e, const Settle& settle, const std::string& today) {
  if (!e.PrintJob || !settle) return true;
  // Asked before the outcome is written: a job still waiting in the printer's queue is cancelled
  // there, so the report that it was not printed stays true.
  JobFate fate = settle(*e.PrintJob);
  if (fate == JobFate::Unknown) return false;
  e.Outcome = fate == JobFate::Printed ? "printed" : "failed";
  e.PrintJob.reset();
  if (e.Outcome == "failed" && !today.empty())
    noteLocked({e.KioskID, e.JobID, today, kInterruptedSentence, std::string(codeName(Code::printInterrupted))});
  return true;
}

void Journal::settleInHand(const Settle& settle, const std::string& today) {
  MutexLock lock(mu_);
  bool changed = false, answers = true;
  for (auto& e : entries_)
    // After a print server that did not answer, the rest wait for the next question too.
    if (answers && e.Outcome.empty() && e.PrintJob && !e.Sending) {
      answers = settleLocked(e, settle, today);
      changed = changed || answers;
    }
  if (!changed) return;
  save();
  saveNotes();
}

void Journal::noteLocked(const FailureNote& note) {
  std::erase_if(notes_, [&](const FailureNote& x) {
    return x.Day != note.Day || (x.KioskID == note.KioskID && x.JobID == note.JobID);
  });
  notes_.push_back(note);
  ++notesRev_;
}

void Journal::noteFailure(int64_t kioskID, int64_t jobID, const Sentence& why, const std::string& day) {
  MutexLock lock(mu_);
  noteLocked({kioskID, jobID, day, why.text, std::string(codeName(why.code))});
  saveNotes();
}

std::vector<FailureNote> Journal::failures(int64_t kioskID, const std::string& day) const {
  MutexLock lock(mu_);
  std::vector<FailureNote> out;
  for (const auto& n : notes_)
    if (n.KioskID == kioskID && n.Day == day) out.push_back(n);
  return out;
}

bool Journal::settled(int64_t kioskID, int64_t jobID, const PrintJobRef& job, const std::string& outcome) {
  MutexLock lock(mu_);
  for (auto& e : entries_)
    if (e.KioskID == kioskID && e.JobID == jobID && e.Outcome.empty() && e.PrintJob == job) {
      e.Outcome = outcome;
      e.PrintJob.reset();
      save();
      return true;
    }
  return false;
}

void Journal::add(const Pairing& pairing, int64_t jobID) {
  MutexLock lock(mu_);
  for (const auto& e : entries_)
    if (e.KioskID == pairing.KioskID && e.JobID == jobID && e.Outcome.empty()) return;
  JournalEntry e;
  e.KioskID = pairing.KioskID;
  e.JobID = jobID;
  e.Server = pairing.Server;
  // The secret is never written in the clear; without a seal the entry still names its kiosk.
  if (auto sealed = encrypt(pairing.Secret); sealed && !pairing.Secret.empty()) e.Sealed = hexEncode(*sealed);
  entries_.push_back(std::move(e));
  save();
}

void Journal::setPrintJob(int64_t kioskID, int64_t jobID, const std::optional<PrintJobRef>& job) {
  MutexLock lock(mu_);
  for (auto& e : entries_)
    if (e.KioskID == kioskID && e.JobID == jobID && e.Outcome.empty()) {
      if (e.PrintJob == job) return;
      e.PrintJob = job;
      save();
      return;
    }
}

void Journal::setOutcome(int64_t kioskID, int64_t jobID, const std::string& outcome) {
  MutexLock lock(mu_);
  for (auto& e : entries_)
    if (e.KioskID == kioskID && e.JobID == jobID && e.Outcome.empty()) {
      e.Outcome = outcome;
      e.PrintJob.reset();
      e.Sending = true;
      save();
      return;
    }
}

void Journal::reported(int64_t kioskID, int64_t jobID, bool delivered) {
  MutexLock lock(mu_);
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const JournalEntry& e) { return e.KioskID == kioskID && e.JobID == jobID && e.Sending; });
  if (it == entries_.end()) return;
  if (!delivered) {
    it->Sending = false;
    return;
  }
  entries_.erase(it);
  save();
}

std::vector<JournalEntry> Journal::claimUnreported() {
  MutexLock lock(mu_);
  std::vector<JournalEntry> out;
  for (auto& e : entries_)
    if (!e.Outcome.empty() && !e.Sending) {
      e.Sending = true;
      out.push_back(e);
    }
  return out;
}

void Journal::remove(int64_t kioskID, int64_t jobID) {
  MutexLock lock(mu_);
  // An entry still in hand goes first; one waiting for its report keeps it.
  auto match = [&](const JournalEntry& e) { return e.KioskID == kioskID && e.JobID == jobID; };
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const JournalEntry& e) { return match(e) && e.Outcome.empty(); });
  if (it == entries_.end()) it = std::find_if(entries_.begin(), entries_.end(), match);
  if (it == entries_.end()) return;
  entries_.erase(it);
  save();
}

std::vector<JournalEntry> Journal::entries() const {
  MutexLock lock(mu_);
  return entries_;
}

std::string Journal::lastError() const {
  MutexLock lock(mu_);
  return error_;
}

void Journal::save() {
  if (file_.empty()) return;
  JournalFile f{entries_};
  // A failed write keeps the list in memory, the next change tries again, and the window says so.
  written(writeFileAtomic(file_, json::dump(json::write(f))));
}

void Journal::saveNotes() {
  if (file_.empty()) return;
  // Only the journal's own write decides its error: a note that cannot be written costs the
  // window a reason, not an order.
  (void)writeFileAtomic(file_.parent_path() / kFailuresFileName, json::dump(json::write(FailuresFile{notes_})));
}

void Journal::written(const Result<void>& w) {
  std::string err = w ? std::string() : w.error().text;
  if (err == error_) return;
  error_ = std::move(err);
  ++errorRev_;
  if (errorChanged_) errorChanged_();
}

}  // namespace agent

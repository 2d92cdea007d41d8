#include "worker/journal.h"

#include <algorithm>

#include "base/atomic_file.h"
#include "base/json_record.h"

namespace agent {

namespace {

struct JournalFile {
  std::vector<JournalEntry> Jobs;
  template <class V>
  void fields(V& v) {
    v("jobs", Jobs);
  }
};

}  // namespace

std::vector<JournalEntry> Journal::open() {
  MutexLock lock(mu_);
  entries_.clear();
  if (file_.empty()) return {};
  if (auto raw = readFile(file_)) {
    if (auto j = json::parse(*raw)) {
      JournalFile f;
      if (json::read(*j, f)) entries_ = std::move(f.Jobs);
    }
  }
  std::erase_if(entries_, [](const JournalEntry& e) { return e.JobID < 1; });
  // What was still in hand when the last run ended was not printed as far as anyone knows.
  for (auto& e : entries_) {
    if (e.Outcome != "printed") e.Outcome = "failed";
    e.Sending = false;
  }
  save();
  return entries_;
}

void Journal::add(int64_t kioskID, int64_t jobID) {
  MutexLock lock(mu_);
  for (const auto& e : entries_)
    if (e.KioskID == kioskID && e.JobID == jobID && e.Outcome.empty()) return;
  entries_.push_back({kioskID, jobID, ""});
  save();
}

void Journal::setOutcome(int64_t kioskID, int64_t jobID, const std::string& outcome) {
  MutexLock lock(mu_);
  for (auto& e : entries_)
    if (e.KioskID == kioskID && e.JobID == jobID && e.Outcome.empty()) {
      e.Outcome = outcome;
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

void Journal::save() {
  if (file_.empty()) return;
  JournalFile f{entries_};
  // A failed write keeps the list in memory; the next change tries again.
  (void)writeFileAtomic(file_, json::dump(json::write(f)));
}

}  // namespace agent

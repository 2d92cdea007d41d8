// What the jobs-in-hand list makes of the jobs an earlier run left at the print server, by what the
// print server answers about each: a job it could not be asked about stays in hand with its job,
// and once the server has not answered, the rest are not asked either.

#include <gtest/gtest.h>

#include <map>

#include "support/temp_dir.h"
#include "worker/journal.h"

using namespace agent;

namespace {

const Pairing kShop{"http://127.0.0.1:9", 4, "secret"};

PrintJobRef jobOf(int64_t id) { return {"Counter", id, "job_" + std::to_string(id) + ".pdf"}; }

// A list left by a killed run: jobs 1 to 3 at the print server (print-server job 10 + id), 4 never
// sent to a printer.
void leave(const std::filesystem::path& file) {
  Journal j(file);
  j.open();
  for (int64_t id = 1; id <= 4; ++id) {
    j.add(kShop, id);
    if (id <= 3) j.setPrintJob(kShop.KioskID, id, jobOf(10 + id));
  }
}

std::map<int64_t, std::string> outcomes(const std::vector<JournalEntry>& entries) {
  std::map<int64_t, std::string> out;
  for (const auto& e : entries) out[e.JobID] = e.Outcome + (e.PrintJob ? "+job" : "");
  return out;
}

}  // namespace

TEST(JournalSettle, WhatTheStartMakesOfEachAnswer) {
  struct Case {
    const char* name;
    std::map<int64_t, JobFate> answers;  // by print-server job id
    std::map<int64_t, std::string> want;
    int asked;
  } cases[] = {
      {"every job answered",
       {{11, JobFate::Printed}, {12, JobFate::NotPrinted}, {13, JobFate::Printed}},
       {{1, "printed"}, {2, "failed"}, {3, "printed"}, {4, "failed"}},
       3},
      {"the server cannot be asked about the second: it and the third stay in hand",
       {{11, JobFate::Printed}, {12, JobFate::Unknown}, {13, JobFate::NotPrinted}},
       {{1, "printed"}, {2, "+job"}, {3, "+job"}, {4, "failed"}},
       2},
      {"nothing can be asked",
       {{11, JobFate::Unknown}, {12, JobFate::Unknown}, {13, JobFate::Unknown}},
       {{1, "+job"}, {2, "+job"}, {3, "+job"}, {4, "failed"}},
       1},
  };
  for (const auto& c : cases) {
    TempDir dir;
    leave(dir / "jobs.json");
    int asked = 0;
    Journal j(dir / "jobs.json");
    auto opened = j.open([&](const PrintJobRef& job) {
      ++asked;
      return c.answers.at(job.id);
    });
    EXPECT_EQ(outcomes(opened), c.want) << c.name;
    EXPECT_EQ(asked, c.asked) << c.name;
    // What the file holds is what the next start finds: the jobs not settled are still in hand there.
    EXPECT_EQ(outcomes(Journal(dir / "jobs.json").open([](const PrintJobRef&) { return JobFate::Unknown; })), c.want)
        << c.name;
  }
}

TEST(JournalSettle, AnAnswerLaterSettlesOnlyTheJobItWasAbout) {
  TempDir dir;
  leave(dir / "jobs.json");
  Journal j(dir / "jobs.json");
  j.open([](const PrintJobRef&) { return JobFate::Unknown; });
  EXPECT_FALSE(j.settled(kShop.KioskID, 1, jobOf(99), "printed")) << "another print-server job";
  EXPECT_FALSE(j.settled(kShop.KioskID + 1, 1, jobOf(11), "printed")) << "another shop";
  EXPECT_TRUE(j.settled(kShop.KioskID, 1, jobOf(11), "printed"));
  EXPECT_FALSE(j.settled(kShop.KioskID, 1, jobOf(11), "failed")) << "settled once";
  EXPECT_EQ(outcomes(j.entries()),
            (std::map<int64_t, std::string>{{1, "printed"}, {2, "+job"}, {3, "+job"}, {4, "failed"}}));
  // Only the settled entry goes to be reported; those in hand wait.
  auto claimed = j.claimUnreported();
  std::vector<int64_t> ids;
  for (const auto& e : claimed) ids.push_back(e.JobID);
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 4}));
}

TEST(JournalSettle, AtAStopTheRestWaitOnceTheServerDoesNotAnswer) {
  Journal j;
  for (int64_t id = 1; id <= 3; ++id) {
    j.add(kShop, id);
    j.setPrintJob(kShop.KioskID, id, jobOf(10 + id));
  }
  int asked = 0;
  j.settleInHand([&](const PrintJobRef& job) {
    ++asked;
    return job.id == 11 ? JobFate::NotPrinted : JobFate::Unknown;
  });
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(outcomes(j.entries()), (std::map<int64_t, std::string>{{1, "failed"}, {2, "+job"}, {3, "+job"}}));
}

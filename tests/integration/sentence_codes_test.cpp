// The codes beside the agent's sentences. ui/codes.js is the window's table of them: every code the
// agent can send is there with its English form and has its sentence in the Hindi table, and the
// sentences the worker writes have their code's form, from where they are written to the snapshot.

#include <fstream>
#include <regex>

#include "base/http_client.h"
#include "integration/live_fixture.h"
#include "worker/codes.h"

using namespace live_test;

namespace {

std::filesystem::path sourceDir() {
  const char* v = std::getenv("KPA_SOURCE_DIR");
  return v && *v ? v : KPA_SOURCE_DIR_DEFAULT;
}

std::string readText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The window's table: each code of CODES in ui/codes.js with its English form.
std::map<std::string, std::string> windowCodes() {
  std::string js = readText(sourceDir() / "ui" / "codes.js");
  auto start = js.find("export const CODES = {");
  auto end = js.find("\n};", start);
  EXPECT_NE(start, std::string::npos);
  std::string table = js.substr(start, end - start);
  std::map<std::string, std::string> out;
  // 'code': 'form', with the form on the same line or the next.
  std::regex entry(R"('([a-z_.]+)':\s*'((?:[^'\\]|\\.)*)')");
  for (auto it = std::sregex_iterator(table.begin(), table.end(), entry); it != std::sregex_iterator(); ++it)
    out[(*it)[1]] = (*it)[2];
  return out;
}

// A form as a pattern: the text as it stands, each {name} any words.
std::regex formPattern(const std::string& form) {
  std::string re;
  for (size_t i = 0; i < form.size(); ++i) {
    char c = form[i];
    if (c == '{') {
      i = form.find('}', i);
      re += "[\\s\\S]*?";
      continue;
    }
    if (c == '\\' && i + 1 < form.size()) c = form[++i];  // a JavaScript escape
    if (std::string_view(".^$|()[]*+?\\/{}").find(c) != std::string_view::npos) re += '\\';
    re += c;
  }
  return std::regex(re);
}

}  // namespace

TEST(SentenceCodes, EveryCodeTheAgentSendsIsInTheWindowsTablesWithItsHindiSentence) {
  auto codes = windowCodes();
  std::string hindi = readText(sourceDir() / "ui" / "i18n" / "hi.js");
  ASSERT_FALSE(codes.empty());
  EXPECT_EQ(codeName(Code::none), "");
  for (int i = 1; i < static_cast<int>(Code::count); ++i) {
    std::string name(codeName(static_cast<Code>(i)));
    ASSERT_FALSE(name.empty()) << i;
    EXPECT_TRUE(codes.count(name)) << name << " is missing in ui/codes.js";
    EXPECT_NE(hindi.find("'code." + name + "'"), std::string::npos) << name << " has no sentence in ui/i18n/hi.js";
  }
}

// The sentences the worker puts together from its own parts, against their forms in the window's
// table: a change of either side that the other did not follow shows here.
TEST(SentenceCodes, ComposedSentencesHaveTheirCodesForm) {
  auto codes = windowCodes();
  const std::string failure = "Printer error: the print server did not answer";
  struct Case {
    std::string sentence;
    const char* code;
  } cases[] = {
      {failure + ". " + kAwaitingServerNote, "print.awaiting_server"},
      {failure + ". " + unsettledGivenUpText(7, 600s), "print.given_up"},
      {failure + ". " + unsettledGivenUpText(7, 90s), "print.given_up"},
      {failure + ". " + kCancelledAfterAll, "print.cancelled_after_all"},
      {kPrintedAfterAll, "print.printed_after_all"},
      {kInterruptedSentence, "print.interrupted"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(codes.count(c.code)) << c.code;
    EXPECT_TRUE(std::regex_match(c.sentence, formPattern(codes[c.code])))
        << "\"" << c.sentence << "\" has not the form of " << c.code << ": " << codes[c.code];
  }
}

class SentenceCodesTest : public LiveTest {
 protected:
  // The sentence and code the snapshot shows for the last order of that job.
  std::pair<std::string, std::string> said(int64_t jobID) {
    auto s = body(ask("/api/state"));
    for (const char* list : {"recent", "approvals", "queued", "printing"})
      if (s[list].is_array())
        for (const auto& o : s[list])
          if (o["job_id"] == jobID) return {o["message"].get<std::string>(), o["message_code"].get<std::string>()};
    return {};
  }
  // The sentence has the form its code has in the window's table.
  void expectForm(const std::string& sentence, const std::string& code, const std::string& what) {
    auto codes = windowCodes();
    ASSERT_TRUE(codes.count(code)) << what << ": " << code;
    if (codes[code] == "{detail}") return;  // the offline codes have no form of their own
    EXPECT_TRUE(std::regex_match(sentence, formPattern(codes[code])))
        << what << ": \"" << sentence << "\" has not the form of " << code << ": " << codes[code];
  }
};

TEST_F(SentenceCodesTest, AnOrdersMessageCarriesItsCode) {
  struct Case {
    const char* what;
    std::function<int64_t(sim::PortalSim&)> order;  // hands out the job; its id
    const char* status;
    const char* code;
  } cases[] = {
      {"the file is gone",
       [](sim::PortalSim& p) {
         p.addFault({.Script = "files", .Status = 404});
         return p.addJob({.ShopCode = "S1"}).JobID;
       },
       "failed", "download.gone"},
      {"the portal refuses the file",
       [](sim::PortalSim& p) {
         p.addFault({.Script = "files", .Status = 403});
         return p.addJob({.ShopCode = "S1"}).JobID;
       },
       "failed", "download.denied"},
      {"the portal's server fails",
       [](sim::PortalSim& p) {
         p.addFault({.Script = "files", .Times = 0, .Status = 500});
         return p.addJob({.ShopCode = "S1"}).JobID;
       },
       "failed", "download.busy"},
      {"a file type that does not print",
       [](sim::PortalSim& p) {
         return p.addJob({.ShopCode = "S1", .FileURL = "https://files.example/scan.docx"}).JobID;
       },
       "failed", "download.type"},
      {"the download breaks off",
       [](sim::PortalSim& p) {
         p.addFault({.Script = "files", .Times = 0, .Drop = "before_reply"});
         return p.addJob({.ShopCode = "S1"}).JobID;
       },
       "failed", "download.failed"},
      {"a job field that cannot be read",
       [](sim::PortalSim& p) {
         p.addFault({.Script = "get_pending_job.php",
                     .Body = R"({"job_id":918,"file_url":"x","copies":"many","order_label":"#918"})"});
         return int64_t{918};
       },
       "failed", "order.unusable"},
      {"no printer for the print type",
       [](sim::PortalSim& p) { return p.addJob({.ShopCode = "S1", .ColorMode = "color", .PrinterType = "a3"}).JobID; },
       "failed", "print.no_printer"},
      {"the print program fails",
       [](sim::PortalSim& p) {
         setenv("KPA_FAKE_PRINT_EXIT", "3", 1);
         setenv("KPA_FAKE_PRINT_STDERR", "paper jam", 1);
         return p.addJob({.ShopCode = "S1"}).JobID;
       },
       "failed", "print.failed"},
      {"printed", [](sim::PortalSim& p) { return p.addJob({.ShopCode = "S1"}).JobID; }, "done", ""},
  };
  // Downloads that fail give up at once rather than trying again for a minute.
  auto saved = httpClient().options();
  auto quick = saved;
  quick.download.retryFor = 200ms;
  quick.download.firstPause = 50ms;
  httpClient().setOptions(quick);
  cfg.slots()["bw"].Enabled = true;
  cfg.slots()["bw"].Printer = "Office Laser";
  start();
  serve();
  for (const auto& c : cases) {
    unsetenv("KPA_FAKE_PRINT_EXIT");
    unsetenv("KPA_FAKE_PRINT_STDERR");
    int64_t id = c.order(sim);
    EXPECT_TRUE(waitStatus(id, c.status)) << c.what << ": " << (find(id) ? find(id)->status : "not taken");
    sim.clearFaults();
    auto [sentence, code] = said(id);
    EXPECT_EQ(code, c.code) << c.what << ": " << sentence;
    if (*c.code) expectForm(sentence, code, c.what);
    else EXPECT_EQ(sentence, "") << c.what;
  }
  httpClient().setOptions(saved);
}

TEST_F(SentenceCodesTest, WhyThePortalCannotBeReachedHasTheCodeOfWhatTheClientKnew) {
  struct Case {
    const char* what;
    std::function<void(sim::PortalSim&)> fault;
    const char* code;
    std::chrono::milliseconds after{0};  // for the fault to pass
  } cases[] = {
      {"no connection", [](sim::PortalSim& p) { p.outage(500ms); }, "offline.connect", 800ms},
      {"no answer in time", [](sim::PortalSim& p) { p.addFault({.Script = "get_pending_job.php", .DelayMs = 1500}); },
       "offline.timeout"},
      {"an answer that is not one",
       [](sim::PortalSim& p) { p.addFault({.Script = "get_pending_job.php", .Garbage = true}); }, "offline.reply"},
      {"a connection closed without a reply",
       [](sim::PortalSim& p) { p.addFault({.Script = "get_pending_job.php", .Times = 0, .Drop = "before_reply"}); },
       "offline.connect"},
      {"the pairing refused",
       [](sim::PortalSim& p) { p.addFault({.Script = "get_pending_job.php", .InvalidCredentials = true}); },
       "credentials.invalid"},
      {"back again", [](sim::PortalSim&) {}, ""},
  };
  auto saved = httpClient().options();
  auto quick = saved;
  quick.timeLimit = 500ms;
  httpClient().setOptions(quick);
  makeApp();
  serve();
  std::optional<SteadyClock::time_point> refresh = SteadyClock::now(), report = SteadyClock::now();
  for (const auto& c : cases) {
    c.fault(sim);
    (void)app->syncOnce(refresh, report);
    auto s = body(ask("/api/state"));
    EXPECT_EQ(s["last_err_code"], c.code) << c.what << ": " << s["last_err"];
    if (*c.code) expectForm(s["last_err"].get<std::string>(), c.code, c.what);
    else EXPECT_EQ(s["last_err"], "") << c.what;
    sim.clearFaults();
    std::this_thread::sleep_for(c.after);
  }
  httpClient().setOptions(saved);
}

TEST_F(SentenceCodesTest, TheJournalsErrorCarriesItsCode) {
  makeApp();
  // The folder of the list is a file: every write of the list fails.
  std::ofstream(dir / "not-a-folder") << "x";
  app->openJournal(dir / "not-a-folder" / kJournalFileName);
  serve();
  app->journal->add(app->pairing(), 77);
  auto s = body(ask("/api/state"));
  ASSERT_NE(s["journal_err"], "");
  EXPECT_EQ(s["journal_err_code"], "journal.write");
  expectForm(s["journal_err"].get<std::string>(), "journal.write", "the list cannot be written");
}

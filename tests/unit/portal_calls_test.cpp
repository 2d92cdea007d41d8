// The six portal calls against the portal simulator: what they send and what they make of the
// replies, including the portal's refusals and the transport's failures.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "api/portal.h"
#include "base/text.h"
#include "sim_fixture.h"
#include "startup/startup.h"

using namespace agent;
using namespace std::chrono_literals;
using json::Json;

// Gives each test a kiosk of shop S1 that is already paired, with its address, id and secret in
// cfg, which pairingOf turns into what the calls take. A test then makes a call and checks either
// the result or what the simulator recorded of the request. Planting a fault for a script first
// changes the reply that call will get.
class PortalCallTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so control comes back
    // here. Without this check the pairing below would be asked of a simulator that may not have
    // started.
    if (HasFatalFailure()) return;
    Json k = sim().pairedKiosk("S1");
    cfg.Server = url("");
    cfg.KioskID = k["kiosk_id"].get<int64_t>();
    cfg.Secret = k["secret"].get<std::string>();
  }

  // Returns the job as the simulator stored it, so a test can compare against the job_id it was
  // given.
  Json addJob(Json j) { return sim().admin("/sim/jobs", j)["job"]; }
  // The newest recorded request to one script. ADD_FAILURE is used because an ASSERT cannot stand
  // in a function that returns a value. The empty object returned then makes the caller's
  // comparisons fail, where back() on an empty list would be undefined behaviour.
  Json last(const std::string& script) {
    Json r = sim().requests(script);
    if (r.empty()) {
      ADD_FAILURE() << "no request to " << script;
      return Json::object();
    }
    return r.back();
  }

  Config cfg;
};

TEST_F(PortalCallTest, SendsTheAgentsHeadersAndThePairingFields) {
  auto job = fetchPending(pairingOf(cfg), "machine-1");
  // The text after << is evaluated only when the assertion fails, so error() is not touched on a
  // result that holds a value. The same pattern is used throughout these tests.
  ASSERT_TRUE(job) << job.error().text;
  Json r = last("get_pending_job.php");
  EXPECT_EQ(r["method"], "POST");
  EXPECT_EQ(r["path"], "/api/get_pending_job.php");
  EXPECT_EQ(r["headers"]["content-type"], "application/x-www-form-urlencoded");
  EXPECT_EQ(r["headers"]["user-agent"], kUserAgent);
  EXPECT_EQ(r["headers"]["accept"], "*/*");
  // The whole body is compared, so an extra field or another field order fails here as well. The
  // secret is joined in without form encoding, which matches only while it has no characters that
  // need escaping.
  EXPECT_EQ(r["body"],
            "caps=approval&kiosk_id=" + std::to_string(cfg.KioskID) + "&machine_id=machine-1&secret=" + cfg.Secret);
}

TEST_F(PortalCallTest, CallerFieldsNamedLikeThePairingAreReplaced) {
  ASSERT_TRUE(report(
      pairingOf(cfg),
      Form{
          {"secret", {"forged"}}, {"kiosk_id", {"999"}}, {"agent_version", {"v0"}}, {"print_types", {"bw,color,a3"}}}));
  Json r = last("agent_report.php");
  // form_values lists all values sent under a name. A list of exactly one shows that "forged" was
  // replaced and not merely sent beside the real secret, which a look at a single value could
  // miss.
  EXPECT_EQ(r["form_values"]["secret"], Json::array({cfg.Secret}));
  EXPECT_EQ(r["form_values"]["kiosk_id"], Json::array({std::to_string(cfg.KioskID)}));
  EXPECT_EQ(r["form_values"]["agent_version"], Json::array({kVersion}));
  // A field that does not clash with the pairing goes through unchanged, commas included.
  EXPECT_EQ(r["form"]["print_types"], "bw,color,a3");
}

TEST_F(PortalCallTest, FetchPendingHandsOutEachJobOnce) {
  Json added = addJob({{"order_label", "A-1"}, {"pages", nullptr}, {"copies", 2}, {"original_filename", "Notes.pdf"}});
  auto job = fetchPending(pairingOf(cfg), "m");
  ASSERT_TRUE(job) << job.error().text;
  EXPECT_EQ(job->Error, "");
  EXPECT_EQ(job->JobID, added["job_id"].get<int64_t>());
  EXPECT_EQ(job->OrderLabel, "A-1");
  EXPECT_EQ(job->Copies, 2);
  EXPECT_FALSE(job->Pages);
  EXPECT_EQ(job->OriginalFilename, "Notes.pdf");
  EXPECT_EQ(job->FileURL.rfind(url("/files/"), 0), 0u) << job->FileURL;
  EXPECT_FALSE(job->NeedsApproval);

  // With the only job handed out, the next poll still succeeds: nothing waiting is a reply with
  // job id 0 and no error text, not a failed call.
  auto none = fetchPending(pairingOf(cfg), "m");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->JobID, 0);
  EXPECT_EQ(none->Error, "");
}

// Keeps two kinds of trouble apart: a readable reply makes the call succeed, and the portal's
// complaint travels in Error. So status 500 with a JSON body gives a good result whose Error is
// "Database busy", and a PHP warning ahead of {"job_id":12} still yields job 12.
TEST_F(PortalCallTest, RepliesAreReadWhateverTheirStatusOrStrayText) {
  struct Case {
    const char* name;
    Json fault;
    int64_t wantJob;
    std::string wantError;
  } cases[] = {
      {"empty object", {{"body", "{}"}}, 0, ""},
      {"status 500 with JSON",
       {{"status", 500}, {"body", R"({"error":"Database busy","job_id":0})"}},
       0,
       "Database busy"},
      {"warning in front",
       {{"junk", "Warning: mysqli::query(): in /var/www/x.php\n"}, {"body", R"({"job_id":12})"}},
       12,
       ""},
      {"keys in another case", {{"body", R"({"JOB_ID":13,"Error":""})"}}, 13, ""},
      {"refused pairing", {{"invalid_credentials", true}}, 0, "Invalid kiosk credentials"},
      {"gzip", {{"gzip", true}, {"body", R"({"job_id":14})"}}, 14, ""},
  };
  // Taken by copy because the script name is written into the fault below; the table itself stays
  // as it was.
  for (auto c : cases) {
    c.fault["script"] = "get_pending_job.php";
    sim().fault(c.fault);
    auto job = fetchPending(pairingOf(cfg), "m");
    ASSERT_TRUE(job) << c.name << ": " << job.error().text;
    EXPECT_EQ(job->JobID, c.wantJob) << c.name;
    EXPECT_EQ(job->Error, c.wantError) << c.name;
  }
}

TEST_F(PortalCallTest, UnreadableRepliesAndTransportFailuresAreErrors) {
  sim().fault({{"script", "get_pending_job.php"}, {"garbage", true}});
  auto job = fetchPending(pairingOf(cfg), "m");
  ASSERT_FALSE(job);
  EXPECT_EQ(job.error().text.rfind("the server sent back something unexpected: <!DOCTYPE html>", 0), 0u)
      << job.error().text;
  // The page is quoted only in part, and the dots mark the cut. A short body is quoted whole, as
  // the "not JSON" row of the activation test shows.
  EXPECT_TRUE(job.error().text.ends_with("...")) << job.error().text;

  sim().fault({{"script", "get_pending_job.php"}, {"times", 0}, {"drop", "before_reply"}});
  job = fetchPending(pairingOf(cfg), "m");
  ASSERT_FALSE(job);
  EXPECT_NE(job.error().text.find("127.0.0.1"), std::string::npos) << job.error().text;

  // A report whose answer is lost is sent once: the worker, not the transport, decides on a retry.
  size_t before = sim().requests("mark_printed.php").size();
  // The fault covers a single request, so a resend would be answered normally and leave the count
  // at before + 2.
  sim().fault({{"script", "mark_printed.php"}, {"times", 1}, {"drop", "before_reply"}});
  markPrinted(pairingOf(cfg), 5, true);
  EXPECT_EQ(sim().requests("mark_printed.php").size(), before + 1);
}

TEST_F(PortalCallTest, ErrorTextsNeverHoldTheSecret) {
  // A misconfigured server that echoes the request back in an error page.
  sim().fault({{"script", "shop_info.php"},
               {"status", 500},
               {"body", "<pre>POST kiosk_id=" + std::to_string(cfg.KioskID) + "&secret=" + cfg.Secret + "</pre>"}});
  auto info = shopInfo(pairingOf(cfg));
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().text.find(cfg.Secret), std::string::npos) << info.error().text;
  // Shows that the page really was quoted with the secret masked. Without this, the check above
  // would also pass for an error that quoted nothing.
  EXPECT_NE(info.error().text.find("[hidden]"), std::string::npos) << info.error().text;

  // And the new secret of a pairing reply that does not fit its record.
  sim().fault({{"script", "activate.php"}, {"body", R"({"kiosk_id":"7","secret":"fresh-secret-value"})"}});
  // The reply is refused although it carries a secret, because its kiosk_id is the string "7".
  // This secret is in no pairing yet, so masking only the secret the caller already holds would
  // not cover it.
  auto act = activate(url(""), "S1", "m");
  ASSERT_FALSE(act);
  EXPECT_EQ(act.error().text.find("fresh-secret-value"), std::string::npos) << act.error().text;
}

TEST_F(PortalCallTest, APortalCallDoesNotFollowARedirectToAnotherServer) {
  std::string port = url("").substr(url("").rfind(':') + 1);
  sim().fault(
      {{"script", "shop_info.php"}, {"status", 307}, {"location", "http://localhost:" + port + "/api/elsewhere"}});
  auto info = shopInfo(pairingOf(cfg));
  ASSERT_FALSE(info);
  EXPECT_NE(info.error().text.find("another server"), std::string::npos) << info.error().text;
  // A 307 keeps the method and body, so following it would have carried the secret along. The
  // count shows that no request went out, beyond the call merely reporting an error.
  EXPECT_EQ(sim().requests("elsewhere").size(), 0u);

  // Within the same server it is followed, body and all.
  sim().fault({{"script", "shop_info.php"}, {"status", 308}, {"location", "/api/moved.php"}});
  sim().fault({{"script", "moved.php"}, {"body", R"({"shop":{"name":"Moved"}})"}});
  info = shopInfo(pairingOf(cfg));
  ASSERT_TRUE(info) << info.error().text;
  EXPECT_EQ(info->Shop.Name, "Moved");
  // The secret arriving at the new path proves that the form was sent again and not dropped on the
  // way.
  EXPECT_EQ(last("moved.php")["form"]["secret"], cfg.Secret);
}

TEST_F(PortalCallTest, PlainHttpToAnotherHostIsRefusedBeforeSending) {
  Config elsewhere = cfg;
  elsewhere.Server = "http://portal.invalid";
  auto job = fetchPending(pairingOf(elsewhere), "m");
  ASSERT_FALSE(job);
  EXPECT_EQ(job.error().text, "The server address must start with https://");
  auto act = activate("http://portal.invalid/", "S1", "m");
  ASSERT_FALSE(act);
  EXPECT_EQ(act.error().text, "The server address must start with https://");
}

TEST_F(PortalCallTest, ActivatePairsAndJudgesByErrorAndSecret) {
  // The address ends in two slashes, yet the path recorded below has a single one before api. The
  // shop id is sent as typed, in lower case, and the code to keep is the one in the reply, S1.
  auto act = activate(url("//"), "s1", "machine-9");
  ASSERT_TRUE(act) << act.error().text;
  EXPECT_GE(act->KioskID, 1);
  EXPECT_FALSE(act->Secret.empty());
  EXPECT_EQ(act->ShopName, "Corner Print");
  EXPECT_EQ(act->ShopCode, "S1");
  Json r = last("activate.php");
  EXPECT_EQ(r["path"], "/api/activate.php");
  EXPECT_EQ(r["body"], "machine_id=machine-9&shop_id=s1");

  // The rows fix the order of judgement: a non-empty error text loses even with a secret present,
  // otherwise a non-empty secret wins. Neither the success flag nor a kiosk id of 0 changes that.
  // With neither error nor secret, a fixed sentence is given.
  struct Case {
    const char* name;
    std::string body;
    std::string wantError;  // empty: success
  } cases[] = {
      {"success false but a secret", R"({"success":false,"error":"","secret":"abc","kiosk_id":3})", ""},
      {"secret but kiosk 0", R"({"success":true,"secret":"abc","kiosk_id":0})", ""},
      {"error and secret", R"({"success":true,"error":"Shop suspended","secret":"abc"})", "Shop suspended"},
      {"neither", R"({"success":true})", "Activation failed. Please check the Shop ID and try again."},
      {"not JSON", "<html>down</html>", "the server sent back something unexpected: <html>down</html>"},
  };
  for (const auto& c : cases) {
    sim().fault({{"script", "activate.php"}, {"body", c.body}});
    auto a = activate(url(""), "S1", "m");
    if (c.wantError.empty()) {
      EXPECT_TRUE(a) << c.name << ": " << a.error().text;
    } else {
      ASSERT_FALSE(a) << c.name;
      EXPECT_EQ(a.error().text, c.wantError) << c.name;
    }
  }

  // The faults of the loop are used up by now, so this refusal is the simulator's own answer to a
  // shop it does not have.
  auto unknown = activate(url(""), "NOPE", "m");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text, "Shop ID not found. Please check it and try again.");

  // Nothing normally listens on port 1, so the connection fails at once and without a network.
  // Only the start and end of the text are compared, since the reason in between comes from the
  // system.
  auto unreachable = activate("http://127.0.0.1:1", "S1", "m");
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().text.rfind("could not reach the server (127.0.0.1:1: ", 0), 0u)
      << unreachable.error().text;
  EXPECT_TRUE(unreachable.error().text.ends_with(") - check the internet connection"));
}

TEST_F(PortalCallTest, DecideApprovesAndRejectsWaitingJobs) {
  Json a = addJob({{"needs_approval", true}});
  Json b = addJob({{"needs_approval", true}});
  // Each poll hands out one job, so it takes two to bring both to the kiosk before they are
  // decided.
  ASSERT_TRUE(fetchPending(pairingOf(cfg), "m"));
  ASSERT_TRUE(fetchPending(pairingOf(cfg), "m"));

  auto ok = decide(pairingOf(cfg), a["job_id"].get<int64_t>(), "approve");
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(ok->Error, "");
  // Success may be true or absent here; only an explicit false counts as a refusal.
  EXPECT_NE(ok->Success, std::optional<bool>(false));
  EXPECT_FALSE(ok->FileURL.empty());
  EXPECT_EQ(last("job_decision.php")["form"]["decision"], "approve");
  EXPECT_EQ(last("job_decision.php")["form"]["job_id"], std::to_string(a["job_id"].get<int64_t>()));

  auto no = decide(pairingOf(cfg), b["job_id"].get<int64_t>(), "reject");
  ASSERT_TRUE(no);
  EXPECT_EQ(no->Error, "");

  // Deciding a job a second time is refused by the portal, but the call itself succeeds: the
  // refusal is in Success and Error.
  auto again = decide(pairingOf(cfg), b["job_id"].get<int64_t>(), "approve");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Success, std::optional<bool>(false));
  EXPECT_FALSE(again->Error.empty());

  sim().fault({{"script", "job_decision.php"}, {"body", R"({"success":null,"job_id":1})"}});
  auto nullSuccess = decide(pairingOf(cfg), 1, "approve");
  ASSERT_TRUE(nullSuccess);
  // A null leaves Success without a value, which is not the same as false. Code that treats the
  // two alike would take this reply for a refusal.
  EXPECT_FALSE(nullSuccess->Success);
}

TEST_F(PortalCallTest, ShopInfoCarriesTheShopTodayAndTheAwaitingList) {
  sim().admin("/sim/shops", Json{{"shop_code", "S1"},
                                 {"name", "Corner Print"},
                                 {"supply_status", "low_ink"},
                                 {"announcement", "Closed on Sunday"},
                                 {"latest_version", "v5.3"}});
  addJob({{"pages", 3}, {"price", 6.5}});
  Json waiting = addJob({{"needs_approval", true}, {"pages", nullptr}});
  ASSERT_TRUE(fetchPending(pairingOf(cfg), "m"));
  ASSERT_TRUE(fetchPending(pairingOf(cfg), "m"));

  auto info = shopInfo(pairingOf(cfg));
  ASSERT_TRUE(info) << info.error().text;
  EXPECT_EQ(info->Error, "");
  EXPECT_EQ(info->Shop.Name, "Corner Print");
  EXPECT_EQ(info->Shop.ShopCode, "S1");
  EXPECT_EQ(info->Shop.SupplyStatus, "low_ink");
  EXPECT_EQ(info->Announcement, "Closed on Sunday");
  EXPECT_EQ(info->Agent.LatestVersion, "v5.3");
  // Both jobs are in the day's list, in the order they were added, while only the one that needs
  // approval is also in the awaiting list.
  ASSERT_EQ(info->Today.size(), 2u);
  EXPECT_EQ(info->Today[0].Pages, 3);
  EXPECT_EQ(info->Today[0].Price, 6.5);
  EXPECT_EQ(info->Today[0].Status, "processing");
  EXPECT_FALSE(info->Today[1].Pages);
  ASSERT_EQ(info->Awaiting.size(), 1u);
  EXPECT_EQ(info->Awaiting[0].JobID, waiting["job_id"].get<int64_t>());
  EXPECT_EQ(last("shop_info.php")["form"].size(), 2u);  // the pairing fields only

  sim().admin("/sim/kiosks/revoke", Json{{"kiosk_id", cfg.KioskID}});
  info = shopInfo(pairingOf(cfg));
  ASSERT_TRUE(info) << "a refusal is a reply, not an error";
  EXPECT_EQ(info->Error, "Invalid kiosk credentials");
}

TEST_F(PortalCallTest, ReportSendsTheVersionAndPassesOnRefusals) {
  ASSERT_TRUE(report(pairingOf(cfg), Form{{"counter_approval", {"1"}}}));
  Json r = last("agent_report.php");
  EXPECT_EQ(r["form"]["agent_version"], kVersion);
  EXPECT_EQ(r["form"]["counter_approval"], "1");
  EXPECT_TRUE(sim().admin("/sim/state")["shops"][0]["counter_approval"].get<bool>());

  // An empty error text lets the report pass even with success false; the next fault, with a text,
  // makes it fail. Unlike shopInfo, which hands a refusal back inside its reply, report turns it
  // into an error result.
  sim().fault({{"script", "agent_report.php"}, {"body", R"({"success":false,"error":""})"}});
  EXPECT_TRUE(report(pairingOf(cfg)));
  sim().fault({{"script", "agent_report.php"}, {"body", R"({"success":false,"error":"Agent too old"})"}});
  auto refused = report(pairingOf(cfg));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "Agent too old");
}

TEST_F(PortalCallTest, MarkPrintedSendsTheOutcome) {
  Json a = addJob({});
  Json b = addJob({});
  ASSERT_TRUE(fetchPending(pairingOf(cfg), "m"));
  ASSERT_TRUE(fetchPending(pairingOf(cfg), "m"));
  markPrinted(pairingOf(cfg), a["job_id"].get<int64_t>(), true);
  markPrinted(pairingOf(cfg), b["job_id"].get<int64_t>(), false);
  // The full list is read because last() would show only the second of the two reports.
  Json r = sim().requests("mark_printed.php");
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0]["form"]["success"], "1");
  EXPECT_EQ(r[1]["form"]["success"], "0");
  EXPECT_EQ(r[1]["form"]["job_id"], std::to_string(b["job_id"].get<int64_t>()));
  // The outcome reaches the jobs themselves: success 1 makes the first printed, 0 makes the second
  // failed.
  Json jobs = sim().admin("/sim/state")["jobs"];
  EXPECT_EQ(jobs[0]["status"], "printed");
  EXPECT_EQ(jobs[1]["status"], "failed");

  sim().fault({{"script", "mark_printed.php"}, {"garbage", true}});
  markPrinted(pairingOf(cfg), a["job_id"].get<int64_t>(), true);  // an unreadable reply is dropped too
}

TEST_F(PortalCallTest, AStrayByteInAFileNameDoesNotStallThePolls) {
  // The byte E9 alone is not valid UTF-8, so the body is passed as hex to get it through the JSON
  // request that plants the fault. Each such byte is read as U+FFFD, the bytes EF BF BD. When
  // changing the name, keep a hex digit from following \xe9, or C++ takes it into the escape.
  sim().fault({{"script", "get_pending_job.php"},
               {"body_hex", hexEncode("{\"job_id\":3,\"original_filename\":\"r\xe9sum\xe9.pdf\"}")}});
  auto job = fetchPending(pairingOf(cfg), "m");
  ASSERT_TRUE(job) << job.error().text;
  EXPECT_EQ(job->OriginalFilename, "r\xEF\xBF\xBDsum\xEF\xBF\xBD.pdf");
}

// Numbers may come as strings: "4" reads as 4 and "1.50" as 1.5, while an empty string for pages
// reads as no page count.
TEST_F(PortalCallTest, ShopInfoReadsTodayAndTheAwaitingListAsPortalsWriteThem) {
  sim().fault({{"script", "shop_info.php"},
               {"body", R"({"error":"","today":[{"job_id":"4","copies":"2","price":"1.50","pages":""}],)"
                        R"("awaiting":[{"job_id":"8","price":"two","needs_approval":"yes"},{"job_id":9}]})"}});
  auto info = shopInfo(pairingOf(cfg));
  ASSERT_TRUE(info) << info.error().text;
  ASSERT_EQ(info->Today.size(), 1u);
  EXPECT_EQ(info->Today[0].JobID, 4);
  EXPECT_EQ(info->Today[0].Copies, 2);
  EXPECT_EQ(info->Today[0].Price, 1.5);
  EXPECT_FALSE(info->Today[0].Pages);
  // Only the ids of the awaiting jobs are read, so nothing else in them can fail the refresh.
  ASSERT_EQ(info->Awaiting.size(), 2u);
  EXPECT_EQ(info->Awaiting[0].JobID, 8);
  EXPECT_EQ(info->Awaiting[1].JobID, 9);
}

// A busy day's list comes whole after every order; its entries are read one by one and the ones
// seen in the last reply are taken as they were. Whatever the text, the reply reads as a whole
// reading would: each entry as its fields say, written for the window as the list writes it, and
// a reply that cannot be read as one is still refused.
TEST_F(PortalCallTest, TheDaysListReadsTheSameWhetherEntriesWereSeenBefore) {
  // Writes one order as the portal would. The status is quoted here but the price goes in raw, so
  // the caller picks a string ("\"6.00\"") or a number (4.5). The quotes and braces in the file
  // name would mislead a search for the end of an entry that ignored strings.
  auto entry = [](int id, const std::string& status, const std::string& price) {
    return R"({"job_id":)" + std::to_string(id) + R"(,"order_label":"#A)" + std::to_string(id) +
           R"(","printer_type":"bw","status":")" + status + R"(","pages":"3","copies":1,"price":)" + price +
           R"(,"time":"10:20","file_name":"a \"quoted\" {name}.pdf"})";
  };
  // Three entries, of which only the middle one varies, with uneven spacing around them as a reply
  // may have. The key goes in as raw JSON text, and the tail lands after the closing brace.
  auto day = [&](const std::string& key, const std::string& second, const std::string& tail = "") {
    return R"({"error":"","shop":{"name":"Busy"},")" + key + R"(":[ )" + entry(1, "printed", "\"6.00\"") + " ,\n" +
           second + "," + entry(3, "failed", "2") + R"(],"awaiting":[]})" + tail;
  };
  struct Case {
    const char* what;
    std::string body;
    bool ok;
    std::string secondStatus;
    bool byEntries = true;  // read entry by entry, the writing of each kept
  };
  // The order of the rows matters, since each reply is read against what the ones before it left
  // behind. "The same again" means something only after the first row, and the last row shows that
  // three refused replies do not spoil the next reading. The escaped key still decodes to "today",
  // but its entries are not kept as written.
  const Case cases[] = {
      {"a first reading", day("today", entry(2, "processing", "4.5")), true, "processing"},
      {"the same again, every entry seen", day("today", entry(2, "processing", "4.5")), true, "processing"},
      {"one entry changed", day("today", entry(2, "printed", "4.5")), true, "printed"},
      {"the key in another case", day("Today", entry(2, "printed", "4.5")), true, "printed"},
      {"the key written with an escape", day("tod\\u0061y", entry(2, "failed", "4.5")), true, "failed", false},
      {"an entry that is not an order", day("today", "7"), false, ""},
      {"an entry whose price is not a number", day("today", entry(2, "printed", "\"abc\"")), false, ""},
      {"text after the reply", day("today", entry(2, "printed", "4.5"), "<b>Warning</b>"), false, ""},
      {"readable again", day("today", entry(2, "printed", "4.5")), true, "printed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sim().fault({{"script", "shop_info.php"}, {"body", c.body}});
    auto info = shopInfo(pairingOf(cfg));
    // The message needs its own test of info: when a reply that should be refused is accepted,
    // this fails while info holds a value and has no error to read.
    ASSERT_EQ(static_cast<bool>(info), c.ok) << (info ? "" : info.error().text);
    if (!c.ok) continue;
    EXPECT_EQ(info->Shop.Name, "Busy");
    ASSERT_EQ(info->Today.size(), 3u);
    EXPECT_EQ(info->Today[0].JobID, 1);
    EXPECT_EQ(info->Today[0].Price, 6.0);
    EXPECT_EQ(info->Today[0].Pages, 3);
    EXPECT_EQ(info->Today[1].Status, c.secondStatus);
    EXPECT_EQ(info->Today[1].Price, 4.5);
    EXPECT_EQ(info->Today[2].Status, "failed");
    ASSERT_EQ(info->TodayWritten.size(), c.byEntries ? 3u : 0u);
    // The kept text must equal a fresh writing of the fields just read. An old text wrongly reused
    // for a changed entry, such as order 2 going from processing to printed, would differ here.
    for (size_t i = 0; i < info->TodayWritten.size(); ++i)
      EXPECT_EQ(*info->TodayWritten[i], json::dump(json::write(info->Today[i])));
  }

  // New orders at the top move every entry seen before; then the list in another order.
  std::string moved[] = {
      R"({"today":[)" + entry(5, "processing", "1") + "," + entry(4, "processing", "1") + "," +
          entry(1, "printed", "\"6.00\"") + "," + entry(2, "printed", "4.5") + "," + entry(3, "failed", "2") + "]}",
      R"({"today":[)" + entry(3, "failed", "2") + "," + entry(1, "printed", "\"6.00\"") + "," +
          entry(5, "printed", "1") + "]}",
  };
  // In the first list order 1 moves from the first place to the third, so an entry must be
  // recognised by its content and not its position. In the second, order 5 comes back as printed
  // after processing, so knowing its id is not enough either.
  const std::vector<std::vector<std::pair<int64_t, std::string>>> want = {
      {{5, "processing"}, {4, "processing"}, {1, "printed"}, {2, "printed"}, {3, "failed"}},
      {{3, "failed"}, {1, "printed"}, {5, "printed"}},
  };
  // The bound matches the two lists in moved and want; a further list needs it raised too.
  for (size_t k = 0; k < 2; ++k) {
    sim().fault({{"script", "shop_info.php"}, {"body", moved[k]}});
    auto info = shopInfo(pairingOf(cfg));
    ASSERT_TRUE(info) << info.error().text;
    std::vector<std::pair<int64_t, std::string>> got;
    for (const auto& t : info->Today) got.emplace_back(t.JobID, t.Status);
    EXPECT_EQ(got, want[k]);
    ASSERT_EQ(info->TodayWritten.size(), info->Today.size());
    for (size_t i = 0; i < info->Today.size(); ++i)
      EXPECT_EQ(*info->TodayWritten[i], json::dump(json::write(info->Today[i])));
  }
}

// The pure parts of the portal client: form encoding, reply decoding, the pairing fields and the
// address rules.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>

#include "api/portal.h"
#include "base/http_client.h"

using namespace agent;

// A form is written in byte order of its names, whatever order it was filled in, so {b:2, a:1}
// gives "a=1&b=2". A name with several values is repeated once for each, in their given order, and
// a blank value still keeps its "=". Only ASCII letters, digits and the four signs "-_.~" pass
// unescaped. A blank becomes "+", and other bytes become "%" with two capital hex digits, so the
// two bytes of an accented e give "%C3%A9".
TEST(FormEncode, NamesAscendingAndFormEscaping) {
  struct Case {
    Form form;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{{"b", {"2"}}, {"a", {"1"}}}, "a=1&b=2"},
      {{{"q", {"two words"}}}, "q=two+words"},
      {{{"k", {"-_.~AZaz09"}}}, "k=-_.~AZaz09"},
      {{{"k", {"a+b&c=d/e?f%g"}}}, "k=a%2Bb%26c%3Dd%2Fe%3Ff%25g"},
      {{{"name", {"caf\xc3\xa9"}}}, "name=caf%C3%A9"},
      {{{"x y", {""}}}, "x+y="},
      {{{"B", {"1"}}, {"a", {"2"}}}, "B=1&a=2"},  // byte order: capitals first
      {{{"multi", {"1", "2"}}}, "multi=1&multi=2"},
      {{{"secret", {"*'()!"}}}, "secret=%2A%27%28%29%21"},
  };
  for (const auto& c : cases) EXPECT_EQ(formEncode(c.form), c.want);
}

namespace {

// Holds one member for each kind of value the decoder has to fill. The optional ones start empty,
// so a missing or null value can be told apart from a real 0, while the plain ones keep their
// defaults in that case.
struct Rec {
  int64_t N = 0;
  std::string S;
  std::optional<int64_t> P;
  std::optional<double> F;
  bool B = false;
  // The decoder passes in a visitor, which gets each JSON name together with the member it fills.
  // The names here are lower case, yet the cases also send "N" and "S", because matching ignores
  // case.
  template <class V>
  void fields(V& v) {
    v("n", N);
    v("s", S);
    v("p", P);
    v("f", F);
    v("b", B);
  }
};

// Refusals quote the start of the body after this text, so the expected errors below are built by
// adding the quoted part to it.
const std::string kPrefix = "the server sent back something unexpected: ";

}  // namespace

// Stray text before the opening brace is skipped, as with a warning line printed ahead of the
// reply, but after the closing brace only white space may follow. A bare null counts as an empty
// reply, though not with other bytes in front of it. Integers must be plain digits within 64 bits:
// 5.5, 1e3 and 9223372036854775808, one above the largest value, are all refused, and so is a
// number in quotes.
TEST(ParseJSON, ReadsWhatFitsAndRefusesWhatDoesNot) {
  // Long enough to be shortened in the error. The tags before the filler take 45 bytes, so a cut
  // at 200 leaves 155 of the 300 x's.
  std::string html = "<html><head><title>Error</title></head><body>" + std::string(300, 'x') + "</body></html>";
  // The quoted body is cut to 200 bytes before it is trimmed. That order shows in the case of 300
  // blanks, which gives just "..."; trimming first would have left nothing to mark as cut.
  std::string html200 = html.substr(0, 200) + "...";
  struct Case {
    std::string body;
    // Decides which of the later members count: n, s and p are compared after a success, error
    // after a refusal.
    bool ok;
    int64_t n = 0;
    std::string s = "";
    std::optional<int64_t> p = std::nullopt;
    std::string error = "";
  } cases[] = {
      {R"({"n":5,"s":"x"})", true, 5, "x"},
      {"Warning: include() failed on line 3\n{\"n\":7}", true, 7},
      {"\xEF\xBB\xBF{\"n\":8}", true, 8},  // a byte-order mark is stray text like any other
      {R"({"N":9,"S":"case"})", true, 9, "case"},
      {R"({"n":1,"unknown":{"deep":[1,2]}})", true, 1},
      {R"({"n":null,"s":null,"p":null})", true, 0, "", std::nullopt},
      {R"({"p":12})", true, 0, "", 12},
      {"null", true},
      {"  {\"n\":3}  \n", true, 3},
      {R"({"n":"5"})", false, 0, "", std::nullopt, kPrefix + R"({"n":"5"})"},
      {R"({"n":5.5})", false, 0, "", std::nullopt, kPrefix + R"({"n":5.5})"},
      {R"({"n":1e3})", false, 0, "", std::nullopt, kPrefix + R"({"n":1e3})"},
      {R"({"n":9223372036854775808})", false, 0, "", std::nullopt, kPrefix + R"({"n":9223372036854775808})"},
      {R"({"b":"true"})", false, 0, "", std::nullopt, kPrefix + R"({"b":"true"})"},
      {R"({"n":1} trailing)", false, 0, "", std::nullopt, kPrefix + R"({"n":1} trailing)"},
      {R"({"n":1}{"n":2})", false, 0, "", std::nullopt, kPrefix + R"({"n":1}{"n":2})"},
      {"", false, 0, "", std::nullopt, kPrefix},
      {std::string(300, ' '), false, 0, "", std::nullopt, kPrefix + "..."},
      {"  padded  ", false, 0, "", std::nullopt, kPrefix + "padded"},
      {html, false, 0, "", std::nullopt, kPrefix + html200},
      {"[1,2]", false, 0, "", std::nullopt, kPrefix + "[1,2]"},
      {"\"text\"", false, 0, "", std::nullopt, kPrefix + "\"text\""},
      {"oops {\"n\":", false, 0, "", std::nullopt, kPrefix + "oops {\"n\":"},
      {"\xEF\xBB\xBFnull", false, 0, "", std::nullopt, kPrefix + "\xEF\xBB\xBFnull"},
  };
  for (const auto& c : cases) {
    // A new record for each case, since members that a body doesn't mention keep what they held
    // before.
    Rec r;
    auto res = parseJSON(c.body, r);
    // Must be an ASSERT: the branches below read either the record or the error, and the error
    // exists only after a refusal.
    ASSERT_EQ(res.has_value(), c.ok) << c.body;
    if (c.ok) {
      EXPECT_EQ(r.N, c.n) << c.body;
      EXPECT_EQ(r.S, c.s) << c.body;
      EXPECT_EQ(r.P, c.p) << c.body;
    } else {
      EXPECT_EQ(res.error().text, c.error) << c.body;
    }
  }
}

TEST(ParseJSON, ForgivesBrokenTextInsideStrings) {
  // One stray byte in a customer's file name must not make every poll fail.
  struct Case {
    std::string body, want;
  } cases[] = {
      {"{\"s\":\"bad\xff name.pdf\"}", "bad\xEF\xBF\xBD name.pdf"},
      {"{\"s\":\"cut \xE2\x82\"}", "cut \xEF\xBF\xBD"},
      {R"({"s":"lone \ud800 half"})", "lone \xEF\xBF\xBD half"},
      {R"({"s":"low \udc00 first"})", "low \xEF\xBF\xBD first"},
      {R"({"s":"pair \ud83d\ude00"})", "pair \xF0\x9F\x98\x80"},
      {R"({"s":"\ud800\ud83d\ude00"})", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {R"({"s":"escaped \\ud800 stays"})", "escaped \\ud800 stays"},
  };
  for (const auto& c : cases) {
    Rec r;
    auto res = parseJSON(c.body, r);
    // The message is put together only on failure, so asking for the error here is fine even
    // though a success has none.
    ASSERT_TRUE(res) << c.body << ": " << res.error().text;
    EXPECT_EQ(r.S, c.want) << c.body;
  }
}

TEST(ParseJSON, ABodyTooDeepIsRefusedNotCrashedOn) {
  // Makes one object holding the given number of nested arrays, so the nesting is levels + 1 in
  // all.
  auto deep = [](int levels) {
    return "{\"x\":" + std::string(static_cast<size_t>(levels), '[') + std::string(static_cast<size_t>(levels), ']') +
           "}";
  };
  Rec r;
  // The outer object uses up one level, which makes kMaxDepth - 1 arrays the deepest body still
  // taken. Rec has no member "x", so the limit holds for values that are only skipped too.
  EXPECT_TRUE(parseJSON(deep(json::kMaxDepth - 1), r));
  // The first value is one level too many and pins the exact edge. The second is deep enough that
  // a decoder recursing without a limit could run out of stack.
  for (int levels : {json::kMaxDepth, 20000}) {
    auto res = parseJSON(deep(levels), r);
    ASSERT_FALSE(res) << levels;
    // Only the start is compared, as a long body is quoted in shortened form.
    EXPECT_TRUE(res.error().text.starts_with("the server sent back something unexpected: {\"x\":[[[")) << levels;
  }
  // mark_printed.php replies are read as a free-form table, whose values are copied whole.
  std::map<std::string, json::Json> any;
  EXPECT_FALSE(parseJSON(deep(20000), any));
}

// One full reply goes through nested records, lists and a table of rates. The null pages and price
// must leave their optionals empty, not 0, so that a value that wasn't sent can be told from a
// count or price of nothing.
TEST(ParseJSON, FillsThePortalRecords) {
  ShopInfo info;
  auto res = parseJSON(R"({"error":"","shop":{"id":3,"name":"Corner","shop_code":"C1","open":true,
      "supply_status":"low_ink","counter_approval":true,"print_types":["bw","a3"],"rates":{"bw":2,"a3":7.5},
      "upload_url":"https://u/C1"},"agent":{"latest_version":"v5.3","download_url":"https://d"},
      "announcement":"Closed Sunday","brand":"B","today":[{"job_id":4,"order_label":"#4","pages":null,
      "copies":2,"price":null,"time":"9:00 AM","status":"printed"}],"awaiting":[{"job_id":8},{"job_id":9}]})",
                       info);
  ASSERT_TRUE(res) << res.error().text;
  EXPECT_EQ(info.Shop.ID, 3);
  EXPECT_EQ(info.Shop.SupplyStatus, "low_ink");
  EXPECT_TRUE(info.Shop.CounterApproval);
  // Rates is optional and is dereferenced on the next line, so the test has to stop here if it is
  // empty.
  ASSERT_TRUE(info.Shop.Rates);
  EXPECT_EQ(info.Shop.Rates->at("a3"), 7.5);
  EXPECT_EQ(info.Agent.LatestVersion, "v5.3");
  // Guards the [0] below, since indexing an empty list is undefined behaviour.
  ASSERT_EQ(info.Today.size(), 1u);
  EXPECT_FALSE(info.Today[0].Pages);
  EXPECT_FALSE(info.Today[0].Price);
  EXPECT_EQ(info.Today[0].Copies, 2);
  ASSERT_EQ(info.Awaiting.size(), 2u);
  EXPECT_EQ(info.Awaiting[1].JobID, 9);

  // An empty object is a valid reply. Rates then stays unset, which is different from a table
  // without entries.
  ShopInfo bare;
  ASSERT_TRUE(parseJSON("{}", bare));
  EXPECT_FALSE(bare.Shop.Rates);  // written as null in the state snapshot

  // The null success stays empty here, so "not said" remains distinct from "no".
  PendingJob job;
  ASSERT_TRUE(parseJSON(R"({"job_id":5,"pages":3,"price":12.5,"needs_approval":true,"success":null})", job));
  EXPECT_EQ(job.Pages, 3);
  EXPECT_EQ(job.Price, 12.5);
  EXPECT_TRUE(job.NeedsApproval);
  EXPECT_FALSE(job.Success);

  // A free-form table, as mark_printed.php replies are read.
  std::map<std::string, json::Json> any;
  ASSERT_TRUE(parseJSON(R"({"success":true,"n":[1,{"a":null}]})", any));
  // Nested arrays and objects keep their shape in the table, and a null stays an explicit null
  // value.
  EXPECT_EQ(any["n"][1]["a"], nullptr);
  EXPECT_FALSE(parseJSON("[1]", any));
}

// The pairing fields replace the caller's whole list of values and are not added to it: kiosk_id
// goes from {"1", "2"} to just {"42"}. Fields with other names, such as job_id, go through
// untouched.
TEST(Form, SetsThePairingFieldsOverTheCallersOwn) {
  Config cfg;
  cfg.KioskID = 42;
  cfg.Secret = "s3cr3t";
  Form given{{"secret", {"mine"}}, {"kiosk_id", {"1", "2"}}, {"job_id", {"7"}}};
  Form f = form(pairingOf(cfg), given);
  EXPECT_EQ(f, (Form{{"job_id", {"7"}}, {"kiosk_id", {"42"}}, {"secret", {"s3cr3t"}}}));
  // The merge works on a copy, so the caller can use the same form again.
  EXPECT_EQ(given.at("secret"), std::vector<std::string>{"mine"});

  // Without a pairing both fields are still sent, with kiosk_id as "0", and not left out.
  Config unpaired;
  EXPECT_EQ(form(pairingOf(unpaired)), (Form{{"kiosk_id", {"0"}}, {"secret", {""}}}));
  // The id is written as it stands, sign included, with no check of its range.
  unpaired.KioskID = -3;
  EXPECT_EQ(form(pairingOf(unpaired)).at("kiosk_id"), std::vector<std::string>{"-3"});
}

TEST(PortalAddress, PlainHttpOnlyForLoopback) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://portal.example/api/x.php", true},
      {"http://127.0.0.1:8080/api/x.php", true},
      {"http://127.9.9.9/api/x.php", true},
      {"http://localhost/api/x.php", true},
      {"HTTP://LOCALHOST:1/api/x.php", true},
      {"http://[::1]:8080/api/x.php", true},
      {"http://portal.example/api/x.php", false},
      {"http://10.0.0.1/api/x.php", false},
      {"http://128.0.0.1/api/x.php", false},
      {"http://localhost.portal.example/api/x.php", false},
      {"http://127.0.0.1.nip.example/api/x.php", false},
      {"http://[::2]/api/x.php", false},
  };
  for (const auto& c : cases) {
    auto r = checkPortalAddress(c.url);
    EXPECT_EQ(r.has_value(), c.ok) << c.url;
    // The check above doesn't end the test, so the error is read only when there is one.
    if (!r) {
      EXPECT_EQ(r.error().text, "The server address must start with https://");
    }
  }
}

// Parsing also tidies the address: a missing path becomes "/", the fragment is dropped, and blanks
// and bytes outside ASCII in path and query are percent-encoded. The scheme is put in lower case,
// but the host keeps its letters. User names, control characters, broken escapes and ports above
// 65535 or with letters in them make the whole address fail.
TEST(Url, ParsesStrictly) {
  struct Case {
    const char* in;
    const char* str;  // nullptr: refused
    // Written without brackets for IPv6; str() puts them back, so "[::1]" has the host "::1".
    const char* host = "";
    int port = 0;
  } cases[] = {
      {"https://portal.example", "https://portal.example/", "portal.example"},
      {"HTTPS://Portal.Example:8443/api/x.php?a=1#frag", "https://Portal.Example:8443/api/x.php?a=1", "Portal.Example",
       8443},
      {"http://127.0.0.1:5/files/a b.pdf?n=x y", "http://127.0.0.1:5/files/a%20b.pdf?n=x%20y", "127.0.0.1", 5},
      {"http://[::1]:99/x", "http://[::1]:99/x", "::1", 99},
      {"http://h/caf\xc3\xa9.pdf", "http://h/caf%C3%A9.pdf", "h"},
      {"http://h?q", "http://h/?q", "h"},
      {"http://h:/x", "http://h/x", "h"},
      {"ftp://h/x.pdf", nullptr},
      {"portal.example/api", nullptr},
      {"http://", nullptr},
      {"http:/h/x", nullptr},
      {"http://user:pw@h/", nullptr},
      {"http://h:99999/", nullptr},
      {"http://h:8o/", nullptr},
      {"http://h h/", nullptr},
      {"http://h/\n", nullptr},
      {"http://h/%zz", nullptr},
      {"http://[::1/", nullptr},
      {"http://[fe80::1%25eth0]/", nullptr},
      {"http://h\\evil/", nullptr},
      // IPv6 in brackets: the plain written forms only, the same on every system.
      {"http://[::ffff:127.0.0.1]/", "http://[::ffff:127.0.0.1]/", "::ffff:127.0.0.1"},
      {"http://[1:2:3:4:5:6:7::]/", "http://[1:2:3:4:5:6:7::]/", "1:2:3:4:5:6:7::"},
      {"http://[FE80::A]:8/", "http://[FE80::A]:8/", "FE80::A", 8},
      {"http://[::]/", "http://[::]/", "::"},
      {"http://[1::2:3:4:5:6:7:8]/", nullptr},  // "::" standing for no group
      {"http://[1:2:3:4:5:6:7]/", nullptr},
      {"http://[1:2:3:4:5:6:7:8:9]/", nullptr},
      {"http://[::1::2]/", nullptr},
      {"http://[:1::2]/", nullptr},
      {"http://[12345::1]/", nullptr},
      {"http://[::ffff:127.0.0.01]/", nullptr},
      {"http://[::ffff:127.1]/", nullptr},
      {"http://[127.0.0.1]/", nullptr},
      {"http://[fe80::1%eth0]/", nullptr},
      {"http://[[::1]]/", nullptr},
      {"http://[]/", nullptr},
  };
  for (const auto& c : cases) {
    auto u = parseUrl(c.in);
    // A refused address has no parts to compare, so the loop moves on before anything below
    // dereferences the result.
    if (!c.str) {
      EXPECT_FALSE(u) << c.in << " gave " << (u ? u->str() : "");
      continue;
    }
    ASSERT_TRUE(u) << c.in << ": " << u.error().text;
    EXPECT_EQ(u->str(), c.str);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
  }
}

// Relative targets start from the folder of the base, /api/sub/. Each "../" takes off one folder
// and any beyond the root are ignored, so "../../../y" gives "/y". A query alone keeps the base's
// path, while an empty target or a bare fragment keeps its query too. An https base may lead to an
// http target here; the loopback rule is a separate check.
TEST(Url, ResolvesRedirectTargets) {
  auto base = parseUrl("https://p.example/api/sub/x.php?k=1").value();
  struct Case {
    const char* ref;
    const char* want;
  } cases[] = {
      {"https://q.example/y", "https://q.example/y"},
      {"//q.example/y", "https://q.example/y"},
      {"/top", "https://p.example/top"},
      {"y.php", "https://p.example/api/sub/y.php"},
      {"../y.php?z=2", "https://p.example/api/y.php?z=2"},
      {"../../../y", "https://p.example/y"},
      {"./", "https://p.example/api/sub/"},
      {"?only=query", "https://p.example/api/sub/x.php?only=query"},
      {"", "https://p.example/api/sub/x.php?k=1"},
      {"#frag", "https://p.example/api/sub/x.php?k=1"},
      {"http://p.example/plain", "http://p.example/plain"},
  };
  for (const auto& c : cases) {
    auto u = resolveUrl(base, c.ref);
    ASSERT_TRUE(u) << c.ref << ": " << u.error().text;
    EXPECT_EQ(u->str(), c.want) << c.ref;
  }
  // A target with a scheme of its own isn't joined to the base, and schemes other than http and
  // https are refused.
  EXPECT_FALSE(resolveUrl(base, "javascript:alert(1)"));
}

// The function takes a bare host, with no brackets, port, zone or blanks around it. IPv6 loopback
// may be written short or in full, and an IPv4 address mapped into IPv6 counts if the inner
// address is in the 127 block.
TEST(Url, LoopbackHosts) {
  for (const char* h : {"localhost", "LocalHost", "127.0.0.1", "127.255.0.9", "::1", "0:0:0:0:0:0:0:1",
                        "::ffff:127.0.0.1", "0000:0000:0000:0000:0000:0000:0000:0001", "::0001"})
    EXPECT_TRUE(isLoopbackHost(h)) << h;
  for (const char* h : {"", "localhost.", "127.0.0.01", "127.1", "0x7f.0.0.1", "::", "::2", "10.0.0.1", "example.com",
                        "::ffff:10.0.0.1",
                        // Forms some systems' address parsers take, which are no plain address.
                        "2130706433", "0177.0.0.1", "127.0.0.1:80", " 127.0.0.1", "127.0.0.1 ", "127.0.0.1.", "[::1]",
                        "[::1]:80", "::1%1", "::1%lo", "0::0::1", "::ffff:127.0.0.01"})
    EXPECT_FALSE(isLoopbackHost(h)) << h;
}

// This reader is more lenient than parseJSON. Numbers may come as text with blanks around them,
// 2.0 counts as the whole number 2, and flags may be 0, 1 or their text forms. A bad field in an
// order with a usable id still gives a job, with the reason in Unusable. An id of 0 is fine by
// itself, but together with a bad field the reply is an error.
TEST(ReadPendingJob, ReadsFieldsAsPortalsWriteThem) {
  // What each reply gives: the fields read, or the sentence of a job that cannot be used, or (both
  // empty) an unexpected reply.
  struct Case {
    std::string body;
    // May be null where only the sentence matters.
    std::function<void(const PendingJob&)> check;
    std::string unusable;
  } cases[] = {
      {R"({"job_id":"17","copies":"2","price":"2.00","pages":" 3 ","needs_approval":0,"order_no":"1017"})",
       [](const PendingJob& j) {
         EXPECT_EQ(j.JobID, 17);
         EXPECT_EQ(j.Copies, 2);
         // An empty optional never equals a number, so this also proves that the price was read.
         EXPECT_EQ(j.Price, 2.0);
         EXPECT_EQ(j.Pages, 3);
         EXPECT_FALSE(j.NeedsApproval);
         EXPECT_EQ(j.OrderNo, 1017);
       },
       ""},
      {R"({"job_id":4,"needs_approval":"1","success":1,"price":"-1.5e1"})",
       [](const PendingJob& j) {
         EXPECT_TRUE(j.NeedsApproval);
         EXPECT_EQ(j.Success, true);
         // Prices in text may have a sign and an exponent: -1.5e1 is -15.
         EXPECT_EQ(j.Price, -15.0);
       },
       ""},
      {R"({"job_id":4,"needs_approval":"0","success":"true","copies":2.0})",
       [](const PendingJob& j) {
         EXPECT_FALSE(j.NeedsApproval);
         EXPECT_EQ(j.Success, true);
         EXPECT_EQ(j.Copies, 2);
       },
       ""},
      {R"({"job_id":4,"needs_approval":""})", [](const PendingJob& j) { EXPECT_FALSE(j.NeedsApproval); }, ""},
      {R"({"job_id":4,"pages":"","price":""})",
       [](const PendingJob& j) {
         EXPECT_FALSE(j.Pages) << "empty text is no value";
         EXPECT_FALSE(j.Price);
       },
       ""},
      {R"({"JOB_ID":"0"})", [](const PendingJob& j) { EXPECT_EQ(j.JobID, 0); }, ""},
      {R"({"job_id":5,"order_label":"#5","price":"two"})",
       [](const PendingJob& j) {
         EXPECT_EQ(j.JobID, 5);
         EXPECT_EQ(j.OrderLabel, "#5") << "the fields that fit are read";
       },
       "The portal sent this order with a price that is not a number."},
      {R"({"job_id":"5","copies":"1.5"})", nullptr,
       "The portal sent this order with a number of copies that is not a whole number."},
      {R"({"job_id":5,"needs_approval":2})", nullptr,
       "The portal sent this order with an approval flag that is neither yes nor no."},
      {R"({"job_id":5,"file_url":["a"]})", nullptr, "The portal sent this order with a file address that is not text."},
      {R"({"job_id":5,"copies":"0x10"})", nullptr,
       "The portal sent this order with a number of copies that is not a whole number."},
      {R"({"job_id":5,"price":"inf"})", nullptr, "The portal sent this order with a price that is not a number."},
      {R"({"job_id":5,"price":"1e400"})", nullptr, "The portal sent this order with a price that is not a number."},
      {R"({"job_id":5,"copies":"99999999999999999999"})", nullptr,
       "The portal sent this order with a number of copies that is not a whole number."},
      // Without a job id that can be read, nothing was handed out that could be reported.
      {R"({"job_id":"seven","price":"two"})", nullptr, ""},
      {R"({"job_id":0,"price":"two"})", nullptr, ""},
      {R"({"price":"two"})", nullptr, ""},
      {R"(["job_id",5])", nullptr, ""},
  };
  for (const auto& c : cases) {
    auto r = readPendingJob(c.body);
    // Neither a check nor a sentence marks a reply that must be refused as a whole.
    if (!c.check && c.unusable.empty()) {
      ASSERT_FALSE(r) << c.body;
      EXPECT_TRUE(r.error().text.starts_with("the server sent back something unexpected: ")) << r.error().text;
      continue;
    }
    ASSERT_TRUE(r) << c.body << ": " << r.error().text;
    // Also compared for good orders, where it must be empty, so a usable job can't carry a
    // complaint unnoticed.
    EXPECT_EQ(r->Unusable, c.unusable) << c.body;
    // Calling an empty std::function throws, hence the test.
    if (c.check) c.check(*r);
  }
}

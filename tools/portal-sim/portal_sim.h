#pragma once

// A simulated portal for tests and demos: the six scripts under /api/ over in-memory shops,
// kiosks and jobs, generated job files under /files/, and an admin API under /sim/ (JSON) to set
// the scene, read back what the agent sent, and inject faults. It listens on 127.0.0.1 only.
//
// In-process use:
//   agent::sim::PortalSim sim;
//   int port = sim.start(0).value();
//   sim.addShop({.ShopCode = "S1", .Name = "Corner Print"});
//   auto job = sim.addJob({.ShopCode = "S1", .FileKind = "pdf"});
//   ... sim.waitForRequest("mark_printed.php", 0, 5s) ...
// The same operations are reachable over HTTP (README.md) for browser tests and shell demos.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json_record.h"
#include "base/result.h"

namespace agent {
struct Config;
}

namespace agent::sim {

struct SimShop {
  int64_t ID = 0;  // given by the simulator
  std::string ShopCode{};
  std::string Name = "Demo Print Shop";
  bool Open = true;
  std::string SupplyStatus = "ok";
  bool CounterApproval = false;
  std::vector<std::string> PrintTypes = {"bw", "color"};
  std::map<std::string, double> Rates = {{"bw", 2}, {"color", 10}};
  std::string CustomerMessage{};
  std::string UploadURL{};  // empty: https://print.example/u/<shop code>
  std::string Announcement{};
  std::string Brand{};
  std::string LatestVersion = "v5.2";
  std::string ReleaseNotes{};
  std::string DownloadURL{};

  template <class V>
  void fields(V& v) {
    v("id", ID);
    v("shop_code", ShopCode);
    v("name", Name);
    v("open", Open);
    v("supply_status", SupplyStatus);
    v("counter_approval", CounterApproval);
    v("print_types", PrintTypes);
    v("rates", Rates);
    v("customer_message", CustomerMessage);
    v("upload_url", UploadURL);
    v("announcement", Announcement);
    v("brand", Brand);
    v("latest_version", LatestVersion);
    v("release_notes", ReleaseNotes);
    v("download_url", DownloadURL);
  }
};

// Job statuses, as the portal words them: pending (not yet handed out), awaiting_approval,
// processing (handed out to print), printed, failed, rejected, cancelled.
struct SimJob {
  int64_t JobID = 0;             // given by the simulator when 0
  std::string ShopCode{};        // empty: the first shop
  int64_t OrderNo = 0;           // 0: 1000 + job id
  std::string OrderLabel{};      // empty: "#" and the order number
  std::string FileURL{};         // empty: a file served by the simulator, of FileKind and FileSize
  std::string FileKind = "pdf";  // pdf, jpg, jpeg or png
  int64_t FileSize = 0;          // bytes of the served file; 0: as small as it comes
  std::string CustomerMobile = "9876543210";
  int64_t Copies = 1;
  std::string OriginalFilename{};  // empty: "document" and the kind's extension
  std::string FitMode = "fit";
  std::string ColorMode = "bw";
  std::string PrinterType = "bw";
  std::string Sides = "single";
  std::string Quality = "normal";
  std::string Paper = "a4";
  std::string CustomPages{};
  std::optional<int64_t> Pages = 1;
  std::optional<double> Price = 2;
  bool NeedsApproval = false;
  std::string Status = "pending";
  std::string Time{};  // empty: the time of adding, as 10:42 AM
  // Sent as portals built on PHP and SQL send it: every number as text ("2.00"), the flags as 0 and 1.
  bool PhpTypes = false;
  // Read back only:
  int64_t Handed = 0;             // times get_pending_job.php handed it out
  std::optional<bool> Printed{};  // what mark_printed.php said last
  std::string Decision{};         // what job_decision.php said last

  template <class V>
  void fields(V& v) {
    v("job_id", JobID);
    v("shop_code", ShopCode);
    v("order_no", OrderNo);
    v("order_label", OrderLabel);
    v("file_url", FileURL);
    v("file_kind", FileKind);
    v("file_size", FileSize);
    v("customer_mobile", CustomerMobile);
    v("copies", Copies);
    v("original_filename", OriginalFilename);
    v("fit_mode", FitMode);
    v("color_mode", ColorMode);
    v("printer_type", PrinterType);
    v("sides", Sides);
    v("quality", Quality);
    v("paper", Paper);
    v("custom_pages", CustomPages);
    v("pages", Pages);
    v("price", Price);
    v("needs_approval", NeedsApproval);
    v("status", Status);
    v("time", Time);
    v("php_types", PhpTypes);
    v("handed", Handed);
    v("printed", Printed);
    v("decision", Decision);
  }
};

struct SimKiosk {
  int64_t KioskID = 0;   // given by the simulator when 0
  std::string Secret{};  // empty: 32 random hex digits
  std::string ShopCode{};
  std::string MachineID{};
  bool Revoked = false;
  std::map<std::string, std::string> LastReport{};  // fields of the last agent_report.php

  template <class V>
  void fields(V& v) {
    v("kiosk_id", KioskID);
    v("secret", Secret);
    v("shop_code", ShopCode);
    v("machine_id", MachineID);
    v("revoked", Revoked);
    v("last_report", LastReport);
  }
};

// What to do to the next matching request(s) instead of, or on top of, the normal reply.
// A fault that replaces the reply (body, body_hex, garbage, invalid_credentials, drop before_reply) leaves
// the portal's state as it was; the others (delay, status, junk, slow, stall, gzip, mid_body drop) let the
// script do its work and change only how the reply travels.
struct Fault {
  std::string Script{};               // "get_pending_job.php", ..., "files", any other path without "/", or "*"
  int64_t Times = 1;                  // requests it applies to; 0: until cleared
  int64_t DelayMs = 0;                // wait before the reply headers
  int64_t Status = 0;                 // reply status instead of the script's
  std::optional<std::string> Body{};  // reply body instead of the script's
  std::string BodyHex{};              // the same as hex digits, for bytes that JSON text cannot carry
  std::string Junk{};                 // text sent in front of the body
  int64_t SlowMs = 0;                 // the body trickles out over this long (headers at once)
  int64_t StallMs = 0;                // halfway through the body, nothing is sent for this long
  std::string Drop{};                 // "before_reply": close without answering; "mid_body": close halfway through
  std::optional<int64_t> CutAfter{};  // the connection closes after this many bytes of the body
  std::string Location{};             // a Location header (with a 3xx Status)
  bool InvalidCredentials = false;    // the body is the portal's "Invalid kiosk credentials" refusal
  bool Garbage = false;               // the body is an HTML error page
  bool Gzip = false;                  // gzip the body when the request accepts it

  template <class V>
  void fields(V& v) {
    v("script", Script);
    v("times", Times);
    v("delay_ms", DelayMs);
    v("status", Status);
    v("body", Body);
    v("body_hex", BodyHex);
    v("junk", Junk);
    v("slow_ms", SlowMs);
    v("stall_ms", StallMs);
    v("drop", Drop);
    v("cut_after", CutAfter);
    v("location", Location);
    v("invalid_credentials", InvalidCredentials);
    v("garbage", Garbage);
    v("gzip", Gzip);
  }
};

// Random faults for soak tests: each matching request gets one fault with probability Rate.
struct Chaos {
  double Rate = 0;  // 0: off
  int64_t Seed = 1;
  std::vector<std::string> Scripts{};  // empty: every /api/ script and the files
  // Kinds to pick from: delay, status, garbage, junk, slow, drop, invalid_credentials.
  std::vector<std::string> Kinds = {"delay", "status", "garbage", "junk", "slow", "drop", "invalid_credentials"};
  int64_t MaxDelayMs = 2000;

  template <class V>
  void fields(V& v) {
    v("rate", Rate);
    v("seed", Seed);
    v("scripts", Scripts);
    v("kinds", Kinds);
    v("max_delay_ms", MaxDelayMs);
  }
};

// One request as the simulator received it.
struct RecordedRequest {
  int64_t Seq = 0;         // 1, 2, ... in arrival order
  int64_t Connection = 0;  // which TCP connection carried it (1, 2, ...)
  int64_t TimeMs = 0;      // since the simulator started
  std::string Method{};
  std::string Path{};  // without the query
  std::string Query{};
  std::string Script{};                                          // see Fault::Script
  std::map<std::string, std::string> Headers{};                  // lower-case names; repeated ones joined with ", "
  std::map<std::string, std::string> Form{};                     // the first value of each form field of the body
  std::map<std::string, std::vector<std::string>> FormValues{};  // every value
  std::string Body{};
  int64_t Status = 0;   // status of the reply; 0 when the connection was dropped
  std::string Fault{};  // the fault applied, as JSON text; empty for none

  template <class V>
  void fields(V& v) {
    v("seq", Seq);
    v("connection", Connection);
    v("time_ms", TimeMs);
    v("method", Method);
    v("path", Path);
    v("query", Query);
    v("script", Script);
    v("headers", Headers);
    v("form", Form);
    v("form_values", FormValues);
    v("body", Body);
    v("status", Status);
    v("fault", Fault);
  }
};

struct SimStats {
  int64_t Connections = 0;      // TCP connections accepted
  int64_t OpenConnections = 0;  // still open
  int64_t Requests = 0;         // requests outside /sim/

  template <class V>
  void fields(V& v) {
    v("connections", Connections);
    v("open_connections", OpenConnections);
    v("requests", Requests);
  }
};

struct TlsFiles {
  std::filesystem::path certFile{};  // PEM chain
  std::filesystem::path keyFile{};   // PEM private key
};

class PortalSim {
 public:
  PortalSim();
  ~PortalSim();
  PortalSim(const PortalSim&) = delete;
  PortalSim& operator=(const PortalSim&) = delete;

  // Listens on 127.0.0.1:port (0: any free port) and serves on a thread of its own.
  Result<int> start(int port = 0, std::optional<TlsFiles> tls = std::nullopt);
  void stop();
  int port() const;
  // "http://127.0.0.1:PORT", or https with TLS.
  std::string baseUrl() const;

  // Loads {"shops": [...], "jobs": [...], "kiosks": [...]} in the admin API's formats.
  Result<void> seed(const json::Json& scene);
  void reset();

  SimShop addShop(SimShop shop);  // replaces a shop of the same code
  std::optional<SimShop> shop(const std::string& code) const;
  bool setCounterApproval(const std::string& code, bool on);
  SimJob addJob(SimJob job);
  std::optional<SimJob> job(int64_t id) const;
  std::vector<SimJob> jobs() const;
  // Changes the given keys of a job (SimJob's JSON keys).
  Result<SimJob> updateJob(int64_t id, const json::Json& changes);
  // The website's own actions: approving a waiting job hands it out again without approval;
  // cancelling takes it off the awaiting list.
  bool approveJob(int64_t id);
  bool cancelJob(int64_t id);
  SimKiosk addKiosk(SimKiosk kiosk);
  // The portal and its files go away for this long: the port refuses connections and every open
  // one is closed, the admin API's too. Returns once it has begun.
  void outage(std::chrono::milliseconds length);
  // Files answer byte ranges (Range: bytes=N- or bytes=N-M) with 206 and Content-Range, and say
  // Accept-Ranges; off at the start, as on many portals.
  void setRanges(bool on);
  // Pairs an agent with a new kiosk of the shop: this simulator's address, the kiosk's ID and its
  // secret go into cfg; nothing else in it changes.
  SimKiosk pair(Config& cfg, const std::string& shopCode);
  std::vector<SimKiosk> kiosks() const;
  void revokeKiosk(int64_t kioskID);

  void addFault(Fault f);
  void clearFaults();
  void setChaos(Chaos c);

  // Requests with Seq above `since`, of one script or all (empty).
  std::vector<RecordedRequest> requests(const std::string& script = "", int64_t since = 0) const;
  // The first such request, waiting for it up to `limit`.
  std::optional<RecordedRequest> waitForRequest(const std::string& script, int64_t since,
                                                std::chrono::milliseconds limit) const;
  int64_t lastSeq() const;
  void clearRequests();
  SimStats stats() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The files the simulator serves, exposed for tests.
std::string makePdf(int64_t pages, size_t size, const std::string& label);
std::string makePng(size_t size);
std::string makeJpeg(size_t size);
std::string gzipStored(std::string_view data);

// A private certificate authority and a server certificate for 127.0.0.1, localhost and
// portal.test (a name that only a test proxy resolves) signed by it, written as PEM files into
// dir: ca.pem, server.pem, server.key; and cn-only.pem, a certificate for the same key that names
// localhost only in its subject's common name, with no alternative names, as old servers had.
struct TestCerts {
  std::filesystem::path caFile, certFile, keyFile, cnOnlyCertFile;
};
Result<TestCerts> makeTestCerts(const std::filesystem::path& dir);

}  // namespace agent::sim

#pragma once

// The portal client: form-encoded POSTs to the scripts under "/api/" of the portal address,
// answered with JSON objects, and the records those replies fill.
//
// The calls made on behalf of a paired shop take a `Pairing`: the portal address, `kiosk_id` and
// `secret`, copied together from the live settings by the caller (in one hold of whatever lock
// guards them), so that no call sends the pairing of one shop to the portal of another, or the
// kiosk id of one pairing with the secret of the next, and no lock is held across a request.
// Every call blocks for at most the HTTP client's time limit.
//
// A plain http:// portal address is accepted only for a loopback host (for tests and demos);
// any other is refused before anything is sent. Portal calls never follow a redirect to another
// server, since their bodies carry the kiosk secret. Error texts never hold the secret.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "base/result.h"
#include "config/config.h"

namespace agent {

// One print job as the portal hands it out.
struct PendingJob {
  std::string Error;
  int64_t JobID = 0;
  int64_t OrderNo = 0;
  std::string OrderLabel;
  std::string FileURL;
  std::string CustomerMobile;
  int64_t Copies = 0;
  std::string OriginalFilename;
  std::string FitMode;
  std::string ColorMode;
  std::string PrinterType;
  std::string Sides;
  std::string Quality;
  std::string Paper;
  std::string CustomPages;
  std::optional<int64_t> Pages;
  std::optional<double> Price;
  bool NeedsApproval = false;
  std::optional<bool> Success;  // replies of job_decision.php: false when the portal refused
  std::string Status;
  // Not a key: set when the job's id could be read but one of its fields could not, to the sentence
  // that says which ("The portal sent this order with a price that is not a number.").
  std::string Unusable;

  template <class V>
  void fields(V& v) {
    v("error", Error);
    v("job_id", JobID);
    v("order_no", OrderNo);
    v("order_label", OrderLabel);
    v("file_url", FileURL);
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
    v("success", Success);
    v("status", Status);
  }
  bool operator==(const PendingJob&) const = default;
};

// The "shop" object of shop_info.php.
struct ShopDetails {
  int64_t ID = 0;
  std::string Name;
  std::string ShopCode;
  bool Open = false;
  std::string SupplyStatus;
  bool CounterApproval = false;
  std::vector<std::string> PrintTypes;
  std::optional<std::map<std::string, double>> Rates;  // absent when the reply has none (null in the snapshot)
  std::string CustomerMessage;
  std::string UploadURL;

  template <class V>
  void fields(V& v) {
    v("id", ID);
    v("name", Name);
    v("shop_code", ShopCode);
    v("open", Open);
    v("supply_status", SupplyStatus);
    v("counter_approval", CounterApproval);
    v("print_types", PrintTypes);
    v("rates", Rates);
    v("customer_message", CustomerMessage);
    v("upload_url", UploadURL);
  }
  bool operator==(const ShopDetails&) const = default;
};

// The "agent" object of shop_info.php: the newest release.
struct AgentRelease {
  std::string LatestVersion;
  std::string ReleaseNotes;
  std::string DownloadURL;

  template <class V>
  void fields(V& v) {
    v("latest_version", LatestVersion);
    v("release_notes", ReleaseNotes);
    v("download_url", DownloadURL);
  }
  bool operator==(const AgentRelease&) const = default;
};

// One of today's orders, passed to the window unchanged.
struct TodayOrder {
  int64_t JobID = 0;
  std::string OrderLabel;
  std::string PrinterType;
  std::string Status;
  std::optional<int64_t> Pages;
  int64_t Copies = 0;
  std::optional<double> Price;
  std::string Time;

  template <class V>
  void fields(V& v) {
    v("job_id", JobID);
    v("order_label", OrderLabel);
    v("printer_type", PrinterType);
    v("status", Status);
    v("pages", Pages);
    v("copies", Copies);
    v("price", Price);
    v("time", Time);
  }
  bool operator==(const TodayOrder&) const = default;
};

// The reply of shop_info.php.
struct ShopInfo {
  std::string Error;
  ShopDetails Shop;
  AgentRelease Agent;
  std::string Announcement;
  std::string Brand;
  std::vector<TodayOrder> Today;
  std::vector<PendingJob> Awaiting;  // every job still waiting for approval; only job_id is read
  // Beside Today, when the reader has them: each entry as the window's list writes it (compact
  // JSON), shared with the reader's own store so that an entry seen before costs nothing again.
  std::vector<std::shared_ptr<const std::string>> TodayWritten;

  template <class V>
  void fields(V& v) {
    v("error", Error);
    v("shop", Shop);
    v("agent", Agent);
    v("announcement", Announcement);
    v("brand", Brand);
    v("today", Today);
    v("awaiting", Awaiting);
  }
  bool operator==(const ShopInfo&) const = default;
};

// The reply of activate.php.
struct activateResult {
  bool Success = false;  // not read: success is a non-empty secret without an error
  std::string Error;
  int64_t KioskID = 0;
  std::string Secret;
  std::string ShopName;
  std::string ShopCode;

  template <class V>
  void fields(V& v) {
    v("success", Success);
    v("error", Error);
    v("kiosk_id", KioskID);
    v("secret", Secret);
    v("shop_name", ShopName);
    v("shop_code", ShopCode);
  }
  bool operator==(const activateResult&) const = default;
};

// Form fields: name to values. Every call of the agent puts one value under each name.
using Form = std::map<std::string, std::vector<std::string>>;

// The agent's User-Agent text, sent with every portal call and every file download. It is the
// portal's requirement, not a description of the agent: the portal and its file host let only this
// text through, so it must stay exactly as it is, whatever the system or browser.
inline constexpr char kUserAgent[] =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 "
    "Safari/537.36";

// The refusal of a plain http:// address for a host other than a loopback one.
inline constexpr char kNeedHttps[] = "The server address must start with https://";

// application/x-www-form-urlencoded: name=value pairs joined by "&", names ascending; a blank
// as "+", every byte but letters, digits and "-_.~" as %XX.
std::string formEncode(const Form& form);

// Nothing, or the error kNeedHttps for a plain http:// address whose host is not a loopback one.
// Other faults of the address are left to the request, which reports them in its own words.
Result<void> checkPortalAddress(std::string_view url);

// The portal address and the pairing a call on behalf of a paired shop uses, taken together.
struct Pairing {
  std::string Server;  // ServerURL of the settings: no trailing "/"
  int64_t KioskID = 0;
  std::string Secret;
  bool operator==(const Pairing&) const = default;
};
// The pairing of the settings; the caller holds whatever guards them.
Pairing pairingOf(const Config& cfg);

// The given fields (none: an empty set) with kiosk_id and secret set from the pairing, replacing
// given fields of those names. The caller's fields stay as they are.
Form form(const Pairing& pairing, const std::optional<Form>& fields = std::nullopt);

// One request with the agent's headers; the body of any reply (whatever its status), or the
// transport's error. A form, when given, is the body.
Result<std::string> httpDo(std::string_view method, const std::string& url, const std::optional<Form>& fields);

namespace detail {
std::optional<json::Json> decodeReply(std::string_view body);
Error unexpectedReply(std::string_view body);
Result<std::string> postBody(const Pairing& pairing, std::string_view script, const std::optional<Form>& fields);
std::string hideSecret(std::string text, std::string_view secret);
}  // namespace detail

// Fills rec from a reply body: text in front of the first "{" is skipped, keys match without
// regard to case, unknown keys are ignored, null leaves a field empty; anything else that does
// not fit fails with "the server sent back something unexpected: " and the body (cut at 200
// bytes). Invalid UTF-8 is read as U+FFFD. rec may be partly filled after a failure.
template <class R>
Result<void> parseJSON(std::string_view body, R& rec) {
  auto j = detail::decodeReply(body);
  if (!j || !json::read(*j, rec)) return std::unexpected(detail::unexpectedReply(body));
  return {};
}

// A job from a reply body, as fetchPending and decide read it: as parseJSON does, and further a
// number written as text ("2.00", " 3 ") is read as that number, an empty text as no value where
// the field may have none, and 0 and 1 (or "0" and "1") as false and true, as portals built on PHP
// and SQL write them. A job whose id can be read although another field cannot comes back with
// Unusable saying which; without a readable id the reply is unexpected, as for parseJSON.
Result<PendingJob> readPendingJob(std::string_view body);

// POSTs the fields with the pairing fields to ServerURL + "/api/" + script and decodes the reply.
template <class R>
Result<void> post(const Pairing& pairing, std::string_view script, const std::optional<Form>& fields, R& rec) {
  auto body = detail::postBody(pairing, script, fields);
  if (!body) return std::unexpected(body.error());
  auto r = parseJSON(*body, rec);
  if (!r) return std::unexpected(Error(detail::hideSecret(r.error().text, pairing.Secret), r.error().kind));
  return r;
}

// Pairs this computer with a shop: no pairing fields, its own address.
Result<activateResult> activate(std::string_view server, std::string_view shopID, std::string_view machineID);
// The next print job, or a record without one (job_id 0), or the portal's refusal in Error.
Result<PendingJob> fetchPending(const Pairing& pairing, std::string_view machineID);
// Passes on "approve" or "reject" for a waiting job.
Result<PendingJob> decide(const Pairing& pairing, int64_t jobID, std::string_view decision);
Result<ShopInfo> shopInfo(const Pairing& pairing);
// The same, but an answer whose text is `seen` (the text of the last one read) is not read again:
// the result is then empty. `seen` becomes the text of an answer read without an error, and is
// cleared otherwise. A busy day's answer is large, and the portal sends it whole every time.
Result<std::optional<ShopInfo>> shopInfoUnlessSeen(const Pairing& pairing, std::string& seen);
// Tells the portal the agent's version, with the given fields.
Result<void> report(const Pairing& pairing, const std::optional<Form>& fields = std::nullopt);
// Tells the portal whether a job was printed; the outcome is not looked at.
void markPrinted(const Pairing& pairing, int64_t jobID, bool printed);

}  // namespace agent

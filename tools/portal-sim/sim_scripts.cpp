/*
 * Answers the portal's script calls and file downloads from the scene. A script call must be a
 * POST; its form is parsed, the kiosk is authenticated where the script table asks for it, and the
 * handler then reads or changes the scene through a Call. A job goes from pending to processing,
 * or to awaiting_approval until a decision is made, and ends as printed, failed or rejected.
 * Refusals by a handler travel with status 200 and success false.
 */
#include "sim_scripts.h"

#include <algorithm>
#include <map>

#include "base/text.h"

namespace agent::sim {

using json::Json;

namespace {

// One call of a script: the form it was sent and, for every script but activate.php, the kiosk
// it came from and that kiosk's shop.
struct Call {
  Scene& scene;
  const Form& form;
  // Both pointers stay null for a script that needs no kiosk. They point into the scene's vectors,
  // so they hold only while no kiosk or shop is added.
  SimKiosk* kiosk = nullptr;
  SimShop* shop = nullptr;

  // The job of the job_id field, when it is one of the kiosk's shop.
  SimJob* shopJob() const {
    auto it = scene.jobs.find(toInt(first(form, "job_id")));
    // A job of another shop looks just like a missing one to the caller.
    return it != scene.jobs.end() && lower(it->second.ShopCode) == lower(shop->ShopCode) ? &it->second : nullptr;
  }
};

SimKiosk* authenticate(Scene& scene, const Form& form) {
  int64_t id = toInt(first(form, "kiosk_id"));
  std::string secret = first(form, "secret");
  // A kiosk_id that is no number reads as 0 and fails the id check. The shop lookup belongs to the
  // match, because handlers use the shop without testing for null.
  for (auto& k : scene.kiosks)
    if (k.KioskID == id && id > 0 && !secret.empty() && k.Secret == secret && !k.Revoked && scene.findShop(k.ShopCode))
      return &k;
  return nullptr;
}

Plan activate(Call& c) {
  std::string code = trim(first(c.form, "shop_id"));
  if (code.empty()) return jsonPlan({{"success", false}, {"error", "Please enter your Shop ID."}});
  SimShop* shop = c.scene.findShop(code);
  if (!shop) return jsonPlan({{"success", false}, {"error", "Shop ID not found. Please check it and try again."}});
  // No earlier kiosk is looked up by machine_id. addKiosk returns the stored record, and with it
  // the secret it made, which the kiosk must send from then on. The shop pointer stays valid, as
  // only the kiosks vector changes.
  SimKiosk k = c.scene.addKiosk(SimKiosk{.ShopCode = shop->ShopCode, .MachineID = first(c.form, "machine_id")});
  return jsonPlan({{"success", true},
                   {"error", ""},
                   {"kiosk_id", k.KioskID},
                   {"secret", k.Secret},
                   {"shop_name", shop->Name},
                   {"shop_code", shop->ShopCode}});
}

Plan getPendingJob(Call& c) {
  // The commas around the list make the search match whole names: "x,approval" becomes
  // ",x,approval," and matches, while "preapproval" does not.
  std::string caps = "," + first(c.form, "caps") + ",";
  bool canHold = caps.find(",approval,") != std::string::npos;
  // The map is ordered by job number, so the lowest pending job goes out first, one per call.
  for (auto& [id, job] : c.scene.jobs) {
    if (job.Status != "pending" || lower(job.ShopCode) != lower(c.shop->ShopCode)) continue;
    // A kiosk that does not report the approval capability gets the job for printing at once, even
    // one marked NeedsApproval. The mark in approvedOnSite outweighs only the shop's counter
    // approval; a job's own NeedsApproval is cleared by Scene::approve.
    bool needs = canHold && (job.NeedsApproval || (c.shop->CounterApproval && !c.scene.approvedOnSite.count(id)));
    // The status changes before the JSON is built, so the reply carries the new one, and the next
    // poll passes over this job.
    job.Status = needs ? "awaiting_approval" : "processing";
    ++job.Handed;
    return jsonPlan(c.scene.pendingJson(job, needs));
  }
  return jsonPlan({{"success", true}, {"error", ""}, {"job_id", 0}});
}

Plan jobDecision(Call& c) {
  SimJob* job = c.shopJob();
  if (!job) return jsonPlan({{"success", false}, {"error", "Job not found."}});
  // Only a held job can be decided, so a repeated decision is refused here. An unknown decision
  // falls through to the end and leaves the job held.
  if (job->Status != "awaiting_approval")
    return jsonPlan({{"success", false}, {"error", "This order was already handled."}});
  std::string decision = first(c.form, "decision");
  if (decision == "approve") {
    job->Status = "processing";
    job->Decision = decision;
    // The reply is the whole job, now without the need for approval, so the kiosk can go on to
    // print it without polling again.
    return jsonPlan(c.scene.pendingJson(*job, false));
  }
  if (decision == "reject") {
    job->Status = "rejected";
    job->Decision = decision;
    return jsonPlan({{"success", true}, {"error", ""}, {"job_id", job->JobID}, {"status", "rejected"}});
  }
  return jsonPlan({{"success", false}, {"error", "Unknown decision."}});
}

Plan shopInfo(Call& c) {
  const SimShop& shop = *c.shop;
  Json today = Json::array(), awaiting = Json::array();
  for (const auto& [id, job] : c.scene.jobs) {
    if (lower(job.ShopCode) != lower(shop.ShopCode)) continue;
    // The list takes the shop's jobs in any status, in order of job number; held ones also go into
    // awaiting in full, as they were first handed out.
    today.push_back({{"job_id", job.JobID},
                     {"order_label", job.OrderLabel},
                     {"printer_type", job.PrinterType},
                     {"status", job.Status},
                     {"pages", json::write(job.Pages)},
                     {"copies", job.Copies},
                     {"price", json::write(job.Price)},
                     {"time", job.Time}});
    if (job.Status == "awaiting_approval") awaiting.push_back(c.scene.pendingJson(job, true));
  }
  Json shopJson = {
      {"id", shop.ID},
      {"name", shop.Name},
      {"shop_code", shop.ShopCode},
      {"open", shop.Open},
      {"supply_status", shop.SupplyStatus},
      {"counter_approval", shop.CounterApproval},
      {"print_types", shop.PrintTypes},
      {"rates", json::write(shop.Rates)},
      {"customer_message", shop.CustomerMessage},
      {"upload_url", shop.UploadURL.empty() ? "https://print.example/u/" + shop.ShopCode : shop.UploadURL}};
  return jsonPlan({{"success", true},
                   {"error", ""},
                   {"shop", shopJson},
                   {"agent",
                    {{"latest_version", shop.LatestVersion},
                     {"release_notes", shop.ReleaseNotes},
                     {"download_url", shop.DownloadURL}}},
                   {"announcement", shop.Announcement},
                   {"brand", shop.Brand},
                   {"today", today},
                   {"awaiting", awaiting}});
}

Plan agentReport(Call& c) {
  // Clearing first means a field missing from this report does not linger from the one before. The
  // secret is left out of the copy.
  c.kiosk->LastReport.clear();
  for (const auto& [name, values] : c.form)
    if (name != "secret" && !values.empty()) c.kiosk->LastReport[name] = values.front();
  std::string ca = first(c.form, "counter_approval");
  // This writes to the scene's own shop, so the next getPendingJob follows it. Any value but "1"
  // or "0" leaves the setting alone.
  if (ca == "1") c.shop->CounterApproval = true;
  if (ca == "0") c.shop->CounterApproval = false;
  return jsonPlan({{"success", true}, {"error", ""}});
}

Plan markPrinted(Call& c) {
  SimJob* job = c.shopJob();
  if (!job) return jsonPlan({{"success", false}, {"error", "Job not found."}});
  // Anything but "1", a missing field included, counts as a failed print.
  bool printed = first(c.form, "success") == "1";
  job->Printed = printed;
  job->Status = printed ? "printed" : "failed";
  return jsonPlan({{"success", true}});
}

struct Script {
  bool needsKiosk;  // kiosk_id and secret checked first
  Plan (*run)(Call&);
};

// activate.php runs without a kiosk because it is the call that hands out the credentials. A
// handler that uses c.kiosk or c.shop must be listed with true.
const std::map<std::string, Script> kScripts = {
    {"activate.php", {false, activate}},       {"get_pending_job.php", {true, getPendingJob}},
    {"job_decision.php", {true, jobDecision}}, {"shop_info.php", {true, shopInfo}},
    {"agent_report.php", {true, agentReport}}, {"mark_printed.php", {true, markPrinted}},
};

// The first value of a request header, by its name in any case.
std::string header(const Incoming& in, std::string_view name) {
  // Only the header's own name is lowered, so callers must pass name in lower case.
  for (const auto& [n, v] : in.headers)
    if (lower(n) == name) return v;
  return "";
}

// A file's reply cut to the byte range the request asks for: "bytes=N-" or "bytes=N-M". Any other
// form (several ranges, a suffix) gets the whole file, as a server is free to answer.
void answerRange(const Incoming& in, Plan& p) {
  p.headers.emplace_back("Accept-Ranges", "bytes");
  std::string range = trim(header(in, "range"));
  if (!startsWith(range, "bytes=")) return;
  std::string spec = range.substr(6);
  size_t dash = spec.find('-');
  if (dash == std::string::npos || dash == 0 || spec.find(',') != std::string::npos) return;
  auto digits = [](const std::string& s) {
    // At most 18 digits pass, which keeps stoull below from overflowing.
    return !s.empty() && s.size() < 19 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  std::string from = spec.substr(0, dash), to = spec.substr(dash + 1);
  if (!digits(from) || (!to.empty() && !digits(to))) return;
  uint64_t size = p.body.size(), start = std::stoull(from);
  // With a body of 1000 bytes, "bytes=900-" gives 900 to 999, and "bytes=0-4999" is trimmed to 0
  // to 999. A start of 1000 lies past the end and gets a 416.
  uint64_t end = to.empty() ? size - 1 : std::min<uint64_t>(std::stoull(to), size - 1);
  std::string whole = std::to_string(size);
  if (start >= size || (!to.empty() && std::stoull(to) < start)) {
    p.status = 416;
    p.headers.emplace_back("Content-Range", "bytes */" + whole);
    p.body.clear();
    return;
  }
  p.status = 206;
  p.headers.emplace_back("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" + whole);
  // Both ends of a range are inclusive, hence the + 1: 900 to 999 is 100 bytes.
  p.body = p.body.substr(start, end - start + 1);
}

Plan serveFile(Scene& scene, const Incoming& in) {
  // /files/<job id>.<kind>, or /files/<any name>.<kind>?size=N&pages=N for a file of no job.
  std::string name = in.path.substr(std::string("/files/").size());
  // The prefix was cut off by length alone, so the path must begin with /files/.
  size_t dot = name.rfind('.');
  std::string kind = dot == std::string::npos ? "" : lower(name.substr(dot + 1));
  std::string stem = name.substr(0, dot);
  int64_t pages = 1, size = 0;
  std::string label = stem;
  bool known = false;
  if (!stem.empty() && std::all_of(stem.begin(), stem.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    auto it = scene.jobs.find(toInt(stem));
    if (it != scene.jobs.end()) {
      known = true;
      pages = it->second.Pages.value_or(1);
      size = it->second.FileSize;
      label = "Order " + it->second.OrderLabel;
      // The job's own kind replaces the extension in the path, and the query is not read for a
      // known job. A number that matches no job is treated like any other name.
      kind = it->second.FileKind;
    }
  }
  if (!known) {
    auto q = parseForm(in.query);
    size = toInt(first(q, "size"));
    if (auto p = toInt(first(q, "pages")); p > 0) pages = p;
  }
  Plan p;
  // The size is a target, not a limit: at 0 the makers return their smallest file, and they do not
  // cut a file down to a smaller size.
  size_t bytes = static_cast<size_t>(std::max<int64_t>(0, size));
  if (kind == "pdf") {
    p.contentType = "application/pdf";
    p.body = makePdf(pages, bytes, label);
  } else if (kind == "png") {
    p.contentType = "image/png";
    p.body = makePng(bytes);
  } else if (kind == "jpg" || kind == "jpeg") {
    p.contentType = "image/jpeg";
    p.body = makeJpeg(bytes);
  } else {
    p.status = 404;
    p.contentType = "text/html";
    p.body = "<html><body><h1>404 Not Found</h1></body></html>\n";
    return p;
  }
  if (scene.ranges) answerRange(in, p);
  return p;
}

}  // namespace

// Shared with applyFault, so a faked refusal has the same body as a real one.
Json credentialsRefusal() { return {{"success", false}, {"error", "Invalid kiosk credentials"}}; }

bool isPortalScript(const std::string& script) { return kScripts.count(script) > 0; }

Plan runScript(Scene& scene, const std::string& script, const Incoming& in) {
  // Files need no kiosk and no POST, and they are not in the script table, so isPortalScript is
  // false for them.
  if (script == "files") return serveFile(scene, in);
  auto it = kScripts.find(script);
  if (it == kScripts.end()) {
    Plan p;
    p.status = 404;
    p.contentType = "text/html";
    p.body = "<html><body><h1>404 Not Found</h1><p>" + in.path + " is not here.</p></body></html>\n";
    return p;
  }
  if (in.method != "POST") return jsonPlan({{"success", false}, {"error", "POST required"}}, 405);
  Form form = parseForm(in.body);
  // The call refers to the local form, so a handler must copy what it puts into the plan.
  Call call{scene, form};
  if (it->second.needsKiosk) {
    call.kiosk = authenticate(scene, form);
    if (!call.kiosk) return jsonPlan(credentialsRefusal(), 401);
    // Found: authenticate takes only kiosks of a shop that exists.
    call.shop = scene.findShop(call.kiosk->ShopCode);
  }
  return it->second.run(call);
}

}  // namespace agent::sim

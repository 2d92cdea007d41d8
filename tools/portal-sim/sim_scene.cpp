/*
 * Keeps the shops, jobs and kiosks in memory, fills in what a new entry leaves out, and writes
 * jobs as the JSON a kiosk receives. Jobs and kiosks refer to their shop by code, not by pointer,
 * and the code is looked up when needed. Entries added without a number take the next free one.
 * Seeding runs through the same add methods, so seeded entries get the same defaults.
 */
#include "sim_scene.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "base/text.h"

namespace agent::sim {

using json::Json;

namespace {

std::string timeText() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  int h = tm.tm_hour % 12;
  char buf[16];
  // Hours 0 and 12 both leave h at 0 and print as 12: 00:05 is "12:05 AM" and 13:05 is "1:05 PM".
  std::snprintf(buf, sizeof buf, "%d:%02d %s", h ? h : 12, tm.tm_min, tm.tm_hour < 12 ? "AM" : "PM");
  return buf;
}

}  // namespace

std::string Scene::baseUrl() const {
  return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port);
}

std::string Scene::randomHex(int bytes) {
  static const char* kHex = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < bytes; ++i) {
    auto b = static_cast<unsigned>(rng() & 0xff);
    s.push_back(kHex[b >> 4]);
    s.push_back(kHex[b & 15]);
  }
  return s;
}

// The pointer goes into the shops vector, so adding a shop or resetting the scene can invalidate
// it.
SimShop* Scene::findShop(const std::string& code) {
  for (auto& s : shops)
    if (lower(s.ShopCode) == lower(trim(code))) return &s;
  return nullptr;
}

SimShop Scene::addShop(SimShop shop) {
  if (shop.ShopCode.empty()) shop.ShopCode = "SHOP" + std::to_string(nextShop);
  if (SimShop* old = findShop(shop.ShopCode)) {
    // The old number wins over one the caller set, and nextShop does not move.
    shop.ID = old->ID;
    *old = shop;
    return shop;
  }
  shop.ID = nextShop++;
  shops.push_back(shop);
  return shop;
}

SimJob Scene::addJob(SimJob job) {
  if (job.JobID <= 0) job.JobID = nextJob;
  // A job added as 50 moves the counter to 51, so later automatic numbers do not collide with it.
  nextJob = std::max(nextJob, job.JobID + 1);
  if (job.ShopCode.empty() && !shops.empty()) job.ShopCode = shops.front().ShopCode;
  job.FileKind = lower(job.FileKind);
  // The defaults build on each other, so their order matters: job 7 gets order 1007, then the
  // label "#1007".
  if (job.OrderNo == 0) job.OrderNo = 1000 + job.JobID;
  if (job.OrderLabel.empty()) job.OrderLabel = "#" + std::to_string(job.OrderNo);
  if (job.OriginalFilename.empty()) job.OriginalFilename = "document." + job.FileKind;
  if (job.Time.empty()) job.Time = timeText();
  jobs[job.JobID] = job;
  return job;
}

SimKiosk Scene::addKiosk(SimKiosk k) {
  if (k.KioskID <= 0) k.KioskID = nextKiosk;
  nextKiosk = std::max(nextKiosk, k.KioskID + 1);
  if (k.Secret.empty()) k.Secret = randomHex(16);
  if (k.ShopCode.empty() && !shops.empty()) k.ShopCode = shops.front().ShopCode;
  // A kiosk with a known number replaces the old one and moves to the end, so pointers into kiosks
  // do not survive this call.
  std::erase_if(kiosks, [&](const SimKiosk& o) { return o.KioskID == k.KioskID; });
  kiosks.push_back(k);
  return k;
}

void Scene::reset() {
  shops.clear();
  jobs.clear();
  approvedOnSite.clear();
  kiosks.clear();
  // The address, the TLS and range settings and the random generator keep their state.
  nextShop = nextJob = nextKiosk = 1;
}

Result<void> Scene::seed(const Json& scene) {
  if (!scene.is_object()) return fail("the scene must be a JSON object");
  auto each = [&](const char* key, auto add, auto proto) -> Result<void> {
    if (!scene.contains(key)) return {};
    const Json& list = scene[key];
    if (!list.is_array()) return fail(std::string("\"") + key + "\" must be a list");
    for (const auto& item : list) {
      auto rec = proto;
      if (!json::read(item, rec))
        return fail(std::string("an entry of \"") + key + "\" does not fit: " + json::dump(item));
      add(rec);
    }
    return {};
  };
  // Shops come first because a job or kiosk without a shop code takes the first shop. The first
  // failing entry ends the seeding, and what was added before it stays.
  if (auto r = each("shops", [&](SimShop s) { addShop(s); }, SimShop{}); !r) return r;
  if (auto r = each("jobs", [&](SimJob j) { addJob(j); }, SimJob{}); !r) return r;
  if (auto r = each("kiosks", [&](SimKiosk k) { addKiosk(k); }, SimKiosk{}); !r) return r;
  return {};
}

void Scene::approve(SimJob& j) {
  j.NeedsApproval = false;
  j.Status = "pending";
  j.Decision = "approve";
  // Without this mark, a shop with counter approval would have the job held again at the next
  // handout.
  approvedOnSite.insert(j.JobID);
}

std::string Scene::fileUrl(const SimJob& j) const {
  if (!j.FileURL.empty()) return j.FileURL;
  return baseUrl() + "/files/" + std::to_string(j.JobID) + "." + j.FileKind + "?download=1";
}

Json Scene::pendingJson(const SimJob& j, bool needsApproval) const {
  Json o = Json::object();
  o["error"] = "";
  o["job_id"] = j.JobID;
  o["order_no"] = j.OrderNo;
  o["order_label"] = j.OrderLabel;
  o["file_url"] = fileUrl(j);
  o["customer_mobile"] = j.CustomerMobile;
  o["copies"] = j.Copies;
  o["original_filename"] = j.OriginalFilename;
  o["fit_mode"] = j.FitMode;
  o["color_mode"] = j.ColorMode;
  o["printer_type"] = j.PrinterType;
  o["sides"] = j.Sides;
  o["quality"] = j.Quality;
  o["paper"] = j.Paper;
  o["custom_pages"] = j.CustomPages;
  o["pages"] = json::write(j.Pages);
  o["price"] = json::write(j.Price);
  o["needs_approval"] = needsApproval;
  o["success"] = true;
  o["status"] = j.Status;
  // Mimics a portal that sends loosely typed values: job_id 7 becomes "7", a price of 2.5 becomes
  // "2.50" and true becomes 1. A field that holds no number is left as it is.
  if (j.PhpTypes) {
    for (const char* key : {"job_id", "order_no", "copies", "pages"})
      if (o[key].is_number()) o[key] = std::to_string(o[key].get<int64_t>());
    if (j.Price) {
      char text[32];
      std::snprintf(text, sizeof text, "%.2f", *j.Price);
      o["price"] = text;
    }
    for (const char* key : {"needs_approval", "success"}) o[key] = o[key].get<bool>() ? 1 : 0;
  }
  return o;
}

}  // namespace agent::sim

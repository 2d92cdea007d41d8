// The state snapshot the window polls.

#include <cstdlib>

#include "base/text.h"
#include "build_settings.h"
#include "platform/platform.h"
#include "server/server.h"
#include "worker/app.h"

namespace agent {

namespace {

// A version text as numbers: lower case, trimmed, leading "v"s dropped, split at ".", each part
// a whole decimal number with an optional sign.
std::optional<std::vector<long long>> parseVersion(std::string_view text) {
  std::string s = trim(lower(text));
  size_t i = 0;
  while (i < s.size() && s[i] == 'v') ++i;
  s = s.substr(i);
  std::vector<long long> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    std::string part = s.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    size_t k = 0;
    if (!part.empty() && (part[0] == '+' || part[0] == '-')) k = 1;
    if (k >= part.size() || part.find_first_not_of("0123456789", k) != std::string::npos) return std::nullopt;
    // Long runs of digits are clamped; no release number comes near the limit.
    std::string digits = part.substr(k);
    size_t nz = digits.find_first_not_of('0');
    digits = nz == std::string::npos ? "0" : digits.substr(nz);
    long long v = digits.size() > 18 ? 999999999999999999LL : std::stoll(digits);
    parts.push_back(part[0] == '-' ? -v : v);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts;
}

template <class T>
json::Json listOrNull(const std::vector<T>& list) {
  if (list.empty()) return nullptr;
  return json::write(list);
}

json::Json ordersOrNull(const std::vector<OrderPtr>& list) REQUIRES_SHARED(orderState) {
  if (list.empty()) return nullptr;
  json::Json a = json::Json::array();
  for (const auto& o : list) a.push_back(json::write(o->view()));
  return a;
}

}  // namespace

bool versionNewer(std::string_view offered, std::string_view running) {
  auto a = parseVersion(offered), b = parseVersion(running);
  if (!a || !b) return false;
  size_t n = std::max(a->size(), b->size());
  for (size_t i = 0; i < n; ++i) {
    long long x = i < a->size() ? (*a)[i] : 0, y = i < b->size() ? (*b)[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

namespace {

// What the snapshot shows besides the App: worked out before the state lock is taken.
struct Outside {
  std::string printPath;   // which way orders print on this computer
  std::string journalErr;  // why the jobs-in-hand list could not be written, or empty
};

void addSettings(json::Json& s, const App& app) REQUIRES_SHARED(app.mu) {
  s["version"] = build::kVersion;
  s["configured"] = app.cfg.Configured();
  s["server"] = app.cfg.ServerURL();
  s["default_server"] = defaultPortal();
  s["shop_name"] = app.cfg.ShopName;
  s["shop_code"] = app.cfg.ShopCode;
}

void addPrinters(json::Json& s, const App& app, const Outside& outside) REQUIRES_SHARED(app.mu) {
  s["printers"] = listOrNull(app.printers);
  s["default_printer"] = app.defPrint;
  // Each listed printer's state by its name; an object even when empty.
  json::Json states = json::Json::object();
  for (const auto& [name, st] : app.printerStates) states[name] = json::write(st);
  s["printer_states"] = states;
  s["print_path"] = outside.printPath;
  // The print types in their fixed order, then any other entries the settings file held.
  json::Json slots = json::Json::object();
  for (auto t : kSlotTypes)
    if (auto it = app.cfg.slots().find(std::string(t)); it != app.cfg.slots().end())
      slots[std::string(t)] = json::write(it->second);
  for (const auto& [type, slot] : app.cfg.slots())
    if (!slots.contains(type)) slots[type] = json::write(slot);
  s["slots"] = slots;
  s["slots_rev"] = app.slotsRev;
  json::Json types = json::Json::array();
  for (auto t : kSlotTypes) types.push_back(std::string(t));
  s["types"] = types;
  s["autostart"] = app.cfg.AutoStart;
}

// The shop's keys up to today's list, as the latest shop information has them (their empty values
// without one).
void addShop(json::Json& s, const std::optional<ShopInfo>& info) {
  s["rates"] = nullptr;
  s["counter_approval"] = false;
  s["shop_open"] = false;
  s["supply"] = "";
  s["upload_url"] = "";
  s["announcement"] = "";
  s["brand"] = "";
  s["latest_version"] = "";
  s["release_notes"] = "";
  s["download_url"] = "";
  s["update_available"] = false;
  if (!info) return;
  const ShopInfo& i = *info;
  s["shop_name"] = i.Shop.Name;
  s["shop_code"] = i.Shop.ShopCode;
  s["rates"] = json::write(i.Shop.Rates);
  s["counter_approval"] = i.Shop.CounterApproval;
  s["shop_open"] = i.Shop.Open;
  s["supply"] = i.Shop.SupplyStatus;
  s["upload_url"] = i.Shop.UploadURL;
  s["announcement"] = i.Announcement;
  s["brand"] = i.Brand;
  s["latest_version"] = i.Agent.LatestVersion;
  s["release_notes"] = i.Agent.ReleaseNotes;
  s["download_url"] = i.Agent.DownloadURL;
  s["update_available"] = versionNewer(i.Agent.LatestVersion, build::kVersion);
}

// A sentence's code, only beside a sentence.
std::string codeBeside(const std::string& sentence, Code code) {
  return sentence.empty() ? std::string() : std::string(codeName(code));
}

// The snapshot in three parts: its keys before the day's list, the list itself (shared, written
// at the shop refresh that brought it), and its keys after the list.
struct Parts {
  json::Json head, tail;
  std::shared_ptr<const std::string> today;
};

Parts buildParts(const App& app, const Outside& outside) REQUIRES_SHARED(app.mu, orderState) {
  static const auto kNoDay = std::make_shared<const std::string>("[]");
  Parts p;
  json::Json& s = p.head;
  s = json::Json::object();
  addSettings(s, app);
  s["online"] = app.online;
  s["last_sync"] = app.lastSync ? clockText(*app.lastSync) : std::string();
  s["last_err"] = app.lastErr;
  s["last_err_code"] = codeBeside(app.lastErr, app.lastErrCode);
  s["err_code"] = app.errCode;
  std::string journalErr =
      outside.journalErr.empty() ? std::string() : "Orders in hand could not be recorded: " + outside.journalErr;
  s["journal_err"] = journalErr;
  s["journal_err_code"] = codeBeside(journalErr, Code::journalWrite);
  addPrinters(s, app, outside);
  addShop(s, app.info);
  p.today = app.info && app.todayText ? app.todayText : kNoDay;
  json::Json& t = p.tail;
  t = json::Json::object();
  t["approvals"] = ordersOrNull(app.approvals);
  t["queued"] = ordersOrNull(app.queued);
  json::Json incoming = json::Json::array();  // each order whose file downloads, and how far it is
  for (const auto& o : app.incoming)
    incoming.push_back({{"job_id", o->JobID},
                        {"order_label", o->Label},
                        {"printer_type", o->Type},
                        {"bytes", o->gotBytes},
                        {"total", o->totalBytes}});
  t["incoming"] = incoming.empty() ? json::Json(nullptr) : incoming;
  // The first of the orders printing, for a window that shows one; then all of them.
  t["active_order"] = app.printing.empty() ? json::Json(nullptr) : json::write(app.printing.front()->view());
  t["printing"] = ordersOrNull(app.printing);
  t["recent"] = ordersOrNull(app.recent);
  return p;
}

// An object's members as JSON text, without its braces.
std::string members(const json::Json& object) {
  std::string text = json::dump(object);
  return text.size() >= 2 ? text.substr(1, text.size() - 2) : std::string();
}

Outside outside(App& app) { return {platPrintPath(app.printProgramFolder), app.journal->lastError()}; }

// The kept snapshot's text, with the day's list or without it.
std::string compose(const App::SnapshotCache& c, bool withToday) REQUIRES(c.mu) {
  std::string revs = "\"today_rev\":" + std::to_string(c.todayRev);
  std::string text;
  text.reserve(c.head.size() + c.tail.size() + (withToday ? c.today->size() : 0) + 64);
  text += "{";
  text += c.head;
  if (withToday) {
    text += ",\"today\":";
    text += *c.today;
  }
  text += ",";
  text += revs;
  text += ",";
  text += c.tail;
  text += ",\"state_rev\":" + std::to_string(c.stateRev) + "}\n";
  return text;
}

}  // namespace

Snapshot snapshotFor(App& app, std::optional<uint64_t> todayHave) {
  // Built under the lock like any snapshot; written out again only after something changed. The
  // kept text has a lock of its own, so readers that share the state lock can fill it. Whether it
  // changed is decided by what it shows: an edit that changed nothing visible (a print lane that
  // woke) leaves the revision as it was, and a window waiting for a change waits on.
  uint64_t journalRev = app.journal->errorRev();
  Outside out = outside(app);
  App::Read lock(app);
  auto& c = app.snapshot;
  MutexLock keep(c.mu);
  if (!c.today || c.edits != app.stateRev || c.journalRev != journalRev || c.printPath != out.printPath) {
    Parts p = buildParts(app, out);
    std::string head = members(p.head), tail = members(p.tail);
    bool todayMoved = !c.today || (c.today != p.today && *c.today != *p.today);
    if (todayMoved) ++c.todayRev;
    if (todayMoved || head != c.head || tail != c.tail) {
      ++c.stateRev;
      c.head = std::move(head);
      c.tail = std::move(tail);
      c.full.clear();
      c.lean.clear();
    }
    c.today = std::move(p.today);
    c.edits = app.stateRev;
    c.journalRev = journalRev;
    c.printPath = out.printPath;
  }
  // A window that has this day's list already is not sent it again.
  bool lean = todayHave && *todayHave == c.todayRev;
  std::string& text = lean ? c.lean : c.full;
  if (text.empty()) text = compose(c, !lean);
  return Snapshot{text, c.stateRev, c.todayRev};
}

std::string stateText(App& app) { return snapshotFor(app, std::nullopt).text; }

json::Json stateJSON(App& app) {
  auto j = json::parse(stateText(app));
  return j ? std::move(*j) : json::Json::object();
}

}  // namespace agent

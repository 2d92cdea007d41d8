#include <utility>  // before Asio: its awaitable needs std::exchange

#include "portal_sim.h"

#include "config/config.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "base/text.h"

namespace agent::sim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using json::Json;

namespace {

constexpr char kInvalidCredentials[] = "Invalid kiosk credentials";
constexpr size_t kLogLimit = 100000;

const std::set<std::string> kScripts = {"activate.php",     "get_pending_job.php", "job_decision.php",
                                        "shop_info.php",    "agent_report.php",    "mark_printed.php"};

std::string str(beast::string_view s) { return std::string(s.data(), s.size()); }

std::string urlDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::map<std::string, std::vector<std::string>> parseForm(std::string_view s) {
  std::map<std::string, std::vector<std::string>> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t amp = s.find('&', i);
    if (amp == std::string_view::npos) amp = s.size();
    std::string_view pair = s.substr(i, amp - i);
    i = amp + 1;
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string name = urlDecode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? "" : urlDecode(pair.substr(eq + 1));
    out[name].push_back(value);
  }
  return out;
}

std::string first(const std::map<std::string, std::vector<std::string>>& form, const std::string& name) {
  auto it = form.find(name);
  return it == form.end() || it->second.empty() ? std::string() : it->second.front();
}

int64_t toInt(const std::string& s) {
  try {
    size_t used = 0;
    int64_t v = std::stoll(s, &used);
    return used == s.size() ? v : 0;
  } catch (...) {
    return 0;
  }
}

std::string timeText() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  int h = tm.tm_hour % 12;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%d:%02d %s", h ? h : 12, tm.tm_min, tm.tm_hour < 12 ? "AM" : "PM");
  return buf;
}

std::string garbagePage() {
  return "<!DOCTYPE html>\n<html><head><title>502 Bad Gateway</title></head>\n<body>\n<h1>Bad Gateway</h1>\n"
         "<p>The proxy server received an invalid response from an upstream server. The upstream server may be "
         "down for maintenance, or its configuration may be wrong. Please try again in a few minutes.</p>\n"
         "<hr><address>web-frontend at portal.example Port 443</address>\n</body></html>\n";
}

// What goes back for one request.
struct Plan {
  int status = 200;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  int64_t delayMs = 0;
  int64_t slowMs = 0;
  int64_t stallMs = 0;
  std::string drop{};
  bool cors = false;
};

Plan jsonPlan(const Json& j, int status = 200) {
  Plan p;
  p.status = status;
  p.body = json::dump(j);
  return p;
}

struct Incoming {
  std::string method, target, path, query, body;
  std::vector<std::pair<std::string, std::string>> headers{};
  bool keepAlive = true;
};

}  // namespace

struct PortalSim::Impl {
  // The scene and the log, guarded by mu.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<SimShop> shops{};
  std::map<int64_t, SimJob> jobs{};
  std::set<int64_t> approvedOnSite;
  std::vector<SimKiosk> kiosks{};
  std::deque<Fault> faults;
  Chaos chaos;
  std::mt19937_64 chaosRng{1};
  std::mt19937_64 rng{std::random_device{}()};
  std::vector<RecordedRequest> log{};
  int64_t seq = 0;
  SimStats st;
  int64_t nextShop = 1, nextJob = 1, nextKiosk = 1;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  int port = 0;
  bool tls = false;

  // The server; the io_context goes last, taking the sessions' coroutine frames with it.
  std::unique_ptr<asio::io_context> ioc;
  std::unique_ptr<ssl::context> sslCtx;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::thread thread;

  std::string baseUrl() const { return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port); }

  std::string randomHex(int bytes) {
    static const char* kHex = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < bytes; ++i) {
      auto b = static_cast<unsigned>(rng() & 0xff);
      s.push_back(kHex[b >> 4]);
      s.push_back(kHex[b & 15]);
    }
    return s;
  }

  // ---- scene (callers hold mu) ----

  SimShop* findShop(const std::string& code) {
    for (auto& s : shops)
      if (lower(s.ShopCode) == lower(trim(code))) return &s;
    return nullptr;
  }

  SimShop addShopLocked(SimShop shop) {
    if (shop.ShopCode.empty()) shop.ShopCode = "SHOP" + std::to_string(nextShop);
    if (SimShop* old = findShop(shop.ShopCode)) {
      shop.ID = old->ID;
      *old = shop;
      return shop;
    }
    shop.ID = nextShop++;
    shops.push_back(shop);
    return shop;
  }

  SimJob addJobLocked(SimJob job) {
    if (job.JobID <= 0) job.JobID = nextJob;
    nextJob = std::max(nextJob, job.JobID + 1);
    if (job.ShopCode.empty() && !shops.empty()) job.ShopCode = shops.front().ShopCode;
    job.FileKind = lower(job.FileKind);
    if (job.OrderNo == 0) job.OrderNo = 1000 + job.JobID;
    if (job.OrderLabel.empty()) job.OrderLabel = "#" + std::to_string(job.OrderNo);
    if (job.OriginalFilename.empty()) job.OriginalFilename = "document." + job.FileKind;
    if (job.Time.empty()) job.Time = timeText();
    jobs[job.JobID] = job;
    return job;
  }

  SimKiosk addKioskLocked(SimKiosk k) {
    if (k.KioskID <= 0) k.KioskID = nextKiosk;
    nextKiosk = std::max(nextKiosk, k.KioskID + 1);
    if (k.Secret.empty()) k.Secret = randomHex(16);
    if (k.ShopCode.empty() && !shops.empty()) k.ShopCode = shops.front().ShopCode;
    std::erase_if(kiosks, [&](const SimKiosk& o) { return o.KioskID == k.KioskID; });
    kiosks.push_back(k);
    return k;
  }

  void resetLocked() {
    shops.clear();
    jobs.clear();
    approvedOnSite.clear();
    kiosks.clear();
    faults.clear();
    chaos = Chaos{};
    log.clear();
    nextShop = nextJob = nextKiosk = 1;
    st.Requests = 0;
  }

  Result<void> seedLocked(const Json& scene) {
    if (!scene.is_object()) return fail("the scene must be a JSON object");
    auto each = [&](const char* key, auto add, auto proto) -> Result<void> {
      if (!scene.contains(key)) return {};
      const Json& list = scene[key];
      if (!list.is_array()) return fail(std::string("\"") + key + "\" must be a list");
      for (const auto& item : list) {
        auto rec = proto;
        if (!json::read(item, rec)) return fail(std::string("an entry of \"") + key + "\" does not fit: " + json::dump(item));
        add(rec);
      }
      return {};
    };
    if (auto r = each("shops", [&](SimShop s) { addShopLocked(s); }, SimShop{}); !r) return r;
    if (auto r = each("jobs", [&](SimJob j) { addJobLocked(j); }, SimJob{}); !r) return r;
    if (auto r = each("kiosks", [&](SimKiosk k) { addKioskLocked(k); }, SimKiosk{}); !r) return r;
    return {};
  }

  std::string fileUrl(const SimJob& j) const {
    if (!j.FileURL.empty()) return j.FileURL;
    return baseUrl() + "/files/" + std::to_string(j.JobID) + "." + j.FileKind + "?download=1";
  }

  Json pendingJson(const SimJob& j, bool needsApproval) const {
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
    return o;
  }

  // ---- the portal's scripts (callers hold mu) ----

  SimKiosk* auth(const std::map<std::string, std::vector<std::string>>& form) {
    int64_t id = toInt(first(form, "kiosk_id"));
    std::string secret = first(form, "secret");
    for (auto& k : kiosks)
      if (k.KioskID == id && id > 0 && !secret.empty() && k.Secret == secret && !k.Revoked && findShop(k.ShopCode))
        return &k;
    return nullptr;
  }

  Plan runScript(const std::string& script, const Incoming& in) {
    if (script == "files") return serveFile(in);
    if (!kScripts.count(script)) {
      Plan p;
      p.status = 404;
      p.contentType = "text/html";
      p.body = "<html><body><h1>404 Not Found</h1><p>" + in.path + " is not here.</p></body></html>\n";
      return p;
    }
    if (in.method != "POST") return jsonPlan({{"success", false}, {"error", "POST required"}}, 405);
    auto form = parseForm(in.body);

    if (script == "activate.php") {
      std::string code = trim(first(form, "shop_id"));
      if (code.empty()) return jsonPlan({{"success", false}, {"error", "Please enter your Shop ID."}});
      SimShop* shop = findShop(code);
      if (!shop) return jsonPlan({{"success", false}, {"error", "Shop ID not found. Please check it and try again."}});
      SimKiosk k = addKioskLocked(SimKiosk{.ShopCode = shop->ShopCode, .MachineID = first(form, "machine_id")});
      return jsonPlan({{"success", true},
                       {"error", ""},
                       {"kiosk_id", k.KioskID},
                       {"secret", k.Secret},
                       {"shop_name", shop->Name},
                       {"shop_code", shop->ShopCode}});
    }

    SimKiosk* kiosk = auth(form);
    if (!kiosk) return jsonPlan({{"success", false}, {"error", kInvalidCredentials}}, 401);
    SimShop& shop = *findShop(kiosk->ShopCode);
    auto shopJob = [&](int64_t id) -> SimJob* {
      auto it = jobs.find(id);
      return it != jobs.end() && lower(it->second.ShopCode) == lower(shop.ShopCode) ? &it->second : nullptr;
    };

    if (script == "get_pending_job.php") {
      std::string caps = "," + first(form, "caps") + ",";
      bool canHold = caps.find(",approval,") != std::string::npos;
      for (auto& [id, job] : jobs) {
        if (job.Status != "pending" || lower(job.ShopCode) != lower(shop.ShopCode)) continue;
        bool needs = canHold && (job.NeedsApproval || (shop.CounterApproval && !approvedOnSite.count(id)));
        job.Status = needs ? "awaiting_approval" : "processing";
        ++job.Handed;
        return jsonPlan(pendingJson(job, needs));
      }
      return jsonPlan({{"success", true}, {"error", ""}, {"job_id", 0}});
    }

    if (script == "job_decision.php") {
      SimJob* job = shopJob(toInt(first(form, "job_id")));
      if (!job) return jsonPlan({{"success", false}, {"error", "Job not found."}});
      if (job->Status != "awaiting_approval")
        return jsonPlan({{"success", false}, {"error", "This order was already handled."}});
      std::string decision = first(form, "decision");
      if (decision == "approve") {
        job->Status = "processing";
        job->Decision = decision;
        return jsonPlan(pendingJson(*job, false));
      }
      if (decision == "reject") {
        job->Status = "rejected";
        job->Decision = decision;
        return jsonPlan({{"success", true}, {"error", ""}, {"job_id", job->JobID}, {"status", "rejected"}});
      }
      return jsonPlan({{"success", false}, {"error", "Unknown decision."}});
    }

    if (script == "shop_info.php") {
      Json today = Json::array(), awaiting = Json::array();
      for (const auto& [id, job] : jobs) {
        if (lower(job.ShopCode) != lower(shop.ShopCode)) continue;
        today.push_back({{"job_id", job.JobID},
                         {"order_label", job.OrderLabel},
                         {"printer_type", job.PrinterType},
                         {"status", job.Status},
                         {"pages", json::write(job.Pages)},
                         {"copies", job.Copies},
                         {"price", json::write(job.Price)},
                         {"time", job.Time}});
        if (job.Status == "awaiting_approval") awaiting.push_back(pendingJson(job, true));
      }
      Json shopJson = {{"id", shop.ID},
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

    if (script == "agent_report.php") {
      kiosk->LastReport.clear();
      for (const auto& [name, values] : form)
        if (name != "secret" && !values.empty()) kiosk->LastReport[name] = values.front();
      std::string ca = first(form, "counter_approval");
      if (ca == "1") shop.CounterApproval = true;
      if (ca == "0") shop.CounterApproval = false;
      return jsonPlan({{"success", true}, {"error", ""}});
    }

    // mark_printed.php
    SimJob* job = shopJob(toInt(first(form, "job_id")));
    if (!job) return jsonPlan({{"success", false}, {"error", "Job not found."}});
    bool printed = first(form, "success") == "1";
    job->Printed = printed;
    job->Status = printed ? "printed" : "failed";
    return jsonPlan({{"success", true}});
  }

  Plan serveFile(const Incoming& in) {
    // /files/<job id>.<kind>, or /files/<any name>.<kind>?size=N&pages=N for a file of no job.
    std::string name = in.path.substr(std::string("/files/").size());
    size_t dot = name.rfind('.');
    std::string kind = dot == std::string::npos ? "" : lower(name.substr(dot + 1));
    std::string stem = name.substr(0, dot);
    int64_t pages = 1, size = 0;
    std::string label = stem;
    bool known = false;
    if (!stem.empty() && std::all_of(stem.begin(), stem.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      auto it = jobs.find(toInt(stem));
      if (it != jobs.end()) {
        known = true;
        pages = it->second.Pages.value_or(1);
        size = it->second.FileSize;
        label = "Order " + it->second.OrderLabel;
        kind = it->second.FileKind;
      }
    }
    if (!known) {
      auto q = parseForm(in.query);
      size = toInt(first(q, "size"));
      if (auto p = toInt(first(q, "pages")); p > 0) pages = p;
    }
    Plan p;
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
    }
    return p;
  }

  // ---- faults (callers hold mu) ----

  std::optional<Fault> takeFault(const std::string& script) {
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      if (it->Script != script && it->Script != "*") continue;
      Fault f = *it;
      if (it->Times > 0 && --it->Times == 0) faults.erase(it);
      return f;
    }
    if (chaos.Rate <= 0) return std::nullopt;
    if (!chaos.Scripts.empty() && std::find(chaos.Scripts.begin(), chaos.Scripts.end(), script) == chaos.Scripts.end())
      return std::nullopt;
    if (chaos.Scripts.empty() && !kScripts.count(script) && script != "files") return std::nullopt;
    if (std::uniform_real_distribution<double>(0, 1)(chaosRng) >= chaos.Rate || chaos.Kinds.empty()) return std::nullopt;
    const std::string& kind = chaos.Kinds[chaosRng() % chaos.Kinds.size()];
    int64_t maxMs = std::max<int64_t>(0, chaos.MaxDelayMs);
    auto ms = [&] { return std::uniform_int_distribution<int64_t>(0, maxMs)(chaosRng); };
    Fault f{.Script = script};
    if (kind == "delay") f.DelayMs = ms();
    if (kind == "status") f.Status = std::array<int, 3>{500, 502, 503}[chaosRng() % 3];
    if (kind == "garbage") f.Garbage = true;
    if (kind == "junk") f.Junk = "Warning: Undefined variable $row in /var/www/api/" + script + " on line 42\n";
    if (kind == "slow") f.SlowMs = ms();
    if (kind == "drop") f.Drop = chaosRng() % 2 ? "before_reply" : "mid_body";
    if (kind == "invalid_credentials") f.InvalidCredentials = true;
    return f;
  }

  // ---- requests ----

  static std::string scriptOf(const std::string& path) {
    if (startsWith(path, "/api/")) return path.substr(5);
    if (startsWith(path, "/files/")) return "files";
    return path.empty() ? std::string() : path.substr(1);
  }

  Plan dispatch(const Incoming& in, int64_t conn) {
    if (in.path == "/sim" || startsWith(in.path, "/sim/")) {
      Plan p = in.method == "OPTIONS" ? Plan{.status = 204, .contentType = ""} : admin(in);
      p.cors = true;
      return p;
    }
    std::lock_guard lock(mu);
    RecordedRequest r;
    r.Seq = ++seq;
    r.Connection = conn;
    r.TimeMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    r.Method = in.method;
    r.Path = in.path;
    r.Query = in.query;
    r.Script = scriptOf(in.path);
    for (const auto& [name, value] : in.headers) {
      std::string& h = r.Headers[lower(name)];
      h = h.empty() ? value : h + ", " + value;
    }
    auto header = [&](const char* name) {
      auto it = r.Headers.find(name);
      return it == r.Headers.end() ? std::string() : lower(it->second);
    };
    std::string type = header("content-type");
    if (startsWith(type, "application/x-www-form-urlencoded")) {
      r.FormValues = parseForm(in.body);
      for (const auto& [name, values] : r.FormValues) r.Form[name] = values.empty() ? "" : values.front();
    }
    r.Body = in.body;
    ++st.Requests;

    std::optional<Fault> fault = takeFault(r.Script);
    if (fault && !fault->BodyHex.empty()) {
      std::string bytes;
      if (hexDecode(fault->BodyHex, bytes)) fault->Body = bytes;
    }
    bool replaces = fault && (fault->Body || fault->Garbage || fault->InvalidCredentials || fault->Drop == "before_reply");
    Plan p = replaces ? Plan{} : runScript(r.Script, in);
    if (fault) {
      if (fault->InvalidCredentials) {
        p.contentType = "application/json";
        p.body = json::dump(Json{{"success", false}, {"error", kInvalidCredentials}});
      }
      if (fault->Garbage) {
        p.status = 502;
        p.contentType = "text/html";
        p.body = garbagePage();
      }
      if (fault->Body) p.body = *fault->Body;
      if (fault->Status) p.status = static_cast<int>(fault->Status);
      p.body = fault->Junk + p.body;
      if (!fault->Location.empty()) p.headers.emplace_back("Location", fault->Location);
      if (fault->Gzip && header("accept-encoding").find("gzip") != std::string::npos) {
        p.body = gzipStored(p.body);
        p.headers.emplace_back("Content-Encoding", "gzip");
      }
      p.delayMs = fault->DelayMs;
      p.slowMs = fault->SlowMs;
      p.stallMs = fault->StallMs;
      p.drop = fault->Drop;
      r.Fault = json::dump(json::write(*fault));
    }
    r.Status = p.drop == "before_reply" ? 0 : p.status;
    // A long soak must not grow without bound; the oldest entries go first.
    if (log.size() >= kLogLimit) log.erase(log.begin(), log.begin() + static_cast<long>(kLogLimit / 10));
    log.push_back(std::move(r));
    cv.notify_all();
    return p;
  }

  std::vector<RecordedRequest> matching(const std::string& script, int64_t since) const {
    std::vector<RecordedRequest> out;
    for (const auto& r : log)
      if (r.Seq > since && (script.empty() || r.Script == script)) out.push_back(r);
    return out;
  }

  // ---- the admin API ----

  Plan admin(const Incoming& in) {
    std::string path = in.path.substr(std::min<size_t>(in.path.size(), 5));
    auto query = parseForm(in.query);
    Json body = Json::object();
    if (!trim(in.body).empty()) {
      auto j = json::parse(in.body);
      if (!j) return jsonPlan({{"ok", false}, {"error", "the body is not JSON"}}, 400);
      body = *j;
    }
    auto bad = [](const std::string& why) { return jsonPlan({{"ok", false}, {"error", why}}, 400); };
    auto ok = [](Json extra = Json::object()) {
      Json o = {{"ok", true}};
      for (auto it = extra.begin(); it != extra.end(); ++it) o[it.key()] = it.value();
      return jsonPlan(o);
    };
    bool post = in.method == "POST";
    auto jobIdOf = [&]() -> int64_t {
      int64_t id = 0;
      if (body.contains("job_id") && body["job_id"].is_number_integer()) id = body["job_id"].get<int64_t>();
      return id;
    };

    std::lock_guard lock(mu);
    if (path == "state" || path.empty()) {
      Json shopsJ = Json::array(), jobsJ = Json::array(), kiosksJ = Json::array();
      for (const auto& s : shops) shopsJ.push_back(json::write(s));
      for (const auto& [id, j] : jobs) {
        Json o = json::write(j);
        o["file_url"] = fileUrl(j);
        jobsJ.push_back(o);
      }
      for (const auto& k : kiosks) kiosksJ.push_back(json::write(k));
      return ok({{"base_url", baseUrl()}, {"shops", shopsJ}, {"jobs", jobsJ}, {"kiosks", kiosksJ}});
    }
    if (path == "stats") return ok(json::write(st));
    if (path == "requests" && !post) {
      Json list = Json::array();
      for (const auto& r : matching(first(query, "script"), toInt(first(query, "since")))) list.push_back(json::write(r));
      return ok({{"requests", list}, {"last_seq", seq}});
    }
    if (path == "faults" && !post) {
      Json list = Json::array();
      for (const auto& f : faults) list.push_back(json::write(f));
      return ok({{"faults", list}, {"chaos", json::write(chaos)}});
    }
    if (!post) return bad("use POST for " + in.path);

    if (path == "reset") {
      resetLocked();
      return ok();
    }
    if (path == "seed") {
      if (auto r = seedLocked(body); !r) return bad(r.error().text);
      return ok();
    }
    if (path == "shops") {
      SimShop s;
      if (!json::read(body, s)) return bad("the shop does not fit");
      return ok({{"shop", json::write(addShopLocked(s))}});
    }
    if (path == "approval") {
      SimShop* s = body.contains("shop_code") && body["shop_code"].is_string()
                       ? findShop(body["shop_code"].get<std::string>())
                       : (shops.empty() ? nullptr : &shops.front());
      if (!s) return bad("no such shop");
      s->CounterApproval = body.value("on", false);
      return ok({{"shop", json::write(*s)}});
    }
    if (path == "jobs") {
      SimJob j;
      if (!json::read(body, j)) return bad("the job does not fit");
      SimJob added = addJobLocked(j);
      Json o = json::write(added);
      o["file_url"] = fileUrl(added);
      return ok({{"job", o}});
    }
    if (path == "jobs/update" || path == "jobs/approve" || path == "jobs/cancel") {
      auto it = jobs.find(jobIdOf());
      if (it == jobs.end()) return bad("no such job");
      if (path == "jobs/update") {
        SimJob j = it->second;
        Json changes = body;
        changes.erase("job_id");
        if (!json::read(changes, j)) return bad("the changes do not fit");
        it->second = j;
      } else if (path == "jobs/approve") {
        approveLocked(it->second);
      } else {
        it->second.Status = "cancelled";
      }
      return ok({{"job", json::write(it->second)}});
    }
    if (path == "kiosks") {
      SimKiosk k;
      if (!json::read(body, k)) return bad("the kiosk does not fit");
      return ok({{"kiosk", json::write(addKioskLocked(k))}});
    }
    if (path == "kiosks/revoke") {
      int64_t id = body.contains("kiosk_id") && body["kiosk_id"].is_number_integer() ? body["kiosk_id"].get<int64_t>() : 0;
      std::string code = body.contains("shop_code") && body["shop_code"].is_string() ? body["shop_code"].get<std::string>() : "";
      for (auto& k : kiosks)
        if ((id && k.KioskID == id) || (!code.empty() && lower(k.ShopCode) == lower(code))) k.Revoked = true;
      return ok();
    }
    if (path == "requests/clear") {
      log.clear();
      return ok();
    }
    if (path == "faults") {
      std::vector<Fault> add;
      const Json& list = body.contains("faults") ? body["faults"] : Json::array({body});
      if (!list.is_array()) return bad("\"faults\" must be a list");
      for (const auto& item : list) {
        Fault f;
        if (!json::read(item, f) || f.Script.empty()) return bad("a fault needs a \"script\" and must fit: " + json::dump(item));
        add.push_back(f);
      }
      faults.insert(faults.end(), add.begin(), add.end());
      return ok();
    }
    if (path == "faults/clear") {
      faults.clear();
      chaos = Chaos{};
      return ok();
    }
    if (path == "chaos") {
      Chaos c;
      if (!json::read(body, c)) return bad("the chaos settings do not fit");
      chaos = c;
      chaosRng.seed(static_cast<uint64_t>(c.Seed));
      return ok();
    }
    return jsonPlan({{"ok", false}, {"error", "unknown admin path " + in.path}}, 404);
  }

  void approveLocked(SimJob& j) {
    j.NeedsApproval = false;
    j.Status = "pending";
    j.Decision = "approve";
    approvedOnSite.insert(j.JobID);
  }

  // ---- the server ----

  static std::string head(const Plan& p, size_t length, bool keepAlive) {
    std::string h = "HTTP/1.1 " + std::to_string(p.status) + " " + str(http::obsolete_reason(static_cast<http::status>(p.status))) + "\r\n";
    h += "Server: portal-sim\r\n";
    if (!p.contentType.empty()) h += "Content-Type: " + p.contentType + "\r\n";
    for (const auto& [n, v] : p.headers) h += n + ": " + v + "\r\n";
    if (p.cors) {
      h += "Access-Control-Allow-Origin: *\r\nAccess-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
           "Access-Control-Allow-Headers: Content-Type\r\n";
    }
    h += "Content-Length: " + std::to_string(length) + "\r\n";
    h += keepAlive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
    return h + "\r\n";
  }

  asio::awaitable<void> pause(std::chrono::milliseconds ms) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(ms);
    beast::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  template <class Stream>
  asio::awaitable<void> serve(Stream& stream, int64_t conn) {
    beast::flat_buffer buf;
    for (;;) {
      beast::error_code ec;
      http::request_parser<http::string_body> parser;
      parser.body_limit(64u << 20);
      co_await http::async_read(stream, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      auto& req = parser.get();
      Incoming in;
      in.method = str(req.method_string());
      in.target = str(req.target());
      size_t q = in.target.find('?');
      in.path = in.target.substr(0, q);
      in.query = q == std::string::npos ? "" : in.target.substr(q + 1);
      in.body = req.body();
      in.keepAlive = req.keep_alive();
      for (const auto& f : req) in.headers.emplace_back(str(f.name_string()), str(f.value()));

      if (in.method == "GET" && in.path == "/sim/requests") {
        auto query = parseForm(in.query);
        int64_t waitMs = toInt(first(query, "wait_ms"));
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::clamp<int64_t>(waitMs, 0, 120000));
        while (std::chrono::steady_clock::now() < until) {
          {
            std::lock_guard lock(mu);
            if (!matching(first(query, "script"), toInt(first(query, "since"))).empty()) break;
          }
          co_await pause(std::chrono::milliseconds(10));
        }
      }

      Plan p = dispatch(in, conn);
      if (p.delayMs > 0) co_await pause(std::chrono::milliseconds(p.delayMs));
      if (p.drop == "before_reply") co_return;
      std::string h = head(p, p.body.size(), in.keepAlive);
      bool midBody = p.drop == "mid_body";
      std::string_view body = p.body;
      if (midBody) body = body.substr(0, body.size() / 2);
      if (p.slowMs <= 0) {
        size_t first = p.stallMs > 0 ? body.size() / 2 : body.size();
        std::string all = h + std::string(body.substr(0, first));
        co_await asio::async_write(stream, asio::buffer(all), asio::redirect_error(asio::use_awaitable, ec));
        if (!ec && first < body.size()) {
          co_await pause(std::chrono::milliseconds(p.stallMs));
          co_await asio::async_write(stream, asio::buffer(body.data() + first, body.size() - first),
                                     asio::redirect_error(asio::use_awaitable, ec));
        }
      } else {
        co_await asio::async_write(stream, asio::buffer(h), asio::redirect_error(asio::use_awaitable, ec));
        // The last byte goes out when slow_ms has passed, not before.
        size_t pieces = std::clamp<size_t>(body.size(), 1, 20);
        auto gap = std::chrono::milliseconds(p.slowMs / static_cast<int64_t>(pieces));
        size_t sent = 0;
        for (size_t i = 1; !ec && i <= pieces; ++i) {
          co_await pause(gap);
          size_t end = body.size() * i / pieces;
          std::string_view piece = body.substr(sent, end - sent);
          sent = end;
          if (!piece.empty())
            co_await asio::async_write(stream, asio::buffer(piece.data(), piece.size()),
                                       asio::redirect_error(asio::use_awaitable, ec));
        }
      }
      if (ec || midBody || !in.keepAlive) co_return;
    }
  }

  struct OpenGuard {
    Impl* impl;
    explicit OpenGuard(Impl* i) : impl(i) {
      std::lock_guard lock(impl->mu);
      ++impl->st.OpenConnections;
    }
    ~OpenGuard() {
      std::lock_guard lock(impl->mu);
      --impl->st.OpenConnections;
    }
  };

  asio::awaitable<void> plainSession(tcp::socket sock, int64_t conn) {
    OpenGuard guard(this);
    beast::tcp_stream stream(std::move(sock));
    co_await serve(stream, conn);
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  }

  asio::awaitable<void> tlsSession(tcp::socket sock, int64_t conn) {
    OpenGuard guard(this);
    beast::ssl_stream<beast::tcp_stream> stream(std::move(sock), *sslCtx);
    beast::error_code ec;
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(10));
    co_await stream.async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    beast::get_lowest_layer(stream).expires_never();
    co_await serve(stream, conn);
    beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ec);
  }

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      beast::error_code ec;
      tcp::socket sock = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (!acceptor->is_open()) co_return;
        co_await pause(std::chrono::milliseconds(10));
        continue;
      }
      int64_t conn;
      {
        std::lock_guard lock(mu);
        conn = ++st.Connections;
      }
      auto done = [](std::exception_ptr) {};
      if (tls)
        asio::co_spawn(*ioc, tlsSession(std::move(sock), conn), done);
      else
        asio::co_spawn(*ioc, plainSession(std::move(sock), conn), done);
    }
  }
};

PortalSim::PortalSim() : impl_(std::make_unique<Impl>()) {}
PortalSim::~PortalSim() { stop(); }

Result<int> PortalSim::start(int port, std::optional<TlsFiles> tls) {
  if (impl_->ioc) return fail("the simulator is running already");
  auto ioc = std::make_unique<asio::io_context>(1);
  std::unique_ptr<ssl::context> ctx;
  if (tls) {
    ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
    beast::error_code ec;
    ctx->use_certificate_chain_file(tls->certFile.string(), ec);
    if (!ec) ctx->use_private_key_file(tls->keyFile.string(), ssl::context::pem, ec);
    if (ec) return fail("could not load the TLS certificate or key: " + ec.message());
  }
  auto acceptor = std::make_unique<tcp::acceptor>(*ioc);
  beast::error_code ec;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  acceptor->open(ep.protocol(), ec);
  if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(ep, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("could not listen on 127.0.0.1:" + std::to_string(port) + ": " + ec.message());
  {
    std::lock_guard lock(impl_->mu);
    impl_->port = acceptor->local_endpoint().port();
    impl_->tls = tls.has_value();
  }
  impl_->ioc = std::move(ioc);
  impl_->sslCtx = std::move(ctx);
  impl_->acceptor = std::move(acceptor);
  asio::co_spawn(*impl_->ioc, impl_->acceptLoop(), [](std::exception_ptr) {});
  impl_->thread = std::thread([io = impl_->ioc.get()] { io->run(); });
  return impl_->port;
}

void PortalSim::stop() {
  if (!impl_->ioc) return;
  impl_->ioc->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->acceptor.reset();
  // Destroying the io_context closes every connection and ends every session.
  impl_->ioc.reset();
  impl_->sslCtx.reset();
}

int PortalSim::port() const {
  std::lock_guard lock(impl_->mu);
  return impl_->port;
}

std::string PortalSim::baseUrl() const {
  std::lock_guard lock(impl_->mu);
  return impl_->baseUrl();
}

Result<void> PortalSim::seed(const json::Json& scene) {
  std::lock_guard lock(impl_->mu);
  return impl_->seedLocked(scene);
}

void PortalSim::reset() {
  std::lock_guard lock(impl_->mu);
  impl_->resetLocked();
}

SimShop PortalSim::addShop(SimShop shop) {
  std::lock_guard lock(impl_->mu);
  return impl_->addShopLocked(std::move(shop));
}

std::optional<SimShop> PortalSim::shop(const std::string& code) const {
  std::lock_guard lock(impl_->mu);
  if (SimShop* s = impl_->findShop(code)) return *s;
  return std::nullopt;
}

bool PortalSim::setCounterApproval(const std::string& code, bool on) {
  std::lock_guard lock(impl_->mu);
  SimShop* s = impl_->findShop(code);
  if (!s) return false;
  s->CounterApproval = on;
  return true;
}

SimJob PortalSim::addJob(SimJob job) {
  std::lock_guard lock(impl_->mu);
  return impl_->addJobLocked(std::move(job));
}

std::optional<SimJob> PortalSim::job(int64_t id) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->jobs.find(id);
  if (it == impl_->jobs.end()) return std::nullopt;
  SimJob j = it->second;
  j.FileURL = impl_->fileUrl(j);
  return j;
}

std::vector<SimJob> PortalSim::jobs() const {
  std::lock_guard lock(impl_->mu);
  std::vector<SimJob> out;
  for (const auto& [id, j] : impl_->jobs) {
    out.push_back(j);
    out.back().FileURL = impl_->fileUrl(j);
  }
  return out;
}

Result<SimJob> PortalSim::updateJob(int64_t id, const json::Json& changes) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->jobs.find(id);
  if (it == impl_->jobs.end()) return fail("no job " + std::to_string(id));
  SimJob j = it->second;
  if (!json::read(changes, j)) return fail("the changes do not fit a job");
  j.JobID = id;
  it->second = j;
  return j;
}

bool PortalSim::approveJob(int64_t id) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->jobs.find(id);
  if (it == impl_->jobs.end()) return false;
  impl_->approveLocked(it->second);
  return true;
}

bool PortalSim::cancelJob(int64_t id) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->jobs.find(id);
  if (it == impl_->jobs.end()) return false;
  it->second.Status = "cancelled";
  return true;
}

SimKiosk PortalSim::addKiosk(SimKiosk kiosk) {
  std::lock_guard lock(impl_->mu);
  return impl_->addKioskLocked(std::move(kiosk));
}

SimKiosk PortalSim::pair(Config& cfg, const std::string& shopCode) {
  SimKiosk k = addKiosk({.ShopCode = shopCode});
  cfg.Server = baseUrl();
  cfg.KioskID = k.KioskID;
  cfg.Secret = k.Secret;
  return k;
}

std::vector<SimKiosk> PortalSim::kiosks() const {
  std::lock_guard lock(impl_->mu);
  return impl_->kiosks;
}

void PortalSim::revokeKiosk(int64_t kioskID) {
  std::lock_guard lock(impl_->mu);
  for (auto& k : impl_->kiosks)
    if (k.KioskID == kioskID) k.Revoked = true;
}

void PortalSim::addFault(Fault f) {
  std::lock_guard lock(impl_->mu);
  impl_->faults.push_back(std::move(f));
}

void PortalSim::clearFaults() {
  std::lock_guard lock(impl_->mu);
  impl_->faults.clear();
  impl_->chaos = Chaos{};
}

void PortalSim::setChaos(Chaos c) {
  std::lock_guard lock(impl_->mu);
  impl_->chaos = c;
  impl_->chaosRng.seed(static_cast<uint64_t>(c.Seed));
}

std::vector<RecordedRequest> PortalSim::requests(const std::string& script, int64_t since) const {
  std::lock_guard lock(impl_->mu);
  return impl_->matching(script, since);
}

std::optional<RecordedRequest> PortalSim::waitForRequest(const std::string& script, int64_t since,
                                                         std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  std::optional<RecordedRequest> found;
  impl_->cv.wait_for(lock, limit, [&] {
    auto m = impl_->matching(script, since);
    if (!m.empty()) found = m.front();
    return found.has_value();
  });
  return found;
}

int64_t PortalSim::lastSeq() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seq;
}

void PortalSim::clearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->log.clear();
}

SimStats PortalSim::stats() const {
  std::lock_guard lock(impl_->mu);
  return impl_->st;
}

}  // namespace agent::sim

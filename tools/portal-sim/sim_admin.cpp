/*
 * Answers the admin API under /sim/, through which tests and demos set the scene and read the log
 * over HTTP. adminReply parses the query and body, picks a handler by path and method, and runs it
 * while holding the simulator's mutex. Handlers therefore work on the scene, log and faults
 * directly and must not call anything that takes that mutex again. Their results are JSON objects
 * with an "ok" flag. adminWait and adminWaitOver serve long polling: how long a request for the
 * log may be held, and whether a match has arrived.
 */
#include "sim_admin.h"

#include <algorithm>
#include <map>

#include "base/text.h"
#include "sim_server.h"

namespace agent::sim {

using json::Json;

namespace {

// One admin request; the handlers run under the simulator's lock.
struct AdminCall {
  PortalSim::Impl& sim;
  Form query;
  Json body;

  int64_t jobId() const {
    // The test for the key must come first, since reading a missing key of a const object is
    // undefined. A missing ID or one sent as text, such as "7", gives 0, which changeJob then
    // looks up like any other ID.
    if (body.contains("job_id") && body["job_id"].is_number_integer()) return body["job_id"].get<int64_t>();
    return 0;
  }
};

Plan bad(const std::string& why) { return jsonPlan({{"ok", false}, {"error", why}}, 400); }

// The keys of extra are laid beside "ok" at the top level, so a key named "ok" in it would replace
// the flag.
Plan ok(Json extra = Json::object()) {
  Json o = {{"ok", true}};
  for (auto it = extra.begin(); it != extra.end(); ++it) o[it.key()] = it.value();
  return jsonPlan(o);
}

Json jobJson(const Scene& scene, const SimJob& j) {
  Json o = json::write(j);
  // Replaces the stored address, which may be empty, with the one the scene works out for the job.
  o["file_url"] = scene.fileUrl(j);
  return o;
}

Plan state(AdminCall& c) {
  const Scene& scene = c.sim.scene;
  Json shopsJ = Json::array(), jobsJ = Json::array(), kiosksJ = Json::array();
  for (const auto& s : scene.shops) shopsJ.push_back(json::write(s));
  for (const auto& [id, j] : scene.jobs) jobsJ.push_back(jobJson(scene, j));
  for (const auto& k : scene.kiosks) kiosksJ.push_back(json::write(k));
  return ok({{"base_url", scene.baseUrl()}, {"shops", shopsJ}, {"jobs", jobsJ}, {"kiosks", kiosksJ}});
}

Plan stats(AdminCall& c) { return ok(json::write(c.sim.st)); }

Plan listRequests(AdminCall& c) {
  Json list = Json::array();
  for (const auto& r : c.sim.matching(first(c.query, "script"), toInt(first(c.query, "since"))))
    list.push_back(json::write(r));
  // last_seq is read under the same lock as the list, so a caller can pass it as the next since
  // without missing a request in between.
  return ok({{"requests", list}, {"last_seq", c.sim.seq}});
}

Plan clearRequests(AdminCall& c) {
  c.sim.log.clear();
  return ok();
}

Plan reset(AdminCall& c) {
  // The handler already holds the mutex, hence the variant that does not lock.
  c.sim.resetLocked();
  return ok();
}

Plan seed(AdminCall& c) {
  if (auto r = c.sim.scene.seed(c.body); !r) return bad(r.error().text);
  return ok();
}

Plan addShop(AdminCall& c) {
  SimShop s;
  if (!json::read(c.body, s)) return bad("the shop does not fit");
  return ok({{"shop", json::write(c.sim.scene.addShop(s))}});
}

Plan approval(AdminCall& c) {
  Scene& scene = c.sim.scene;
  // Without a shop_code in text form the first shop is meant; with no shops at all the pointer is
  // null and the request is refused.
  SimShop* s = c.body.contains("shop_code") && c.body["shop_code"].is_string()
                   ? scene.findShop(c.body["shop_code"].get<std::string>())
                   : (scene.shops.empty() ? nullptr : &scene.shops.front());
  if (!s) return bad("no such shop");
  if (c.body.contains("on") && !c.body["on"].is_boolean()) return bad("\"on\" is true or false");
  // A missing "on" counts as false, so an empty body switches approval off for the first shop.
  s->CounterApproval = c.body.contains("on") && c.body["on"].get<bool>();
  return ok({{"shop", json::write(*s)}});
}

Plan addJob(AdminCall& c) {
  SimJob j;
  if (!json::read(c.body, j)) return bad("the job does not fit");
  return ok({{"job", jobJson(c.sim.scene, c.sim.scene.addJob(j))}});
}

// The job of job_id, changed; false from change: the changes do not fit.
template <class Change>
Plan changeJob(AdminCall& c, Change change) {
  auto it = c.sim.scene.jobs.find(c.jobId());
  if (it == c.sim.scene.jobs.end()) return bad("no such job");
  // change works on the stored job itself, so it must leave the job untouched when it returns
  // false.
  if (!change(it->second)) return bad("the changes do not fit");
  return ok({{"job", json::write(it->second)}});
}

Plan updateJob(AdminCall& c) {
  return changeJob(c, [&](SimJob& job) {
    // Reading into a copy keeps a half-applied change out of the scene when a later key does not
    // fit.
    SimJob j = job;
    Json changes = c.body;
    // job_id only selects the job here; it is not one of the changes.
    changes.erase("job_id");
    if (!json::read(changes, j)) return false;
    job = j;
    return true;
  });
}

Plan approveJob(AdminCall& c) {
  return changeJob(c, [&](SimJob& job) {
    c.sim.scene.approve(job);
    return true;
  });
}

Plan cancelJob(AdminCall& c) {
  return changeJob(c, [](SimJob& job) {
    job.Status = "cancelled";
    return true;
  });
}

Plan addKiosk(AdminCall& c) {
  SimKiosk k;
  if (!json::read(c.body, k)) return bad("the kiosk does not fit");
  return ok({{"kiosk", json::write(c.sim.scene.addKiosk(k))}});
}

// The two selectors add up: kiosk_id 3 with shop_code "s1" revokes kiosk 3 and the kiosks of shop
// S1, letter case aside. An ID of 0 and an empty code select nothing, and a request that matches
// no kiosk is still answered with ok.
Plan revokeKiosks(AdminCall& c) {
  const Json& body = c.body;
  int64_t id = body.contains("kiosk_id") && body["kiosk_id"].is_number_integer() ? body["kiosk_id"].get<int64_t>() : 0;
  std::string code =
      body.contains("shop_code") && body["shop_code"].is_string() ? body["shop_code"].get<std::string>() : "";
  for (auto& k : c.sim.scene.kiosks)
    if ((id && k.KioskID == id) || (!code.empty() && lower(k.ShopCode) == lower(code))) k.Revoked = true;
  return ok();
}

Plan listFaults(AdminCall& c) {
  Json list = Json::array();
  for (const auto& f : c.sim.faults.queue) list.push_back(json::write(f));
  return ok({{"faults", list}, {"chaos", json::write(c.sim.faults.chaos)}});
}

Plan addFaults(AdminCall& c) {
  std::vector<Fault> add;
  // The body is either an object with a "faults" list or one bare fault, which is wrapped in a
  // list of one. The conditional yields a temporary, and binding it to the const reference keeps
  // it alive to the end of the function.
  const Json& list = c.body.contains("faults") ? c.body["faults"] : Json::array({c.body});
  if (!list.is_array()) return bad("\"faults\" must be a list");
  for (const auto& item : list) {
    Fault f;
    // Faults are gathered in add first, so one bad item refuses the whole list and queues nothing.
    // An empty body fails here too, as its script is empty.
    if (!json::read(item, f) || f.Script.empty())
      return bad("a fault needs a \"script\" and must fit: " + json::dump(item));
    add.push_back(f);
  }
  c.sim.faults.queue.insert(c.sim.faults.queue.end(), add.begin(), add.end());
  return ok();
}

Plan clearFaults(AdminCall& c) {
  c.sim.faults.clear();
  return ok();
}

Plan setChaos(AdminCall& c) {
  // Starts from the defaults rather than the current settings, so a body without "rate" gives 0
  // and turns chaos off.
  Chaos chaos;
  if (!json::read(c.body, chaos)) return bad("the chaos settings do not fit");
  c.sim.faults.setChaos(chaos);
  return ok();
}

Plan outage(AdminCall& c) {
  // A missing "ms" becomes null, which the integer check below refuses together with text and
  // fractions.
  const Json& ms = c.body.contains("ms") ? c.body["ms"] : Json();
  if (!ms.is_number_integer() || ms.get<int64_t>() < 0) return bad("\"ms\" is the outage's length in milliseconds");
  Plan p = ok();
  // After this reply has gone out: the admin API goes away with the rest.
  auto length = std::chrono::milliseconds(ms.get<int64_t>());
  // Runs after the handler has returned, when the AdminCall is gone. It therefore captures the
  // simulator itself and the length by value, and nothing through c.
  p.then = [&sim = c.sim, length] { sim.server->outage(length); };
  return p;
}

Plan ranges(AdminCall& c) {
  if (!c.body.contains("on") || !c.body["on"].is_boolean()) return bad("\"on\" is true or false");
  c.sim.scene.ranges = c.body["on"].get<bool>();
  return ok();
}

using Handler = Plan (*)(AdminCall&);

// A null handler marks a method the path does not take: GET on "reset" is told to use POST, and
// POST to "requests" gets a 404.
struct Route {
  Handler get = nullptr;   // any method but POST
  Handler post = nullptr;  // POST
};

// The path after "/sim/" to its handlers; a path without one for the method is refused.
const std::map<std::string, Route> kRoutes = {
    {"", {state, state}},
    {"state", {state, state}},
    {"stats", {stats, stats}},
    {"requests", {listRequests, nullptr}},
    {"requests/clear", {nullptr, clearRequests}},
    {"reset", {nullptr, reset}},
    {"seed", {nullptr, seed}},
    {"shops", {nullptr, addShop}},
    {"approval", {nullptr, approval}},
    {"jobs", {nullptr, addJob}},
    {"jobs/update", {nullptr, updateJob}},
    {"jobs/approve", {nullptr, approveJob}},
    {"jobs/cancel", {nullptr, cancelJob}},
    {"kiosks", {nullptr, addKiosk}},
    {"kiosks/revoke", {nullptr, revokeKiosks}},
    {"faults", {listFaults, addFaults}},
    {"faults/clear", {nullptr, clearFaults}},
    {"chaos", {nullptr, setChaos}},
    {"outage", {nullptr, outage}},
    {"ranges", {nullptr, ranges}},
};

}  // namespace

Plan adminReply(PortalSim::Impl& sim, const Incoming& in) {
  // Cuts off "/sim/", five characters. The minimum covers a bare "/sim", where substr(5) would
  // throw; it gives the empty path, which shows the state.
  std::string path = in.path.substr(std::min<size_t>(in.path.size(), 5));
  AdminCall call{sim, parseForm(in.query), Json::object()};
  // A blank body leaves the empty object in place, so commands such as reset need none and
  // handlers can look up keys without a special case.
  if (!trim(in.body).empty()) {
    auto j = json::parse(in.body);
    if (!j) return jsonPlan({{"ok", false}, {"error", "the body is not JSON"}}, 400);
    call.body = *j;
  }
  bool post = in.method == "POST";
  auto route = kRoutes.find(path);
  Handler handler = route == kRoutes.end() ? nullptr : post ? route->second.post : route->second.get;
  if (!handler) {
    if (!post) return bad("use POST for " + in.path);
    return jsonPlan({{"ok", false}, {"error", "unknown admin path " + in.path}}, 404);
  }
  // Taken after parsing and routing, so a refused request does not hold up the portal. It covers
  // the whole handler, which makes each admin command a single step to other threads.
  std::lock_guard lock(sim.mu);
  return handler(call);
}

// Gives how long a request may be held for a match; zero means answer at once. A wait_ms of 300000
// is cut to 120000, two minutes, and -5 becomes 0.
std::chrono::milliseconds adminWait(const Incoming& in) {
  if (in.method != "GET" || in.path != "/sim/requests") return std::chrono::milliseconds(0);
  int64_t waitMs = toInt(first(parseForm(in.query), "wait_ms"));
  return std::chrono::milliseconds(std::clamp<int64_t>(waitMs, 0, 120000));
}

// Uses the same script and since filters as listRequests, so the wait ends on a request that the
// list would show. It locks the mutex itself, so the caller must not hold it.
bool adminWaitOver(const PortalSim::Impl& sim, const Incoming& in) {
  auto query = parseForm(in.query);
  std::lock_guard lock(sim.mu);
  return sim.firstMatching(first(query, "script"), toInt(first(query, "since"))) != nullptr;
}

}  // namespace agent::sim

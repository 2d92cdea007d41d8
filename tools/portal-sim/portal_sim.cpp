/*
 * Joins the HTTP side of the simulated portal to the calls a test makes in process. A request
 * reaches dispatch, which sends /sim/ paths to the admin API and runs other paths through the
 * fault queue and the portal scripts, then logs them and wakes waiters. The PortalSim methods work
 * on the same scene, faults and log under the one mutex mu. Start, stop and outage go straight to
 * the server without taking it here.
 */
#include "portal_sim.h"

#include "base/text.h"
#include "config/config.h"
#include "sim_admin.h"
#include "sim_impl.h"
#include "sim_scripts.h"
#include "sim_server.h"

namespace agent::sim {

namespace {

// At 100000 entries dispatch drops the oldest 10000 in one go, so the log holds 90001 after that
// request.
constexpr size_t kLogLimit = 100000;

// The part of a request path that names its script (see Fault::Script).
std::string scriptOf(const std::string& path) {
  // "/api/mark_printed.php" gives "mark_printed.php", "/files/7.pdf" gives "files", "/x" gives "x"
  // and "/" gives an empty name.
  if (startsWith(path, "/api/")) return path.substr(5);
  if (startsWith(path, "/files/")) return "files";
  return path.empty() ? std::string() : path.substr(1);
}

// A recorded request after since, of the script (empty: any).
bool matches(const RecordedRequest& r, const std::string& script, int64_t since) {
  // The bound is exclusive: with since 7, request 8 is the first that can match.
  return r.Seq > since && (script.empty() || r.Script == script);
}

}  // namespace

// The server receives a reference to an Impl still under construction, so SimServer's constructor
// cannot rely on members initialised after server.
PortalSim::Impl::Impl() : server(std::make_unique<SimServer>(*this)) {}
// Defined here because destroying the unique_ptr needs the full SimServer type.
PortalSim::Impl::~Impl() = default;

Plan PortalSim::Impl::dispatch(const Incoming& in, int64_t conn) {
  // This branch must stay ahead of the lock, since adminReply takes mu itself. Admin requests are
  // therefore not logged or counted, and no fault touches them.
  if (in.path == "/sim" || startsWith(in.path, "/sim/")) {
    Plan p = in.method == "OPTIONS" ? Plan{.status = 204, .contentType = ""} : adminReply(*this, in);
    p.cors = true;
    return p;
  }
  std::lock_guard lock(mu);
  RecordedRequest r;
  // Numbering and logging happen under one hold of mu, which keeps the log in rising Seq order.
  r.Seq = ++seq;
  r.Connection = conn;
  r.TimeMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  r.Method = in.method;
  r.Path = in.path;
  r.Query = in.query;
  r.Script = scriptOf(in.path);
  for (const auto& [name, value] : in.headers) {
    std::string& h = r.Headers[lower(name)];
    // A repeated header with values "a" and "b" is kept as "a, b"; an empty earlier value is
    // replaced, leaving no stray comma.
    h = h.empty() ? value : h + ", " + value;
  }
  // Names must be passed in lower case, as the map's keys are. The value is lowered for comparing,
  // while the recorded one keeps its case.
  auto header = [&](const char* name) {
    auto it = r.Headers.find(name);
    return it == r.Headers.end() ? std::string() : lower(it->second);
  };
  std::string type = header("content-type");
  // A prefix test, so that a type followed by "; charset=UTF-8" still counts as a form.
  if (startsWith(type, "application/x-www-form-urlencoded")) {
    r.FormValues = parseForm(in.body);
    for (const auto& [name, values] : r.FormValues) r.Form[name] = values.empty() ? "" : values.front();
  }
  r.Body = in.body;
  ++st.Requests;

  std::optional<Fault> fault = faults.take(r.Script);
  // runScript can change the scene, so it is skipped when the fault supplies the reply; applyFault
  // then works on an empty plan.
  Plan p = fault && replacesReply(*fault) ? Plan{} : runScript(scene, r.Script, in);
  if (fault) {
    applyFault(*fault, header("accept-encoding"), p);
    r.Fault = json::dump(json::write(*fault));
  }
  // A mid_body drop keeps its status, because the headers do go out.
  r.Status = p.drop == "before_reply" ? 0 : p.status;
  // A long soak must not grow without bound; the oldest entries go first.
  if (log.size() >= kLogLimit) log.erase(log.begin(), log.begin() + static_cast<long>(kLogLimit / 10));
  // The entry is logged before the plan is returned for sending, so a waiter may see a request
  // whose client has no answer yet.
  log.push_back(std::move(r));
  cv.notify_all();
  return p;
}

// The caller must hold mu. The result is copies, which stay valid after it is released.
std::vector<RecordedRequest> PortalSim::Impl::matching(const std::string& script, int64_t since) const {
  std::vector<RecordedRequest> out;
  for (const auto& r : log)
    if (matches(r, script, since)) out.push_back(r);
  return out;
}

// The caller must hold mu for as long as it uses the pointer, which goes into the log and may
// dangle once entries are added or dropped.
const RecordedRequest* PortalSim::Impl::firstMatching(const std::string& script, int64_t since) const {
  for (const auto& r : log)
    if (matches(r, script, since)) return &r;
  return nullptr;
}

// The caller must hold mu. seq is left alone, so a since value taken before the reset still
// separates old requests from new ones.
void PortalSim::Impl::resetLocked() {
  scene.reset();
  faults.clear();
  log.clear();
  st.Requests = 0;
}

PortalSim::PortalSim() : impl_(std::make_unique<Impl>()) {}
// Stops the server while the state its requests use still exists.
PortalSim::~PortalSim() { stop(); }

Result<int> PortalSim::start(int port, std::optional<TlsFiles> tls) { return impl_->server->start(port, tls); }

// mu is not taken: a request may be waiting for it in dispatch, and a server that waits for that
// request to end would then hang.
void PortalSim::stop() { impl_->server->stop(); }

int PortalSim::port() const {
  std::lock_guard lock(impl_->mu);
  return impl_->scene.port;
}

std::string PortalSim::baseUrl() const {
  std::lock_guard lock(impl_->mu);
  return impl_->scene.baseUrl();
}

Result<void> PortalSim::seed(const json::Json& scene) {
  std::lock_guard lock(impl_->mu);
  return impl_->scene.seed(scene);
}

void PortalSim::reset() {
  std::lock_guard lock(impl_->mu);
  impl_->resetLocked();
}

SimShop PortalSim::addShop(SimShop shop) {
  std::lock_guard lock(impl_->mu);
  return impl_->scene.addShop(std::move(shop));
}

std::optional<SimShop> PortalSim::shop(const std::string& code) const {
  std::lock_guard lock(impl_->mu);
  if (SimShop* s = impl_->scene.findShop(code)) return *s;
  return std::nullopt;
}

bool PortalSim::setCounterApproval(const std::string& code, bool on) {
  std::lock_guard lock(impl_->mu);
  SimShop* s = impl_->scene.findShop(code);
  if (!s) return false;
  s->CounterApproval = on;
  return true;
}

SimJob PortalSim::addJob(SimJob job) {
  std::lock_guard lock(impl_->mu);
  return impl_->scene.addJob(std::move(job));
}

std::optional<SimJob> PortalSim::job(int64_t id) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->scene.jobs.find(id);
  if (it == impl_->scene.jobs.end()) return std::nullopt;
  // The address is filled in on a copy; the stored job keeps the FileURL it had.
  SimJob j = it->second;
  j.FileURL = impl_->scene.fileUrl(j);
  return j;
}

std::vector<SimJob> PortalSim::jobs() const {
  std::lock_guard lock(impl_->mu);
  std::vector<SimJob> out;
  for (const auto& [id, j] : impl_->scene.jobs) {
    out.push_back(j);
    out.back().FileURL = impl_->scene.fileUrl(j);
  }
  return out;
}

Result<SimJob> PortalSim::updateJob(int64_t id, const json::Json& changes) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->scene.jobs.find(id);
  if (it == impl_->scene.jobs.end()) return fail("no job " + std::to_string(id));
  // The changes are read into a copy, so a failed read leaves the stored job as it was.
  SimJob j = it->second;
  if (!json::read(changes, j)) return fail("the changes do not fit a job");
  // The changes may carry a job_id of their own; restoring it keeps the record in step with its
  // key in jobs.
  j.JobID = id;
  it->second = j;
  return j;
}

bool PortalSim::approveJob(int64_t id) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->scene.jobs.find(id);
  if (it == impl_->scene.jobs.end()) return false;
  impl_->scene.approve(it->second);
  return true;
}

bool PortalSim::cancelJob(int64_t id) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->scene.jobs.find(id);
  if (it == impl_->scene.jobs.end()) return false;
  it->second.Status = "cancelled";
  return true;
}

SimKiosk PortalSim::addKiosk(SimKiosk kiosk) {
  std::lock_guard lock(impl_->mu);
  return impl_->scene.addKiosk(std::move(kiosk));
}

void PortalSim::outage(std::chrono::milliseconds length) { impl_->server->outage(length); }

void PortalSim::setRanges(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->scene.ranges = on;
}

// Takes no lock itself, because addKiosk and baseUrl each lock mu. Start the simulator first, as
// the address written to cfg contains its port.
SimKiosk PortalSim::pair(Config& cfg, const std::string& shopCode) {
  SimKiosk k = addKiosk({.ShopCode = shopCode});
  cfg.Server = baseUrl();
  cfg.KioskID = k.KioskID;
  cfg.Secret = k.Secret;
  return k;
}

std::vector<SimKiosk> PortalSim::kiosks() const {
  std::lock_guard lock(impl_->mu);
  return impl_->scene.kiosks;
}

void PortalSim::revokeKiosk(int64_t kioskID) {
  std::lock_guard lock(impl_->mu);
  for (auto& k : impl_->scene.kiosks)
    if (k.KioskID == kioskID) k.Revoked = true;
}

void PortalSim::addFault(Fault f) {
  std::lock_guard lock(impl_->mu);
  impl_->faults.queue.push_back(std::move(f));
}

void PortalSim::clearFaults() {
  std::lock_guard lock(impl_->mu);
  impl_->faults.clear();
}

void PortalSim::setChaos(Chaos c) {
  std::lock_guard lock(impl_->mu);
  impl_->faults.setChaos(std::move(c));
}

std::vector<RecordedRequest> PortalSim::requests(const std::string& script, int64_t since) const {
  std::lock_guard lock(impl_->mu);
  return impl_->matching(script, since);
}

std::optional<RecordedRequest> PortalSim::waitForRequest(const std::string& script, int64_t since,
                                                         std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  std::optional<RecordedRequest> found;
  // The condition is tested before the first wait, so a request already in the log returns at
  // once. Waiting releases mu, which lets dispatch add entries. The match is copied while mu is
  // held, and a timeout leaves found empty.
  impl_->cv.wait_for(lock, limit, [&] {
    if (const RecordedRequest* r = impl_->firstMatching(script, since)) found = *r;
    return found.has_value();
  });
  return found;
}

// Take this before an action and pass it as since to see what the action caused. Clearing the log
// does not set it back.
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

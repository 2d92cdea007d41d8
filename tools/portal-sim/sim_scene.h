#pragma once

// Inside the simulator: the scene, the shops, kiosks and jobs the portal holds. Not locked
// itself; the simulator's lock guards it.

#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/json_record.h"
#include "base/result.h"
#include "portal_sim.h"

namespace agent::sim {

struct Scene {
  std::vector<SimShop> shops{};
  std::map<int64_t, SimJob> jobs{};
  std::set<int64_t> approvedOnSite{};  // approved on the website: handed out without approval
  std::vector<SimKiosk> kiosks{};
  int64_t nextShop = 1, nextJob = 1, nextKiosk = 1;
  std::mt19937_64 rng{std::random_device{}()};
  // Where the simulator listens, and so where its files are.
  int port = 0;
  bool tls = false;
  bool ranges = false;  // files answer byte ranges

  // "http://127.0.0.1:PORT", or https with TLS.
  std::string baseUrl() const;

  // A shop by its code, in any case and with blanks around it.
  SimShop* findShop(const std::string& code);
  SimShop addShop(SimShop shop);  // replaces a shop of the same code
  SimJob addJob(SimJob job);
  SimKiosk addKiosk(SimKiosk k);
  // Empties the scene; the numbers start at 1 again.
  void reset();
  // Adds {"shops": [...], "jobs": [...], "kiosks": [...]}.
  Result<void> seed(const json::Json& scene);
  // The website's approval: the job is handed out again, without approval.
  void approve(SimJob& j);

  std::string fileUrl(const SimJob& j) const;
  // A job as get_pending_job.php and job_decision.php send it.
  json::Json pendingJson(const SimJob& j, bool needsApproval) const;
  std::string randomHex(int bytes);
};

}  // namespace agent::sim

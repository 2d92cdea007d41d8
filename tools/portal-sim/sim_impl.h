#pragma once

// Inside the simulator: what PortalSim holds. The scene, the faults and the request log share one
// lock, taken for short in-memory work only; the server runs on a thread of its own.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "portal_sim.h"
#include "sim_faults.h"
#include "sim_http.h"
#include "sim_scene.h"

namespace agent::sim {

class SimServer;

struct PortalSim::Impl {
  Impl();
  ~Impl();

  // Guarded by mu.
  mutable std::mutex mu;
  mutable std::condition_variable cv;  // a request was recorded
  Scene scene;
  Faults faults;
  std::vector<RecordedRequest> log{};
  int64_t seq = 0;
  SimStats st;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

  std::unique_ptr<SimServer> server;

  // The reply to a request: the admin API's under /sim/, else the portal's with the fault that
  // applies, the request recorded. Takes mu.
  Plan dispatch(const Incoming& in, int64_t conn);
  // The recorded requests after since, of one script or all (empty). Callers hold mu.
  std::vector<RecordedRequest> matching(const std::string& script, int64_t since) const;
  // The first of them, or null: what a wait looks for, without copying the rest. Callers hold mu.
  const RecordedRequest* firstMatching(const std::string& script, int64_t since) const;
  // Everything but the sequence numbers and the connection counts. Callers hold mu.
  void resetLocked();
};

}  // namespace agent::sim

// Connection reuse of the shared HTTP client: 100 sequential polls of a paired agent against the
// in-process portal simulator, counting the TCP connections the simulator accepted.
//
// Prints one table row (benchmark | measured | goal | result); exits 0 whether the goal is met or not, 1 only when it
// could not run.

#include <chrono>
#include <cstdio>
#include <mutex>

#include "api/portal.h"
#include "portal_sim.h"

int main() {
  using namespace agent;
  constexpr int kPolls = 100;
  constexpr int64_t kGoal = 2;

  sim::PortalSim portal;
  auto port = portal.start(0);
  if (!port) {
    std::fprintf(stderr, "portal_reuse_bench: %s\n", port.error().text.c_str());
    return 1;
  }
  portal.addShop({.ShopCode = "BENCH"});
  Config cfg;
  portal.pair(cfg, "BENCH");

  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kPolls; ++i) {
    auto job = fetchPending(pairingOf(cfg), "bench-machine");
    if (!job || !job->Error.empty()) {
      std::fprintf(stderr, "portal_reuse_bench: poll %d failed: %s\n", i + 1,
                   job ? job->Error.c_str() : job.error().text.c_str());
      return 1;
    }
  }
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  int64_t connections = portal.stats().Connections;

  std::printf("| %-44s | %8lld | %6s | %-6s |\n", "TCP connections for 100 sequential polls",
              static_cast<long long>(connections), "<= 2", connections <= kGoal ? "passed" : "FAILED");
  std::fprintf(stderr, "(%d polls in %.1f ms)\n", kPolls, ms);
  return 0;
}

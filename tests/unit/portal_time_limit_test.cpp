// The real 30-second limit of the shared client, once: a portal that takes 31 seconds to send its
// reply body fails the call with the client's time-limit error. (The other time-limit tests use a
// short limit.)

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "api/portal.h"
#include "portal_sim.h"

using namespace agent;
using namespace std::chrono_literals;

TEST(PortalTimeLimit, ABodyStillArrivingAfterThirtySecondsFails) {
  sim::PortalSim portal;
  ASSERT_TRUE(portal.start(0));
  portal.addShop({.ShopCode = "S"});
  portal.addFault({.Script = "get_pending_job.php", .SlowMs = 31000});
  Config cfg;
  portal.pair(cfg, "S");

  auto start = std::chrono::steady_clock::now();
  auto job = fetchPending(pairingOf(cfg), "m");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(job);
  EXPECT_NE(job.error().text.find("timed out"), std::string::npos) << job.error().text;
  EXPECT_GE(took, 29900ms);
  EXPECT_LT(took, 31000ms);
}

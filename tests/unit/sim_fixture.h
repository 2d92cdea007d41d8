#pragma once

// The portal simulator as the transport and portal tests see it: started in-process on Linux, or
// on Windows (under Wine) the Linux portal-sim that ctest starts around the run and names in
// KPA_SIM_URL. Either way the tests drive it through its admin API over HTTP, so both builds run
// the same tests the same way.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "base/http_client.h"
#include "base/json_record.h"

#ifdef KPA_IN_PROCESS_SIM
#include "portal_sim.h"
#endif

class SimEnv {
 public:
  static SimEnv& get() {
    static SimEnv env;
    return env;
  }

  // "http://127.0.0.1:PORT", or empty when no simulator can be had.
  const std::string& url() const { return url_; }

  // An admin call: POST with a JSON body, or GET without one. Fails the test on a refusal.
  agent::json::Json admin(const std::string& path, const std::optional<agent::json::Json>& body = std::nullopt) {
    agent::ClientRequest req;
    req.url = url_ + path;
    if (body) {
      req.method = "POST";
      req.body = agent::json::dump(*body);
      req.headers.emplace_back("Content-Type", "application/json");
    }
    auto reply = client_.request(req);
    if (!reply) {
      ADD_FAILURE() << path << ": " << reply.error().text;
      return {};
    }
    auto j = agent::json::parse(reply->body);
    if (!j || !j->is_object() || !j->value("ok", false)) {
      ADD_FAILURE() << path << " answered " << reply->status << ": " << reply->body;
      return {};
    }
    return *j;
  }

  void reset() { admin("/sim/reset", agent::json::Json::object()); }

  // A paired kiosk of a fresh shop: {"kiosk_id":..., "secret":...}.
  agent::json::Json pairedKiosk(const std::string& shopCode = "S1") {
    admin("/sim/shops", agent::json::Json{{"shop_code", shopCode}, {"name", "Corner Print"}});
    return admin("/sim/kiosks", agent::json::Json{{"shop_code", shopCode}})["kiosk"];
  }

  void fault(agent::json::Json f) { admin("/sim/faults", f); }

  // Recorded requests of one script (all when empty).
  agent::json::Json requests(const std::string& script = "") {
    return admin("/sim/requests?script=" + script)["requests"];
  }

 private:
  SimEnv() {
#ifdef KPA_IN_PROCESS_SIM
    sim_ = std::make_unique<agent::sim::PortalSim>();
    if (sim_->start(0)) url_ = sim_->baseUrl();
#else
    if (const char* u = std::getenv("KPA_SIM_URL")) url_ = u;
#endif
  }

#ifdef KPA_IN_PROCESS_SIM
  std::unique_ptr<agent::sim::PortalSim> sim_;
#endif
  // Its own client: tests change the shared one's settings.
  agent::HttpClient client_;
  std::string url_;
};

// Every test starts from an empty simulator.
class SimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(sim().url().empty())
        << "no portal simulator: run this program through ctest, which starts portal-sim and sets KPA_SIM_URL";
    sim().reset();
  }
  static SimEnv& sim() { return SimEnv::get(); }
  static std::string url(const std::string& path) { return SimEnv::get().url() + path; }
};

#pragma once

// Inside the simulator: the queued faults and chaos, and what a fault does to a reply. Not locked
// itself; the simulator's lock guards it.

#include <deque>
#include <optional>
#include <random>
#include <string>

#include "portal_sim.h"
#include "sim_http.h"

namespace agent::sim {

struct Faults {
  std::deque<Fault> queue{};
  Chaos chaos{};
  std::mt19937_64 chaosRng{1};

  // The fault for the next request of a script: the first queued match, else one of chaos, or
  // none. A fault's body_hex is read into its body here.
  std::optional<Fault> take(const std::string& script);
  // Drops the queue and switches chaos off.
  void clear();
  // The same seed gives the same faults for the same requests.
  void setChaos(Chaos c);

 private:
  std::optional<Fault> fromChaos(const std::string& script);
};

// A fault that takes the place of the script's reply, which then does not run and changes nothing.
bool replacesReply(const Fault& f);
// The reply as the fault has it travel. acceptEncoding: the request's header, in lower case.
void applyFault(const Fault& f, const std::string& acceptEncoding, Plan& p);

}  // namespace agent::sim

#pragma once

// Inside the simulator: the admin API under /sim/ (README.md lists its paths).

#include <chrono>

#include "sim_http.h"
#include "sim_impl.h"

namespace agent::sim {

// The reply to a request under /sim/ other than OPTIONS. Takes the simulator's lock.
Plan adminReply(PortalSim::Impl& sim, const Incoming& in);

// How long the server holds a request before its reply, waiting for what it asks for: wait_ms of
// GET /sim/requests (at most two minutes); zero for any other request.
std::chrono::milliseconds adminWait(const Incoming& in);
// Whether a held request has what it waits for: a recorded request that matches. Takes the lock.
bool adminWaitOver(const PortalSim::Impl& sim, const Incoming& in);

}  // namespace agent::sim

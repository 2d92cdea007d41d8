#pragma once

// Inside the simulator: the portal's six scripts under /api/ and the job files under /files/.

#include <string>

#include "base/json_record.h"
#include "sim_http.h"
#include "sim_scene.h"

namespace agent::sim {

// The reply of the script (see Fault::Script) to a request; "files" serves a job file. Changes the
// scene as the portal would. The caller holds the simulator's lock.
Plan runScript(Scene& scene, const std::string& script, const Incoming& in);

// One of the six scripts under /api/.
bool isPortalScript(const std::string& script);

// The portal's refusal of a wrong or revoked kiosk_id and secret.
json::Json credentialsRefusal();

}  // namespace agent::sim

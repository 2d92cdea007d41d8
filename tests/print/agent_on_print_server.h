#pragma once

// The real agent run as a process against the print server: copied to a folder of its own, away
// from the stand-in print program that sits beside the build's agent, so that its orders go to the
// print server; paired with a shop of the simulator and its black-and-white slot on one printer.

#include <filesystem>
#include <string>

#include "config/config.h"
#include "platform/platform.h"
#include "portal_sim.h"
#include "process/agent_process.h"

namespace print_test {

inline std::filesystem::path pairedAgentCopy(AgentSandbox& box, agent::sim::PortalSim& sim, const std::string& shop,
                                             const std::string& printer) {
  auto exe = box.dir / "app" / "kovra-print-agent";
  std::filesystem::create_directories(exe.parent_path());
  std::filesystem::copy_file(KPA_AGENT_EXE, exe);
  agent::setDataDir(box.dataDir());
  std::filesystem::create_directories(box.dataDir());
  agent::Config cfg = agent::loadConfig();
  sim.pair(cfg, shop);
  cfg.ShortcutDone = true;
  cfg.slots()["bw"] = agent::Slot{true, printer, "", ""};
  if (!agent::saveConfig(cfg)) return {};
  return exe;
}

}  // namespace print_test

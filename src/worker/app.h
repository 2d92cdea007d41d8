#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/signal.h"
#include "config/config.h"

namespace agent {

// The live state of the agent, made once at start-up and shared by every task.
struct App {
  std::mutex mu;       // the state lock: short in-memory work only
  std::mutex printMu;  // the print lock: one print run from start to end; taken before mu, never under it
  Config& cfg;
  std::string machineID;
  std::string token;
  int port = 0;
  Signal kick;

  explicit App(Config& c) : cfg(c) {}

  // The sync loop: runs for the life of the process in a task of its own.
  [[noreturn]] void loop();
  // "http://127.0.0.1:" and the port.
  std::string baseURL() const;
  // Wakes the sync loop.
  void triggerSync() { kick.set(); }
};

std::unique_ptr<App> newApp(Config& cfg);

}  // namespace agent

#pragma once

// Inside the simulator: the HTTP server on 127.0.0.1, plain or TLS, which sends each reply as
// its plan says (delayed, trickled, stalled or cut off).

#include <chrono>
#include <memory>
#include <optional>

#include "base/result.h"
#include "sim_impl.h"

namespace agent::sim {

class SimServer {
 public:
  explicit SimServer(PortalSim::Impl& sim);
  ~SimServer();
  SimServer(const SimServer&) = delete;
  SimServer& operator=(const SimServer&) = delete;

  // Listens on 127.0.0.1:port (0: any free port) and serves on a thread of its own; the port.
  Result<int> start(int port, const std::optional<TlsFiles>& tls);
  // Closes the port and every connection for this long, then listens on the same port again.
  // Callable from any thread, a reply's `then` included.
  void outage(std::chrono::milliseconds length);
  // Closes every connection and ends every session; nothing of it runs afterwards.
  void stop();

 private:
  struct Io;
  PortalSim::Impl& sim_;
  std::unique_ptr<Io> io_;
};

}  // namespace agent::sim

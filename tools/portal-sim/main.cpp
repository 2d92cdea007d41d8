// portal-sim --port N [--tls CERT KEY] [--seed FILE]
// portal-sim --make-certs DIR
//
// Serves the simulated portal on 127.0.0.1 until SIGINT or SIGTERM. Once it listens it prints one
// line, "portal-sim listening on http://127.0.0.1:PORT", so that a caller can start it with
// --port 0 and read the port back.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "portal_sim.h"

namespace {

int usage() {
  std::cerr << "usage: portal-sim --port N [--tls CERT KEY] [--seed FILE]\n"
               "       portal-sim --make-certs DIR   (writes ca.pem, server.pem, server.key for tests)\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::optional<agent::sim::TlsFiles> tls;
  std::string seedFile;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "--port" || a == "-port") && i + 1 < argc) {
      char* end = nullptr;
      long p = std::strtol(argv[++i], &end, 10);
      if (!end || *end || p < 0 || p > 65535) return usage();
      port = static_cast<int>(p);
    } else if (a == "--tls" && i + 2 < argc) {
      tls = agent::sim::TlsFiles{argv[i + 1], argv[i + 2]};
      i += 2;
    } else if (a == "--seed" && i + 1 < argc) {
      seedFile = argv[++i];
    } else if (a == "--make-certs" && i + 1 < argc) {
      auto certs = agent::sim::makeTestCerts(argv[++i]);
      if (!certs) {
        std::cerr << "portal-sim: " << certs.error().text << "\n";
        return 1;
      }
      std::cout << certs->caFile.string() << "\n"
                << certs->certFile.string() << "\n"
                << certs->keyFile.string() << "\n";
      return 0;
    } else {
      return usage();
    }
  }

  // Signals are taken by sigwait below, so every thread must leave them blocked.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  agent::sim::PortalSim sim;
  if (!seedFile.empty()) {
    std::ifstream in(seedFile);
    std::stringstream text;
    text << in.rdbuf();
    auto scene = agent::json::parse(text.str());
    if (!in || !scene) {
      std::cerr << "portal-sim: " << seedFile << " is not readable JSON\n";
      return 1;
    }
    if (auto r = sim.seed(*scene); !r) {
      std::cerr << "portal-sim: " << seedFile << ": " << r.error().text << "\n";
      return 1;
    }
  }
  auto started = sim.start(port, tls);
  if (!started) {
    std::cerr << "portal-sim: " << started.error().text << "\n";
    return 1;
  }
  std::cout << "portal-sim listening on " << sim.baseUrl() << std::endl;

  int sig = 0;
  sigwait(&sigs, &sig);
  sim.stop();
  return 0;
}

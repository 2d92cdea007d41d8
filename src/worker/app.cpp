#include "worker/app.h"

#include <memory>

namespace agent {

std::unique_ptr<App> newApp(Config& cfg) { return std::make_unique<App>(cfg); }

std::string App::baseURL() const { return "http://127.0.0.1:" + std::to_string(port); }

void App::loop() {
  for (;;) kick.wait(std::chrono::hours(1));
}

}  // namespace agent

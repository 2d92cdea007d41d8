#pragma once

// Inside the simulator: a request as the server hands it on, and the plan of its reply, which the
// scripts and the admin API make and the faults change.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_record.h"

namespace agent::sim {

struct Incoming {
  std::string method, target, path, query, body;
  std::vector<std::pair<std::string, std::string>> headers{};
  bool keepAlive = true;
};

// What goes back for one request.
struct Plan {
  int status = 200;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  int64_t delayMs = 0;
  int64_t slowMs = 0;
  int64_t stallMs = 0;
  std::string drop{};
  std::optional<int64_t> cutAfter{};  // the body ends after this many bytes, and the connection with it
  bool cors = false;
  std::function<void()> then{};  // runs once the reply has been sent (on the server's thread)
};

Plan jsonPlan(const json::Json& j, int status = 200);

// Form fields (a body or a query) by name, every value in order.
using Form = std::map<std::string, std::vector<std::string>>;
Form parseForm(std::string_view s);
// The first value of a field, or "".
std::string first(const Form& form, const std::string& name);
// A whole decimal number, or 0.
int64_t toInt(const std::string& s);

}  // namespace agent::sim

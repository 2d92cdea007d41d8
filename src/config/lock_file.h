#pragma once

// The lock file of the running agent, "agent.lock" in the data folder: how a second start finds
// the first (its port and access token) and how -quit finds the agent to ask.

#include <cstdint>
#include <optional>
#include <string>

namespace agent {

inline constexpr char kLockFileName[] = "agent.lock";

struct LockInfo {
  int64_t Port = 0;
  std::string Token;
  int64_t PID = 0;

  template <class V>
  void fields(V& v) {
    v("port", Port);
    v("token", Token);
    v("pid", PID);
  }
};

// One compact JSON object, the keys in the order above.
std::string lockJSON(const LockInfo& l);
// Replaces the lock file whole (0600); a failure is not reported.
void writeLock(int port, const std::string& token, int64_t pid);
// Nothing when there is no file, or it is not such an object, or its port is 0.
std::optional<LockInfo> readLock();
// Deleting a lock that is already gone is no error.
void removeLock();

}  // namespace agent

#pragma once

// This process's own figures from /proc (Linux only): its open descriptors and resident memory.

#include <filesystem>
#include <fstream>
#include <string>

namespace procself {

inline size_t openDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// VmRSS in KiB, or -1.
inline long residentKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

}  // namespace procself

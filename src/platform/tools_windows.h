#pragma once

// Shared by the Windows platform files: a system tool's output, read as UTF-8.

#include <chrono>
#include <string>
#include <vector>

#include "base/result.h"

namespace agent {

// runOut with the tool's code page (or UTF-16) turned into UTF-8.
Result<std::string> runTool(std::chrono::milliseconds limit, const std::string& program,
                            const std::vector<std::string>& args);

}  // namespace agent

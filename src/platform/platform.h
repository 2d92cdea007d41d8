#pragma once

// Every operation that touches the operating system's printers, programs, windows and desktop.
// One implementation per system: windows/ and posix/.

#include <filesystem>
#include <string>

#include "base/result.h"

namespace agent {

// Starts the agent window for an address and a size and returns at once.
void platOpenWindow(const std::string& url, int width, int height);

// Creates the Desktop and Start-menu shortcuts for the executable.
Result<void> platCreateShortcuts(const std::filesystem::path& exePath);

}  // namespace agent

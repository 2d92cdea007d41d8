#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace agent {

// Replaces the file at `path` whole: the bytes go to a new file beside it, which is flushed to
// disk and then renamed over the old one, so that a crash at any point leaves either the old or
// the new content, never a mix. The new file gets permission bits 0600 where the file system has
// them. Errors name the path, as the operating system words them.
Result<void> writeFileAtomic(const std::filesystem::path& path, std::string_view bytes);

// Creates or truncates `path` and writes `bytes` (0600), without the rename step.
Result<void> writeFilePrivate(const std::filesystem::path& path, std::string_view bytes);

Result<std::string> readFile(const std::filesystem::path& path);

}  // namespace agent

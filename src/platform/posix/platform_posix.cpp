#include "platform/platform.h"

namespace agent {

void platOpenWindow(const std::string&, int, int) {}

Result<void> platCreateShortcuts(const std::filesystem::path&) { return fail("shortcuts are not made on this system yet"); }

}  // namespace agent

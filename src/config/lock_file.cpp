#include "config/lock_file.h"

#include <system_error>

#include "base/atomic_file.h"
#include "base/json_record.h"
#include "config/config.h"

namespace agent {

std::string lockJSON(const LockInfo& l) { return json::dump(json::write(l)); }

void writeLock(int port, const std::string& token, int64_t pid) {
  (void)writeFileAtomic(dataDir() / kLockFileName, lockJSON(LockInfo{port, token, pid}));
}

std::optional<LockInfo> readLock() {
  auto raw = readFile(dataDir() / kLockFileName);
  if (!raw) return std::nullopt;
  auto j = json::parse(*raw);
  if (!j || !j->is_object()) return std::nullopt;
  LockInfo l;
  if (!json::read(*j, l) || l.Port == 0) return std::nullopt;
  return l;
}

void removeLock() {
  std::error_code ec;
  std::filesystem::remove(dataDir() / kLockFileName, ec);
}

}  // namespace agent

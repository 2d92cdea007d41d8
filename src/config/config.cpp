#include "config/config.h"

#include "base/atomic_file.h"
#include "base/crypto.h"
#include "base/json_record.h"
#include "base/text.h"
#include "build_settings.h"

namespace agent {
namespace {

// Serialises every load and save of the settings file in this process.
std::mutex& settingsFileLock() {
  static std::mutex m;
  return m;
}

std::filesystem::path& dataDirRef() {
  static std::filesystem::path dir;
  return dir;
}

const std::string& sealKey() {
  static const std::string key = [] {
    std::string k;
    hexDecode(build::kSealKeyHex, k);  // checked to be 64 hex digits when the build is configured
    return k;
  }();
  return key;
}

}  // namespace

void setDataDir(std::filesystem::path dir) { dataDirRef() = std::move(dir); }
const std::filesystem::path& dataDir() { return dataDirRef(); }
std::filesystem::path settingsPath() { return dataDir() / kSettingsFileName; }

std::string defaultPortal() { return build::kDefaultPortal; }

void Config::normalize() {
  if (!Slots) {
    Slots = SlotTable{};
    (*Slots)["bw"] = Slot{true, PrinterName, "", ""};
    (*Slots)["color"] = Slot{true, PrinterName, "", ""};
  }
  for (auto type : kSlotTypes) {
    Slot s;
    if (auto it = Slots->find(std::string(type)); it != Slots->end()) s = it->second;
    if (type == "duplex" && s.DuplexMode != "manual") s.DuplexMode = "auto";
    (*Slots)[std::string(type)] = s;
  }
}

const SlotTable& Config::slots() const {
  static const SlotTable empty;
  return Slots ? *Slots : empty;
}

SlotTable& Config::slots() {
  if (!Slots) Slots = SlotTable{};
  return *Slots;
}

std::string Config::ServerURL() const {
  std::string s = trimRight(trim(Server), "/");
  if (!s.empty()) return s;
  if (APIBase.empty()) return defaultPortal();
  std::string a = trimRight(APIBase, "/");
  if (endsWith(a, "/api")) a.resize(a.size() - 4);
  return a;
}

std::string configJSON(const Config& c) { return json::dump(json::write(c)); }

Result<std::string> encryptWithKey(std::string_view key, std::string_view plain) {
  auto nonce = crypto::randomBytes(crypto::kNonceSize);
  if (!nonce) return std::unexpected(nonce.error());
  auto sealed = crypto::gcmSeal(key, *nonce, plain);
  if (!sealed) return std::unexpected(sealed.error());
  return *nonce + *sealed;
}

Result<std::string> decryptWithKey(std::string_view key, std::string_view sealed) {
  if (key.size() != crypto::kKeySize) return fail("cipher: the key must be 32 bytes");
  if (sealed.size() < crypto::kNonceSize) return fail("corrupt data file");
  return crypto::gcmOpen(key, sealed.substr(0, crypto::kNonceSize), sealed.substr(crypto::kNonceSize));
}

Result<std::string> encrypt(std::string_view plain) { return encryptWithKey(sealKey(), plain); }
Result<std::string> decrypt(std::string_view sealed) { return decryptWithKey(sealKey(), sealed); }

Config loadConfig() {
  std::lock_guard lock(settingsFileLock());
  Config c;
  if (auto raw = readFile(settingsPath())) {
    if (auto plain = decrypt(*raw)) {
      if (auto j = json::parse(*plain)) {
        // A record that does not fit is still read as far as it goes; the agent never writes one.
        json::read(*j, c);
      }
    }
  }
  c.normalize();
  return c;
}

Result<void> saveConfig(Config c) {
  std::lock_guard lock(settingsFileLock());
  c.normalize();
  auto sealed = encrypt(configJSON(c));
  if (!sealed) return std::unexpected(sealed.error());
  return writeFileAtomic(settingsPath(), *sealed);
}

}  // namespace agent

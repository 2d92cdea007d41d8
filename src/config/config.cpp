/*
 * Keeps the agent's settings in one encrypted file in the data directory. loadConfig decrypts and
 * parses it, takes out the values that do not fit, clears printer names holding control characters
 * and fills in the slots; saveConfig normalizes, encrypts and writes. Both hold the same lock for
 * the whole of their work, so within the process a load does not overlap a save. Loading reports
 * no error and falls back to defaults, while saving returns its error. The path is built from the
 * data directory at each call, so setDataDir has to come first.
 */
#include "config/config.h"

#include <cstdio>
#include <vector>

#include "base/atomic_file.h"
#include "base/crypto.h"
#include "base/json_record.h"
#include "base/mutex.h"
#include "base/text.h"
#include "build_settings.h"

namespace agent {
namespace {

// Serialises every load and save of the settings file in this process.
Mutex& settingsFileLock() {
  static Mutex m;
  return m;
}

std::filesystem::path& dataDirRef() {
  static std::filesystem::path dir;
  return dir;
}

const std::string& sealKey() {
  // Decoded once, on the first call; the language makes the set-up of a local static safe between
  // threads.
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
  // Only a missing table takes over PrinterName for "bw" and "color". A table that is present but
  // empty gets default slots from the loop below.
  if (!Slots) {
    Slots = SlotTable{};
    (*Slots)["bw"] = Slot{true, PrinterName, "", ""};
    (*Slots)["color"] = Slot{true, PrinterName, "", ""};
  }
  // Afterwards each type in kSlotTypes has an entry; entries under other names stay as they are.
  for (auto type : kSlotTypes) {
    Slot s;
    if (auto it = Slots->find(std::string(type)); it != Slots->end()) s = it->second;
    // For "duplex" alone, an empty or unknown mode becomes "auto".
    if (type == "duplex" && s.DuplexMode != "manual") s.DuplexMode = "auto";
    (*Slots)[std::string(type)] = s;
  }
}

const SlotTable& Config::slots() const {
  // A const Config cannot create its table, so readers share this empty one; the other overload
  // creates it.
  static const SlotTable empty;
  return Slots ? *Slots : empty;
}

SlotTable& Config::slots() {
  if (!Slots) Slots = SlotTable{};
  return *Slots;
}

std::string Config::ServerURL() const {
  // Server wins if anything is left after trimming, then APIBase, then the built-in portal. An
  // APIBase ending in "/api/" loses first the slash, then the four characters of "/api".
  std::string s = trimRight(trim(Server), "/");
  if (!s.empty()) return s;
  if (APIBase.empty()) return defaultPortal();
  std::string a = trimRight(APIBase, "/");
  if (endsWith(a, "/api")) a.resize(a.size() - 4);
  return a;
}

std::string configJSON(const Config& c) { return json::dump(json::write(c)); }

Result<std::string> encryptWithKey(std::string_view key, std::string_view plain) {
  // GCM must not see the same nonce twice under one key, so each call draws a new one. It is
  // stored in front of the sealed bytes, where decryptWithKey cuts it off again.
  auto nonce = crypto::randomBytes(crypto::kNonceSize);
  if (!nonce) return std::unexpected(nonce.error());
  auto sealed = crypto::gcmSeal(key, *nonce, plain);
  if (!sealed) return std::unexpected(sealed.error());
  return *nonce + *sealed;
}

Result<std::string> decryptWithKey(std::string_view key, std::string_view sealed) {
  if (key.size() != crypto::kKeySize) return fail("cipher: the key must be 32 bytes");
  // Without this a shorter text would make the second substr below throw.
  if (sealed.size() < crypto::kNonceSize) return fail("corrupt data file");
  return crypto::gcmOpen(key, sealed.substr(0, crypto::kNonceSize), sealed.substr(crypto::kNonceSize));
}

Result<std::string> encrypt(std::string_view plain) { return encryptWithKey(sealKey(), plain); }
Result<std::string> decrypt(std::string_view sealed) { return decryptWithKey(sealKey(), sealed); }

namespace {

// Whether a record reads this one value of it.
template <class R>
bool reads(const std::string& key, const json::Json& value) {
  // The value is read alone into a throwaway record, so the same reader judges it here and in the
  // real load.
  R scratch;
  return json::read(json::Json{{key, value}}, scratch);
}

// Takes out of the settings' JSON every value that cannot be read, with the names of those taken.
void dropUnreadable(json::Json& j, std::vector<std::string>& dropped) {
  if (!j.is_object()) return;
  // erase returns the next element, so the iterator is stepped by hand only when a value stays.
  for (auto it = j.begin(); it != j.end();) {
    json::Json& v = it.value();
    if (reads<Config>(it.key(), v)) {
      ++it;
      continue;
    }
    // Reached when the table as a whole does not read; its good slots and fields are kept.
    if (json::keyEquals(it.key(), "slots") && v.is_object()) {
      // Only what does not fit goes, not the whole slot table.
      for (auto slot = v.begin(); slot != v.end();) {
        std::string name = it.key() + "." + slot.key();
        if (!slot.value().is_object() && !slot.value().is_null()) {
          dropped.push_back(name);
          slot = v.erase(slot);
          continue;
        }
        json::Json& fields = slot.value();
        // A null slot is let through above and has no fields, which the is_object test covers.
        for (auto f = fields.begin(); fields.is_object() && f != fields.end();) {
          if (reads<Slot>(f.key(), f.value())) {
            ++f;
            continue;
          }
          dropped.push_back(name + "." + f.key());
          f = fields.erase(f);
        }
        ++slot;
      }
      ++it;
      continue;
    }
    dropped.push_back(it.key());
    it = j.erase(it);
  }
}

}  // namespace

bool hasControlCharacter(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // U+0080 to U+009F are 0xC2 0x80 to 0xC2 0x9F.
    if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80)
      return true;
  }
  return false;
}

Config loadConfig() {
  MutexLock lock(settingsFileLock());
  Config c;
  std::vector<std::string> dropped;
  // If reading, decrypting or parsing fails, c keeps its defaults and the load goes on to
  // normalize.
  if (auto raw = readFile(settingsPath())) {
    if (auto plain = decrypt(*raw)) {
      if (auto j = json::parse(*plain)) {
        dropUnreadable(*j, dropped);
        json::read(*j, c);
      }
    }
  }
  if (c.Slots)
    for (auto& [type, slot] : *c.Slots)
      for (auto [key, name] : {std::pair{"printer", &slot.Printer}, std::pair{"printer_high", &slot.PrinterHigh}})
        if (hasControlCharacter(*name)) {
          // Only the name is emptied; the rest of the slot stays in force.
          name->clear();
          dropped.push_back("slots." + type + "." + key);
        }
  if (!dropped.empty()) {
    std::string line = "The settings file held values that could not be read; they were left out: ";
    // Lists the names of the values only, not what they held.
    for (size_t i = 0; i < dropped.size(); ++i) line += (i ? ", " : "") + dropped[i];
    std::fputs((line + "\n").c_str(), stderr);
  }
  c.normalize();
  return c;
}

Result<void> saveConfig(Config c) {
  MutexLock lock(settingsFileLock());
  // c is the function's own copy, so the caller's Config is not changed by this.
  c.normalize();
  auto sealed = encrypt(configJSON(c));
  // Returning here, before the write, leaves the file on disk as it was.
  if (!sealed) return std::unexpected(sealed.error());
  return writeFileAtomic(settingsPath(), *sealed);
}

}  // namespace agent

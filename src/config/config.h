#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace agent {

// The printer assignment of one print type.
struct Slot {
  bool Enabled = false;
  std::string Printer;      // blank: the system's default printer
  std::string PrinterHigh;  // blank: the same as Printer
  std::string DuplexMode;   // "auto" or "manual"; meaningful for the "duplex" slot only

  template <class V>
  void fields(V& v) {
    v("enabled", Enabled);
    v("printer", Printer);
    v("printer_high", PrinterHigh);
    v("duplex_mode", DuplexMode);
  }
  bool operator==(const Slot&) const = default;
};

using SlotTable = std::map<std::string, Slot>;

// The print types, in the order every list, report and screen walks them.
inline constexpr std::array<std::string_view, 5> kSlotTypes = {"bw", "color", "duplex", "a3", "photo"};

// Everything the agent keeps from one run to the next.
struct Config {
  std::string APIBase;
  int64_t KioskID = 0;
  std::string Secret;
  std::string PrinterName;  // older files only; fills the first two slots when there is no slot table
  std::string ShopName;
  std::string ShopCode;
  std::string Server;
  std::optional<SlotTable> Slots;  // empty only before normalize: a file without "slots"
  bool AutoStart = false;
  bool ShortcutDone = false;

  template <class V>
  void fields(V& v) {
    v("api_base", APIBase);
    v("kiosk_id", KioskID);
    v("secret", Secret);
    v("printer_name", PrinterName);
    v("shop_name", ShopName);
    v("shop_code", ShopCode);
    v("server", Server);
    v("slots", Slots);
    v("autostart", AutoStart);
    v("shortcut_done", ShortcutDone);
  }

  // Brings the record into normal form: all five slot types present, "duplex" in "auto"
  // unless exactly "manual".
  void normalize();
  // The portal address, without a trailing "/".
  std::string ServerURL() const;
  // Paired with a shop.
  bool Configured() const { return KioskID >= 1 && !Secret.empty(); }

  // The slot table after normalize (always present then).
  const SlotTable& slots() const;
  SlotTable& slots();

  bool operator==(const Config&) const = default;
};

// A control character (U+0000 to U+001F, U+007F to U+009F) in UTF-8 text. A printer name holding
// one is cut or misread by the print server and the print program, so none is kept.
bool hasControlCharacter(std::string_view text);

// The JSON text of a record, compact, keys in field order.
std::string configJSON(const Config& c);

// The data directory: set once at start-up before anything reads the settings.
void setDataDir(std::filesystem::path dir);
const std::filesystem::path& dataDir();
std::filesystem::path settingsPath();

inline constexpr char kSettingsFileName[] = ".printagent.dat";

// Never fails: a missing, damaged or foreign file gives the empty, normalised record. A value that
// cannot be read (of the wrong kind, or a printer name with a control character) is left out, and
// one line on standard error names them all.
Config loadConfig();
// Replaces the settings file whole; a crash during the save leaves the old or the new file.
Result<void> saveConfig(Config c);

// Sealing with the deployment's key: nonce (12 bytes) then AES-256-GCM ciphertext and tag.
Result<std::string> encrypt(std::string_view plain);
Result<std::string> decrypt(std::string_view sealed);
// The same with a given key, for tests and tools.
Result<std::string> encryptWithKey(std::string_view key, std::string_view plain);
Result<std::string> decryptWithKey(std::string_view key, std::string_view sealed);

// The default portal address of this build.
std::string defaultPortal();

}  // namespace agent

// The settings file: whatever bytes lie in it, decrypt opens them only when they are sealed with
// this build's key and untouched, and what it opens is read as the settings are at start-up.
// Sealing the input and opening it gives the input back; any changed byte or a cut makes it fail.

#include <string>

#include "base/crypto.h"
#include "base/json_record.h"
#include "check.h"
#include "config/config.h"

using namespace agent;

namespace {

// As loadConfig reads the opened text: whatever fits, then the normal form. A normal record
// written out and read back is the same record.
void readSettings(std::string_view plain) {
  Config c;
  if (auto j = json::parse(plain)) json::read(*j, c);
  c.normalize();
  auto again = json::parse(configJSON(c));
  FUZZ_CHECK(again.has_value(), "the settings text of a record parses");
  Config back;
  FUZZ_CHECK(json::read(*again, back), "the settings text of a record reads back");
  back.normalize();
  FUZZ_CHECK(back == c, "the settings text of a record reads back unchanged");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  std::string_view in = fuzzInput(data, size);

  if (auto opened = decrypt(in)) {
    readSettings(*opened);
  } else {
    FUZZ_CHECK(!opened.error().text.empty(), "a refusal says why");
  }

  auto sealed = encrypt(in);
  FUZZ_CHECK(sealed.has_value(), "sealing never fails");
  FUZZ_CHECK(sealed->size() == in.size() + crypto::kNonceSize + crypto::kTagSize, "sealing adds nonce and tag only");
  auto opened = decrypt(*sealed);
  FUZZ_CHECK(opened.has_value() && *opened == in, "a sealed text opens as itself");

  std::string changed = *sealed;
  size_t at = size ? data[0] % changed.size() : 0;
  changed[at] = static_cast<char>(changed[at] ^ (size > 1 ? (data[1] | 1) : 1));
  FUZZ_CHECK(!decrypt(changed), "a changed byte is noticed");
  FUZZ_CHECK(!decrypt(std::string_view(*sealed).substr(0, sealed->size() - 1)), "a cut is noticed");

  readSettings(in);
  return 0;
}

#include "base/crypto.h"

namespace agent::crypto {

Result<std::string> gcmSeal(std::string_view key, std::string_view nonce, std::string_view plain) {
  return gcmSealAad(key, nonce, plain, {});
}

Result<std::string> gcmOpen(std::string_view key, std::string_view nonce, std::string_view sealed) {
  return gcmOpenAad(key, nonce, sealed, {});
}

}  // namespace agent::crypto

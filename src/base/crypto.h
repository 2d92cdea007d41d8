#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace agent::crypto {

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;

// Bytes from the system's cryptographically secure random source.
Result<std::string> randomBytes(size_t n);

// The 20-byte SHA-1 digest.
Result<std::string> sha1(std::string_view data);

// AES-256-GCM with a 12-byte nonce and a 16-byte tag, no additional data.
// seal returns the ciphertext followed by the tag; open takes the same and checks the tag.
Result<std::string> gcmSeal(std::string_view key, std::string_view nonce, std::string_view plain);
Result<std::string> gcmOpen(std::string_view key, std::string_view nonce, std::string_view sealed);

// Same, but with additional authenticated data; only the published test vectors need it.
Result<std::string> gcmSealAad(std::string_view key, std::string_view nonce, std::string_view plain,
                               std::string_view aad);
Result<std::string> gcmOpenAad(std::string_view key, std::string_view nonce, std::string_view sealed,
                               std::string_view aad);

}  // namespace agent::crypto

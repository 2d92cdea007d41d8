// AES-GCM, random bytes and SHA-1 through OpenSSL's libcrypto.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "base/crypto.h"

namespace agent::crypto {
namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const unsigned char* u(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

std::unexpected<Error> sslError(const char* what) {
  unsigned long e = ERR_get_error();
  char buf[256] = {};
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  return fail(std::string(what) + (e ? std::string(": ") + buf : std::string()));
}

Result<Ctx> setUp(std::string_view key, std::string_view nonce, bool enc) {
  if (key.size() != kKeySize) return fail("cipher: the key must be 32 bytes");
  if (nonce.size() != kNonceSize) return fail("cipher: incorrect nonce length given to GCM");
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return sslError("cipher: cannot make a context");
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, enc ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, u(key), u(nonce), enc ? 1 : 0) != 1)
    return sslError("cipher: cannot set up AES-256-GCM");
  return ctx;
}

}  // namespace

Result<std::string> randomBytes(size_t n) {
  std::string out(n, '\0');
  if (n && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    return sslError("the secure random source failed");
  return out;
}

Result<std::string> sha1(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha1(), nullptr) != 1) return sslError("sha1 failed");
  return std::string(reinterpret_cast<char*>(md), len);
}

Result<std::string> gcmSealAad(std::string_view key, std::string_view nonce, std::string_view plain,
                               std::string_view aad) {
  auto ctx = setUp(key, nonce, true);
  if (!ctx) return std::unexpected(ctx.error());
  int len = 0;
  if (!aad.empty() && EVP_EncryptUpdate(ctx->get(), nullptr, &len, u(aad), static_cast<int>(aad.size())) != 1)
    return sslError("cipher: sealing failed");
  std::string out(plain.size() + kTagSize, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (!plain.empty() && EVP_EncryptUpdate(ctx->get(), o, &len, u(plain), static_cast<int>(plain.size())) != 1)
    return sslError("cipher: sealing failed");
  int fin = 0;
  if (EVP_EncryptFinal_ex(ctx->get(), o + plain.size(), &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), o + plain.size()) != 1)
    return sslError("cipher: sealing failed");
  return out;
}

Result<std::string> gcmOpenAad(std::string_view key, std::string_view nonce, std::string_view sealed,
                               std::string_view aad) {
  if (sealed.size() < kTagSize) return fail("cipher: message authentication failed");
  auto ctx = setUp(key, nonce, false);
  if (!ctx) return std::unexpected(ctx.error());
  size_t n = sealed.size() - kTagSize;
  int len = 0;
  if (!aad.empty() && EVP_DecryptUpdate(ctx->get(), nullptr, &len, u(aad), static_cast<int>(aad.size())) != 1)
    return fail("cipher: message authentication failed");
  std::string out(n, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (n && EVP_DecryptUpdate(ctx->get(), o, &len, u(sealed), static_cast<int>(n)) != 1)
    return fail("cipher: message authentication failed");
  std::string tag(sealed.substr(n));
  int fin = 0;
  if (EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx->get(), o + n, &fin) != 1) {
    ERR_clear_error();
    return fail("cipher: message authentication failed");
  }
  return out;
}

}  // namespace agent::crypto

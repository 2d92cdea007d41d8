// AES-GCM, random bytes and SHA-1 through Windows CNG (bcrypt.dll).
#include <windows.h>
#include <bcrypt.h>

#include <cstdio>
#include <mutex>

#include "base/crypto.h"

namespace agent::crypto {
namespace {

bool ok(NTSTATUS s) { return s >= 0; }

std::unexpected<Error> ntError(const char* what, NTSTATUS s) {
  char buf[64];
  std::snprintf(buf, sizeof buf, " (status 0x%08lx)", static_cast<unsigned long>(s));
  return fail(std::string(what) + buf);
}

// Algorithm handles are safe to share between threads and are opened once for the process.
struct Providers {
  BCRYPT_ALG_HANDLE aes = nullptr;
  BCRYPT_ALG_HANDLE sha1 = nullptr;
  NTSTATUS aesStatus = 0;
  NTSTATUS shaStatus = 0;
};

const Providers& providers() {
  static Providers p = [] {
    Providers q;
    q.aesStatus = BCryptOpenAlgorithmProvider(&q.aes, BCRYPT_AES_ALGORITHM, nullptr, 0);
    if (ok(q.aesStatus)) {
      q.aesStatus = BCryptSetProperty(q.aes, BCRYPT_CHAINING_MODE,
                                      reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_GCM)),
                                      sizeof(BCRYPT_CHAIN_MODE_GCM), 0);
    }
    q.shaStatus = BCryptOpenAlgorithmProvider(&q.sha1, BCRYPT_SHA1_ALGORITHM, nullptr, 0);
    return q;
  }();
  return p;
}

PUCHAR p(std::string_view s) { return reinterpret_cast<PUCHAR>(const_cast<char*>(s.data())); }

// The GCM parameters of one sealing or opening: nonce, extra authenticated data and tag.
BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO gcmInfo(std::string_view nonce, std::string_view aad, char* tag) {
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
  BCRYPT_INIT_AUTH_MODE_INFO(info);
  info.pbNonce = p(nonce);
  info.cbNonce = static_cast<ULONG>(nonce.size());
  info.pbAuthData = aad.empty() ? nullptr : p(aad);
  info.cbAuthData = static_cast<ULONG>(aad.size());
  info.pbTag = reinterpret_cast<PUCHAR>(tag);
  info.cbTag = kTagSize;
  return info;
}

struct Key {
  BCRYPT_KEY_HANDLE h = nullptr;
  ~Key() {
    if (h) BCryptDestroyKey(h);
  }
};

Result<void> makeKey(Key& key, std::string_view bytes) {
  if (bytes.size() != kKeySize) return fail("cipher: the key must be 32 bytes");
  const auto& pr = providers();
  if (!ok(pr.aesStatus)) return ntError("cipher: cannot set up AES-256-GCM", pr.aesStatus);
  NTSTATUS s = BCryptGenerateSymmetricKey(pr.aes, &key.h, nullptr, 0, p(bytes), static_cast<ULONG>(bytes.size()), 0);
  if (!ok(s)) return ntError("cipher: cannot set up AES-256-GCM", s);
  return {};
}

}  // namespace

Result<std::string> randomBytes(size_t n) {
  std::string out(n, '\0');
  if (n == 0) return out;
  NTSTATUS s = BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data()), static_cast<ULONG>(n),
                               BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (!ok(s)) return ntError("the secure random source failed", s);
  return out;
}

Result<std::string> sha1(std::string_view data) {
  const auto& pr = providers();
  if (!ok(pr.shaStatus)) return ntError("sha1 failed", pr.shaStatus);
  std::string out(20, '\0');
  BCRYPT_HASH_HANDLE h = nullptr;
  NTSTATUS s = BCryptCreateHash(pr.sha1, &h, nullptr, 0, nullptr, 0, 0);
  if (ok(s)) s = BCryptHashData(h, p(data), static_cast<ULONG>(data.size()), 0);
  if (ok(s)) s = BCryptFinishHash(h, reinterpret_cast<PUCHAR>(out.data()), 20, 0);
  if (h) BCryptDestroyHash(h);
  if (!ok(s)) return ntError("sha1 failed", s);
  return out;
}

Result<std::string> gcmSealAad(std::string_view keyBytes, std::string_view nonce, std::string_view plain,
                               std::string_view aad) {
  if (nonce.size() != kNonceSize) return fail("cipher: incorrect nonce length given to GCM");
  Key key;
  if (auto r = makeKey(key, keyBytes); !r) return std::unexpected(r.error());
  std::string out(plain.size() + kTagSize, '\0');
  auto info = gcmInfo(nonce, aad, out.data() + plain.size());
  ULONG written = 0;
  NTSTATUS s =
      BCryptEncrypt(key.h, plain.empty() ? nullptr : p(plain), static_cast<ULONG>(plain.size()), &info, nullptr, 0,
                    reinterpret_cast<PUCHAR>(out.data()), static_cast<ULONG>(plain.size()), &written, 0);
  if (!ok(s)) return ntError("cipher: sealing failed", s);
  return out;
}

Result<std::string> gcmOpenAad(std::string_view keyBytes, std::string_view nonce, std::string_view sealed,
                               std::string_view aad) {
  if (sealed.size() < kTagSize) return fail("cipher: message authentication failed");
  if (nonce.size() != kNonceSize) return fail("cipher: incorrect nonce length given to GCM");
  Key key;
  if (auto r = makeKey(key, keyBytes); !r) return std::unexpected(r.error());
  size_t n = sealed.size() - kTagSize;
  std::string tag(sealed.substr(n));
  std::string out(n, '\0');
  auto info = gcmInfo(nonce, aad, tag.data());
  ULONG written = 0;
  NTSTATUS s = BCryptDecrypt(key.h, n ? p(sealed) : nullptr, static_cast<ULONG>(n), &info, nullptr, 0,
                             n ? reinterpret_cast<PUCHAR>(out.data()) : nullptr, static_cast<ULONG>(n), &written, 0);
  if (!ok(s)) return fail("cipher: message authentication failed");
  return out;
}

}  // namespace agent::crypto

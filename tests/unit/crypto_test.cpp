/*
 * Tests AES-256-GCM sealing and opening, SHA-1 and the random byte source. The published vectors
 * are kept as hex: each is decoded, sealed, compared as hex, then opened again from the sealed
 * bytes, so both directions are checked on the same data. The tampering test works the other way
 * round and expects opening to fail.
 */
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/text.h"

using namespace agent;

namespace {
// Bad hex records a failure that quotes the text, but the test carries on with whatever is in out.
std::string unhex(const std::string& h) {
  std::string out;
  EXPECT_TRUE(hexDecode(h, out)) << h;
  return out;
}
}  // namespace

// AES-256 cases 13 to 16 of the GCM submission's test vectors (McGrew and Viega).
TEST(Crypto, AesGcmPublishedVectors) {
  const std::string k15 = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
  const std::string p15 =
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657"
      "ba637b391aafd255";
  const std::string c15 =
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0a"
      "bcc9f662898015ad";
  // The lengths count hex digits: substr(0, 120) is 60 bytes, three full 16-byte blocks and one of
  // 12, so the last case covers a partial block together with 20 bytes of additional data.
  struct Case {
    std::string key, iv, plain, aad, cipher, tag;
  } cases[] = {
      {std::string(64, '0'), std::string(24, '0'), "", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {std::string(64, '0'), std::string(24, '0'), std::string(32, '0'), "", "cea7403d4d606b6e074ec5d3baf39d18",
       "d0d1c8a799996bf0265b98b5d48ab919"},
      {k15, "cafebabefacedbaddecaf888", p15, "", c15, "b094dac5d93471bdec1a502270e3cc6c"},
      {k15, "cafebabefacedbaddecaf888", p15.substr(0, 120), "feedfacedeadbeeffeedfacedeadbeefabaddad2",
       c15.substr(0, 120), "76fc6ece0f4e1768cddf8853bb2d551b"},
  };
  for (const auto& c : cases) {
    auto sealed = crypto::gcmSealAad(unhex(c.key), unhex(c.iv), unhex(c.plain), unhex(c.aad));
    ASSERT_TRUE(sealed) << sealed.error().text;
    // The tag follows the cipher text directly, so sealing an empty text gives the 16-byte tag
    // alone.
    EXPECT_EQ(hexEncode(*sealed), c.cipher + c.tag);
    auto opened = crypto::gcmOpenAad(unhex(c.key), unhex(c.iv), *sealed, unhex(c.aad));
    ASSERT_TRUE(opened) << opened.error().text;
    EXPECT_EQ(hexEncode(*opened), c.plain);
  }
}

TEST(Crypto, AesGcmRejectsTampering) {
  std::string key(32, 'k'), iv(12, 'n');
  auto sealed = crypto::gcmSeal(key, iv, "settings");
  ASSERT_TRUE(sealed);
  // One flipped bit in any byte of the sealed text must be enough to make opening fail.
  for (size_t i = 0; i < sealed->size(); ++i) {
    std::string bad = *sealed;
    bad[i] = static_cast<char>(bad[i] ^ 1);
    EXPECT_FALSE(crypto::gcmOpen(key, iv, bad)) << "flipped byte " << i;
  }
  EXPECT_FALSE(crypto::gcmOpen(std::string(32, 'x'), iv, *sealed));
  EXPECT_FALSE(crypto::gcmOpen(key, iv, sealed->substr(0, sealed->size() - 1)));
  // Input too short to hold a tag has to come back as an error too.
  EXPECT_FALSE(crypto::gcmOpen(key, iv, ""));
}

TEST(Crypto, Sha1) {
  EXPECT_EQ(hexEncode(*crypto::sha1("")), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(hexEncode(*crypto::sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // These 56 bytes leave no room in a 64-byte block for the padding byte and the 8-byte length, so
  // the hash needs a second block.
  EXPECT_EQ(hexEncode(*crypto::sha1("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
}

TEST(Crypto, RandomBytes) {
  auto a = crypto::randomBytes(24), b = crypto::randomBytes(24);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 24u);
  EXPECT_NE(*a, *b);
  // Asking for no bytes is a valid request that yields an empty value.
  EXPECT_EQ(crypto::randomBytes(0)->size(), 0u);
}

// A throw-away certificate authority for TLS tests, made with libcrypto: nothing is fetched and
// nothing outside the given folder is touched.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "portal_sim.h"

namespace agent::sim {

namespace {

struct Freer {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free_all(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Freer>;
using Cert = std::unique_ptr<X509, Freer>;
using Bio = std::unique_ptr<BIO, Freer>;

bool addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// altNames empty: none at all, the host only in the common name.
Cert makeCert(EVP_PKEY* key, const char* cn, long serial, X509* issuer, EVP_PKEY* issuerKey, bool ca,
              const char* altNames = "IP:127.0.0.1,DNS:localhost,DNS:portal.test") {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Portal simulator tests"),
                             -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  bool ok = addExt(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (ca) {
    ok = ok && addExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
         addExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ok = ok && addExt(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
         addExt(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
         addExt(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
         (!*altNames || addExt(cert.get(), signer, NID_subject_alt_name, altNames)) &&
         addExt(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  }
  if (!ok || X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) == 0) return nullptr;
  return cert;
}

bool writeCert(const std::filesystem::path& p, X509* cert) {
  Bio bio(BIO_new_file(p.string().c_str(), "w"));
  return bio && PEM_write_bio_X509(bio.get(), cert) == 1;
}

}  // namespace

Result<TestCerts> makeTestCerts(const std::filesystem::path& dir) {
  Key caKey(EVP_EC_gen("P-256"));
  Key serverKey(EVP_EC_gen("P-256"));
  if (!caKey || !serverKey) return fail("could not make test keys");
  Cert ca = makeCert(caKey.get(), "Portal simulator test CA", 1, nullptr, nullptr, true);
  if (!ca) return fail("could not make the test certificate authority");
  Cert server = makeCert(serverKey.get(), "127.0.0.1", 2, ca.get(), caKey.get(), false);
  Cert cnOnly = makeCert(serverKey.get(), "localhost", 3, ca.get(), caKey.get(), false, "");
  if (!server || !cnOnly) return fail("could not make the test server certificate");

  TestCerts out{dir / "ca.pem", dir / "server.pem", dir / "server.key", dir / "cn-only.pem"};
  if (!writeCert(out.caFile, ca.get()) || !writeCert(out.certFile, server.get()) ||
      !writeCert(out.cnOnlyCertFile, cnOnly.get()))
    return fail("could not write the test certificates into " + dir.string());
  Bio keyBio(BIO_new_file(out.keyFile.string().c_str(), "w"));
  if (!keyBio || PEM_write_bio_PrivateKey(keyBio.get(), serverKey.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return fail("could not write the test key into " + dir.string());
  return out;
}

}  // namespace agent::sim

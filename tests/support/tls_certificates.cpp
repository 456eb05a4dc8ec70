// SPDX-License-Identifier: MIT
#include "tls_certificates.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

namespace brantle::testing {

namespace {

// Does not return, so callers use the value they have just checked without a further branch.
[[noreturn]] void give_up(const std::string& what) {
  std::cerr << "tls_certificates: " << what << '\n';
  std::abort();
}

struct KeyFree {
  void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct CertificateFree {
  void operator()(X509* certificate) const noexcept { X509_free(certificate); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Certificate = std::unique_ptr<X509, CertificateFree>;

// Each call generates a fresh key on the P-256 curve, so the CA and every leaf have keys of their
// own.
Key new_key() {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) {
    give_up("EVP_PKEY_Q_keygen");
  }
  return key;
}

// `value` is in the syntax of OpenSSL's configuration files, where a leading "critical," marks the
// extension critical. The context carries the certificate and its issuer because "hash" and
// "keyid" are worked out from them, not from the text.
void add_extension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  // The context is an uninitialised local, so its configuration database is set to none here;
  // `value` therefore cannot refer to a section of one.
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (extension == nullptr || X509_add_ext(certificate, extension, -1) != 1) {
    give_up(std::string("extension ") + value);
  }
  // X509_add_ext puts a copy into the certificate (-1 appends it), so this one is still ours to
  // free.
  X509_EXTENSION_free(extension);
}

struct Request {
  const char* common_name;
  // This also picks the kind of certificate: null makes `made` write the CA's extensions, anything
  // else a leaf's.
  const char* names;  // subjectAltName, or null for a CA
  long valid_from;    // seconds from now
  // Also seconds from now; a negative value lies in the past.
  long valid_until;
};

// A certificate for `request` with `key`, signed by `issuer` with
// `issuer_key`, or by itself when `issuer` is null.
Certificate made(const Request& request, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key) {
  // Counts across calls so that no two certificates of the CA share a serial: the CA gets 1, then
  // server 2, expired 3, self-signed 4 and other 5. It has no lock; the calls all come from Made's
  // constructor, which runs once.
  static long serial = 1;
  Certificate certificate(X509_new());
  X509* const made = certificate.get();
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(made, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(made), serial++);
  X509_gmtime_adj(X509_getm_notBefore(made), request.valid_from);
  X509_gmtime_adj(X509_getm_notAfter(made), request.valid_until);
  X509_set_pubkey(made, key);
  X509_NAME* const name = X509_get_subject_name(made);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(request.common_name), -1, -1,
                             0);
  // Without an issuer the certificate signs itself, so its own subject is copied as the issuer's
  // name; the subject must be filled in before this.
  X509* const signer = issuer != nullptr ? issuer : made;
  X509_set_issuer_name(made, X509_get_subject_name(signer));
  // The hash is taken over the public key, so X509_set_pubkey has to come first. On the CA it is
  // also what the leaves' "keyid" is later copied from.
  add_extension(made, signer, NID_subject_key_identifier, "hash");
  if (request.names == nullptr) {
    add_extension(made, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(made, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(made, signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(made, signer, NID_subject_alt_name, request.names);
    add_extension(made, signer, NID_ext_key_usage, "serverAuth,clientAuth");
    // The key identifier is copied from the issuer's certificate, so a self-signed leaf, which has
    // no separate issuer, goes without.
    if (issuer != nullptr) {
      add_extension(made, signer, NID_authority_key_identifier, "keyid");
    }
  }
  // Signing comes last because the signature covers every field and extension set above. The call
  // returns the signature's length, 0 meaning failure.
  if (X509_sign(made, issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0) {
    give_up(std::string("X509_sign ") + request.common_name);
  }
  return certificate;
}

void write_certificate(const std::string& path, X509* certificate) {
  FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr || PEM_write_X509(file, certificate) != 1) {
    give_up("writing " + path);
  }
  std::fclose(file);
}

// An empty password leaves the cipher null and the key is written as plain PEM; any other encrypts
// it with AES-256-CBC. The cast is there because OpenSSL's parameter is not const.
void write_key(const std::string& path, EVP_PKEY* key, const std::string& password = {}) {
  FILE* file = std::fopen(path.c_str(), "w");
  const EVP_CIPHER* cipher = password.empty() ? nullptr : EVP_aes_256_cbc();
  auto* text = password.empty()
                   ? nullptr
                   : reinterpret_cast<unsigned char*>(const_cast<char*>(password.data()));
  if (file == nullptr ||
      PEM_write_PrivateKey(file, key, cipher, text, static_cast<int>(password.size()), nullptr,
                           nullptr) != 1) {
    give_up("writing " + path);
  }
  std::fclose(file);
}

// The folder goes when the process ends.
struct Made {
  TlsCertificates certificates;
  // Neither copied nor moved: the destructor deletes the folder, so a second object with the same
  // path would take the files from under the first.
  Made(const Made&) = delete;
  Made& operator=(const Made&) = delete;
  Made(Made&&) = delete;
  Made& operator=(Made&&) = delete;
  Made();
  ~Made() {
    std::error_code ignored;
    // The overload with an error code is used so that a failed removal does not throw out of a
    // destructor.
    std::filesystem::remove_all(certificates.folder, ignored);
  }
};

Made::Made() {
  std::string pattern = (std::filesystem::temp_directory_path() / "brantle-tls-XXXXXX").string();
  // mkdtemp replaces the six Xs in place, so `pattern` holds the real folder's path afterwards.
  if (mkdtemp(pattern.data()) == nullptr) {
    give_up("mkdtemp");
  }
  TlsCertificates& c = certificates;
  c.folder = pattern;
  const auto at = [&](const char* name) { return c.folder + "/" + name; };
  // 86400 seconds. Most certificates run from -86400 to 2592000, so they are already valid when a
  // test starts.
  constexpr long day = 24L * 60 * 60;

  const Key ca_key = new_key();
  const Certificate ca = made({.common_name = "brantle test CA",
                               .names = nullptr,
                               .valid_from = -day,
                               .valid_until = 30 * day},
                              ca_key.get(), nullptr, nullptr);
  c.ca = at("ca.pem");
  write_certificate(c.ca, ca.get());

  // Makes a key and a certificate, writes both as `stem`.pem and `stem`.key, and records the paths
  // in `files`. The CA must exist already, since it signs unless `self_signed` is set.
  const auto leaf = [&](CertificateFiles& files, const char* stem, const Request& request,
                        bool self_signed) {
    const Key key = new_key();
    const Certificate certificate = self_signed ? made(request, key.get(), nullptr, nullptr)
                                                : made(request, key.get(), ca.get(), ca_key.get());
    files.certificate = at((std::string(stem) + ".pem").c_str());
    files.key = at((std::string(stem) + ".key").c_str());
    write_certificate(files.certificate, certificate.get());
    write_key(files.key, key.get());
    // The local key is freed on return, so the caller gets a duplicate; only the server's is kept,
    // to be written again encrypted.
    return Key(EVP_PKEY_dup(key.get()));
  };
  constexpr const char* local_names = "DNS:localhost,IP:127.0.0.1,IP:::1";
  const Key server_key = leaf(c.server, "server",
                              {.common_name = "localhost",
                               .names = local_names,
                               .valid_from = -day,
                               .valid_until = 30 * day},
                              false);
  leaf(c.expired, "expired",
       {.common_name = "localhost",
        .names = local_names,
        .valid_from = -2 * day,
        .valid_until = -day},
       false);
  leaf(c.self_signed, "self-signed",
       {.common_name = "localhost",
        .names = "DNS:localhost",
        .valid_from = -day,
        .valid_until = 30 * day},
       true);
  leaf(c.other, "other",
       {.common_name = "other.test",
        .names = "DNS:other.test",
        .valid_from = -day,
        .valid_until = 30 * day},
       false);
  c.key_password = "a password for the tests";
  c.encrypted_key = at("server-encrypted.key");
  // This is the same key as in server.key, so the encrypted file also fits the server's
  // certificate.
  write_key(c.encrypted_key, server_key.get(), c.key_password);
}

}  // namespace

const TlsCertificates& tls_certificates() {
  // A function's static is built once even when several threads call first, and destroyed at
  // normal exit, which removes the folder. References handed out are good until then.
  static const Made made;
  return made.certificates;
}

std::string file_text(const std::string& path) {
  const std::ifstream file(path);
  std::ostringstream text;
  // A file that did not open gives no characters to insert, which leaves the text empty instead of
  // raising an error.
  text << file.rdbuf();
  return text.str();
}

}  // namespace brantle::testing

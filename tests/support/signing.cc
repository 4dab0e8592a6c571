/*
 * Prepares and uses a test code-signing PKI. The constructor builds or reuses a certificate
 * directory shared through the cache directory, under a file lock. sign and signedCopy run the
 * repository's signing script on a file, and cmsSignature builds a CMS SignedData with OpenSSL.
 * All of them take the leaf's certificate, key and chain from files named after the leaf in that
 * directory.
 */
#include "tests/support/signing.h"

#include "platform/codesign/openssl_handles.h"
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

namespace test_support {
namespace {

// Runs a program to its end; true when it exits with 0.
bool succeeds(const std::vector<std::string>& argv) {
  // Two minutes bounds a hung script; any other exit status, or no exit at all, counts as failure.
  return runProgram(argv, {}, std::chrono::minutes(2)) == 0;
}

using namespace platform::openssl;

// Streams `content` into the CMS in writes of `chunk` bytes: each write becomes one piece of
// the encapsulated OCTET STRING.
bool streamContent(CMS_ContentInfo* cms, BIO* out, const std::string& content, size_t chunk) {
  // BIO_new_CMS pushes filter BIOs onto out; the loop at the end pops and frees each of them down
  // to out, which stays with the caller.
  BIO* stream = BIO_new_CMS(out, cms);
  if (!stream) return false;
  bool written = true;
  for (size_t at = 0; written && at < content.size(); at += chunk) {
    const int n = static_cast<int>(std::min(chunk, content.size() - at));
    written = BIO_write(stream, content.data() + at, n) == n;
  }
  // The flush completes the CMS encoding into out; without it, out would hold an unfinished
  // structure.
  written = written && BIO_flush(stream) == 1;
  while (stream != out) {
    BIO* next = BIO_pop(stream);
    BIO_free(stream);
    stream = next;
  }
  return written;
}

}  // namespace

Signing::Signing(std::string sourceDir, const std::string& cacheDir, std::string dir,
                 const std::string& team)
    : sourceDir_(std::move(sourceDir)), pkiDir_(cacheDir + "/test-pki-" + team), dir_(std::move(dir)) {
  namespace fs = std::filesystem;
  // The lock serialises the test processes that share cacheDir, so only one of them rebuilds the
  // PKI at a time; if it cannot be taken, the constructor returns without setting ok_.
  const int lock = open((cacheDir + "/test-pki.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (lock < 0 || flock(lock, LOCK_EX) != 0) {
    if (lock >= 0) close(lock);
    return;
  }
  std::error_code error;
  // A missing directory sets error, which also leads to a rebuild.
  const auto made = fs::last_write_time(pkiDir_, error);
  // The certificates are valid for a month; a day-old PKI is made anew well before that.
  if (error || fs::file_time_type::clock::now() - made > std::chrono::hours(24)) {
    // The PKI is built under a .new name and renamed into place only when the script succeeds, so
    // a failed build leaves the old directory as it was.
    const std::string fresh = pkiDir_ + ".new";
    fs::remove_all(fresh, error);
    if (succeeds({"/bin/sh", sourceDir_ + "/scripts/make-test-pki.sh", fresh, team})) {
      fs::remove_all(pkiDir_, error);
      fs::rename(fresh, pkiDir_, error);
    }
  }
  // ok_ reports only whether anchors.pem exists, so an older PKI still counts when a rebuild has
  // failed.
  ok_ = fs::exists(pkiDir_ + "/anchors.pem", error);
  close(lock);
}

bool Signing::sign(const std::string& path, const std::string& identifier,
                   const std::string& leaf) const {
  return succeeds({"/bin/sh", sourceDir_ + "/scripts/codesign.sh", path, identifier,
                   pki(leaf + ".pem"), pki(leaf + ".key"), pki(leaf + "-chain.pem")});
}

std::string Signing::cmsSignature(const std::string& content, const std::string& leaf,
                                  size_t chunk,
                                  const std::optional<std::string>& unsignedAttribute) const {
  // A missing file, an unreadable PEM or any failed step yields an empty string.
  BioPtr certFile(BIO_new_file(pki(leaf + ".pem").c_str(), "r"));
  BioPtr keyFile(BIO_new_file(pki(leaf + ".key").c_str(), "r"));
  BioPtr chainFile(BIO_new_file(pki(leaf + "-chain.pem").c_str(), "r"));
  if (!certFile || !keyFile || !chainFile) return {};
  X509Ptr cert(PEM_read_bio_X509(certFile.get(), nullptr, nullptr, nullptr));
  KeyPtr key(PEM_read_bio_PrivateKey(keyFile.get(), nullptr, nullptr, nullptr));
  std::unique_ptr<STACK_OF(X509), CertStackFree> chain(sk_X509_new_null());
  if (!cert || !key || !chain) return {};
  // Reads certificates until the file runs out; each one pushed is then owned by the stack and
  // freed with it.
  while (X509* ca = PEM_read_bio_X509(chainFile.get(), nullptr, nullptr, nullptr)) {
    if (!sk_X509_push(chain.get(), ca)) {
      X509_free(ca);
      return {};
    }
  }
  // Reading past the last certificate leaves an error on OpenSSL's queue; it is cleared so that
  // later calls do not report it.
  ERR_clear_error();  // the end of the chain file

  // CMS_PARTIAL delays signing until the content is supplied, which lets the unsigned attribute be
  // added first; a nonzero chunk streams the content in pieces, and zero signs it in one call.
  const int flags = CMS_BINARY | CMS_PARTIAL | (chunk > 0 ? CMS_STREAM : 0);
  CmsPtr cms(CMS_sign(cert.get(), key.get(), chain.get(), nullptr, flags));
  if (!cms) return {};
  if (unsignedAttribute) {
    // An attribute type (a UUID-based OID) that means nothing to anybody.
    CMS_SignerInfo* signer = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms.get()), 0);
    if (!signer ||
        CMS_unsigned_add1_attr_by_txt(signer, "2.25.1", V_ASN1_OCTET_STRING,
                                      unsignedAttribute->data(),
                                      static_cast<int>(unsignedAttribute->size())) != 1)
      return {};
  }
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!out) return {};
  if (chunk > 0) {
    if (!streamContent(cms.get(), out.get(), content, chunk)) return {};
  } else {
    // CMS_final signs the in-memory content, then i2d_CMS_bio writes the DER encoding into out.
    BioPtr in(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
    if (!in || CMS_final(cms.get(), in.get(), nullptr, CMS_BINARY) != 1 ||
        i2d_CMS_bio(out.get(), cms.get()) != 1)
      return {};
  }
  char* bytes = nullptr;
  // bytes points into the memory BIO, so they are copied out before out is freed.
  const long size = BIO_get_mem_data(out.get(), &bytes);
  return size > 0 ? std::string(bytes, static_cast<size_t>(size)) : std::string();
}

std::string Signing::signedCopy(const std::string& program, const std::string& name,
                                const std::string& identifier, const std::string& leaf) const {
  // Overwrites any earlier copy of the same name; a failed copy or a failed signing returns an
  // empty path.
  const std::string path = dir_ + "/" + name;
  std::error_code error;
  std::filesystem::copy_file(program, path, std::filesystem::copy_options::overwrite_existing, error);
  if (error || !sign(path, identifier, leaf)) return {};
  return path;
}

}  // namespace test_support

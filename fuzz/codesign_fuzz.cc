// Code-signing input from outside: the requirement text (from the information property list) and
// the signature (a section of the peer's executable). The first input byte picks the road:
//   even: a requirement. One that parses must give the same verdict, for a handful of identities,
//         when wrapped in parentheses, joined to itself with "and"/"or", or given a comment
//         (the wrapped forms parse unless they nest deeper than the parser allows).
//   odd:  the rest is an executable file. Its signature must not verify against a throw-away
//         anchor that signed nothing; the signed-payload text, where it parses, must be canonical.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "fuzz/fuzz_check.h"
#include "platform/codesign/code_identity.h"
#include "platform/codesign/code_requirement.h"
#include "platform/codesign/code_signature.h"
#include "platform/codesign/code_signature_payload.h"
#include "platform/codesign/signature_section.h"
#include "platform/codesign/trust_anchors.h"

namespace {

using platform::CodeIdentity;

std::vector<CodeIdentity> identities() {
  CodeIdentity signedByMaker;
  signedByMaker.identifier = "com.quillon.Quillon";
  signedByMaker.anchorTrusted = true;
  signedByMaker.chain = {{{"1.2.840.113635.100.6.1.13"}, "UNSETTEAMID"},
                         {{"1.2.840.113635.100.6.2.6"}, std::nullopt},
                         {{}, std::nullopt}};
  CodeIdentity storeBuild = signedByMaker;
  storeBuild.chain = {{{"1.2.840.113635.100.6.1.9"}, std::nullopt}};
  CodeIdentity untrusted = signedByMaker;
  untrusted.anchorTrusted = false;
  CodeIdentity other;
  other.identifier = "org.example.other";
  return {signedByMaker, storeBuild, untrusted, other, CodeIdentity{}};
}

// A self-signed root that never signed any executable, written once to a temporary PEM file.
std::shared_ptr<const platform::TrustAnchors> throwAwayAnchors() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("fuzz root"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  char path[] = "/tmp/codesign-fuzz-anchor-XXXXXX";
  const int fd = mkstemp(path);
  FILE* file = fdopen(fd, "w");
  PEM_write_X509(file, cert);
  fclose(file);
  X509_free(cert);
  EVP_PKEY_free(key);
  auto anchors = platform::TrustAnchors::load(path);
  unlink(path);
  return anchors;
}

// How deeply the parentheses of a text that parses nest, strings and comments left out.
int nesting(std::string_view text) {
  int depth = 0, deepest = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text.substr(i, 2) == "/*") {
      i = text.find("*/", i + 2) + 1;
    } else if (text[i] == '"') {
      for (++i; text[i] != '"'; ++i)
        if (text[i] == '\\') ++i;
    } else if (text[i] == '(') {
      deepest = std::max(deepest, ++depth);
    } else if (text[i] == ')') {
      --depth;
    }
  }
  return deepest;
}

void checkRequirement(std::string_view text) {
  const auto requirement = platform::CodeRequirement::parse(text);
  if (!requirement) return;
  const std::string t(text);
  const auto grouped = platform::CodeRequirement::parse("(" + t + ")");
  const auto both = platform::CodeRequirement::parse("(" + t + ") and (" + t + ")");
  const auto either = platform::CodeRequirement::parse("(" + t + ") or (" + t + ")");
  const auto commented = platform::CodeRequirement::parse("/* c */ " + t);
  // The parser bounds how deeply parentheses nest: the wrapped forms, one level deeper than the
  // text, parse exactly when a plain requirement nested that deep does.
  const int depth = nesting(text) + 1;
  const bool deepOk = platform::CodeRequirement::parse(
      std::string(depth, '(') + "anchor apple generic" + std::string(depth, ')')).has_value();
  FUZZ_CHECK(commented);
  FUZZ_CHECK(grouped.has_value() == deepOk && both.has_value() == deepOk &&
             either.has_value() == deepOk);
  for (const auto& identity : identities()) {
    const bool verdict = requirement->isSatisfiedBy(identity);
    FUZZ_CHECK(commented->isSatisfiedBy(identity) == verdict);
    if (!deepOk) continue;
    FUZZ_CHECK(grouped->isSatisfiedBy(identity) == verdict);
    FUZZ_CHECK(both->isSatisfiedBy(identity) == verdict);
    FUZZ_CHECK(either->isSatisfiedBy(identity) == verdict);
  }
}

void checkExecutable(std::string_view bytes) {
  static const auto anchors = throwAwayAnchors();
  FUZZ_CHECK(anchors != nullptr);
  const int fd = memfd_create("fuzz-executable", 0);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
  if (const auto section = platform::SignatureSection::find(fd)) {
    FUZZ_CHECK(section->size() > 0 && section->offset() + section->size() <= bytes.size());
  }
  FUZZ_CHECK(!platform::CodeSignature::verify(fd, *anchors).has_value());
  close(fd);

  if (const auto payload = platform::CodeSignaturePayload::parse(bytes))
    FUZZ_CHECK(payload->toText() == bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0)
    checkRequirement(rest);
  else
    checkExecutable(rest);
  return 0;
}

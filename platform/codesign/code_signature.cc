#include "platform/codesign/code_signature.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/codesign/code_signature_payload.h"
#include "platform/codesign/openssl_handles.h"
#include "platform/codesign/signature_section.h"

namespace platform {
namespace {

constexpr uint64_t kMaxSignatureSize = 1 << 20;
constexpr size_t kMaxPayloadSize = 4096;

using namespace platform::openssl;

// SHA-256 of the whole file with the signature section's bytes taken as zeros.
std::optional<CodeSignaturePayload::Digest> hashExecutable(int fd, uint64_t fileSize,
                                                           const SignatureSection& section) {
  MdCtxPtr md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  std::vector<unsigned char> buffer(1 << 16);
  for (uint64_t offset = 0; offset < fileSize;) {
    const size_t chunk = static_cast<size_t>(std::min<uint64_t>(buffer.size(), fileSize - offset));
    if (!SignatureSection::readExactly(fd, buffer.data(), chunk, offset)) return std::nullopt;
    const uint64_t zeroFrom = std::max(offset, section.offset());
    const uint64_t zeroTo = std::min(offset + chunk, section.offset() + section.size());
    if (zeroFrom < zeroTo)
      std::memset(buffer.data() + (zeroFrom - offset), 0, static_cast<size_t>(zeroTo - zeroFrom));
    if (EVP_DigestUpdate(md.get(), buffer.data(), chunk) != 1) return std::nullopt;
    offset += chunk;
  }
  CodeSignaturePayload::Digest digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(md.get(), digest.data(), &length) != 1 || length != digest.size())
    return std::nullopt;
  return digest;
}

CodeIdentity::Certificate describe(X509* cert) {
  CodeIdentity::Certificate facts;
  for (int i = 0; i < X509_get_ext_count(cert); ++i) {
    char oid[128];
    const int n = OBJ_obj2txt(oid, sizeof oid, X509_EXTENSION_get_object(X509_get_ext(cert, i)), 1);
    if (n > 0 && static_cast<size_t>(n) < sizeof oid) facts.extensionOids.emplace_back(oid, n);
  }
  X509_NAME* subject = X509_get_subject_name(cert);
  const int first = X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, -1);
  if (first >= 0 && X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, first) < 0) {
    unsigned char* utf8 = nullptr;
    const int n = ASN1_STRING_to_UTF8(
        &utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, first)));
    if (n >= 0) facts.subjectOrganizationalUnit.emplace(reinterpret_cast<char*>(utf8), n);
    OPENSSL_free(utf8);
  }
  return facts;
}

// The signature as it stands in the file, not yet verified, of a regular file within the size
// bound whose payload states the file's size. The stated size is read before anything is
// decoded or verified (decoding the certificates alone costs about a millisecond): a file of
// another length, a signed program padded or cut, is refused for the cost of an fstat and a look
// at its headers. Only a refusal rests on these unverified bytes; the verified payload is
// compared again. Without `decode`, the CMS is left undecoded.
struct UnverifiedSignature {
  uint64_t fileSize = 0;
  std::optional<SignatureSection> section;
  CmsPtr cms;
};

std::optional<UnverifiedSignature> readSignature(int fd, bool decode) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) > CodeSignature::kMaxExecutableSize)
    return std::nullopt;
  UnverifiedSignature signature;
  signature.fileSize = static_cast<uint64_t>(st.st_size);
  signature.section = SignatureSection::find(fd);
  const auto& section = signature.section;
  if (!section || section->size() > kMaxSignatureSize) return std::nullopt;
  std::vector<unsigned char> der(section->size());
  if (!SignatureSection::readExactly(fd, der.data(), der.size(), section->offset())) return std::nullopt;
  const auto stated = CodeSignaturePayload::find(
      std::string_view(reinterpret_cast<const char*>(der.data()), der.size()));
  if (!stated || stated->executableSize() != signature.fileSize) return std::nullopt;
  if (!decode) return signature;

  const unsigned char* p = der.data();
  signature.cms.reset(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
  CMS_ContentInfo* cms = signature.cms.get();
  if (!cms || OBJ_obj2nid(CMS_get0_type(cms)) != NID_pkcs7_signed ||
      OBJ_obj2nid(CMS_get0_eContentType(cms)) != NID_pkcs7_data)
    return std::nullopt;
  ASN1_OCTET_STRING** content = CMS_get0_content(cms);
  if (!content || !*content || sk_CMS_SignerInfo_num(CMS_get0_SignerInfos(cms)) != 1)
    return std::nullopt;
  return signature;
}

std::optional<CodeIdentity> verifyOrNothing(int fd, const TrustAnchors& anchors,
                                            const CodeSignature::Acceptable& acceptable) {
  auto signature = readSignature(fd, true);
  if (!signature) return std::nullopt;
  CMS_ContentInfo* const cms = signature->cms.get();
  const SignatureSection& section = *signature->section;

  // The signature over the embedded payload; the signer's chain is verified below, by us, so
  // that we keep the verified chain and choose its checks.
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!out ||
      CMS_verify(cms, nullptr, nullptr, nullptr, out.get(),
                 CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) != 1)
    return std::nullopt;
  char* payloadBytes = nullptr;
  const long payloadSize = BIO_get_mem_data(out.get(), &payloadBytes);
  if (payloadSize <= 0 || static_cast<size_t>(payloadSize) > kMaxPayloadSize) return std::nullopt;
  const auto payload = CodeSignaturePayload::parse(
      std::string_view(payloadBytes, static_cast<size_t>(payloadSize)));
  if (!payload || payload->executableSize() != signature->fileSize)
    return std::nullopt;

  std::unique_ptr<STACK_OF(X509), CertStackShallowFree> signers(CMS_get0_signers(cms));
  if (!signers || sk_X509_num(signers.get()) != 1) return std::nullopt;
  X509* leaf = sk_X509_value(signers.get(), 0);
  // The signing certificate must say it is for code signing.
  if (!(X509_get_extension_flags(leaf) & EXFLAG_XKUSAGE) ||
      !(X509_get_extended_key_usage(leaf) & XKU_CODE_SIGN))
    return std::nullopt;

  std::unique_ptr<STACK_OF(X509), CertStackFree> carried(CMS_get1_certs(cms));
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), anchors.store(), leaf, carried.get()) != 1)
    return std::nullopt;
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_ANY);
  if (X509_verify_cert(ctx.get()) != 1) return std::nullopt;

  CodeIdentity identity;
  identity.identifier = payload->identifier();
  identity.anchorTrusted = true;
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get());
  for (int i = 0; i < sk_X509_num(chain); ++i)
    identity.chain.push_back(describe(sk_X509_value(chain, i)));
  // Hashing reads the whole file: only for a signer that is trusted and wanted, so that a huge
  // program signed by anybody else costs little.
  if (acceptable && !acceptable(identity)) return std::nullopt;
  const auto digest = hashExecutable(fd, signature->fileSize, section);
  if (!digest || *digest != payload->executableSha256()) return std::nullopt;
  return identity;
}

}  // namespace

bool CodeSignature::statesItsSize(int executableFd) {
  const bool states = readSignature(executableFd, false).has_value();
  ERR_clear_error();
  return states;
}

std::optional<CodeIdentity> CodeSignature::verify(int executableFd, const TrustAnchors& anchors,
                                                  const Acceptable& acceptable) {
  auto identity = verifyOrNothing(executableFd, anchors, acceptable);
  ERR_clear_error();
  return identity;
}

}  // namespace platform

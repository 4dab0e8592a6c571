#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/codesign/code_signature.h"
#include "platform/codesign/code_signature_payload.h"
#include "platform/codesign/openssl_handles.h"
#include "platform/codesign/signature_section.h"
#include "platform/codesign/trust_anchors.h"
#include "tests/support/child_process.h"
#include "tests/support/signing.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// The bytes of the program's signature section.
std::optional<std::string> sectionBytes(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> bytes;
  if (const auto section = SignatureSection::find(fd)) {
    bytes.emplace(section->size(), '\0');
    if (!SignatureSection::readExactly(fd, bytes->data(), bytes->size(), section->offset()))
      bytes.reset();
  }
  close(fd);
  return bytes;
}

// Puts `signature` into the program's signature section, zeros after it (all zeros when empty).
bool writeSignature(const std::string& path, const std::string& signature) {
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  const auto section = SignatureSection::find(fd);
  bool written = false;
  if (section && signature.size() <= section->size()) {
    std::string filled = signature;
    filled.resize(section->size(), '\0');
    written = pwrite(fd, filled.data(), filled.size(), static_cast<off_t>(section->offset())) ==
              static_cast<ssize_t>(filled.size());
  }
  close(fd);
  return written;
}

// SHA-256 of the file followed by `zeros` zero bytes: of the file as it will be once extended.
std::optional<CodeSignaturePayload::Digest> sha256(const std::string& path, uint64_t zeros) {
  const std::string bytes = test_support::readFile(path).value_or("");
  openssl::MdCtxPtr md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(md.get(), bytes.data(), bytes.size()) != 1)
    return std::nullopt;
  const std::vector<unsigned char> block(1 << 20);
  for (uint64_t left = zeros; left > 0;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), left));
    if (EVP_DigestUpdate(md.get(), block.data(), n) != 1) return std::nullopt;
    left -= n;
  }
  CodeSignaturePayload::Digest digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(md.get(), digest.data(), &length) != 1 || length != digest.size())
    return std::nullopt;
  return digest;
}

struct Verification {
  bool statesItsSize = false;
  bool asked = false;  // the signer was asked about: the file would be hashed next
  bool verified = false;
};

Verification verifyFile(const std::string& path, const TrustAnchors& anchors) {
  Verification result;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return result;
  result.statesItsSize = CodeSignature::statesItsSize(fd);
  result.verified = CodeSignature::verify(fd, anchors, [&](const CodeIdentity&) {
                      result.asked = true;
                      return true;
                    }).has_value();
  close(fd);
  return result;
}

// Files whose signatures are made here rather than by scripts/codesign.sh, which refuses to
// sign what these tests need: a program past the size bound, a signature encoded as BER.
class CodeSignatureSizeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/codesign-size-test-XXXXXX";
    dir_ = new std::string(mkdtemp(pattern));
    signing_ = new test_support::Signing(QUILLON_SOURCE_DIR, QUILLON_BINARY_DIR, *dir_,
                                         QUILLON_SIGNING_TEAM);
    ASSERT_TRUE(signing_->ok());
    anchors_ = new std::shared_ptr<const TrustAnchors>(TrustAnchors::load(signing_->anchors()));
    ASSERT_TRUE(*anchors_);
  }

  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete anchors_;
    delete signing_;
    delete dir_;
  }

  static std::string* dir_;
  static test_support::Signing* signing_;
  static std::shared_ptr<const TrustAnchors>* anchors_;
};

std::string* CodeSignatureSizeTest::dir_ = nullptr;
test_support::Signing* CodeSignatureSizeTest::signing_ = nullptr;
std::shared_ptr<const TrustAnchors>* CodeSignatureSizeTest::anchors_ = nullptr;

// A copy of a signed program padded with zeros keeps a signature that verifies, but states
// another size than the file's: the look at the unverified payload refuses it before anything
// is decoded, so the signer is never asked and the file never hashed.
TEST_F(CodeSignatureSizeTest, LookBeforeDecodingRefusesPaddedCopies) {
  static const struct {
    const char* name;
    uint64_t padding;
    bool accepted;
  } kCases[] = {
      {"as-signed", 0, true},
      {"padded-by-one-byte", 1, false},
      {"padded-by-a-page", 4096, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = signing_->signedCopy(CODESIGN_TEST_CLIENT, c.name);
    ASSERT_FALSE(path.empty());
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(fs::file_size(path) + c.padding)), 0);
    const Verification v = verifyFile(path, **anchors_);
    EXPECT_EQ(v.statesItsSize, c.accepted);
    EXPECT_EQ(v.asked, c.accepted);
    EXPECT_EQ(v.verified, c.accepted);
  }
}

// A program grown with zeros and then properly signed, its payload stating its real size and
// hash, is admitted within the bound and refused past it before it is hashed: the bound alone
// keeps a check from hashing more than it says. The file past the bound is sparse.
TEST_F(CodeSignatureSizeTest, RefusesAProperlySignedProgramPastTheBound) {
  static const struct {
    const char* name;
    bool pastBound;
    bool accepted;
  } kCases[] = {
      {"grown-within-bound", false, true},
      {"grown-past-bound", true, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The script places the section; the signature is then made anew for the grown file.
    const std::string path = signing_->signedCopy(CODESIGN_TEST_CLIENT, c.name);
    ASSERT_FALSE(path.empty());
    ASSERT_TRUE(writeSignature(path, ""));
    const uint64_t size = fs::file_size(path);
    const uint64_t grown = c.pastBound ? CodeSignature::kMaxExecutableSize + 1 : size + 4096;
    const auto digest = sha256(path, grown - size);
    ASSERT_TRUE(digest);
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(grown)), 0);
    const auto payload = CodeSignaturePayload::create("com.quillon.Quillon", grown, *digest);
    ASSERT_TRUE(payload);
    ASSERT_TRUE(writeSignature(path, signing_->cmsSignature(payload->toText())));

    const Verification v = verifyFile(path, **anchors_);
    EXPECT_EQ(v.statesItsSize, c.accepted);
    EXPECT_EQ(v.asked, c.accepted);
    EXPECT_EQ(v.verified, c.accepted);
  }
}

// The look before decoding takes the first payload text in the signature's bytes, which is not
// necessarily the signed one: neither how the content is encoded nor the unsigned attributes
// are covered by the signature, so anyone can take a signed program's signature, split its
// content into BER pieces (no longer one run of bytes) and carry a copy of the payload text,
// stating a padded size, in an unsigned attribute. Such a padded copy passes the look; the
// size the verified payload states refuses it before the chain, the requirement and the hash
// (it would be refused by the hash in the end, but only after hashing the whole padded file).
// The signature is made anew here rather than re-encoded, which comes to the same bytes.
TEST_F(CodeSignatureSizeTest, ComparesTheSizeTheVerifiedPayloadStates) {
  static const struct {
    const char* name;
    bool padded;
    bool accepted;
  } kCases[] = {
      {"split-content-copy-states-its-size", false, true},
      {"split-content-padded-copy-states-padded-size", true, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = signing_->signedCopy(CODESIGN_TEST_CLIENT, c.name);
    ASSERT_FALSE(path.empty());
    const auto section = sectionBytes(path);
    ASSERT_TRUE(section);
    const auto signedPayload = CodeSignaturePayload::find(*section);
    ASSERT_TRUE(signedPayload);
    const uint64_t size = fs::file_size(path);
    ASSERT_EQ(signedPayload->executableSize(), size);
    const uint64_t fileSize = c.padded ? size + 4096 : size;
    const auto copy = CodeSignaturePayload::create(signedPayload->identifier(), fileSize,
                                                   signedPayload->executableSha256());
    ASSERT_TRUE(copy);
    // Pieces of 16 bytes split the payload's first line, so that the copy is found first.
    const std::string signature =
        signing_->cmsSignature(signedPayload->toText(), "devid", 16, copy->toText());
    ASSERT_FALSE(signature.empty());
    ASSERT_TRUE(writeSignature(path, signature));
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(fileSize)), 0);

    const Verification v = verifyFile(path, **anchors_);
    EXPECT_TRUE(v.statesItsSize);
    EXPECT_EQ(v.asked, c.accepted);
    EXPECT_EQ(v.verified, c.accepted);
  }
}

}  // namespace
}  // namespace platform

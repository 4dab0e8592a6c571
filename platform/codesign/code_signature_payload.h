#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The signed content of a code signature: the signing identifier, the size of the executable
// file and its SHA-256 (with the signature section's bytes counted as zeros). Canonical text,
// exactly:
//   quillon-code-signature-v2\n
//   identifier=<identifier>\n
//   size=<decimal byte count, no leading zeros>\n
//   sha256=<64 lower-case hex digits>\n
// The identifier is 1-255 characters of [A-Za-z0-9._-]. The size lets a verifier refuse a file
// of another length with one fstat, before it reads the file.
class CodeSignaturePayload {
 public:
  using Digest = std::array<uint8_t, 32>;

  static std::optional<CodeSignaturePayload> parse(std::string_view text);
  // The first canonical payload text inside `bytes` (a signature's DER, not decoded): a look
  // that verifies nothing, cheap enough to refuse a file by its stated size.
  static std::optional<CodeSignaturePayload> find(std::string_view bytes);
  static std::optional<CodeSignaturePayload> create(std::string identifier, uint64_t executableSize,
                                                    const Digest& sha256);

  const std::string& identifier() const { return identifier_; }
  uint64_t executableSize() const { return size_; }
  const Digest& executableSha256() const { return sha256_; }
  std::string toText() const;

 private:
  CodeSignaturePayload(std::string identifier, uint64_t executableSize, const Digest& sha256);

  std::string identifier_;
  uint64_t size_;
  Digest sha256_;
};

}  // namespace platform

#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The signed content of a code signature: the signing identifier and the SHA-256 of the
// executable file (with the signature section's bytes counted as zeros). Canonical text, exactly:
//   quillon-code-signature-v1\n
//   identifier=<identifier>\n
//   sha256=<64 lower-case hex digits>\n
// The identifier is 1-255 characters of [A-Za-z0-9._-].
class CodeSignaturePayload {
 public:
  using Digest = std::array<uint8_t, 32>;

  static std::optional<CodeSignaturePayload> parse(std::string_view text);
  static std::optional<CodeSignaturePayload> create(std::string identifier, const Digest& sha256);

  const std::string& identifier() const { return identifier_; }
  const Digest& executableSha256() const { return sha256_; }
  std::string toText() const;

 private:
  CodeSignaturePayload(std::string identifier, const Digest& sha256);

  std::string identifier_;
  Digest sha256_;
};

}  // namespace platform

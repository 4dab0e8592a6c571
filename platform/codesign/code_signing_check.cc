/*
 * Decides whether the program behind a connected Unix-domain socket satisfies a code-signing
 * requirement text. peerSatisfiesRequirement pins the peer's executable. The anchored check then
 * refuses a signature that does not state its size, parses the requirement, loads the trust
 * anchors afresh from its path, and verifies the signature against them. Any failure or exception
 * becomes false.
 */
#include "platform/codesign/code_signing_check.h"

#include <cstdlib>
#include <utility>

#include "platform/codesign/code_requirement.h"
#include "platform/codesign/code_signature.h"
#include "platform/codesign/peer_executable.h"
#include "platform/codesign/trust_anchors.h"

namespace platform {
namespace {

class AnchoredCodeSigningCheck final : public CodeSigningCheck {
 public:
  explicit AnchoredCodeSigningCheck(std::string anchorsPath) : anchorsPath_(std::move(anchorsPath)) {}

  bool satisfiesRequirement(const PeerExecutable& peer, std::string_view requirement) const override {
    try {
      // A padded or cut copy of a signed program is refused before the requirement and the
      // anchors are read.
      if (!CodeSignature::statesItsSize(peer.fd())) return false;
      const auto parsed = CodeRequirement::parse(requirement);
      if (!parsed) return false;
      const auto anchors = TrustAnchors::load(anchorsPath_);
      if (!anchors) return false;
      // The parsed requirement is passed as a predicate on the signer's identity, and only a
      // present result counts as satisfied.
      return CodeSignature::verify(peer.fd(), *anchors, [&](const CodeIdentity& identity) {
               return parsed->isSatisfiedBy(identity);
             }).has_value();
    } catch (...) {
      // Turns any exception from parsing, loading or verifying into a refusal, so callers never
      // see one.
      return false;
    }
  }

 private:
  const std::string anchorsPath_;
};

}  // namespace

bool CodeSigningCheck::peerSatisfiesRequirement(int connectedSocket,
                                                std::string_view requirement) const {
  const auto peer = PeerExecutable::open(connectedSocket);
  // A peer that cannot be opened is refused without running the check.
  return peer && satisfiesRequirement(*peer, requirement);
}

std::shared_ptr<CodeSigningCheck> CodeSigningCheck::withTrustAnchors(std::string trustAnchorsPath) {
  return std::make_shared<AnchoredCodeSigningCheck>(std::move(trustAnchorsPath));
}

std::shared_ptr<CodeSigningCheck> CodeSigningCheck::system() {
  const char* overridePath = std::getenv("QUILLON_TRUST_ANCHORS");
  // An empty environment value counts as unset, so the build-time default path is used.
  return withTrustAnchors(overridePath && *overridePath ? overridePath : QUILLON_TRUST_ANCHORS_PATH);
}

}  // namespace platform

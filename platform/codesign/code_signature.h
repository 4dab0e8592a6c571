#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "platform/codesign/code_identity.h"
#include "platform/codesign/trust_anchors.h"

namespace platform {

// Verifies the code signature of an executable file (see docs/code-signing.md): the CMS
// SignedData in its signature section must verify, its signed payload must name the size and
// the SHA-256 of the file (signature bytes counted as zeros), and the signer's certificate, which
// must allow code signing, must chain to one of the trust anchors. A file larger than
// kMaxExecutableSize, or whose size is not the one its payload states, is refused before any of
// it is hashed, so that no check costs more than hashing kMaxExecutableSize bytes.
class CodeSignature {
 public:
  static constexpr uint64_t kMaxExecutableSize = uint64_t{128} << 20;

  using Acceptable = std::function<bool(const CodeIdentity&)>;

  // A look that verifies nothing, for refusing early: whether the file is within the bound and
  // carries a signature whose payload states the file's size. verify() makes the same look first.
  static bool statesItsSize(int executableFd);

  // The verified identity, with `anchorTrusted` set and `chain` the verified chain from the leaf
  // to the anchor; absent when anything is missing, unreadable or does not verify. When given,
  // `acceptable` is asked about the identity after the chain verified and before the file is
  // hashed; a no ends the verification there.
  static std::optional<CodeIdentity> verify(int executableFd, const TrustAnchors& anchors,
                                            const Acceptable& acceptable = {});
};

}  // namespace platform

#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace platform {

class PeerExecutable;

// Answers one question for the IPC listener, per new connection: does the program behind this
// Unix-domain socket satisfy a code-signing requirement? Implementations are safe to call from
// any thread and never throw.
class CodeSigningCheck {
 public:
  virtual ~CodeSigningCheck() = default;
  // Does the pinned peer's executable satisfy the requirement text? false whenever anything is
  // missing, unreadable or does not verify.
  virtual bool satisfiesRequirement(const PeerExecutable& peer, std::string_view requirement) const = 0;
  // The same for the process at the other end of a connected Unix-domain socket.
  bool peerSatisfiesRequirement(int connectedSocket, std::string_view requirement) const;
  // The installation's check: trust anchors from $QUILLON_TRUST_ANCHORS if set, else the
  // build setting QUILLON_TRUST_ANCHORS (a CMake cache path, passed as a compile definition).
  static std::shared_ptr<CodeSigningCheck> system();
  // A check that trusts the certificates in the PEM file at `trustAnchorsPath`, read afresh on
  // every call (a missing or unreadable file refuses every peer).
  static std::shared_ptr<CodeSigningCheck> withTrustAnchors(std::string trustAnchorsPath);
};

}  // namespace platform

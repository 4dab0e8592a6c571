#include "platform/codesign/code_signing_check.h"

namespace platform {
namespace {

// Refuses every peer until the real check lands.
class RefusingCheck final : public CodeSigningCheck {
 public:
  bool peerSatisfiesRequirement(int, std::string_view) const override { return false; }
};

}  // namespace

std::shared_ptr<CodeSigningCheck> CodeSigningCheck::system() {
  return std::make_shared<RefusingCheck>();
}

}  // namespace platform

#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "platform/codesign/code_identity.h"

namespace platform {

// A code-signing requirement in the small language the helper's authorized-client entry uses:
//   anchor apple generic            the signature chains to a trust anchor of this installation
//   identifier "<text>"             the signing identifier equals <text>
//   certificate <cert>[field.<OID>] the certificate carries an X.509 extension with that OID
//   certificate leaf[subject.OU] = <value>   the leaf's subject OU equals <value> (quoted or bare)
// where <cert> is `leaf` or N (0 is the leaf, 1 its issuer, ...); `and` binds more tightly than
// `or`; parentheses group; /* comments */ are skipped. Anything else does not parse.
class CodeRequirement {
 public:
  struct Node;

  static std::optional<CodeRequirement> parse(std::string_view text);

  bool isSatisfiedBy(const CodeIdentity& identity) const;

 private:
  explicit CodeRequirement(std::shared_ptr<const Node> root);

  std::shared_ptr<const Node> root_;
};

}  // namespace platform

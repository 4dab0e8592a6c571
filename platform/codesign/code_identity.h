#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform {

// What a verified code signature says about a program, in the terms a requirement asks about.
// `chain` starts with the leaf (signing) certificate and goes up towards the anchor.
struct CodeIdentity {
  struct Certificate {
    std::vector<std::string> extensionOids;  // dotted decimal, e.g. "1.2.840.113635.100.6.1.9"
    // The subject's organisational unit; absent unless the subject names exactly one.
    std::optional<std::string> subjectOrganizationalUnit;
  };

  std::string identifier;
  bool anchorTrusted = false;  // the chain verified to one of the installation's trust anchors
  std::vector<Certificate> chain;
};

}  // namespace platform

#pragma once
// Signing: a throw-away code-signing PKI (scripts/make-test-pki.sh) and signed copies of the
// test's own programs (scripts/codesign.sh), for every test that needs a client the daemon's
// check accepts or refuses. Making a PKI costs many key generations, so one is made per build
// folder and team and shared by every test process (made under a lock, renewed daily).

#include <cstddef>
#include <optional>
#include <string>

namespace test_support {

class Signing {
 public:
  // The PKI for `team` in <cacheDir>/test-pki-<team>, made if need be; signed copies go to
  // <dir>. ok() tells whether the PKI is there.
  Signing(std::string sourceDir, const std::string& cacheDir, std::string dir, const std::string& team);

  bool ok() const { return ok_; }
  // A file of the PKI by name, e.g. "anchors.pem" or "devid.key".
  std::string pki(const std::string& name) const { return pkiDir_ + "/" + name; }
  std::string anchors() const { return pki("anchors.pem"); }

  // Signs the file in place as `identifier` with the PKI's leaf `leaf` (and its chain).
  bool sign(const std::string& path, const std::string& identifier = "com.quillon.Quillon",
            const std::string& leaf = "devid") const;
  // Copies `program` to <dir>/<name> (replacing it) and signs the copy; empty on failure.
  std::string signedCopy(const std::string& program, const std::string& name,
                         const std::string& identifier = "com.quillon.Quillon",
                         const std::string& leaf = "devid") const;

  // The CMS SignedData of `content` by leaf `leaf` (with its chain), made in this process as
  // scripts/codesign.sh makes it, for signatures the script would refuse to make. With `chunk`
  // above zero the content is streamed in writes of that many bytes instead, so that it is
  // encoded as BER with indefinite lengths and split into OCTET STRING pieces; the signature
  // covers the same bytes either way. `unsignedAttribute`, when given, is carried as the
  // value of an unsigned attribute of the signer, outside what is signed. Empty on failure.
  std::string cmsSignature(const std::string& content, const std::string& leaf = "devid",
                           size_t chunk = 0,
                           const std::optional<std::string>& unsignedAttribute = std::nullopt) const;

 private:
  std::string sourceDir_;
  std::string pkiDir_;
  std::string dir_;
  bool ok_ = false;
};

}  // namespace test_support

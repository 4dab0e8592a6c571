#pragma once
// Signing: a throw-away code-signing PKI (scripts/make-test-pki.sh) and signed copies of the
// test's own programs (scripts/codesign.sh), for every test that needs a client the daemon's
// check accepts or refuses. Making a PKI costs many key generations, so one is made per build
// folder and team and shared by every test process (made under a lock, renewed daily).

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

 private:
  std::string sourceDir_;
  std::string pkiDir_;
  std::string dir_;
  bool ok_ = false;
};

}  // namespace test_support

#pragma once

#include <openssl/x509_vfy.h>

#include <memory>
#include <string>

namespace platform {

// The root certificates this installation trusts for code signatures, read from a PEM file.
class TrustAnchors {
 public:
  // Null when the file is missing or unreadable, holds a certificate block that does not parse,
  // or holds no certificate at all: then no signature can verify.
  static std::shared_ptr<const TrustAnchors> load(const std::string& path);

  X509_STORE* store() const { return store_.get(); }

 private:
  struct StoreFree {
    void operator()(X509_STORE* s) const { X509_STORE_free(s); }
  };
  explicit TrustAnchors(std::unique_ptr<X509_STORE, StoreFree> store);

  std::unique_ptr<X509_STORE, StoreFree> store_;
};

}  // namespace platform

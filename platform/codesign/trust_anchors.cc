/*
 * Loads every PEM certificate in a file into a new X509 store. The store is returned only when
 * reading stopped at the end of the file and at least one certificate was added.
 */
#include "platform/codesign/trust_anchors.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

namespace platform {

TrustAnchors::TrustAnchors(std::unique_ptr<X509_STORE, StoreFree> store)
    : store_(std::move(store)) {}

std::shared_ptr<const TrustAnchors> TrustAnchors::load(const std::string& path) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(path.c_str(), "r"), &BIO_free);
  if (!bio) {
    ERR_clear_error();
    return nullptr;
  }
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  if (!store) return nullptr;
  int count = 0;
  for (;;) {
    std::unique_ptr<X509, decltype(&X509_free)> cert(
        PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
    if (!cert) break;
    // X509_STORE_add_cert takes its own reference, so the unique_ptr still frees this one.
    if (X509_STORE_add_cert(store.get(), cert.get()) != 1) {
      ERR_clear_error();
      return nullptr;
    }
    ++count;
  }
  // The loop ends cleanly only at the end of the file: no further PEM block found.
  const unsigned long err = ERR_peek_last_error();
  // A malformed block leaves a different last error than a missing start line, so the file is
  // refused.
  const bool atEnd = ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE;
  ERR_clear_error();
  if (!atEnd || count == 0) return nullptr;
  return std::shared_ptr<const TrustAnchors>(new TrustAnchors(std::move(store)));
}

}  // namespace platform

#include "client/extra_trust.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "error/quote.h"

namespace quorvel::client {
namespace {

std::string openssl_error_text() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "no certificate found";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

}  // namespace

Expected<std::unique_ptr<ExtraTrust>, std::string> ExtraTrust::load(const std::string& path) {
  ERR_clear_error();
  std::unique_ptr<BIO, decltype(&BIO_free)> file(BIO_new_file(path.c_str(), "r"), &BIO_free);
  if (!file) {
    return unexpected(fmt::format("cannot read the CA file {}: {}", quote_text(path), openssl_error_text()));
  }
  std::unique_ptr<ExtraTrust> trust(new ExtraTrust());
  while (X509* certificate = PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr)) {
    trust->certificates_.push_back(certificate);
  }
  // Reading stops with "no start line" at the end of the file; anything else
  // is damage.
  unsigned long last = ERR_peek_last_error();
  bool clean_end = last == 0 || (ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE);
  if (trust->certificates_.empty() || !clean_end) {
    return unexpected(fmt::format("cannot read the CA file {}: {}", quote_text(path), openssl_error_text()));
  }
  ERR_clear_error();
  return trust;
}

ExtraTrust::~ExtraTrust() {
  for (void* certificate : certificates_) X509_free(static_cast<X509*>(certificate));
}

void ExtraTrust::add_to(void* ssl_ctx) const {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (store == nullptr) return;
  for (void* certificate : certificates_) {
    // A certificate already in the store (libcurl caches stores between
    // connections) is not an error worth keeping.
    X509_STORE_add_cert(store, static_cast<X509*>(certificate));
  }
  ERR_clear_error();
}

}  // namespace quorvel::client

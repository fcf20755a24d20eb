#pragma once
// Extra trust anchors (ClientSettings::ca_file) added to the system store that
// libcurl loads for every TLS connection; verification itself is never
// relaxed. Internal to the client.

#include <memory>
#include <string>
#include <vector>

#include "error/expected.h"

namespace quorvel::client {

class ExtraTrust {
 public:
  // Reads every PEM certificate of `path`; fails when there is none.
  static Expected<std::unique_ptr<ExtraTrust>, std::string> load(const std::string& path);
  ~ExtraTrust();
  ExtraTrust(const ExtraTrust&) = delete;
  ExtraTrust& operator=(const ExtraTrust&) = delete;

  // Adds the anchors to the certificate store of `ssl_ctx` (an SSL_CTX*, as
  // libcurl's SSL context callback hands it over, after the system store was
  // loaded into it).
  void add_to(void* ssl_ctx) const;

 private:
  ExtraTrust() = default;
  std::vector<void*> certificates_;  // X509*, owned
};

}  // namespace quorvel::client

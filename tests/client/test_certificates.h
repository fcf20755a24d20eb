#pragma once
// A throw-away certificate authority and a server certificate for 127.0.0.1,
// made with the openssl command line tool in a temporary directory.

#include <filesystem>
#include <optional>
#include <string>

namespace quorvel::test {

struct TestCertificates {
  std::filesystem::path ca_certificate;      // trust anchor for the client
  std::filesystem::path server_certificate;  // for 127.0.0.1, signed by the CA
  std::filesystem::path server_key;
};

// Nothing (and a message in `problem`) when openssl failed.
std::optional<TestCertificates> make_test_certificates(const std::filesystem::path& directory,
                                                       std::string& problem);

}  // namespace quorvel::test

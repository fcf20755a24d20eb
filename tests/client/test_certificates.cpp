#include "client/test_certificates.h"

#include <cstdlib>
#include <fstream>

namespace quorvel::test {

std::optional<TestCertificates> make_test_certificates(const std::filesystem::path& directory,
                                                       std::string& problem) {
  const std::string dir = directory.string();
  // Written first because the final signing step reads it through -extfile.
  std::ofstream(directory / "server.ext") << "subjectAltName=IP:127.0.0.1\n"
                                             "basicConstraints=CA:FALSE\n"
                                             "keyUsage=digitalSignature\n"
                                             "extendedKeyUsage=serverAuth\n";
  // EC keys keep generation fast.
  const std::string script =
      "cd '" + dir + "' && "
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
      "-subj '/CN=quorvel test CA' -keyout ca.key -out ca.pem && "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
      "-subj '/CN=127.0.0.1' -keyout server.key -out server.csr && "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
      "-extfile server.ext -out server.pem";
  // The subshell groups all three commands so one redirection captures their combined output.
  const std::string command = "(" + script + ") > '" + dir + "/openssl.log' 2>&1";
  // Any nonzero status, including a shell that could not start, counts as failure.
  if (std::system(command.c_str()) != 0) {
    std::ifstream log(directory / "openssl.log");
    problem.assign(std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>());
    return std::nullopt;
  }
  return TestCertificates{directory / "ca.pem", directory / "server.pem", directory / "server.key"};
}

}  // namespace quorvel::test

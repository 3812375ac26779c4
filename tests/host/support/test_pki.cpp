#include "test_pki.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

namespace vondrel::test {
namespace {

struct PkiFolder {
  std::filesystem::path path;
  TestPki pki;
  ~PkiFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

bool run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// A CA "<name>" and a server certificate for 127.0.0.1 it signed, in `dir`.
bool make_ca_and_server(const std::filesystem::path& dir, const std::string& name) {
  std::string d = dir.string() + "/" + name;
  const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  {
    std::ofstream ext(d + "-server.ext");
    ext << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
           "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n";
  }
  return run("openssl req -x509 " + key + " -keyout " + d + "-ca.key -out " + d +
             "-ca.pem -days 3 -subj '/CN=" + name +
             " test CA' -addext "
             "basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign") &&
         run("openssl req " + key + " -keyout " + d + "-server.key -out " + d +
             "-server.csr -subj /CN=127.0.0.1") &&
         run("openssl x509 -req -in " + d + "-server.csr -CA " + d + "-ca.pem -CAkey " + d +
             "-ca.key -CAcreateserial -days 3 -out " + d + "-server.pem -extfile " + d +
             "-server.ext");
}

}  // namespace

const TestPki& test_pki() {
  static std::unique_ptr<PkiFolder> folder = [] {
    auto made = std::make_unique<PkiFolder>();
    std::string pattern = (std::filesystem::temp_directory_path() / "bridge-pki-XXXXXX").string();
    made->path = ::mkdtemp(pattern.data()) ? pattern : std::string();
    const std::filesystem::path& dir = made->path;
    if (dir.empty() || !make_ca_and_server(dir, "trusted") || !make_ca_and_server(dir, "other")) {
      return std::unique_ptr<PkiFolder>();
    }
    TestPki& pki = made->pki;
    pki.ca_file = (dir / "trusted-ca.pem").string();
    pki.server_certificate_file = (dir / "trusted-server.pem").string();
    pki.server_key_file = (dir / "trusted-server.key").string();
    pki.other_ca_file = (dir / "other-ca.pem").string();
    pki.other_server_certificate_file = (dir / "other-server.pem").string();
    pki.other_server_key_file = (dir / "other-server.key").string();
    std::ifstream in(pki.ca_file);
    std::stringstream text;
    text << in.rdbuf();
    pki.ca_pem = text.str();
    return made;
  }();
  static const TestPki kEmpty;
  if (!folder) {
    ADD_FAILURE() << "could not make the test certificates with the openssl tool";
    return kEmpty;
  }
  return folder->pki;
}

}  // namespace vondrel::test

#pragma once

#include <string>

namespace vondrel::test {

// Certificates made for this test run with the openssl tool in a temporary
// folder (removed at exit): a test CA and a server certificate for IP
// 127.0.0.1 it signed, and a second, unrelated CA with its own server
// certificate for the same address.
struct TestPki {
  std::string ca_pem;  // the test CA's certificate, PEM text
  std::string ca_file;
  std::string server_certificate_file, server_key_file;
  std::string other_ca_file;
  std::string other_server_certificate_file, other_server_key_file;
};

// Made on first use; fails the calling test when the tool is missing.
const TestPki& test_pki();

}  // namespace vondrel::test

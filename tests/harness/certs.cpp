/*
 * Runs openssl to make a short-lived key and certificate pair for a test's HTTPS server.
 */
#include "harness/certs.h"

#include "plat/fs.h"

namespace vxmtest {

std::string makeCert(const TestEnv& env, const std::string& name) {
  std::string dir = env.root() + "/" + name;
  if (plat::makeFolders(dir, 0700)) return {};
  auto r = env.run("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                               "-keyout", dir + "/key.pem", "-out", dir + "/cert.pem", "-days", "2", "-subj",
                               "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"});
  // A folder that cannot be made and a failed openssl run both give the empty string, so callers
  // test one value.
  return r.exit.code == 0 ? dir : std::string();
}

}  // namespace vxmtest

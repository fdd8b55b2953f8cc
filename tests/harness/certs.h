// A certificate for tests that serve HTTPS on loopback.
#pragma once

#include <string>

#include "harness/test_env.h"

namespace vxmtest {

/// A self-signed certificate for localhost and 127.0.0.1 made with openssl in env's root()/NAME
/// ("cert.pem" and "key.pem"); gives the folder, empty when openssl failed.
std::string makeCert(const TestEnv& env, const std::string& name);

}  // namespace vxmtest

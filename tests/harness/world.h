// Where most integration tests begin: a temporary computer, the devservice running for it, and
// a bearer token the dev box takes.
#pragma once

#include <memory>
#include <string>

#include "harness/devservice.h"
#include "harness/test_env.h"

namespace vxmtest {

struct DevWorld {
  std::unique_ptr<TestEnv> env;
  std::unique_ptr<DevService> svc;
};

/// Starts both and sets VEXMOOR_TOKEN to `token`; a failure is a test failure, and the fields
/// it could not fill stay empty.
DevWorld startDevWorld(const std::string& token);

}  // namespace vxmtest

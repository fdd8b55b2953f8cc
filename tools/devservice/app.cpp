#include <memory>

#include "base/text.h"
#include "routes.h"

namespace devservice {

Handler makeApp(State& st) {
  auto router = std::make_shared<Router>();
  addDevRoutes(*router, st);
  addServiceRoutes(*router, st);
  addAuthDevRoutes(*router, st);
  addAuthRoutes(*router, st);
  addBoxRoutes(*router, st);
  addChatRoutes(*router, st);
  addDeskRoutes(*router, st);
  addServiceCmdRoutes(*router, st);
  addDevsetRoutes(*router, st);
  addTuiRoutes(*router, st);
  addXdRoutes(*router, st);
  addSessOpsRoutes(*router, st);
  addAiUsageRoutes(*router, st);
  addRemoteRoutes(*router, st);
  addRunnerRoutes(*router, st);
  addGitRoutes(*router, st);
  addProjectRoutes(*router, st);
  addUpdateRoutes(*router, st);
  addServerRoutes(*router, st);
  addPagesRoutes(*router, st);
  addReleaseRoutes(*router, st);
  return [router, &st](Request& req) {
    // The log is for what clients send; the tests' own admin calls would only be noise in it.
    if (!base::hasPrefix(req.path, kAdminPrefix)) st.logRequest(req);
    Response resp = router->route(req);
    // A read changes nothing that is kept; anything else is written before it is answered, so
    // a client that got its answer finds it again after a restart.
    if (req.method != "GET" && req.method != "HEAD") st.persist();
    return resp;
  };
}

}  // namespace devservice

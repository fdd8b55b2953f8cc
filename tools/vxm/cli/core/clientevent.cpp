#include <nlohmann/json.hpp>

#include "base/http.h"
#include "base/json.h"
#include "core/client.h"
#include "core/hello.h"
#include "core/service.h"

namespace vxm {

bool clientEventFields(client& c, const base::Context& ctx, const std::map<std::string, std::string>& fields) {
  nlohmann::json body = nlohmann::json::object();
  for (const auto& [k, v] : fields) body[k] = v;
  auto [limited, cancel] = base::withTimeout(ctx, std::chrono::seconds(10));
  auto tok = accessToken(c, limited, "");
  if (!tok || !tokenUsable(*tok)) {
    cancel();
    return false;
  }
  base::HttpRequest req;
  req.method = "POST";
  req.url = c.server + "/api/client-event";
  req.body = base::jsonEncode(body);
  req.hasBody = true;
  req.headers = {{"Content-Type", "application/json"},
                 {"User-Agent", userAgent()},
                 {"Vxm-Hello", helloValue(c)},
                 {"Authorization", "Bearer " + *tok}};
  auto timeout = c.http ? std::chrono::duration_cast<std::chrono::milliseconds>(c.http->timeout)
                        : std::chrono::milliseconds(30000);
  auto r = base::httpDo(limited, req, timeout, 0);
  cancel();
  return r && r->status >= 200 && r->status <= 299;
}

}  // namespace vxm

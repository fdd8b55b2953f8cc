#include <nlohmann/json.hpp>

#include "routes.h"

namespace devservice {

Response serviceReply(const ServiceState& s) {
  nlohmann::ordered_json v;
  v["state"] = s.state;
  v["message"] = s.message;
  v["retry_in"] = s.retryIn;
  return jsonReply(200, v);
}

namespace {

// The stand-in for the service's installer: it puts a small "vxm" that knows its version
// into the prefix's bin folder, and unless VXM_INSTALL_NO_READY is set runs its "ready".
constexpr const char* kInstallScript = R"sh(#!/bin/sh
set -e
prefix="${VXM_INSTALL_PREFIX:-$HOME/.local}"
mkdir -p "$prefix/bin"
printf '%s\n' '#!/bin/sh' 'case "$1" in' '  version) echo "vxm 0.0.1" ;;' '  ready) echo "vxm is ready" ;;' '  *) echo "vxm (installed by the development service): $*" ;;' 'esac' > "$prefix/bin/vxm.tmp"
chmod 755 "$prefix/bin/vxm.tmp"
mv "$prefix/bin/vxm.tmp" "$prefix/bin/vxm"
echo "installed vxm 0.0.1 in $prefix/bin"
if [ -z "$VXM_INSTALL_NO_READY" ]; then "$prefix/bin/vxm" ready; fi
)sh";

}  // namespace

void addServiceRoutes(Router& r, State& st) {
  r.add("GET", "/api/service", [&st](Request&) { return serviceReply(st.service()); });
  r.add("GET", "/install.sh", [](Request&) {
    Response out;
    out.status = 200;
    out.headers.emplace_back("Content-Type", "text/x-shellscript; charset=utf-8");
    out.body = kInstallScript;
    return out;
  });
}

}  // namespace devservice

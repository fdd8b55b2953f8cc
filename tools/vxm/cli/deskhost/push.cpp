// The desk host's push notices: its tabs' sessions with this device's identity.
#include <tuple>

#include "agents/push.h"
#include "deskhost/host.h"

namespace vxm {

void deskHost::xdPushNotice(const ojson& n) {
  // A device outside any group stays unnamed, and the notice names the computer instead.
  std::call_once(xdDevOnce, [this] { std::tie(xdDev, xdDevName) = xdDeviceNow(); });
  auto text = [&](const char* k) { return n.contains(k) && n[k].is_string() ? n[k].get<std::string>() : ""; };
  xdNotice notice;
  notice.session = text("key");
  notice.device = xdDev;
  notice.deviceName = xdDevName;
  notice.sid = text("sid");
  notice.title = text("title");
  notice.kind = text("kind");
  notice.text = text("text");
  notice.provider = text("provider");
  notice.folder = text("cwd");
  client* cl = &c;
  tasks.go([cl, notice](const base::Context&) { vxm::xdPush(cl, notice); });
}

}  // namespace vxm

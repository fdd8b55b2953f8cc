// The desk host's push notices: its tabs' sessions with this device's identity.
#include "agents/push.h"
#include "host.h"

namespace vxm {

void deskHost::xdPushTab(const std::shared_ptr<deskTab>& t, const std::string& kind, const std::string& text) {
  // This build carries no remote-control membership, so the device stays unnamed and the
  // notice names the computer instead.
  std::call_once(xdDevOnce, [] {});
  xdNotice n;
  {
    std::lock_guard lk(t->mu);
    n.session = "t" + std::to_string(t->ID);
    n.sid = t->Sid;
    n.title = t->Title;
    n.provider = t->Provider;
    n.folder = t->Cwd;
  }
  n.device = xdDev;
  n.deviceName = xdDevName;
  n.kind = kind;
  n.text = text;
  client* cl = &c;
  tasks.go([cl, n] { xdPush(cl, n); });
}

}  // namespace vxm

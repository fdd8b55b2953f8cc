// A device of its own in the scratch folder for the remote-control fuzz targets: a client on
// null streams, keys in the file store, and a group of this device and one peer pinned.
#pragma once

#include <memory>

#include "core/client.h"
#include "fuzz_files.h"
#include "fuzz_input.h"
#include "plat/fs.h"
#include "remote/remote.h"

namespace fuzzin {

class nullReader final : public base::Reader {
 public:
  base::Result<size_t> read(std::span<char>) override { return 0; }
};

struct rcDevice {
  std::unique_ptr<vxm::client> c;
  std::unique_ptr<vxm::rcLocal> r;
  vxm::deviceKeys peer;
  vxm::group g;
};

inline vxm::logEntry rcJoin(const vxm::deviceKeys& k, const std::string& op) {
  vxm::logEntry e;
  e.Op = op;
  e.Subject = k.id();
  e.Noise = k.noiseKey().pub;
  e.SSH = k.sshPub();
  e.Name = op;
  e.Kind = "cli";
  e.Pop = *base::ed25519Sign(k.signKey().secret, vxm::joinPop(e.Noise, e.SSH, e.Name, e.Kind));
  return e;
}

// Made once, before any thread runs (the environment may change then).
inline rcDevice& rcDeviceOnce() {
  static rcDevice d = [] {
    rcDevice d;
    plat::setEnv("VEXMOOR_KEYCHAIN_NONE", "1");
    d.c = vxm::newClientWith(std::make_shared<nullReader>(), std::make_shared<nullWriter>(),
                             std::make_shared<nullWriter>());
    d.c->server = "http://127.0.0.1:9";
    d.c->settings.configDir = scratchDir() + "/config";
    d.r = std::move(*vxm::openLocal(*d.c));
    auto own = *vxm::newDeviceKeys();
    d.peer = *vxm::newDeviceKeys();
    (void)d.r->vault->save(d.r->dir, own);
    (void)d.r->loadKeys();
    vxm::group g = *vxm::verifyLog({});
    for (auto* k : {&own, &d.peer}) {
      auto rec = *vxm::signEntry(own, g, rcJoin(*k, k == &own ? "genesis" : "add"));
      auto recs = g.Records;
      recs.push_back(rec);
      g = *vxm::verifyLog(recs);
    }
    (void)d.r->pin(g);
    d.g = g;
    return d;
  }();
  return d;
}

}  // namespace fuzzin

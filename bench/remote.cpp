// Remote control's costs that every remote command pays: verifying the group log (held against
// the bare Ed25519 verifications it contains), opening the device view with a 100-entry log,
// reading an inbox of 500 sealed messages (held against opening them in memory), and building
// the relay's list line of 80 session rows (held against its goal). Prints
// one bench-row per case; interleaved rounds, medians.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/json.h"
#include "core/client.h"
#include "plat/fs.h"
#include "connector/sessions.h"
#include "remote/remote.h"

namespace {

class nullWriter final : public base::Writer {
 public:
  base::Error write(std::string_view) override { return {}; }
};
class nullReader final : public base::Reader {
 public:
  base::Result<size_t> read(std::span<char>) override { return 0; }
};

double ms(const std::function<void()>& f) {
  auto t = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

vxm::logEntry join(const vxm::deviceKeys& k, const std::string& op, const std::string& name) {
  vxm::logEntry e;
  e.Op = op;
  e.Subject = k.id();
  e.Noise = k.noiseKey().pub;
  e.SSH = k.sshPub();
  e.Name = name;
  e.Kind = "cli";
  e.Pop = *base::ed25519Sign(k.signKey().secret, vxm::joinPop(e.Noise, e.SSH, name, e.Kind));
  return e;
}

// A genesis by `a`, then renames: `n` entries, one signature each.
vxm::group logOf(const vxm::deviceKeys& a, int n) {
  std::vector<vxm::logRecord> recs;
  vxm::group g;
  for (int i = 0; i < n; i++) {
    vxm::logEntry e = i == 0 ? join(a, "genesis", "alpha") : vxm::logEntry{};
    if (i > 0) {
      e.Op = "update";
      e.Subject = a.id();
      e.Name = "name " + std::to_string(i);
    }
    recs.push_back(*vxm::signEntry(a, g, e));
    g.Records = recs;
    g.Head = vxm::logHash(recs.back().Body);
  }
  return *vxm::verifyLog(recs);
}

void row(const char* what, double ours, double floor) {
  std::printf("%s: %.2f ms, floor %.2f ms\n", what, ours, floor);
  std::printf("bench-row: %s | %.2f ms | %.2f ms | %.2fx\n", what, ours, floor, floor / ours);
}

}  // namespace

int main() {
  namespace fs = std::filesystem;
  std::string root = *plat::makeTempDir(plat::tempDir() + "/bench-remote-");
  plat::setEnv("VEXMOOR_KEYCHAIN_NONE", "1");
  plat::setEnv("XDG_DATA_HOME", root + "/data");
  auto a = *vxm::newDeviceKeys();
  const int rounds = 9;

  // verifyLog of 500 entries against 500 bare verifications of the same bodies.
  vxm::group g500 = logOf(a, 500);
  std::string pub = a.signKey().pub;
  std::vector<double> ours, floor;
  for (int r = 0; r < rounds; r++) {
    auto bare = [&] {
      for (const auto& rec : g500.Records)
        if (!base::ed25519Verify(pub, rec.Body, rec.Sig)) std::abort();
    };
    auto verify = [&] {
      if (!vxm::verifyLog(g500.Records)) std::abort();
    };
    if (r % 2) {
      floor.push_back(ms(bare));
      ours.push_back(ms(verify));
    } else {
      ours.push_back(ms(verify));
      floor.push_back(ms(bare));
    }
  }
  row("verifyLog, 500 entries (floor: 500 Ed25519 verifications)", median(ours), median(floor));

  // openLocal with a pinned 100-entry log; the floor is verifying that log in memory.
  auto c = vxm::newClientWith(std::make_shared<nullReader>(), std::make_shared<nullWriter>(),
                              std::make_shared<nullWriter>());
  c->server = "http://127.0.0.1:9";
  c->settings.configDir = root + "/config";
  auto r = std::move(*vxm::openLocal(*c));
  (void)r->vault->save(r->dir, a);
  (void)r->loadKeys();
  vxm::group g100 = logOf(a, 100);
  if (auto err = r->pin(g100)) std::fprintf(stderr, "pin: %s\n", err.text().c_str());
  ours.clear();
  floor.clear();
  for (int i = 0; i < rounds; i++) {
    ours.push_back(ms([&] {
      auto o = vxm::openLocal(*c);
      if (!o || (*o)->grp().Records.size() != 100) std::abort();
    }));
    floor.push_back(ms([&] { (void)vxm::verifyLog(g100.Records); }));
  }
  row("openLocal, 100-entry log (floor: verifyLog of it)", median(ours), median(floor));

  // readInbox of 500 files from a member; the floor opens the same 500 blobs in memory.
  auto b = *vxm::newDeviceKeys();
  vxm::group two = g100;
  {
    auto recs = two.Records;
    recs.push_back(*vxm::signEntry(a, two, join(b, "add", "beta")));
    two = *vxm::verifyLog(recs);
    (void)r->pin(two);
  }
  std::vector<std::string> blobs;
  (void)plat::makeFolders(r->dir + "/inbox", 0700);
  auto nowMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  for (int i = 0; i < 500; i++) {
    blobs.push_back(*vxm::sealTo(b.noiseKey(), a.noiseKey().pub, a.id(), "t" + std::to_string(i), nowMs, "data"));
    (void)vxm::writeAtomic(r->dir + "/inbox/" + std::to_string(1000 + i) + "-" + std::to_string(i) + ".sealed",
                           base::encodeHex(blobs.back()));
  }
  ours.clear();
  floor.clear();
  for (int i = 0; i < rounds; i++) {
    ours.push_back(ms([&] {
      auto m = r->readInbox("");
      if (!m || m->size() != 500) std::abort();
    }));
    floor.push_back(ms([&] {
      for (const auto& bl : blobs)
        if (!vxm::openSealed(a.noiseKey(), bl)) std::abort();
    }));
  }
  row("readInbox, 500 files (floor: opening the 500 blobs in memory)", median(ours), median(floor));

  // The relay's list line from 30 sessions and 50 extra rows read from their file, against its
  // 20 ms goal (the sockets of the other sources are not counted).
  nlohmann::json extra = nlohmann::json::array();
  for (int i = 0; i < 50; i++)
    extra.push_back({{"id", "e" + std::to_string(i)},
                     {"kind", "claude"},
                     {"sid", "s" + std::to_string(i)},
                     {"title", std::string(120, 't')},
                     {"state", i % 3 ? "running" : "ended"},
                     {"parent", i > 0 ? "e" + std::to_string(i - 1) : ""},
                     {"agent", {{"state", "idle"}, {"model", "a model name"}}},
                     {"last", 1000 + i}});
  std::string extraText = extra.dump();
  ours.clear();
  for (int i = 0; i < rounds; i++)
    ours.push_back(ms([&] {
      auto rows = vxm::rcSessionRows(base::jsonParse(extraText).value_or(nlohmann::json()), 200);
      for (int k = 0; k < 30; k++) {
        vxm::rcSessionInfo s;
        s.ID = "p" + std::to_string(k);
        s.Kind = "pty";
        s.Title = "sh";
        s.State = "running";
        s.Last = k;
        rows.push_back(s);
      }
      auto line = vxm::rcListBuild(rows, true, 1);
      if (base::jsonEncode(line).size() > vxm::kListBytes) std::abort();
    }));
  row("relay list line, 30 sessions and 50 extra rows (floor: the 20 ms goal)", median(ours), 20.0);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}

// What the Agents page may send the desk host and what a far terminal may send back: with the
// first byte even, the rest is one call, checked and performed against a device state that
// refuses every far service; odd, it is a far terminal's size frame and a work folder. Nothing
// may crash, hang, or answer a call that fails its checks as a success.
#include <cstdio>
#include <cstdlib>

#include "base/io.h"
#include "base/json.h"
#include "core/client.h"
#include "fuzz_input.h"
#include "page.h"

namespace {

struct refusing final : vxm::xdPageRemote {
  struct devices final : vxm::xdPageDevices {
    bool on() override { return true; }
    base::Result<vxm::groupDevice> device(const base::Context&, const std::string& id) override {
      if (id != "member-0001") return std::unexpected(base::newError("no such device in your group"));
      vxm::groupDevice d;
      d.ID = id;
      d.Name = "beta";
      return d;
    }
    base::Result<vxm::xdFarPtr> openService(const base::Context&, const vxm::groupDevice&,
                                            const vxm::rcRequest&) override {
      return std::unexpected(base::newError("beta is offline"));
    }
    base::Error callService(const base::Context&, const vxm::groupDevice&, nlohmann::json&,
                            const vxm::rcRequest&) override {
      return base::newError("beta is offline");
    }
  };
  bool signedIn() override { return true; }
  base::Result<std::unique_ptr<vxm::xdPageDevices>> open() override { return std::make_unique<devices>(); }
};

vxm::deskHost& host() {
  static auto out = std::make_shared<base::BufferWriter>();
  static auto c = vxm::newClientWith(std::make_shared<base::StringReader>(""), out, out);
  static auto* h = [] {
    auto* made = new vxm::deskHost(*c, out);
    vxm::xdPageOf(*made).remote = std::make_unique<refusing>();
    return made;
  }();
  return *h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in = fuzzin::text(data + 1, size - 1);
  if (data[0] & 1) {
    if (auto s = vxm::xdTermSize(in); s && (s->first <= 0 || s->second <= 0)) std::abort();
    std::string cwd = vxm::xdPageCwd(in);
    if (!cwd.empty() && (cwd.size() > 400 || cwd.find('\n') != std::string::npos)) std::abort();
    return 0;
  }
  auto m = base::jsonParse(in);
  if (!m || !m->is_object()) return 0;
  // No call may wait: every far service is refused at once.
  if (m->contains("wait")) (*m)["wait"] = 0;
  std::string op = m->value("op", nlohmann::json()).is_string() ? (*m)["op"].get<std::string>() : "";
  auto r = vxm::xdPageCall(host(), vxm::xdPageOf(host()), host().ctx, *m);
  if (r && op != "hello" && op != "term-close") {
    std::fprintf(stderr, "a call no far device answered succeeded: %s\n", std::string(in).c_str());
    std::abort();
  }
  return 0;
}

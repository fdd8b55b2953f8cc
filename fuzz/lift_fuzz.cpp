// What a lift reads from another device: the work folder's archive, unpacked into a scratch
// folder that nothing may leave; the filter's names; the manifest line.
#include <cstdlib>
#include <filesystem>

#include "base/json.h"
#include "fuzz_input.h"
#include "moves/lift.h"
#include "plat/fs.h"
#include "plat/proc.h"
#include "remote/lift.h"

namespace {

namespace fs = std::filesystem;

void check(bool ok) {
  if (!ok) std::abort();
}

// The scratch room: "in" is the lifted folder, its sibling "beside" must stay empty.
const std::string& room() {
  static const std::string r = plat::tempDir() + "/lift-fuzz-" + std::to_string(plat::currentPid());
  return r;
}

void unpack(const uint8_t* data, size_t size) {
  const std::string& r = room();
  std::error_code ec;
  fs::remove_all(r, ec);
  fs::create_directories(r + "/in/sub");
  fs::create_directories(r + "/beside");
  fuzzin::pieceReader in(fuzzin::pieces(data, size));
  (void)vxm::extractLiftTar(in, r + "/in");
  check(fs::is_empty(r + "/beside"));
  for (const auto& e : fs::directory_iterator(r)) {
    std::string name = e.path().filename().string();
    check(name == "in" || name == "beside");
  }
  fs::remove_all(r, ec);
}

void filter(std::string_view bytes) {
  bool dir = !bytes.empty() && (bytes[0] & 1);
  std::string rel(bytes.substr(bytes.empty() ? 0 : 1));
  bool skip = vxm::liftSkip(rel, dir);
  // The rule looks at the last step alone (and, for a few folders, where it is).
  std::string again = "x/" + rel;
  if (rel.find("hooks") == std::string::npos && rel.find("vexmoor") == std::string::npos && !rel.empty())
    check(vxm::liftSkip(again, dir) == skip);
  if (vxm::liftLocalPath(rel)) check(rel.find(':') == std::string::npos && rel[0] != '/');
}

void manifest(std::string_view bytes) {
  auto v = base::jsonParse(bytes);
  if (!v) return;
  auto m = vxm::rcLiftManifest::parse(*v);
  if (!m) return;
  auto back = vxm::rcLiftManifest::parse(nlohmann::json::parse(m->json().dump()));
  check(back.has_value() && back->json().dump() == m->json().dump());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  switch (data[0] % 3) {
    case 0: unpack(data + 1, size - 1); break;
    case 1: filter(fuzzin::text(data + 1, size - 1)); break;
    default: manifest(fuzzin::text(data + 1, size - 1)); break;
  }
  return 0;
}

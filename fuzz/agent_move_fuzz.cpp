// What an agent session's move reads from another device: its state archive, installed into a
// scratch state folder that nothing may leave (but through the one link the folder holds), and
// the session's facts from the manifest.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "fuzz_input.h"
#include "moves/agentmove.h"
#include "plat/fs.h"
#include "plat/proc.h"

namespace {

namespace fs = std::filesystem;

void check(bool ok) {
  if (!ok) std::abort();
}

const std::string& room() {
  static const std::string r = plat::tempDir() + "/agent-move-fuzz-" + std::to_string(plat::currentPid());
  return r;
}

// "state" is the provider root with "projects" a link to "linked"; "beside" must stay empty,
// and nothing but these three and the archive may appear in the room.
void install(const uint8_t* data, size_t size) {
  const std::string& r = room();
  std::error_code ec;
  fs::remove_all(r, ec);
  fs::create_directories(r + "/state");
  fs::create_directories(r + "/linked");
  fs::create_directories(r + "/beside");
  fs::create_symlink(r + "/linked", r + "/state/projects");
  std::ofstream(r + "/state.tar", std::ios::binary)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  vxm::xdLiftInfo info{.Provider = (size % 2) ? "claude" : "grok", .Sid = "s", .Cwd = "/old/w", .Root = "/old/w"};
  (void)vxm::xdInstallState(info, r + "/state.tar", r + "/state", "/new/w", "/new/w");
  check(fs::is_empty(r + "/beside"));
  for (const auto& e : fs::directory_iterator(r)) {
    std::string name = e.path().filename().string();
    check(name == "state" || name == "linked" || name == "beside" || name == "state.tar");
  }
  check(fs::is_symlink(r + "/state/projects"));
  fs::remove_all(r, ec);
}

bool hexID(const std::string& s) {
  if (s.empty()) return true;
  if (s.size() != 40 && s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

void facts(std::string_view bytes) {
  auto v = base::jsonParse(bytes);
  if (!v) return;
  auto f = vxm::xdLiftInfo::parse(*v);
  if (!f) return;
  auto back = vxm::xdLiftInfo::parse(nlohmann::json::parse(f->json().dump()));
  check(back.has_value() && back->json().dump() == f->json().dump());
  if (vxm::xdCheckFacts(*f)) return;
  // Accepted facts can name no path and no option.
  check(f->Sid.find('/') == std::string::npos && f->Sid.find('\\') == std::string::npos &&
        f->Sid.find("..") == std::string::npos);
  check(hexID(f->Head) && hexID(f->Snap) && hexID(f->Tree) && hexID(f->First));
  check(f->Branch.empty() || f->Branch[0] != '-');
  if (vxm::xdOriginOK(f->Origin)) check(f->Origin[0] != '-' && f->Origin.find("::") == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] % 2 == 0) install(data + 1, size - 1);
  else facts(fuzzin::text(data + 1, size - 1));
  return 0;
}

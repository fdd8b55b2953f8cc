/*
 * Ties each desktop tab to a folder beside the config folder and keeps a small JSON record there.
 * The folder path is built from the cleaned config path and a reduced form of the tab's name. The
 * record is replaced whole on each write, and readers take what they can parse from it. The wait
 * for a login brings both together: it polls the login file and the record in one folder until a
 * login, a recorded error or the time limit ends it.
 */
#include "core/kids.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "core/account.h"
#include "core/settings.h"
#include "plat/fs.h"

namespace vxm {

namespace fs = std::filesystem;

// Values other than "0" and "1" fall through to the folder test. With desktop data in "/d", the
// config folder "/d/accounts/a" passes because its parent is "/d/accounts"; "/d/accounts/a/b" does
// not. An unset config folder gives false.
bool kidsOn(const settings& s) {
  std::string v = plat::getEnv("VEXMOOR_DESK_KIDS");
  if (v == "0") return false;
  if (v == "1") return true;
  std::string desk = deskDataDir();
  std::string cfg = s.configDir.value_or("");
  if (desk.empty() || cfg.empty()) return false;
  // Exact comparison: on this system two spellings of a path are two folders.
  return cleanPath(fs::path(cleanPath(cfg)).parent_path().string()) == cleanPath(desk + "/accounts");
}

std::string kidsRoot(const std::string& configFolder) { return cleanPath(configFolder) + ".kids"; }

std::string kidFolderName(const std::string& name) {
  // Per character, not per byte: a letter of another script becomes one "_".
  std::string out;
  // The lead byte gives the length of the UTF-8 sequence: the bytes C3 A9 31 ("é1") are read as
  // lengths 2 and 1 and give "_1".
  for (size_t i = 0; i < name.size();) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    size_t len = 1;
    if (c >= 0xC0 && c < 0xE0) len = 2;
    else if (c >= 0xE0 && c < 0xF0) len = 3;
    else if (c >= 0xF0 && c < 0xF8) len = 4;
    bool whole = i + len <= name.size();
    for (size_t k = 1; whole && k < len; k++)
      if ((static_cast<unsigned char>(name[i + k]) & 0xC0) != 0x80) whole = false;
    // A cut-off or broken sequence counts as one byte, so the scan resumes at the very next byte.
    if (!whole) len = 1;
    bool keep = len == 1 && (std::isalnum(c) || c == '_' || c == '-') && c < 0x80;
    out += keep ? static_cast<char>(c) : '_';
    i += len;
  }
  // The result is pure ASCII by now, so cutting at a byte count cannot split a character.
  if (out.size() > 40) out.resize(40);
  return out;
}

std::string kidDir(const std::string& configFolder, const std::string& name) {
  return kidsRoot(configFolder) + "/" + kidFolderName(name);
}

std::pair<bool, kidInfo> kidFolder(const std::string& dir) {
  kidInfo rec;
  auto body = base::readFile(dir + "/kid.json", 1 << 20);
  if (!body) return {false, rec};
  auto v = base::jsonParse(*body);
  if (!v || !v->is_object()) return {false, rec};
  // A missing or mistyped field keeps its default instead of failing the whole record.
  auto text = [&](const char* k, std::string& out) {
    if (auto it = v->find(k); it != v->end() && it->is_string()) out = it->get<std::string>();
  };
  text("name", rec.Name);
  text("family", rec.Family);
  text("error", rec.Error);
  if (auto it = v->find("ends_at"); it != v->end() && it->is_number_integer()) rec.EndsAt = it->get<int64_t>();
  if (auto it = v->find("pid"); it != v->end() && it->is_number_integer()) rec.Pid = it->get<int>();
  return {true, rec};
}

void kidWrite(const std::string& dir, const kidInfo& rec) {
  nlohmann::ordered_json j;
  j["name"] = rec.Name;
  if (!rec.Family.empty()) j["family"] = rec.Family;
  if (rec.EndsAt != 0) j["ends_at"] = rec.EndsAt;
  if (rec.Pid != 0) j["pid"] = rec.Pid;
  if (!rec.Error.empty()) j["error"] = rec.Error;
  // Written beside the record and renamed over it, so a reader finds the old or the new record,
  // not half of one.
  std::string tmp = dir + "/kid.json.tmp";
  std::string data = base::jsonEncode(j) + "\n";
  auto opened = plat::openFd(tmp, plat::oflags::write | plat::oflags::create | plat::oflags::truncate, 0600);
  if (!opened) return;
  plat::Fd owned = std::move(*opened);
  int fd = owned.get();
  (void)plat::chmodPath(tmp, 0600);
  if (plat::writeAll(fd, data).err) return;
  owned.reset();
  (void)plat::renamePath(tmp, dir + "/kid.json");
}

base::Result<credentials> kidWaitCreds(const std::string& path, const std::string& server) {
  std::string dir = fs::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  if (!kidFolder(dir).first) return std::unexpected(errNotSignedIn);
  fileStore file(path);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  for (;;) {
    // The login is tried before the record, so a stored login wins over a recorded error. loadNow
    // is used because load may itself wait for a child login.
    auto c = file.loadNow(server);
    if (c) return c;
    auto [ok, rec] = kidFolder(dir);
    if (ok && !rec.Error.empty())
      return std::unexpected(base::newError("this Desktop tab's own sign-in could not be made: " + rec.Error));
    if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(errNotSignedIn);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
}

}  // namespace vxm

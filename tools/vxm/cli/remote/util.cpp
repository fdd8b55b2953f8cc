// The small routines every remote-control file shares: whole-file replacement, the device
// folder's name, the machine id, device names and the cleaning of peers' texts.
#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "plat/fs.h"
#include "plat/sysinfo.h"
#include "remote/channel.h"
#include "remote/remote.h"

namespace vxm {

const base::Error errNoDeviceKeys = base::newError("no device keys");
const base::Error errKeysLocked = base::newError(
    "this device's keys are in the keychain but it would not open them (is it locked?); try again once it is "
    "unlocked");
const base::Error errNoCredentialManager = base::newError(
    "this login has no credential store. Turn remote control on at the computer itself, or set "
    "VEXMOOR_CREDENTIALS=file to keep this device's keys in a file in your profile");
const base::Error errLogContradicts = base::newError("the group log from this source contradicts this device's copy");
const base::Error errRemoteNotEnabled = base::newError("remote control is not enabled on this server yet");
const base::Error errRemoteOutOfReach = base::newError(
    "remote control is out of reach here: this command runs inside the boundary that keeps a model's commands away "
    "from the device keys");

base::Error writeAtomic(const std::string& path, std::string_view data, unsigned mode) {
  if (auto err = base::writeFileAtomic(path, data, mode)) return err;
  // The creation mode passes through the umask; the file's mode is set as asked.
  if (plat::SysError e = plat::chmodPath(path, mode)) return base::errorf("chmod {}: {}", path, e.text());
  return {};
}

std::string remoteDirIn(const std::string& configFolder, const std::string& address) {
  return configFolder + "/remote/" + base::encodeHex(base::sha256(address).substr(0, 4));
}

std::string rcMachineRaw() {
  std::string env = plat::getEnv("VXM_MACHINE_ID");
  if (!env.empty()) return env;
  for (const char* p : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    auto text = base::readFile(p, 4096);
    if (!text) continue;
    auto f = base::fields(*text);
    if (!f.empty()) return f.back();
  }
  return {};
}

std::string rcMachineFor(const std::string& raw, const std::string& dir) {
  if (raw.empty()) return {};
  std::string sum = base::sha256("vxm-rc-machine-v1\n" + raw + "\n" + dir);
  return base::encodeBase64URL(sum.substr(0, 12));
}

std::string defaultDeviceName() {
  std::string env(base::trimSpace(plat::getEnv("VEXMOOR_DEVICE_NAME")));
  if (!env.empty()) return env;
  std::string host = plat::hostName();
  if (auto dot = host.find('.'); dot != std::string::npos && dot > 0) host.resize(dot);
  if (!host.empty() && host[0] != '.') return host;
  return "linux";
}

std::string deviceSlug(std::string_view name) {
  std::string out;
  std::string_view rest = name;
  while (!rest.empty()) {
    auto [cp, n] = base::decodeRune(rest);
    rest.remove_prefix(n ? n : 1);
    // The few non-ASCII letters whose lower case is an ASCII letter.
    if (cp == 0x130) cp = 'i';
    if (cp == 0x212A) cp = 'k';
    if (cp >= 'A' && cp <= 'Z') cp += 'a' - 'A';
    if ((cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9')) {
      out += static_cast<char>(cp);
    } else if (!out.empty() && out.back() != '-') {
      out += '-';
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

namespace {

// One line, whole: an encoder's refusal (invalid UTF-8 in a text) is an error, not a throw.
template <class J>
base::Error writeLine(base::Writer& w, const J& v) {
  std::string line;
  try {
    line = base::jsonEncode(v, false, true);
  } catch (const std::exception& e) {
    return base::newError(e.what());
  }
  line += '\n';
  return w.write(line);
}

}  // namespace

base::Error writeJSONLine(base::Writer& w, const nlohmann::json& v) { return writeLine(w, v); }
base::Error writeJSONLine(base::Writer& w, const nlohmann::ordered_json& v) { return writeLine(w, v); }

base::Error readJSONLine(base::Reader& r, nlohmann::json& out, size_t limit) {
  std::string line;
  char c;
  while (true) {
    auto n = r.read(std::span<char>(&c, 1));
    if (!n) return n.error();
    if (*n == 0) return base::newError("remote: the stream ended before a whole line");
    if (c == '\n') break;
    if (line.size() >= limit) return base::newError("remote: request too long");
    line += c;
  }
  auto v = base::jsonParse(line);
  if (!v) return v.error();
  out = std::move(*v);
  return {};
}

}  // namespace vxm

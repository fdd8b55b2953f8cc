// The host keys other devices' SSH clients check this group's devices against.
#include <map>

#include "base/codec.h"
#include "base/crypto.h"
#include "remote/remote.h"
#include "remote/shared.h"

namespace vxm {

namespace {

void putString(std::string& out, std::string_view s) {
  uint32_t n = static_cast<uint32_t>(s.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
  out.append(s);
}

}  // namespace

base::Result<std::string> sshKeyBlob(std::string_view pub) {
  if (pub.size() != 32) return std::unexpected(base::errorf("an SSH key of {} bytes, not 32", pub.size()));
  std::string blob;
  putString(blob, "ssh-ed25519");
  putString(blob, pub);
  return blob;
}

base::Result<std::string> sshAuthorizedKey(std::string_view pub) {
  auto blob = sshKeyBlob(pub);
  if (!blob) return std::unexpected(blob.error());
  return "ssh-ed25519 " + base::encodeBase64(*blob);
}

base::Result<std::string> sshKnownHosts(rcLocal& r) {
  group g = r.grp();
  // A name slug two live members share would let either answer for the other, so only the
  // alias made from the id names such members.
  std::map<std::string, int> slugs;
  for (const auto& [id, d] : g.Devices)
    if (!d.Revoked) slugs[deviceSlug(d.Name)]++;
  std::string text;
  for (const auto& [id, d] : g.Devices) {
    if (d.Revoked) continue;
    auto key = sshAuthorizedKey(d.SSH);
    if (!key) return std::unexpected(base::errorf("the SSH key of {}: {}", rcClean(d.Name), key.error()));
    std::string hosts = "vxm-" + base::encodeHex(base::sha256(d.ID)).substr(0, 12);
    std::string slug = deviceSlug(d.Name);
    if (!slug.empty() && slugs[slug] == 1) hosts = "vxm-" + slug + "," + hosts;
    text += hosts + " " + *key + "\n";
  }
  // The computers lent to this device, by the alias made from their id alone: a name of
  // another person's choosing never answers for one of the group's.
  for (const auto& s : sharedLive(r)) {
    if (g.Devices.count(s.Device)) continue;
    if (auto key = sshAuthorizedKey(s.SSH))
      text += "vxm-" + base::encodeHex(base::sha256(s.Device)).substr(0, 12) + " " + *key + "\n";
  }
  std::string path = r.dir + "/known_hosts";
  if (auto err = writeAtomic(path, text, 0600)) return std::unexpected(err);
  return path;
}

}  // namespace vxm

// Which build of vxm runs, where it lives, and other copies that could be picked up instead.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vxm {

/// The build id, fixed when the program is built; also the version the client reports.
extern const char* const buildID;

struct vxmOther {
  std::string Path;
  bool Same = false;
  int64_t Bytes = 0;
  std::string Mtime;
};

struct vxmVersion {
  std::string Version, Path, Built, OS, Arch;
  std::vector<vxmOther> Others;
};

/// The SHA-256 of a file's content in lower-case hex; empty when it cannot be read whole.
std::string fileSHA(const std::string& path);
/// The filled version record.
vxmVersion vxmVersionInfo();

}  // namespace vxm

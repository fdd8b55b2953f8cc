// A private folder for fuzz targets whose parser reads a file: made once per process under
// the system's temporary folder.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "plat/proc.h"

namespace fuzzin {

inline const std::string& scratchDir() {
  static const std::string dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("vxm-fuzz-" + std::to_string(plat::currentPid()));
    std::filesystem::create_directories(d);
    return d.string();
  }();
  return dir;
}

/// Writes `bytes` to NAME in the scratch folder and gives its path.
inline std::string scratchFile(const std::string& name, std::string_view bytes) {
  std::string path = scratchDir() + "/" + name;
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path;
}

}  // namespace fuzzin

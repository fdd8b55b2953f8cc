// A private folder for fuzz targets whose parser reads a file: made once per process under
// the system's temporary folder, and removed at its end.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "plat/proc.h"

namespace fuzzin {

// Removed as the process ends normally (a fuzzer's own end, or a smoke run's).
struct scratchFolder {
  std::string dir;
  ~scratchFolder() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

inline const std::string& scratchDir() {
  static const scratchFolder folder{[] {
    auto d = std::filesystem::temp_directory_path() / ("vxm-fuzz-" + std::to_string(plat::currentPid()));
    std::filesystem::create_directories(d);
    return d.string();
  }()};
  return folder.dir;
}

/// Writes `bytes` to NAME in the scratch folder and gives its path.
inline std::string scratchFile(const std::string& name, std::string_view bytes) {
  std::string path = scratchDir() + "/" + name;
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path;
}

}  // namespace fuzzin

// The one judgement of what may leave this computer.
#include "hosttools/judge.h"

#include <filesystem>
#include <fstream>

#include "hosttools/hosttools.h"

namespace vxm {

std::string secretInText(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return {};
  for (size_t at = text.find("-----BEGIN "); at != std::string_view::npos; at = text.find("-----BEGIN ", at + 1)) {
    size_t end = text.find("-----", at + 11);
    if (end == std::string_view::npos) break;
    std::string_view label = text.substr(at + 11, end - at - 11);
    if (label.find("PRIVATE KEY") != std::string_view::npos) return "holds a private key";
  }
  return {};
}

std::string keptHomeWhy(const std::string& path) {
  if (sendRefused(path)) return "holds credentials";
  // Only a regular file is read: a pipe or a device could hold the judgement forever.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return {};
  std::ifstream in(path, std::ios::binary);
  std::string head(kJudgedBytes, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<size_t>(in.gcount()));
  return secretInText(head);
}

}  // namespace vxm

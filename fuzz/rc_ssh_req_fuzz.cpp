// What an SSH client asks of the connector, to the checks it passes before anything starts:
// terminal sizes, forwarding targets and command texts.
#include <cstdlib>
#include <cstring>
#include <string>

#include "ssh.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 17) return 0;
  int64_t rows, cols;
  std::memcpy(&rows, data + 1, 8);
  std::memcpy(&cols, data + 9, 8);
  std::string rest(reinterpret_cast<const char*>(data + 17), size - 17);
  auto [r, c] = vxm::sshTermSize(rows, cols);
  if (r < 1 || r > 1000 || c < 1 || c > 1000) std::abort();
  auto refused = vxm::sshForwardRefusal(rest, rows);
  bool loopback = rest == "localhost" || rest == "127.0.0.1" || rest == "::1";
  if (!refused && (!loopback || rows < 1 || rows > 65535)) std::abort();
  if (refused && refused->code != 1 && refused->code != 2) std::abort();
  if (!loopback && (!refused || refused->code != 1)) std::abort();
  if (vxm::sshCommandUsable(rest) != (rest.find('\0') == std::string::npos)) std::abort();
  if (data[0] & 1) {
    auto key = vxm::sshHostKeyText(rest.substr(0, 32));
    if (key.has_value() != (rest.size() >= 32)) std::abort();
  }
  return 0;
}

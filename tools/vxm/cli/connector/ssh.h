// The connector's SSH server over a device channel, the checks its requests pass, and the
// capabilities probe other devices ask for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "connector/connector.h"

namespace vxm {

/// A terminal request as the client gave it.
struct sshPTYReq {
  std::string Term;
  uint32_t Cols = 0, Rows = 0, W = 0, H = 0;
  std::string Modes;
};

/// Rows and columns a pseudo terminal can take: 0 gives 24 by 80, more than 1000 is 1000.
std::pair<int, int> sshTermSize(int64_t rows, int64_t cols);

/// Why a forwarding target is refused, with the reason code of the refusal; none when it may
/// be reached (then always at 127.0.0.1).
struct sshRefusal {
  int code = 0;
  std::string why;
};
std::optional<sshRefusal> sshForwardRefusal(std::string_view host, int64_t port);

/// A command text that can run: not empty of bytes that would cut it short.
bool sshCommandUsable(std::string_view command);

/// The OpenSSH private-key text of the Ed25519 host key made from a 32-byte seed; kept in
/// memory only.
base::Result<std::string> sshHostKeyText(std::string_view seed);

/// The first SFTP server program that exists, or empty.
std::string findSFTPServer();

/// The "ssh" service.
void serveSSH(rcDaemon& d, noiseConn& conn, const groupDevice& dev, const rcReplyFn& reply, rcRequest& req);

/// The "caps" service: one line of what this computer can do.
void serveCaps(rcDaemon& d, noiseConn& conn, const groupDevice& dev, const rcReplyFn& reply, rcRequest& req);

}  // namespace vxm

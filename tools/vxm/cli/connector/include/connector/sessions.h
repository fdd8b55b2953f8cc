// The sessions this computer keeps for the person's other devices: one row of the device's
// session list, the compact list line the relay holds for the phone, the viewer frames of a
// terminal, and the local session daemon's list, as the services and their readers share them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "agents/sessrow.h"
#include "base/io.h"

namespace vxm {

/// Bounds of the relay's list line.
inline constexpr size_t kListRows = 30;
inline constexpr size_t kListBytes = 12288;

/// The list line for the rows, without said texts, apps and the no-ask setting; `parents`
/// are the stored parent links (child reference to parent reference, "KIND:ID").
nlohmann::ordered_json rcListBuild(std::vector<rcSessionInfo> rows, bool agents, int64_t at,
                                   const std::vector<std::pair<std::string, std::string>>& parents = {});
/// Adds what the agents last said (Claude sessions not working, active in the last 15
/// minutes, at most 4) to the line's rows, while the line stays within its bound; nothing
/// unless the relay allows it and the line says agents may run here.
void rcListSaid(nlohmann::ordered_json& line, const std::vector<rcSessionInfo>& rows, int64_t now);
/// The newest text a Claude Code session wrote to the person; empty when none is found.
std::string rcSaidOf(const std::string& sid);
/// The agent programs installed here ({"id"} with "in" when signed in), looked for at most
/// every ten minutes.
nlohmann::ordered_json rcListApps();
/// Whether the relay's last "ok" line allowed said texts.
bool rcRelayFlag();

/// Runs of white space made single spaces, cut to `keep` code points and "…" when longer
/// than `keep` + 1.
std::string rcCutText(std::string_view s, size_t keep);

/// What the frames a terminal's viewer sends ask of the session.
struct rcTermSink {
  virtual ~rcTermSink() = default;
  virtual void typed(std::string bytes) = 0;
  virtual void interrupt() = 0;
  /// Sizes are already checked: 1 to 999 each.
  virtual void sized(int rows, int cols) = 0;
};
/// Reads the viewer's typed frames until reading fails, handing each to the sink; frames of
/// another type, and sizes that do not decode or lie outside 1-999, are passed over. Returns
/// the bytes of keyboard input taken.
int64_t rcTermFrames(base::Reader& r, rcTermSink& sink);

/// The local session daemon's sessions from its side of a HELLO and LIST conversation: `w`
/// takes what is sent, `r` gives the answers. A frame of more than 1 MiB, or an announced
/// count above 1000, ends the list with the rows read so far (none for the count).
std::vector<rcSessionInfo> vxmdListFrom(base::Reader& r, base::Writer& w);

/// A socket to the local session daemon whose reads all end at one deadline.
class deadlineFd final : public base::Reader, public base::Writer {
 public:
  deadlineFd(int fd, std::chrono::steady_clock::time_point until) : fd_(fd), until_(until) {}
  base::Result<size_t> read(std::span<char> buf) override;
  base::Error write(std::string_view data) override;

 private:
  int fd_;
  std::chrono::steady_clock::time_point until_;
};
/// The local session daemon's socket: VXMD_SOCK, else ".cache/vexmoor/vxmd.sock" in the home
/// folder; empty without a home folder.
std::string vxmdSocket();
/// The daemon's sessions as rows (kind "vxmd"); none when it is not there or answers amiss.
std::vector<rcSessionInfo> vxmdList();

/// What the caller of a job gets back.
struct rcJobResult {
  int code = 0;
  std::string kept;  ///< the newest output bytes, both streams in arrival order
  int64_t total = 0;
  bool cut = false;
  base::Error err;
};
/// Reads a job's frames after its reply: output to `chunk` (when given) and into the kept
/// tail of at most `keep` bytes, until the exit frame. A stream that ends first gives -1 with
/// "the connection to the device was lost before the job finished".
rcJobResult runJobStream(base::Reader& r, size_t keep,
                         const std::function<void(char, std::string_view)>& chunk = nullptr);

}  // namespace vxm

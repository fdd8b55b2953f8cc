// The last turns of a conversation, read from the end of its transcript: what a person on
// another device sees of a session before they open it.
#include <nlohmann/json.hpp>

#include "agents/sessions.h"
#include "base/json.h"
#include "base/text.h"
#include "moves/moves.h"
#include "plat/fs.h"
#include "plat/nofollow.h"

namespace vxm {

namespace {

// A long transcript is not read whole. Turns that lie before this window are not seen, even when
// fewer than the wanted number are found.
constexpr uint64_t kTailWindow = 256 * 1024;
constexpr size_t kTurnBytes = 400;

// An empty result marks a line that is not a turn, and xdTailLine drops it.
std::string speaker(const nlohmann::json& v, const char* key) {
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return "";
  if (*it == "user") return "You";
  if (*it == "assistant") return "Assistant";
  return "";
}

std::string oneSpaced(std::string_view s) {
  std::string out;
  for (auto w : base::fields(s)) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

}  // namespace

// Gives at most n bytes, and fewer when n falls inside a character: with a two-byte character at
// bytes 399 and 400, a cut at 400 backs off to 399.
std::string xdCutBytes(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  size_t end = n;
  // Back off continuation bytes so the cut never splits a character.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) end--;
  return std::string(s.substr(0, end));
}

// An empty speaker means no turn. A speaker with empty text is possible, for a message with
// nothing to show, and xdTailTurns skips both.
std::pair<std::string, std::string> xdTailLine(std::string_view line) {
  if (line.empty() || line[0] != '{') return {};
  auto v = base::jsonParse(line);
  if (!v || !v->is_object()) return {};
  std::string who = speaker(*v, "type");
  if (who.empty()) return {};
  std::string text;
  auto msg = v->find("message");
  if (msg != v->end() && msg->is_object()) {
    // The message's own role, when known, overrides the line's type.
    if (std::string role = speaker(*msg, "role"); !role.empty()) who = role;
    auto content = msg->find("content");
    if (content != msg->end()) text = std::string(base::trimSpace(messageText(*content)));
  }
  // Covers a message that is plain text or whose content gave nothing.
  if (text.empty() && msg != v->end()) text = std::string(base::trimSpace(messageText(*msg)));
  return {who, oneSpaced(text)};
}

base::Result<std::vector<xdTurn>> xdTailTurns(const std::string& path, int n) {
  auto fd = plat::openFd(path, plat::oflags::read);
  if (!fd) return std::unexpected(base::errorf("open {}: {}", path, fd.error().text()));
  plat::FileInfo fi;
  if (auto err = plat::statFd(fd->get(), fi)) return std::unexpected(base::errorf("stat {}: {}", path, err.text()));
  if (fi.type != plat::FileType::regular) return std::unexpected(base::errorf("{} is not a file", path));
  // A 300 KiB file is read from byte 45056 on.
  uint64_t from = fi.size > kTailWindow ? fi.size - kTailWindow : 0;
  std::string buf(fi.size - from, '\0');
  size_t got = 0;
  while (got < buf.size()) {
    auto r = plat::readAt(fd->get(), std::span<char>(buf.data() + got, buf.size() - got), from + got);
    if (r.err) return std::unexpected(base::errorf("read {}: {}", path, r.err.text()));
    // The file shrank after its size was taken; what was read is kept.
    if (r.n == 0) break;
    got += static_cast<size_t>(r.n);
  }
  buf.resize(got);
  std::string_view rest(buf);
  if (from > 0) {
    // The window began inside a line: that piece is no turn.
    size_t nl = rest.find('\n');
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  std::vector<xdTurn> turns;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = base::trimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    auto [who, text] = xdTailLine(line);
    if (!who.empty() && !text.empty()) turns.push_back({who, xdCutBytes(text, kTurnBytes)});
  }
  // Keeps the newest n, still oldest first: of 10 turns with n = 6 the first 4 go. With n at 0 or
  // below, no turn is dropped.
  if (n > 0 && turns.size() > static_cast<size_t>(n)) turns.erase(turns.begin(), turns.end() - n);
  return turns;
}

}  // namespace vxm

// The log of desktop chats' calls on this computer: one JSON line per answered call in the
// desk state folder, secrets hidden, the previous log kept once past 2 MiB.
#include <re2/re2.h>

#include <ctime>

#include "base/json.h"
#include "base/text.h"
#include "hosttools/hosttools.h"
#include "hxcmd.h"
#include "plat/fd.h"
#include "plat/fs.h"
#include "plat/nofollow.h"
#include "plat/sysinfo.h"

namespace vxm {

namespace {

constexpr uint64_t kLogRotate = 2097152;
// Counted in bytes and applied after redaction; the "..." that marks a cut comes on top.
constexpr size_t kCmdMax = 4096;

// Held over the size check, the rename and the append, so two threads can't both rotate the log.
std::mutex& logMu() {
  static std::mutex m;
  return m;
}

// The longest prefix of `s` that is whole UTF-8, invalid bytes dropped.
std::string validUtf8(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length: 0xC3 >> 5 is 6, so two bytes. If the text ends right after
    // it, the character is incomplete and dropped. A stray continuation byte gives 0, and the loop
    // moves on by one byte to find the next character.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = n > 0 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; k++) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok) out.append(s.substr(i, n));
    i += ok ? n : 1;
  }
  return out;
}

std::string utcNow(std::chrono::system_clock::time_point at) {
  std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  if (!plat::utcTime(t, tm)) return {};
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace

// Picks the text that stands for a call: the command of a run, the number of calls in a batch (0
// if "calls" is no array), otherwise the tool with its path or, failing that, its pattern.
std::string hxLogText(const nlohmann::json& call) {
  std::string tool = str(call, "tool");
  if (tool == "run") return str(call, "command");
  if (tool == "batch") {
    auto it = call.find("calls");
    return "batch of " + std::to_string(it != call.end() && it->is_array() ? it->size() : 0);
  }
  if (std::string p = str(call, "path"); !p.empty()) return tool + " " + p;
  if (std::string p = str(call, "pattern"); !p.empty()) return tool + " " + p;
  return tool;
}

std::string hxRedactCmd(std::string_view text) {
  // Hides values joined by '=' or ':' and keeps the name: API_TOKEN=abc becomes
  // API_TOKEN=[hidden]. Quoted values are replaced whole, spaces included.
  static const re2::RE2 word(
      R"re((?i)([A-Za-z0-9_]*(?:pass|psk|secret|token|apikey|api_key|api-key)[A-Za-z0-9_]*\\?"?\s*[=:]\s*)("[^"]*"|'[^']*'|\\".*?\\"|[^\s"';&|]+))re");
  // Covers values separated by a space, which the first pattern misses: "--password abc" becomes
  // "--password [hidden]".
  static const re2::RE2 option(
      R"re((?i)((?:^|\s)--?[A-Za-z0-9_-]*(?:pass|psk|secret|token|apikey|api-key)[A-Za-z0-9_-]*\s+)("[^"]*"|'[^']*'|\\".*?\\"|[^\s"';&|]+))re");
  std::string s(text);
  re2::RE2::GlobalReplace(&s, word, "\\1[hidden]");
  re2::RE2::GlobalReplace(&s, option, "\\1[hidden]");
  s = hxRedact(s);
  // Cutting has to follow redaction: a quoted secret that lost its closing quote would no longer
  // match the patterns. validUtf8 drops a character split by the cut.
  if (s.size() > kCmdMax) s = validUtf8(std::string_view(s).substr(0, kCmdMax)) + "...";
  return s;
}

// hxLogStep removes the six characters of ".jsonl" to form the name of the rotated log, so the
// ending must stay in step with it.
std::string hxLogPath(const std::string& stateDir) { return stateDir + "/hx-log.jsonl"; }

nlohmann::ordered_json hxLogEntryOf(const std::string& chat, const nlohmann::json& call, const nlohmann::json& result,
                                    std::chrono::system_clock::time_point at) {
  // A missing or non-boolean field counts as false, so a result without "ok" is logged as failed.
  auto flag = [&](const char* k) {
    auto it = result.find(k);
    return it != result.end() && it->is_boolean() && it->get<bool>();
  };
  nlohmann::ordered_json e;
  e["at"] = utcNow(at);
  e["sid"] = chat;
  e["tool"] = str(call, "tool");
  e["cmd"] = hxRedactCmd(hxLogText(call));
  e["ok"] = flag("ok");
  // Left out when the result has no numeric exit, so that it isn't mistaken for exit code 0.
  if (auto it = result.find("exit"); it != result.end() && it->is_number()) e["exit"] = num(result, "exit", 0);
  e["ms"] = num(result, "ms", 0);
  e["computer"] = hxComputerName();
  e["os"] = std::string(kHxSystem);
  std::string note;
  // Later lines overwrite earlier ones: a call both stopped and timed out is noted as "timed out".
  if (flag("declined")) note = "declined";
  if (flag("stopped")) note = "stopped";
  if (flag("timed_out")) note = "timed out";
  if (!note.empty()) e["note"] = note;
  return e;
}

// Logging is best effort: a failure to create the folder, open the file or write is dropped
// without telling the caller. The compact dump escapes line breaks inside strings, which keeps an
// entry on one line.
void hxLogStep(const std::string& stateDir, const std::string& chat, const nlohmann::json& call,
               const nlohmann::json& result) {
  // Bytes that are no UTF-8 are written as U+FFFD, so such a call is still logged.
  std::string line = hxLogEntryOf(chat, call, result, std::chrono::system_clock::now())
                         .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) +
                     "\n";
  std::lock_guard lk(logMu());
  std::string path = hxLogPath(stateDir);
  plat::FileInfo fi;
  // The size is checked before the append, so a log can pass the limit by its last entry. If the
  // rename fails, the line still goes to the current file.
  if (!plat::statPath(path, true, fi) && fi.size > kLogRotate)
    (void)plat::renamePath(path, path.substr(0, path.size() - 6) + ".1.jsonl");
  if (plat::makeFolders(stateDir, 0700)) return;
  auto fd = plat::openFd(
      path, plat::oflags::write | plat::oflags::create | plat::oflags::append | plat::oflags::noFollow, 0600);
  if (!fd) return;
  (void)plat::writeAll(fd->get(), line);
}

}  // namespace vxm

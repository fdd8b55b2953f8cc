// The hook and status-line commands Claude Code runs. A run sits in the agent program's path,
// so every wait is short and bounded, and whatever goes wrong ends it quietly: only a reply
// that arrives in time and allows a tool call changes what Claude Code does.
#include <array>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "agents/hook.h"
#include "agents/providers.h"
#include "agents/record.h"
#include "agents/transcript.h"
#include "agents/xdcall.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "plat/fs.h"
#include "agents/noaskhook.h"

namespace vxm {

namespace {

using namespace std::chrono_literals;

// A reply longer than this is no reply of ours.
constexpr size_t kReplyMax = 65536;

// The hook's exchange: any failure is an empty reply.
std::string exchange(const std::string& sock, const std::string& line, std::chrono::milliseconds limit) {
  return xdExchange(sock, line, limit, kReplyMax).value_or("");
}

// A read error counts as the end of input, so the caller works with whatever arrived, up to
// kHookInputMax bytes.
std::string readInput(base::Reader& in) {
  std::string data;
  std::array<char, 65536> buf;
  while (data.size() < kHookInputMax) {
    // The last read shrinks to the room left, so the total never passes the limit.
    size_t want = std::min(buf.size(), kHookInputMax - data.size());
    auto n = in.read(std::span<char>(buf.data(), want));
    if (!n || *n == 0) break;
    data.append(buf.data(), *n);
  }
  return data;
}

// A missing key or a non-object gives a shared null value, so lookups can be nested without
// checks: member(member(j, "a"), "b") is null if either step fails. The reference otherwise points
// into obj, which must outlive it.
const nlohmann::json& member(const nlohmann::json& obj, const char* key) {
  static const nlohmann::json none;
  if (!obj.is_object()) return none;
  auto it = obj.find(key);
  return it != obj.end() ? *it : none;
}

std::string joinPath(const std::string& a, const std::string& b) { return (std::filesystem::path(a) / b).string(); }

}  // namespace

base::Result<std::string> xdExchange(const std::string& sock, const std::string& line, std::chrono::milliseconds limit,
                                     size_t max) {
  auto link = xdDialPath(sock, limit, line, 200ms);
  if (!link) return std::unexpected(link.error());
  // A reply cut by the end of the connection is still read; one past the limit is not.
  return (*link)->readLine(max, true);
}

// One match is enough. xdHookCmd then returns before it parses or sends anything, but the status
// line is served before this check.
bool xdHookForeign() {
  return !plat::getEnv("LANE_NAME").empty() || plat::getEnv("CLAUDE_CODE_ENTRYPOINT") == "sdk-cli" ||
         plat::getEnv("VEXMOOR_NO_PUSH") == "1";
}

// Only the start of the trimmed prompt counts, so "fix <command-x>" is a person's text. The
// prefixes are left open: "<command-" also matches "<command-name>".
bool xdPromptAuto(std::string_view prompt) {
  std::string_view t = base::trimSpace(prompt);
  for (std::string_view p : {"<task-notification", "<system-reminder", "<command-", "<local-command", "<scheduled",
                             "<<autonomous", "<teammate-message"})
    if (base::hasPrefix(t, p)) return true;
  return false;
}

// Walks the lines of the last 256 KiB from the end and returns the text of the first assistant
// line that has some. Lines that don't parse, hold only tool calls or hold blank text are passed
// over; if none is left the result is empty.
std::string xdTranscriptLast(const std::string& path) {
  if (path.empty()) return "";
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  constexpr std::streamoff kTail = 256 * 1024;
  in.seekg(0, std::ios::end);
  std::streamoff size = in.tellg();
  std::streamoff start = size > kTail ? size - kTail : 0;
  in.seekg(start);
  std::string data(static_cast<size_t>(size - start), '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  // Keeps only the bytes actually read, so padding zeros don't end up in the last line.
  data.resize(static_cast<size_t>(in.gcount()));
  size_t end = data.size();
  while (end > 0) {
    // `end` is exclusive and sits on the newline that closes the line, so the search starts one
    // before it. For "a\nb\n" the passes see an empty line, then "b", then "a".
    size_t nl = data.rfind('\n', end - 1);
    size_t from = nl == std::string::npos ? 0 : nl + 1;
    std::string_view line(data.data() + from, end - from);
    end = nl == std::string::npos ? 0 : nl;
    if (line.empty()) continue;
    auto j = base::jsonParse(line);
    if (!j || !j->is_object() || member(*j, "type") != "assistant") continue;
    const nlohmann::json& content = member(member(*j, "message"), "content");
    if (!content.is_array()) continue;
    std::string text;
    bool any = false;
    for (const auto& el : content) {
      if (member(el, "type") != "text" || !member(el, "text").is_string()) continue;
      std::string t = member(el, "text").get<std::string>();
      if (base::trimSpace(t).empty()) continue;
      // An answer can be split into several text blocks; they are joined by newlines in their own
      // order, and blank ones add nothing.
      text += (any ? "\n" : "") + t;
      any = true;
    }
    if (any) return text;
  }
  return "";
}

// Cleans each line of Markdown marks, drops empty lines and table rows, then joins as many of the
// last lines as fit in `max` characters. The last line has priority: if it is too long by itself,
// only its end is returned.
std::string xdLastLines(std::string_view text, size_t max) {
  std::vector<std::string> kept;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view l = base::trimSpace(text.substr(start, end - start));
    start = end + 1;
    while (!l.empty() && std::string_view("#>*-` \t").find(l.front()) != std::string_view::npos) l.remove_prefix(1);
    std::string s(base::trimSpace(l));
    for (std::string_view mark : {"**", "`"})
      for (size_t p = s.find(mark); p != std::string::npos; p = s.find(mark, p)) s.erase(p, mark.size());
    if (!s.empty() && s[0] != '|') kept.push_back(s);
    if (end == text.size()) break;
  }
  if (kept.empty()) return "";
  // Counts characters instead of bytes. The step of at least 1 keeps the loop moving when a byte
  // doesn't decode.
  auto count = [](std::string_view s) {
    size_t n = 0;
    for (size_t i = 0; i < s.size(); n++) i += std::max<size_t>(1, base::decodeRune(s.substr(i)).second);
    return n;
  };
  const std::string& lastLine = kept.back();
  size_t lastLen = count(lastLine);
  if (lastLen > max) {
    // The last max - 1 characters of that line.
    size_t skip = lastLen - (max - 1), i = 0;
    // For 500 characters and a limit of 300 this skips 201, which leaves 299 and one place for the
    // ellipsis. Stepping by whole characters avoids a cut inside a multi-byte one.
    for (size_t k = 0; k < skip; k++)
      i += std::max<size_t>(1, base::decodeRune(std::string_view(lastLine).substr(i)).second);
    return "\u2026" + base::sanitizeUTF8(std::string_view(lastLine).substr(i));
  }
  std::string out = lastLine;
  size_t len = lastLen;
  for (size_t k = kept.size() - 1; k-- > 0;) {
    // The 3 is for the " / " separator. With three lines of 100 and a limit of 300, the second
    // gives 203, the third would give 306 and is left out.
    size_t add = count(kept[k]) + 3;
    if (len + add > max) break;
    out = kept[k] + " / " + out;
    len += add;
  }
  return out;
}

// Finds the status command the user has set, so that xdStatusLine can still show its output. The
// local settings file is asked first, and a file that is unreadable, invalid or without a usable
// command passes the search on to the next.
std::string xdOwnStatusCommand() {
  std::string dir = plat::getEnv("CLAUDE_CONFIG_DIR");
  if (dir.empty()) dir = joinPath(plat::homeDir(), ".claude");
  for (const char* name : {"settings.local.json", "settings.json"}) {
    auto raw = base::readFile(joinPath(dir, name), 1 << 20);
    if (!raw) continue;
    auto j = base::jsonParse(*raw);
    if (!j) continue;
    const nlohmann::json& cmd = member(member(*j, "statusLine"), "command");
    if (!cmd.is_string()) continue;
    std::string c = cmd.get<std::string>();
    // Our own status command would call itself.
    if (!c.empty() && c.find(" xd hook") == std::string::npos) return c;
  }
  return "";
}

// Runs the line through the shell, so pipes and quoting work as they do in a terminal. A time
// limit or a non-zero exit is an error and the output is dropped; otherwise trailing newlines are
// removed, so "SHOUT\n\n" becomes "SHOUT".
base::Result<std::string> runCmdStdin(std::chrono::milliseconds limit, const std::string& cmdline,
                                      std::string_view input) {
  shortRun r = runShortInput("/bin/sh", {"-c", cmdline}, limit, plat::environment(), input, false);
  if (r.code == 127) return std::unexpected(base::errorf("cannot run /bin/sh"));
  if (r.code == 124) return std::unexpected(base::errorf("the command ran out of time"));
  if (r.code != 0) return std::unexpected(base::errorf("the command failed ({})", r.code));
  std::string out = std::move(r.output);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

base::Error xdStatusLine(std::string_view input, base::Writer& out, const std::string& sock, const std::string& key) {
  std::string model;
  double cost = 0;
  // Input that doesn't parse leaves the model empty and the cost 0; the user's command still gets
  // the raw bytes.
  if (auto j = base::jsonParse(input); j && j->is_object()) {
    const nlohmann::json& m = member(member(*j, "model"), "display_name");
    if (m.is_string()) model = m.get<std::string>();
    const nlohmann::json& c = member(member(*j, "cost"), "total_cost_usd");
    if (c.is_number()) cost = c.get<double>();
  }
  std::string line;
  if (std::string cmd = xdOwnStatusCommand(); !cmd.empty())
    if (auto r = runCmdStdin(2s, cmd, input)) line = *r;
  // The line is written before the exchange, so a listener that is slow or gone can't hold back
  // what the user sees.
  if (!line.empty()) (void)out.write(line);
  if (sock.empty() || key.empty()) return {};
  nlohmann::json req = {{"cost", xdNumber(cost)}, {"key", key}, {"line", line}, {"model", model}, {"op", "status"}};
  (void)exchange(sock, base::jsonEncode(req) + "\n", 300ms);
  return {};
}

// Handles one run: reads the event, sends a shortened copy over the socket and, for PreToolUse
// alone, turns an allowing reply into a permission decision. Each early return is a success
// without a decision from this function, so Claude Code carries on as if not answered.
base::Error xdHookCmd(base::Reader& in, base::Writer& out, bool status) {
  const std::string sock = plat::getEnv("VEXMOOR_XD_HOOK");
  const std::string key = plat::getEnv("VEXMOOR_XD_KEY");
  std::string input = readInput(in);
  // Comes before the checks below because the user's own status line has to appear even when no
  // socket or key is set.
  if (status) return xdStatusLine(input, out, sock, key);
  if (sock.empty() || key.empty() || xdHookForeign()) return {};
  auto parsed = base::jsonParse(input);
  if (!parsed || !parsed->is_object()) return {};
  const nlohmann::json& inEv = *parsed;
  xdNoAskHookOut(inEv, plat::environment(), out);

  // Only the fields named here are copied. Tool input is reduced to a summary and a prompt to one
  // yes or no, so their full text stays out of the request.
  nlohmann::json ev = nlohmann::json::object();
  for (const char* k :
       {"hook_event_name", "session_id", "tool_name", "message", "notification_type", "permission_mode"})
    if (auto it = inEv.find(k); it != inEv.end()) ev[k] = *it;
  if (auto it = inEv.find("tool_input"); it != inEv.end()) ev["tool_input"] = {{"command", xdToolSummary("", *it)}};
  if (const nlohmann::json& p = member(inEv, "prompt"); p.is_string())
    ev["prompt_auto"] = xdPromptAuto(p.get<std::string>());
  const nlohmann::json& name = member(inEv, "hook_event_name");
  bool pre = name == "PreToolUse";
  if (name == "Stop") {
    std::string text;
    const nlohmann::json& last = member(inEv, "last_assistant_message");
    // The event's own text is preferred; the transcript is read only when it is missing or empty.
    if (last.is_string() && !last.get<std::string>().empty()) text = last.get<std::string>();
    else if (const nlohmann::json& tp = member(inEv, "transcript_path"); tp.is_string())
      text = xdTranscriptLast(tp.get<std::string>());
    ev["last"] = xdLastLines(text, 300);
  }
  nlohmann::json req = {{"ev", ev}, {"key", key}, {"op", "hook"}};
  // A tool call waits up to 2 seconds because its reply can matter. Replies to other events are
  // ignored, so those get only 300 ms.
  std::string reply = exchange(sock, base::jsonEncode(req) + "\n", pre ? 2000ms : 300ms);
  if (!pre || reply.empty()) return {};
  auto r = base::jsonParse(reply);
  if (!r || !r->is_object()) return {};
  const nlohmann::json& allow = member(*r, "allow");
  // Permission needs a non-empty string, which becomes the reason given below. A reply such as
  // {"allow": true} is no permission and writes nothing.
  if (!allow.is_string() || allow.get<std::string>().empty()) return {};
  // The ordered type prints the keys in the order written here; plain json would sort them.
  nlohmann::ordered_json decision = {{"hookSpecificOutput",
                                      {{"hookEventName", "PreToolUse"},
                                       {"permissionDecision", "allow"},
                                       {"permissionDecisionReason", allow.get<std::string>()}}}};
  (void)out.write(base::jsonEncode(decision) + "\n");
  return {};
}

}  // namespace vxm

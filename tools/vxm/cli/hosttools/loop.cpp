// The tool-call turns of one user message: the request block at the end of a reply, the
// repeat guards, batches, the result turn, and the "/host" chat command.
#include <cstring>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "core/client.h"
#include "core/exitcode.h"
#include "hosttools/hosttools.h"

namespace vxm {

const char* const kHostBoxFinding =
    "the request names the sandbox (/work, Vxm OS), but no [SH] block ran and nothing was copied to Vxm OS this turn: "
    "the work went on the computer only. The sandbox is Vxm OS, not a folder on the computer such as /tmp. Do the "
    "sandbox part in Vxm OS: copy what it needs with to_world (a folder, or a tar of a repo), then work there with "
    "[SH] blocks.";

namespace {

constexpr int64_t kCallLimit = 32;
constexpr std::string_view kOpen = "[TOOLCALL]\n";
constexpr std::string_view kClose = "\n[/TOOLCALL]";
constexpr size_t kDescMax = 80;

size_t count(std::string_view s, std::string_view what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string_view::npos; at = s.find(what, at + what.size())) n++;
  return n;
}

bool holds(std::string_view s, std::string_view what) { return s.find(what) != std::string_view::npos; }

// The block at the end of the reply that steps 1, 3, 4 and 5 of finding a request agree on:
// (opening position, closing position), or none.
std::optional<std::pair<size_t, size_t>> lastBlock(std::string_view reply) {
  size_t close = reply.rfind(kClose);
  if (close == std::string_view::npos || close < kOpen.size() - 1) return std::nullopt;
  size_t open = reply.rfind(kOpen, close - (kOpen.size() - 1));
  if (open == std::string_view::npos) return std::nullopt;
  if (open != 0 && reply[open - 1] != '\n') return std::nullopt;
  if (count(reply.substr(0, open), "```") % 2 == 1) return std::nullopt;
  return std::pair{open, close};
}

std::optional<hostResult> bodyObject(std::string_view reply, size_t open, size_t close) {
  size_t from = open + kOpen.size();
  std::string_view body = from <= close ? base::trimSpace(reply.substr(from, close - from)) : std::string_view();
  auto v = base::jsonParse(body);
  if (!v || !v->is_object()) return std::nullopt;
  return *v;
}

std::string afterClose(std::string_view reply, size_t close) {
  return std::string(reply.substr(close + kClose.size()));
}

// The first bytes of s that fit in max, not ending inside a character.
std::string cutText(std::string s, size_t max) {
  if (s.size() <= max) return s;
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) n--;
  return s.substr(0, n);
}

std::string valueText(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_float()) return fmt::format("{}", v.get<double>());
  if (v.is_number()) return v.dump();
  return base::jsonEncode(v);
}

void logLine(hostTools& t, const std::string& line) {
  if (t.log) (void)t.log->write(line);
}

std::string outcome(const hostResult& res) {
  if (res.contains("ok") && res["ok"].is_boolean() && res["ok"].get<bool>()) return "ok";
  if (res.contains("exit")) return "exit " + valueText(res["exit"]);
  return "failed: " + (res.contains("error") ? valueText(res["error"]) : std::string());
}

bool isTool(const nlohmann::json& call, std::string_view name) { return str(call, "tool") == name; }

}  // namespace

std::optional<hostResult> hostRequest(std::string_view reply) {
  auto b = lastBlock(reply);
  if (!b) return std::nullopt;
  auto [open, close] = *b;
  std::string after = afterClose(reply, close);
  if (holds(after, "[SH]") || holds(after, "[OUT]") || holds(after, "```")) return std::nullopt;
  std::string_view before = reply.substr(0, open);
  if (size_t out = before.rfind("[OUT]"); out != std::string_view::npos && !holds(before.substr(out), "[/OUT]"))
    return std::nullopt;
  size_t opens = count(before, kOpen);
  if (opens > 0 && count(before, "[/TOOLCALL]") < opens) return std::nullopt;
  if (auto obj = bodyObject(reply, open, close)) return obj;
  return hostResult{{"tool", "invalid_json"}};
}

std::optional<std::string> hostSkipped(std::string_view reply) {
  auto b = lastBlock(reply);
  if (!b) return std::nullopt;
  auto [open, close] = *b;
  std::string after = afterClose(reply, close);
  if (!holds(after, "[SH]") && !holds(after, "[OUT]")) return std::nullopt;
  if (auto obj = bodyObject(reply, open, close)) return describeCall(*obj);
  return std::string("the block");
}

int64_t hostBlocks(std::string_view reply) {
  return static_cast<int64_t>(count(reply, "\n[TOOLCALL]\n") + (base::hasPrefix(reply, kOpen) ? 1 : 0));
}

std::string describeCall(const hostResult& call) {
  std::string out =
      call.is_object() && call.contains("tool") && call["tool"].is_string() ? call["tool"].get<std::string>() : "?";
  if (!call.is_object()) return out;
  for (const auto& [key, v] : call.items()) {
    if (key == "tool" || key == "text" || key == "new" || key == "old") continue;
    std::string s = valueText(v);
    if (s.size() > kDescMax) s = cutText(std::move(s), kDescMax - 3) + "...";
    std::replace(s.begin(), s.end(), '\n', ' ');
    out += ' ';
    out += s;
  }
  return out;
}

hostResult batchNotes(const hostResult& res) {
  hostResult list = res.contains("batch") && res["batch"].is_array() ? res["batch"] : hostResult::array();
  if (list.empty()) return {{"batch", hostResult::array()}};
  auto& last = list.back();
  if (last.is_string()) {
    if (auto v = base::jsonParse(last.get<std::string>()); v && v->is_object()) {
      for (const auto& [key, val] : res.items())
        if (base::hasPrefix(key, "note_")) (*v)[key] = val;
      last = base::jsonEncode(*v);
    }
  }
  return {{"batch", list}};
}

std::string hostResultPayload(const hostResult& res) { return std::string(kHostResultPrefix) + base::jsonEncode(res); }

hostResult hostTurn::run(const base::Context& ctx, hostTools& t, const hostResult& call) {
  std::string text = base::jsonEncode(call);
  if (text == lastCall) {
    streak++;
  } else {
    lastCall = text;
    streak = 1;
  }
  seen[text]++;
  if (streak >= 3 || seen[text] >= 5) {
    t.calls++;
    refused++;
    if (refused >= 3) stopRefused = true;
    return hostErr(fmt::format(
        "repeat: this exact call already ran {} times this turn and its result is in the conversation above; it was "
        "not run again. Use that result, or change the approach (another command, another file, or the next step of "
        "the task), or tell the user what blocks you.{}",
        runs[text], refused >= 2 ? " This is the last warning: the next repeat ends this turn." : ""));
  }
  refused = 0;
  runs[text]++;
  hostResult res = t.execute(ctx, call);
  const std::string tool = str(call, "tool");
  const bool ok = res.contains("ok") && res["ok"].is_boolean() && res["ok"].get<bool>();
  const bool transfer = tool == "to_world" || tool == "from_world";
  if (!ok) {
    if (!transfer) localCalls++;
    return res;
  }
  if (tool == "run") changed = ranCmd = true;
  if (tool == "edit" || tool == "write" || tool == "from_world") changed = true;
  if (tool == "publish") {
    if (!str(call, "world_path").empty()) worldDone = true;
  } else if (transfer) {
    worldDone = true;
  } else {
    localCalls++;
  }
  return res;
}

hostResult hostTurn::runBatch(const base::Context& ctx, hostTools& t, const hostResult& call) {
  hostResult calls =
      call.is_object() && call.contains("calls") && call["calls"].is_array() ? call["calls"] : hostResult::array();
  int64_t n = 0;
  for (const auto& c : calls)
    if (c.is_object() && !isTool(c, "not_run")) n++;
  t.outMax = n <= 1 ? 0 : std::max<int64_t>(20000 / n, 2000);
  struct reset {
    hostTools& t;
    ~reset() { t.outMax = 0; }
  } r{t};
  hostResult out = hostResult::array();
  for (const auto& c : calls) {
    hostResult res;
    if (!c.is_object()) {
      res = hostErr("not run: this call was not an object");
    } else if (isTool(c, "not_run")) {
      if (c.contains("later") && c["later"].is_boolean() && c["later"].get<bool>())
        res = {{"ok", true}, {"later", true}, {"output", "(runs in Vxm OS after the computer's calls)"}};
      else res = {{"ok", false}, {"error", str(c, "error", "not run")}};
    } else if (t.calls >= kCallLimit || stopRefused) {
      res = hostErr("not run: the turn's call limit or a repeat stop came first");
    } else {
      logLine(t, "\nvxm host: " + describeCall(c) + "\n");
      res = run(ctx, t, c);
      logLine(t, "vxm host: " + outcome(res) + "\n");
    }
    out.push_back(base::jsonEncode(res));
  }
  return {{"batch", out}};
}

std::pair<std::string, bool> isHostLine(std::string_view line) {
  auto words = base::fields(line);
  if (words.empty() || (words[0] != "/host" && words[0] != "/toolcalls")) return {"", false};
  return {words.size() > 1 ? words[1] : "status", true};
}

std::string hostCmd(hostChat& cc, const std::string& arg) {
  if (!cc.tools) {
    auto t = newHostTools("", cc.c.settings);
    if (!t) return "vxm: " + t.error().text();
    (*t)->log = cc.c.stderr_;
    hostWireWorld(**t, cc);
    cc.tools = std::move(*t);
  }
  hostTools& t = *cc.tools;
  if (arg == "on") {
    t.enabled = true;
  } else if (arg == "off") {
    t.enabled = t.allowSession = false;
    t.calls = 0;
  } else if (!arg.empty() && arg != "status") {
    return "/host on|off|status";
  }
  return fmt::format(
      "host tools (toolcalls): {} | {} | {}", t.enabled ? "on" : "off", t.root,
      t.allowSession ? "writes and commands allowed for this session" : "ask before writes and commands");
}

void hostWireWorld(hostTools& t, hostChat& cc) {
  t.world = [&cc](bool put, const std::string& path, std::string_view data) { return cc.worldFile(put, path, data); };
  t.stat = [&cc](const std::string& path) { return cc.worldStat(path); };
  t.origin = [&c = cc.c] { return cliOpenOrigin(c); };
  t.login = [&c = cc.c] { return c.copy(); };
  // The tool checked the name against the page-name rule, so it goes into the path as it is.
  t.publish = [&c = cc.c](const base::Context& ctx, const std::string& name,
                          const std::map<std::string, std::string>& files) {
    return publishPages(c, ctx, name, files);
  };
}

// One whole line (its line feed last) as the folds look at it: each finding made once, when a
// fold first asks, and shared by every fold the line goes to.
struct hostFold::look {
  explicit look(std::string_view whole) : line(whole), l(whole.substr(0, whole.size() - 1)) {}
  std::string_view line, l;  ///< with and without its line feed
  bool bracket() {
    if (bracket_ < 0) bracket_ = l.find('[') != std::string_view::npos;
    return bracket_ > 0;
  }
  bool marked() {
    if (marked_ < 0) marked_ = holds(l, "`") || holds(l, "agent") || holds(l, "spawn");
    return marked_ > 0;
  }

 private:
  int bracket_ = -1, marked_ = -1;
};

bool hostFold::keeps(look& line) {
  std::string_view l = line.l;
  bool inside = sh_ || out_ || call_;
  if (line.bracket()) {
    if (l == "[SH]") sh_ = true;
    else if (base::hasPrefix(l, "[/SH]")) sh_ = false;
    size_t open = l.rfind("[OUT]"), close = l.rfind("[/OUT]");
    if (open != std::string_view::npos && (close == std::string_view::npos || close < open)) out_ = true;
    else if (close != std::string_view::npos) out_ = false;
    if (base::hasSuffix(l, kOpen.substr(0, kOpen.size() - 1))) call_ = true;
    else if (base::hasPrefix(l, kClose.substr(1))) call_ = false;
    return true;
  }
  if (inside || line.marked()) return true;
  // A blank line is kept unless it can join the stand-in before it, so blank text stays blank.
  return !folded_ && base::trimSpace(l).empty();
}

// A whole line after the text's last line end: appended when it is kept, one stand-in line for
// a run of folded ones.
void hostFold::line(std::string& text, look& l) {
  if (keeps(l)) {
    text.append(l.line);
    folded_ = false;
  } else if (!folded_) {
    text += "~\n";
    folded_ = true;
  }
  lineStart_ = text.size();
}

// The same for the line that ends at the end of the text, already in it from `lineStart_` on.
void hostFold::settle(std::string& text, look& l) {
  if (keeps(l)) {
    folded_ = false;
  } else {
    text.resize(lineStart_);
    if (!folded_) {
      text += "~\n";
      folded_ = true;
    }
  }
  lineStart_ = text.size();
}

void hostFold::addTo(hostFold* const* folds, std::string* const* texts, int n, std::string_view piece) {
  // A folded line is never copied: only what stays goes into the texts.
  const void* nl = std::memchr(piece.data(), '\n', piece.size());
  if (!nl) {
    for (int i = 0; i < n; i++) texts[i]->append(piece);
    return;
  }
  size_t end = static_cast<size_t>(static_cast<const char*>(nl) - piece.data()) + 1;
  // The first line ends the line each text has not yet ended, which may be its own.
  look first(piece.substr(0, end));
  for (int i = 0; i < n; i++) {
    hostFold& f = *folds[i];
    std::string& text = *texts[i];
    if (text.size() == f.lineStart_) {
      f.line(text, first);
      continue;
    }
    text.append(first.line);
    look joined(std::string_view(text).substr(f.lineStart_));
    f.settle(text, joined);
  }
  for (size_t at = end; at < piece.size();) {
    nl = std::memchr(piece.data() + at, '\n', piece.size() - at);
    if (!nl) {
      for (int i = 0; i < n; i++) texts[i]->append(piece.substr(at));
      return;
    }
    end = static_cast<size_t>(static_cast<const char*>(nl) - piece.data()) + 1;
    look l(piece.substr(at, end - at));
    for (int i = 0; i < n; i++) folds[i]->line(*texts[i], l);
    at = end;
  }
}

void hostFold::add(std::string& text, std::string_view piece) {
  hostFold* f = this;
  std::string* t = &text;
  addTo(&f, &t, 1, piece);
}

void hostFold::addBoth(hostFold& a, std::string& ta, hostFold& b, std::string& tb, std::string_view piece) {
  hostFold* f[2] = {&a, &b};
  std::string* t[2] = {&ta, &tb};
  addTo(f, t, 2, piece);
}

base::Error hostLoop(hostChat& cc, const std::string& userText, const hostSend& send) {
  hostTools& t = *cc.tools;
  auto say = [&](const std::string& line) { (void)cc.c.stderr_->write(line); };
  t.calls = 0;
  cc.turnText.clear();
  cc.turnFold = cc.turnFoldMark = hostFold();
  hostTurn ht;
  ht.snap(t, userText);
  if (auto err = send(userText)) return err;
  int notRunNotes = 0, checks = 0;
  bool boxNoted = false;
  while (t.enabled) {
    std::string next;
    if (auto call = hostRequest(cc.reply)) {
      if (t.calls >= kCallLimit) {
        say("vxm: host tool call limit reached (32 per turn); send a new message to continue\n");
        return {};
      }
      const bool batch = isTool(*call, "batch");
      hostResult res;
      if (batch) {
        res = ht.runBatch(cc.ctx, t, *call);
      } else {
        logLine(t, "\nvxm host: " + describeCall(*call) + "\n");
        res = ht.run(cc.ctx, t, *call);
      }
      if (t.policy && !t.policy->needs.empty())
        return base::makeError<codedError>(
            7, "needs_approval", false,
            base::errorf("a request on this computer needs approval and no rule decided it: {} (--on-ask fail)",
                         t.policy->needs));
      if (!boxNoted && ht.localCalls >= 8 && !ht.worldDone && hostBoxAsked(userText) && !holds(cc.turnText, "[SH]\n")) {
        boxNoted = true;
        res["note_machine"] = std::string("Client note (once this turn): ") + kHostBoxFinding;
      }
      auto [note, stop] = ht.shRepeatCheck(cc.turnText, 3);
      if (stop) {
        say("vxm: the model kept running one [SH] block with the same output; this turn is stopped (send a new "
            "message to continue)\n");
        return {};
      }
      if (!note.empty()) res["note_repeat"] = "Client note (once this turn): " + note;
      if (int64_t n = hostBlocks(cc.reply); n > 1)
        res["note_blocks"] = fmt::format(
            "your reply held {} [TOOLCALL] blocks; only the last one ran, the {} before it did not. Send one call per "
            "reply.",
            n, n - 1);
      if (batch) res = batchNotes(res);
      else logLine(t, "vxm host: " + outcome(res) + "\n");
      next = hostResultPayload(res);
      if (ht.stopRefused) {
        say("vxm: the model kept sending one refused call; this turn is stopped (send a new message to continue)\n");
        return {};
      }
    } else {
      auto skipped = hostSkipped(cc.reply);
      if (skipped && notRunNotes < 2) {
        notRunNotes++;
        next = "Client note (from the client, not the user): your reply's [TOOLCALL] block (" + *skipped +
               ") was NOT run, because Vxm OS work ([SH]) came after it in the same reply; nothing on the computer "
               "changed from it. A computer call runs only as the last block of a reply. If it is still needed, send "
               "it now, as the last thing in your reply.";
      } else if (checks < 2 && t.calls < kCallLimit) {
        checks++;
        next = hostCheckTurn(userText, cc.turnText, t, ht);
      }
      if (next.empty()) return {};
      if (ht.shStop) {
        say("\nvxm: the model kept running one [SH] block with the same output; this turn is stopped (send a new "
            "message to continue)\n");
        return {};
      }
      std::string what = next.substr(0, next.find(" ("));
      std::transform(what.begin(), what.end(), what.begin(),
                     [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
      say("\nvxm: " + what + " sent to the model\n");
    }
    if (cc.ctx.done()) return cc.ctx.err();
    if (auto err = send(next)) return err;
  }
  return {};
}

}  // namespace vxm

// What a Claude transcript's end says to the tab half of a resume sweep: a turn cut off by a
// restart or a network drop, or a network-error reply an idle session was left on.
#include <set>

#include <fmt/format.h>

#include "base/json.h"
#include "plat/nofollow.h"
#include "keeper.h"
#include "deskhost/resume.h"

namespace vxm {

namespace {

// Calls `fn` on each line of the text from the last that begins with "{" and parses as an
// object, until it returns true.
template <class F>
void fromLast(const std::string& text, F&& fn) {
  size_t end = text.size();
  while (end > 0) {
    size_t nl = text.rfind('\n', end - 1);
    size_t from = nl == std::string::npos ? 0 : nl + 1;
    std::string_view line(text.data() + from, end - from);
    end = nl == std::string::npos ? 0 : nl;
    if (line.empty() || line[0] != '{') continue;
    auto j = base::jsonParse(line);
    if (!j || !j->is_object()) continue;
    if (fn(*j)) return;
  }
}

std::string str(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

bool flag(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

const nlohmann::json& message(const nlohmann::json& j) {
  static const nlohmann::json none = nlohmann::json::object();
  auto it = j.find("message");
  return it != j.end() && it->is_object() ? *it : none;
}

std::string rawContent(const nlohmann::json& msg) {
  auto it = msg.find("content");
  return it == msg.end() ? "" : base::jsonEncode(*it);
}

}  // namespace

std::pair<bool, std::string> claudeTurnCut(const std::string& transcript) {
  if (transcript.empty()) return {false, ""};
  std::pair<bool, std::string> out{false, ""};
  fromLast(resumeTail(transcript, 1 << 20), [&](const nlohmann::json& j) {
    std::string type = str(j, "type");
    if (type == "user") {
      if (flag(j, "isMeta")) return false;
      std::string raw = rawContent(message(j));
      if (raw.find("[Request interrupted by user") == std::string::npos &&
          raw.find("<local-command") == std::string::npos && raw.find("<command-name>") == std::string::npos)
        out = {true, "the last entry is a prompt or tool result with no answer"};
      return true;
    }
    if (type != "assistant") return false;
    const auto& msg = message(j);
    if (str(msg, "model") == "<synthetic>" || flag(j, "isApiErrorMessage")) {
      if (!resumeNetWords(rawContent(msg)).empty()) out = {true, "the last turn ended on a network or server error"};
    } else if (str(msg, "stop_reason") == "tool_use") {
      out = {true, "the last tool call has no result"};
    }
    return true;
  });
  return out;
}

std::optional<std::pair<std::string, int64_t>> claudeLastNetError(const std::string& transcript) {
  if (transcript.empty()) return std::nullopt;
  std::optional<std::pair<std::string, int64_t>> out;
  fromLast(resumeTail(transcript, 256 << 10), [&](const nlohmann::json& j) {
    std::string type = str(j, "type");
    if ((type != "user" && type != "assistant") || flag(j, "isMeta")) return false;
    const auto& msg = message(j);
    if (type == "assistant" && str(msg, "model") == "<synthetic>" && !resumeNetWords(rawContent(msg)).empty()) {
      int64_t at = resumeUnix(str(j, "timestamp"));
      out = std::make_pair(str(j, "uuid"), at < 0 ? 0 : at);
    }
    return true;
  });
  return out;
}

}  // namespace vxm

namespace vxm {

namespace {
constexpr int64_t kTabQuick = 120, kNudgeMin = 20, kNudgeMax = 2 * 3600, kNudgeBefore = 3600;
}

bool resumeSup::handled(const resumeTab& t) const {
  return t.kind == "agent" && !t.sid.empty() && !t.readOnly && !t.mirror && t.want != "moving" &&
         !resumeTabStopped(dir_, t.provider, t.sid);
}

void resumeSup::startTab(const resumeTab& t, const std::string& why) {
  auto cut = t.provider == "claude" ? claudeTurnCut(t.transcript) : std::pair<bool, std::string>{false, ""};
  const std::string key = "tab:" + t.provider + ":" + t.sid;
  {
    std::lock_guard lk(mu_);
    auto& r = st_.Runs[key];
    r.LastStart = w_.now();
    r.Tries++;
    save();
  }
  resumeEvent(dir_, "start", key, why + " (" + t.title + ")");
  if (!w_.tabs.reopen || !w_.tabs.reopen(t.id)) return;
  if (std::string note = resumePrompt(dir_, t.sid); !note.empty()) {
    resumeEvent(dir_, "prompt", key, "its resume note");
    if (w_.tabs.type) w_.tabs.type(t.id, note);
  } else if (cut.first) {
    resumeEvent(dir_, "prompt", key, "continue: " + cut.second);
    if (w_.tabs.type) w_.tabs.type(t.id, kResumeContinue);
  }
}

void resumeSup::resumeTabs() {
  if (!w_.tabs.list) return;
  auto gap = envDuration("VEXMOOR_RESUME_GAP", std::chrono::seconds(2), std::chrono::nanoseconds(0));
  bool first = true;
  for (const auto& t : w_.tabs.list()) {
    if (!handled(t) || t.want != "running" || t.running) continue;
    if (!first && w_.tabs.pause) w_.tabs.pause(gap);
    first = false;
    startTab(t, "restored after the host restarted");
  }
}

std::optional<std::pair<std::string, int64_t>> resumeSup::lastNetError(const std::string& transcript) {
  plat::FileInfo fi;
  if (transcript.empty() || plat::statPath(transcript, true, fi)) return claudeLastNetError(transcript);
  {
    std::lock_guard lk(seenMu_);
    if (auto it = netSeen_.find(transcript); it != netSeen_.end()) {
      const netErrSeen& s = it->second;
      if (s.dev == fi.dev && s.ino == fi.ino && s.size == fi.size && s.mtimeNs == fi.mtimeNs) return s.err;
    }
  }
  netErrSeen s{fi.dev, fi.ino, fi.size, fi.mtimeNs, claudeLastNetError(transcript)};
  std::lock_guard lk(seenMu_);
  netSeen_[transcript] = s;
  return s.err;
}

void resumeSup::tabSweep(int64_t now) {
  if (!w_.tabs.list) return;
  auto tabs = w_.tabs.list();
  {
    // Only the tabs of now are remembered.
    std::lock_guard lk(seenMu_);
    std::set<std::string> now;
    for (const auto& t : tabs) now.insert(t.transcript);
    std::erase_if(netSeen_, [&](const auto& kv) { return !now.count(kv.first); });
  }
  for (const auto& t : tabs) {
    if (!handled(t)) continue;
    const std::string key = "tab:" + t.provider + ":" + t.sid;
    if (t.running) {
      if (t.provider != "claude" || t.state != "idle") continue;
      auto err = lastNetError(t.transcript);
      if (!err) continue;
      int64_t age = now - err->second;
      if (age < kNudgeMin || age > kNudgeMax || err->second < started_ - kNudgeBefore) continue;
      {
        std::lock_guard lk(mu_);
        auto& r = st_.Runs[key];
        if (r.Nudged == err->first) continue;
        r.Nudged = err->first;
        save();
      }
      if (w_.netOK()) {
        resumeEvent(dir_, "prompt", key, "continue after a network error (" + t.title + ")");
        if (w_.tabs.type) w_.tabs.type(t.id, kResumeContinue);
      } else {
        std::lock_guard lk(mu_);
        st_.Runs[key].Nudged.clear();
      }
      continue;
    }
    if (t.want != "running" || !t.exit) continue;
    {
      std::lock_guard lk(mu_);
      auto& r = st_.Runs[key];
      if (!r.Failed.empty()) continue;
      const std::string mark = fmt::format("exit|{}|{}", t.last, *t.exit);
      if (mark != r.Handled) {
        r.Handled = mark;
        int64_t since = now - (r.LastStart > 0 ? r.LastStart : t.started);
        if (since >= kTabQuick) r.Tries = r.Quick = 0;
        else r.Quick++;
        r.LastReason = fmt::format("ended with code {} {}", *t.exit, t.why);
        r.LastExit = now;
        r.Class = "failed";
        if (r.Quick >= 3) {
          r.Failed = resumeCrashLoop(r.Quick, r.LastReason);
          resumeEvent(dir_, "failed", key, r.Failed + " (" + t.title + ")");
          save();
          continue;
        }
        r.NextAt = now + resumeDelay(r.Tries).count();
        resumeEvent(dir_, "ended", key, r.LastReason + " (" + t.title + ")");
        save();
      }
      if (now < r.NextAt) continue;
    }
    if (w_.netOK()) startTab(t, "it ended by itself");
  }
}

}  // namespace vxm

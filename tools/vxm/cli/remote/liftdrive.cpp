// The lift driver: the export on the source and the import on the target, with the source's
// frames relayed one at a time so at most one frame is held here.
#include <optional>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "box/bufread.h"
#include "remote/lift.h"
#include "remote/remote.h"

namespace vxm {

using namespace std::chrono_literals;

namespace {

constexpr size_t kImportLineMax = 1048576;
constexpr int64_t kSendStepEvery = 4194304;
constexpr size_t kNotedSkips = 12;

// The source's channel read through one buffer: the manifest line, then typed frames.
class bufferedConn final : public base::Reader {
 public:
  explicit bufferedConn(noiseConn& c) : br_([&c](std::span<char> b) { return c.read(b); }, 64 << 10) {}
  base::Result<size_t> read(std::span<char> buf) override { return br_.read(buf); }
  bufReader& lines() { return br_; }

 private:
  bufReader br_;
};

// The end frame's list of left-out paths; none when the payload is not that line.
std::optional<std::vector<std::string>> skippedOf(std::string_view payload) {
  auto v = base::jsonParse(payload);
  if (!v || !v->is_object() || !v->contains("skipped")) return std::nullopt;
  const auto& s = (*v)["skipped"];
  std::vector<std::string> out;
  if (s.is_null()) return out;
  if (!s.is_array()) return std::nullopt;
  for (const auto& e : s) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Tells an agent export on the source whether the target took the session, and waits a while
// for its answer, whose content does not matter.
void sendCommit(noiseConn& src, bool commit, const std::string& to) {
  nlohmann::ordered_json line;
  line["commit"] = commit;
  line["to"] = to;
  if (writeJSONLine(src, line)) return;
  src.raw->setDeadline(base::Clock::now() + 60s);
  nlohmann::json answer;
  (void)readJSONLine(src, answer, kImportLineMax);
}

}  // namespace

base::Error rcLocal::liftSession(const base::Context& ctx, const groupDevice& from, const groupDevice& to,
                                 const std::string& id, bool files, bool keep,
                                 const std::function<void(const std::string&)>& notice, std::vector<std::string>& notes,
                                 rcLiftResult& result) {
  rcRequest req;
  req.svc = "lift-export";
  req.id = id;
  req.files = files;
  return liftSessionX(ctx, from, to, keep, false, notice, nullptr, req, notes, result);
}

base::Error rcLocal::liftSessionX(const base::Context& ctx, const groupDevice& from, const groupDevice& to, bool keep,
                                  bool noStart, const std::function<void(const std::string&)>& notice,
                                  const std::function<void(const xdStep&)>& progress, const rcRequest& exportReq,
                                  std::vector<std::string>& notes, rcLiftResult& result) {
  std::string lastStep;
  auto emit = [&](const std::string& step, const std::string& state, std::string text = {}, int64_t bytes = 0) {
    if (!progress) return;
    lastStep = step;
    xdStep s;
    s.step = step;
    s.n = liftStepNumber(step);
    s.state = state;
    s.to = to.Name;
    s.text = std::move(text);
    s.bytes = bytes;
    progress(s);
  };

  std::unique_ptr<noiseConn> src, dst;
  // A context that ends closes the streams (waking a blocked read), after the way out below.
  std::optional<rcCloseOnDone> srcClose, dstClose;
  bool agent = false, committed = false, ok = false;
  // Every way out: the target's channel, the roll-back of an agent lift, the source's channel,
  // and the step that was under way marked failed.
  struct atExit {
    std::function<void()> fn;
    ~atExit() { fn(); }
  } done{[&] {
    if (dst) (void)dst->Close();
    if (src && agent && !committed) sendCommit(*src, false, to.Name);
    if (src) (void)src->Close();
    if (!ok && !lastStep.empty() && lastStep != "commit") emit(lastStep, "fail");
  }};

  emit("stop", "run", "stopping it on " + from.Name);
  auto opened = openService(ctx, from, exportReq, nullptr);
  if (!opened) return opened.error();
  src = std::move(*opened);
  srcClose.emplace(ctx, src->raw);
  bufferedConn in(*src);
  auto line = in.lines().readLine(kLiftManifestMax);
  if (!line) return base::errorf("{} stopped sending: {}", from.Name, line.error());
  auto raw = base::jsonParse(*line);
  if (!raw || !raw->is_object()) return base::errorf("{} sent no description of the session", from.Name);
  auto man = rcLiftManifest::parse(*raw);
  if (!man) return man.error();
  if (noStart) (*raw)["no_start"] = true;
  else raw->erase("no_start");
  agent = man->kind == "agent";

  if (agent) {
    emit("stop", "done", "stopped on " + from.Name);
    std::string tree = man->agent.is_object() && man->agent.contains("tree") && man->agent["tree"].is_string()
                           ? man->agent["tree"].get<std::string>()
                           : "";
    emit("snapshot", "done", "work tree " + tree.substr(0, 10));
    emit("send", "run");
  }

  rcRequest imp;
  imp.svc = "lift-import";
  imp.meta = *raw;
  auto target = openService(ctx, to, imp, nullptr);
  if (!target) return target.error();
  dst = std::move(*target);
  dstClose.emplace(ctx, dst->raw);
  if (notice) notice("moving " + man->title + " from " + from.Name + " to " + to.Name);

  int64_t count = 0;
  std::vector<std::string> skipped;
  for (;;) {
    auto f = readTyped(in);
    if (!f) return base::errorf("{} stopped sending: {}", from.Name, f.error());
    if (f->first == kLiftEnd) {
      auto list = skippedOf(f->second);
      if (!list) return base::newError(rcClean(f->second));
      skipped = std::move(*list);
      if (auto err = writeTyped(*dst, kLiftEnd, "")) return base::errorf("{} stopped taking it: {}", to.Name, err);
      break;
    }
    int64_t before = count;
    count += static_cast<int64_t>(f->second.size());
    if (agent && count / kSendStepEvery > before / kSendStepEvery) emit("send", "run", {}, count);
    if (auto err = writeTyped(*dst, f->first, f->second)) return base::errorf("{} stopped taking it: {}", to.Name, err);
  }
  if (agent) emit("send", "done", {}, count);

  nlohmann::json answer;
  for (;;) {
    nlohmann::json l;
    if (auto err = readJSONLine(*dst, l, kImportLineMax)) return err;
    if (l.is_object() && l.contains("progress") && l["progress"].is_object()) {
      const auto& p = l["progress"];
      std::string step = p.contains("step") && p["step"].is_string() ? p["step"].get<std::string>() : "";
      std::string text = p.contains("text") && p["text"].is_string() ? p["text"].get<std::string>() : "";
      emit(step, "done", rcClean(text));
      continue;
    }
    answer = std::move(l);
    break;
  }
  if (!answer.is_object()) return base::errorf("{} gave an answer that is not a JSON object", to.Name);
  if (!answer.value("ok", false)) {
    std::string e = answer.contains("error") && answer["error"].is_string() ? answer["error"].get<std::string>() : "";
    return base::newError(rcClean(e.empty() ? to.Name + " did not take the session" : e));
  }
  auto res = rcLiftResult::parse(answer.contains("result") ? answer["result"] : nlohmann::json::object());
  if (!res) return res.error();
  result = std::move(*res);
  // The target's sentences are shown as they stand, so nothing in them may drive a terminal.
  for (auto& n : result.notes) n = rcClean(n);

  if (agent) {
    committed = true;
    sendCommit(*src, true, to.Name);
    emit("commit", "done", "running on " + to.Name);
  } else if (man->kind == "pty" && !keep) {
    rcRequest kill;
    kill.svc = "session-kill";
    kill.id = exportReq.id;
    nlohmann::json out;
    (void)callService(ctx, from, out, kill);
  }

  notes.clear();
  if (!man->refused.empty()) notes.push_back(man->refused);
  if (!skipped.empty()) {
    std::string joined;
    for (size_t i = 0; i < skipped.size() && i < kNotedSkips; i++) joined += (i ? ", " : "") + skipped[i];
    notes.push_back("not copied: " + joined);
  }
  for (const auto& n : result.notes) notes.push_back(n);
  ok = true;
  return {};
}

}  // namespace vxm

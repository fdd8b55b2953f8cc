// One desktop chat's tool call from arrival to answer: the grant, the run tool or the host
// tools in the chat's folder, Stop, the result's additions, the log line and "h.hx.done".
#include <chrono>
#include <tuple>

#include "base/crypto.h"
#include "base/files.h"
#include "core/client.h"
#include "core/links.h"
#include "deskhost/host.h"
#include "hosttools/hosttools.h"
#include "hxcmd.h"
#include "plat/fs.h"

namespace vxm {

namespace {

const char* const kStopNote =
    "the person pressed Stop: the command and everything it started were ended. Do not run it again unless they ask.";

nlohmann::json without(const nlohmann::json& v, std::initializer_list<const char*> keys) {
  nlohmann::json out = v;
  if (out.is_object())
    for (const char* k : keys) out.erase(k);
  return out;
}

}  // namespace

std::shared_ptr<hxRun> hxRegisterCall(deskHost& h, const nlohmann::json& msg) {
  const std::string id = msgStr(msg, "id");
  if (id.empty() || id.size() > 64) return nullptr;
  auto run = std::make_shared<hxRun>();
  std::tie(run->ctx, run->cancel) = base::withCancel(h.ctx);
  auto& s = hxOf(h);
  std::lock_guard lk(s.mu);
  s.runs[id] = run;
  return run;
}

void hxCall(deskHost& h, const nlohmann::json& msg, std::shared_ptr<hxRun> run) {
  auto began = std::chrono::steady_clock::now();
  const std::string id = msgStr(msg, "id"), sid = msgStr(msg, "sid");
  if (id.empty() || id.size() > 64 || !run) return;
  auto ci = msg.find("call");
  const bool haveCall = ci != msg.end() && ci->is_object();
  const nlohmann::json call = haveCall ? *ci : nlohmann::json::object();
  auto& s = hxOf(h);
  // From its arrival every way out cancels the call's context and removes its entry.
  struct unregister {
    hxState& s;
    std::string id;
    std::shared_ptr<hxRun> run;
    ~unregister() {
      run->cancel();
      std::lock_guard lk(s.mu);
      if (auto it = s.runs.find(id); it != s.runs.end() && it->second == run) s.runs.erase(it);
    }
  } unreg{s, id, run};
  const base::Context& cctx = run->ctx;

  auto answer = [&](nlohmann::json result) {
    if (haveCall) {
      result["ms"] =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
      result["computer"] = hxComputerName();
      hxLogStep(h.stateDir, sid, without(call, {"data_b64"}), without(result, {"world_files", "attached_files"}));
    }
    ojson m;
    m["t"] = "h.hx.done";
    m["id"] = id;
    m["result"] = std::move(result);
    h.send(std::move(m));
  };

  // A call stopped before it started runs nothing.
  auto stoppedEarly = [&] {
    std::lock_guard lk(s.mu);
    return run->stopped;
  };
  auto answerStopped = [&] { answer({{"ok", false}, {"stopped", true}, {"note", kStopNote}}); };

  std::optional<std::string> folder;
  {
    std::lock_guard lk(s.mu);
    if (auto it = s.grants.find(sid); it != s.grants.end() && hxChatIDOK(sid)) folder = it->second;
  }
  if (!haveCall) {
    ojson m;
    m["t"] = "h.hx.done";
    m["id"] = id;
    m["result"] = hostErr("no call");
    h.send(std::move(m));
    return;
  }
  if (stoppedEarly()) return answerStopped();
  if (!folder) {
    hxAskOutcome o = hxAsk(h, sid, call, msg);
    if (!o.folder) return answer(std::move(o.result));
    folder = o.folder;
    began = std::chrono::steady_clock::now();
  }
  if (auto e = plat::makeFolders(*folder, 0755))
    return answer(hostErr(base::errorf("mkdir {}: {}", *folder, e.text())));

  std::string note = hxSyncTake(h, sid);
  if (hxGroupChat(sid) && !msgStr(msg, "repo").empty())
    if (std::string fresh = hxSync(h, sid, *folder, msgStr(msg, "repo")); !fresh.empty()) note = fresh;

  if (stoppedEarly()) return answerStopped();

  const std::string tool = str(call, "tool");
  if (tool == "run") {
    nlohmann::json res =
        hxCommand(h, cctx, id, sid, *folder, str(call, "command"), num(call, "timeout", 600), num(call, "out_max", 0));
    {
      std::lock_guard lk(s.mu);
      if (run->stopped) {
        res["ok"] = false;
        res["stopped"] = true;
        res["note"] = kStopNote;
      }
    }
    if (!note.empty()) res["output"] = note + "\n" + str(res, "output");
    if (hxGroupChat(sid)) hxAttachFiles(*folder, res);
    return answer(std::move(res));
  }

  std::unique_ptr<hostTools> tools;
  std::shared_ptr<client> acct;
  {
    std::unique_lock lk(h.mu);
    const client& cl = h.acctCli ? *h.acctCli : h.c;
    auto made = newHostTools(*folder, cl.settings);
    acct = cl.copy();
    lk.unlock();
    if (!made) return answer(hostErr(made.error()));
    tools = std::move(*made);
  }
  tools->enabled = true;
  tools->allowSession = true;
  tools->outMax = num(call, "out_max", 0);
  const bool group = hxGroupChat(sid);
  bool offHere;
  {
    std::lock_guard lk(s.mu);
    offHere = s.offs.count(sid) > 0;
  }
  const bool commands = hxNoAskOf(h).commands && !offHere;
  tools->approve = [&h, group, commands](const std::string& prompt, bool explicitRead) -> std::string {
    if (explicitRead || group) return "deny";
    if (commands) return "once";
    return h.chooseOf("Run this on another computer?", prompt, {"Allow once", "Don't allow"}) == 0 ? "once" : "deny";
  };
  // The other devices of the signed-in account, for the person's own chats only (a group chat
  // reaches none); a job's output is not shown as it comes here.
  if (auto tool = links().devicesTool; tool && !group)
    tools->devices = [acct, tool](const base::Context& ctx, const hostResult& args, const hostAskFn& ask,
                                  const hostAskFn& every,
                                  base::Writer*) { return tool(*acct, ctx, args, ask, every, nullptr); };
  auto world = std::make_shared<hxWorldCall>();
  world->call = call;
  tools->world = [world](bool put, const std::string& p, std::string_view d) { return (*world)(put, p, d); };
  nlohmann::json res = tools->execute(cctx, call);
  if (tool == "publish" && str(res, "error").find("unavailable") != std::string::npos)
    res["error"] =
        "not run: publish is not available from a Desktop chat; publish the page in Vxm OS ([SH] publish), or copy "
        "the files with to_world first.";
  const bool ok = res.value("ok", false);
  if (ok && !world->sent.empty()) {
    res["world_files"] = world->sent;
    if (world->sent.size() == 1) res["sha256"] = world->sent[0]["sha256"];
  }
  if (ok && tool == "from_world" && !str(res, "path").empty()) {
    std::string p = str(res, "path");
    if (!p.starts_with("/")) p = *folder + "/" + p;
    if (auto data = base::readRegularFile(p, 1u << 30)) {
      std::string sum = base::sha256Hex(*data);
      res["sha256"] = sum;
      if (std::string want = str(call, "sha256"); !want.empty() && want != sum) {
        res["ok"] = false;
        res["error"] = "the copy on this computer differs from the box's file (sha256); copy it again";
      }
    }
  }
  answer(std::move(res));
}

}  // namespace vxm

// The devices tool the box's model may call: the person's devices with what each can do, one
// device's capabilities, or one command on one device as an agent's job. Every call is put to
// the person first, and everything it learns goes to the model.
#include <chrono>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "box/box.h"
#include "connector/connector.h"
#include "core/client.h"
#include "hosttools/hosttools.h"
#include "member.h"
#include "remote/devices.h"

namespace vxm {

namespace {

using json = nlohmann::json;

// In seconds: the longest job the model may ask for, and the time used when it names none.
constexpr int64_t kRunMax = 7200;
constexpr int64_t kRunDefault = 1800;
// Bytes of output kept for the model, counted from the end, where a failing command tends to
// explain itself.
constexpr size_t kTail = 16000;
// This and the next two bound what the person must read in the question before a job runs.
constexpr size_t kCwdMax = 200;
constexpr size_t kCommandMax = 1000;
constexpr int kLinesMax = 12;

const char* const kPlace =
    "in Vexmoor on this computer: Account > Remote control... (or the tray's Remote control settings...)";

bool asksCaps(const std::string& kind) { return kind != "iphone" && kind != "android" && kind != "web"; }

// The origin marks the request as coming from an agent. The verbs a person types leave it unset,
// which lets the far device treat the two differently.
rcRequest capsRequest() {
  rcRequest req;
  req.svc = "caps";
  req.origin = "agent";
  return req;
}

// One question covers the whole list and comes before any network call, so a refusal means nothing
// was fetched. Devices are then asked one after another.
hostResult listOp(rcLocal& r, const base::Context& ctx, const hostAskFn& ask) {
  if (!ask("Let the agent see your devices: their names, and what each one that allows agents can do (OS, tools, "
           "signing names, attached phones). This goes to the model."))
    return hostErr("user denied");
  auto pulled = r.pull(ctx);
  std::vector<std::string> online;
  if (pulled) {
    online = *pulled;
  } else if (!base::is(pulled.error(), errLogContradicts)) {
    return hostErr(pulled.error());
  }
  // The copy keeps the iterator found below valid while callService runs.
  group g = r.grp();
  json devices = json::array();
  for (const auto& row : deviceList(r, online)) {
    json d{{"name", row.name}, {"kind", row.kind}, {"online", row.online}, {"this_device", row.self}};
    auto it = g.Devices.find(row.id);
    // Rows that fail this test carry neither caps nor caps_error, which tells "not asked" apart
    // from "asked and failed".
    if (row.online && it != g.Devices.end() && !it->second.Revoked && asksCaps(row.kind)) {
      // Twenty seconds for each device in turn, so three silent ones can hold the answer up for a
      // minute.
      auto [cctx, cancel] = base::withTimeout(ctx, std::chrono::seconds(20));
      json caps;
      if (auto err = r.callService(cctx, it->second, caps, capsRequest())) {
        // The failure stays in its row and the list as a whole still reports ok.
        d["caps_error"] = err.text();
      } else {
        d["caps"] = caps;
      }
      cancel();
    }
    devices.push_back(std::move(d));
  }
  return json{{"ok", true}, {"devices", devices}};
}

hostResult capsOp(rcLocal& r, const base::Context& ctx, const devicesArgs& a, const hostAskFn& ask) {
  // Resolved before the question, so the person reads the name of the device found and not the
  // text the model sent.
  auto d = resolveDevice(r, ctx, a.device);
  if (!d) return hostErr(d.error());
  if (!ask("Let the agent see what " + rcClean(d->Name) +
           " can do (OS, tools, signing names, attached phones). This goes to the model."))
    return hostErr("user denied");
  json caps;
  if (auto err = r.callService(ctx, *d, caps, capsRequest())) return hostErr(err);
  return json{{"ok", true}, {"caps", caps}};
}

// Goes from resolving to checking to asking to opening. The checks come before the question so
// that nobody is asked about a command that would be refused anyway, and nothing reaches the
// device before the person agrees.
hostResult runOp(rcLocal& r, const base::Context& ctx, const devicesArgs& a, const hostAskFn& permitEvery,
                 base::Writer* live) {
  auto d = resolveDevice(r, ctx, a.device);
  if (!d) return hostErr(d.error());
  if (auto err = checkDevicesRun(a)) return hostErr(err);
  std::string where = a.cwd.empty() ? "" : " in " + a.cwd;
  // Shows the device, folder, time and command exactly as the request below uses them. A field
  // added to that request has to be added here too, or the person would agree to less than what
  // runs.
  if (!permitEvery(fmt::format("Agent wants to run on {}{} ({} s):\n{}\nIt has your permissions on that computer. "
                               "It will show there as an agent's job and go in that computer's log.",
                               d->Name, where, a.timeout, a.command)))
    return hostErr("user denied the job");
  rcRequest req;
  req.svc = "job";
  req.origin = "agent";
  req.cmd = a.command;
  req.cwd = a.cwd;
  req.timeout = a.timeout;
  rcReply reply;
  auto conn = r.openService(ctx, *d, req, &reply);
  if (!conn) return hostErr(conn.error());
  rcJobResult res;
  {
    // Closing the relay stream wakes a read that waits on it, so an ended chat never waits
    // for the job; the job's side then sees its caller gone and ends it.
    rcCloseOnDone guard(ctx, (*conn)->raw);
    // Two readers get the output: live sees all of it as it comes, with terminal escapes stripped,
    // while res keeps the tail for the model. A failed live write is ignored, so a closed view
    // does not end the job.
    res = runJobStream(**conn, kTail, [&](char, std::string_view bytes) {
      if (live) (void)live->write(stripTermEscapes(bytes));
    });
    (void)(*conn)->Close();
  }
  // ok needs both an unbroken stream and exit code 0. The tail may begin in the middle of a
  // multi-byte character, and the JSON library throws on invalid UTF-8 when it writes the text
  // out, hence the sanitizing. For 20000 bytes of output, "bytes" says 20000 and "output" holds
  // the last 16000.
  json out{{"ok", !res.err && res.code == 0},
           {"device", d->Name},
           {"exit", res.code},
           {"output", base::sanitizeUTF8(res.kept)},
           {"bytes", res.total}};
  if (res.cut) out["truncated"] = fmt::format("only the last {} bytes are shown", kTail);
  if (res.err) out["error"] = res.err.text();
  return out;
}

}  // namespace

devicesArgs readDevicesArgs(const nlohmann::json& args) {
  devicesArgs a;
  // A wrong type counts as absent and gives an empty text, so odd arguments from the model do not
  // throw here.
  auto text = [&](const char* key) {
    if (!args.is_object()) return std::string();
    auto it = args.find(key);
    return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  a.op = text("op");
  // Only a missing or non-string op means list: {"op": 7} lists, while {"op": ""} stays empty and
  // is later refused as unknown.
  if (a.op.empty() && !(args.is_object() && args.contains("op") && args["op"].is_string())) a.op = "list";
  a.device = text("device");
  a.command = text("command");
  a.cwd = text("cwd");
  // Out-of-range numbers are kept as they are; checkDevicesRun refuses them, so the model learns
  // the limit and no value is silently changed.
  a.timeout = args.is_object() ? num(args, "timeout", kRunDefault) : kRunDefault;
  return a;
}

// Returns the first rule that fails, so the order decides which message the model sees when
// several apply.
base::Error checkDevicesRun(const devicesArgs& a) {
  if (a.command.empty() || a.timeout < 1 || a.timeout > kRunMax)
    return base::errorf("command required; timeout must be 1..{} seconds", kRunMax);
  if (a.cwd.size() > kCwdMax) return base::newError("that folder name is too long to ask about");
  int breaks = 0;
  // CR and LF each count, so a CRLF line end counts twice. Twelve LF lines have 11 breaks and
  // pass; six CRLF lines have 10 and pass, but seven have 12 and are refused.
  for (char ch : a.command) breaks += ch == '\n' || ch == '\r';
  if (a.command.size() > kCommandMax || breaks > kLinesMax - 1)
    return base::errorf(
        "a command a person can read: at most {} characters and {} lines; put more in a script in the project",
        kCommandMax, kLinesMax);
  // The folder goes through the same check as the command, because a plain `ls` in a credentials
  // folder is a request for them as well.
  if (hostCredentialCommand(a.command) || (!a.cwd.empty() && hostCredentialCommand(a.cwd)))
    return base::newError("commands cannot request credentials");
  return {};
}

// Tests the causes from the most to the least specific: a problem with the group, a pending
// request to join, on but not joined, and off. Each sentence tells the model what the person can
// do, and all but the first that local commands still go through run.
std::string rcDevicesWhy(rcLocal& r) {
  rcState s = r.st();
  std::string name = rcClean(s.Name);
  if (name.empty()) name = "this computer";
  const std::string place = kPlace;
  if (std::string bad = r.bad(); !bad.empty())
    return "not run: remote control on " + name + " has a problem: " + bad + ". The person can see it " + place + ".";
  if (s.On) {
    int64_t now = std::chrono::duration_cast<std::chrono::seconds>(r.c.now().time_since_epoch()).count();
    auto text = base::readFile(r.dir + "/join.json", 1 << 20);
    // A join file that is missing, malformed or has no whole-number expiry leaves the request out,
    // and the plain "not in the group yet" sentence is used.
    std::optional<nlohmann::json> j;
    if (text)
      if (auto parsed = base::jsonParse(*text)) j = *parsed;
    if (j && j->is_object() && j->contains("expires") && (*j)["expires"].is_number_integer() &&
        (*j)["expires"].get<int64_t>() > now)
      return "not run: " + name +
             " has asked to join the person's devices and is waiting for them to approve it on their phone or "
             "another computer of theirs. Once approved, devices works here. Commands for " +
             name + " itself still go through run.";
    return "not run: remote control is on, but " + name +
           " is not in the person's device group yet, so it can't reach their other computers. The person can join "
           "it " +
           place + ". Commands for " + name + " itself still go through run.";
  }
  return "not run: remote control is off on " + name +
         ", so the devices tool can't reach the person's other computers from here. The person turns it on " + place +
         ". Commands for " + name + " itself still go through run.";
}

// Membership is settled before the arguments are read, so a computer outside the group gets the
// explanation whatever was asked, and no question is put to the person.
nlohmann::json devicesTool(client& c, const base::Context& ctx, const nlohmann::json& args,
                           const std::function<bool(const std::string&)>& ask,
                           const std::function<bool(const std::string&)>& permitEvery, base::Writer* live) {
  auto opened = openLocal(c);
  if (!opened) return hostErr(opened.error());
  rcLocal& r = **opened;
  // not_run sets this apart from a job that ran and failed.
  if (r.requireMember()) return json{{"ok", false}, {"not_run", true}, {"error", rcDevicesWhy(r)}};
  devicesArgs a = readDevicesArgs(args);
  if (a.op == "list") return listOp(r, ctx, ask);
  if (a.op == "caps") return capsOp(r, ctx, a, ask);
  if (a.op == "run") return runOp(r, ctx, a, permitEvery, live);
  return hostErr(fmt::format("unknown op {} (list, caps, run)", base::quote(a.op)));
}

}  // namespace vxm

// Peer calls: one task for another agent program, its stream of events read into an answer.
#include "agents/peer.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/accounts.h"
#include "base/json.h"
#include "base/text.h"
#include "core/client.h"
#include "core/exitcode.h"
#include "plat/fd.h"
#include "plat/proc.h"
#include "plat/signals.h"

namespace vxm {

namespace {

using steady = std::chrono::steady_clock;

// Used when a request gives zero or fewer seconds, and by peerToolRun when its arguments have no
// "secs".
constexpr int64_t kDefaultSecs = 600;
// 16 MiB for a single line of output. A longer one ends the reading of events for the whole run,
// though what was gathered before it is kept.
constexpr size_t kLineMax = 16u << 20;
constexpr size_t kReplyMax = 16000;
// Bytes of error output kept, counted from its start; the rest is still read, then dropped.
constexpr size_t kErrKeep = 16000;

// Names must be in upper case here, because peerEnv folds a name before looking it up. PATH is
// absent on purpose of the lookup: peerEnv adds its own.
const std::vector<std::string_view> kBaseVars = {
    "HOME",     "USER",         "LOGNAME",     "LANG",         "LC_ALL",      "TMPDIR",  "TMP",     "TEMP",
    "SHELL",    "USERPROFILE",  "APPDATA",     "LOCALAPPDATA", "SYSTEMROOT",  "COMSPEC", "PATHEXT", "HOMEDRIVE",
    "HOMEPATH", "PROGRAMFILES", "PROGRAMDATA", "WINDIR",       "SYSTEMDRIVE", "TERM"};

std::vector<std::string_view> prefixesOf(std::string_view id) {
  if (id == "claude") return {"ANTHROPIC_", "CLAUDE_"};
  if (id == "codex") return {"OPENAI_", "CODEX_"};
  if (id == "grok") return {"XAI_", "GROK_"};
  if (id == "agy") return {"GEMINI_", "GOOGLE_", "AGY_"};
  if (id == "gemini") return {"GEMINI_", "GOOGLE_"};
  // An unknown program gets no prefixes, so peerEnv then passes on just the base names from the
  // run's environment.
  return {};
}

// Values print as text the way the programs' own JSON would show them.
std::string asText(const nlohmann::json& v) {
  // A string comes back without quotes, null as "<nil>", and other values as compact JSON.
  if (v.is_null()) return "<nil>";
  if (v.is_string()) return v.get<std::string>();
  return base::jsonEncode(v, false, false);
}

// The pointer leads into o, so it holds only while o lives unchanged. Null means either that o is
// not an object or that the key is missing.
const nlohmann::json* member(const nlohmann::json& o, const char* key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

// A value of another type reads like a missing one: {"text":7} gives an empty string, so callers
// need a single test.
std::string str(const nlohmann::json& o, const char* key) {
  const nlohmann::json* v = member(o, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// A leading "-" could make the called program read the text as an option. Empty text passes, as an
// empty model is valid; callers test for an empty task themselves.
bool taskRefused(std::string_view s) { return !s.empty() && s.front() == '-'; }

}  // namespace

// Empty texts and zero token counts are left out, but cost_usd is always written: null says that
// no cost was reported, which differs from a reported 0.
nlohmann::ordered_json peerResultJSON(const peerResult& r) {
  nlohmann::ordered_json j;
  j["ok"] = r.OK;
  j["provider"] = r.Provider;
  if (!r.Reply.empty()) j["reply"] = r.Reply;
  if (!r.Session.empty()) j["session"] = r.Session;
  if (r.CostUSD) j["cost_usd"] = *r.CostUSD;
  else j["cost_usd"] = nullptr;
  j["cost_note"] = r.CostNote;
  if (r.TokensIn) j["tokens_in"] = r.TokensIn;
  if (r.TokensOut) j["tokens_out"] = r.TokensOut;
  j["secs"] = r.Secs;
  if (!r.Error.empty()) j["error"] = r.Error;
  return j;
}

// Goes from the plainest reason to the finest: unknown program, program not found, then
// peerAllowed, which weighs the account entry, a stored key and a found sign-in. Its reason
// becomes the error text.
base::Result<const provider*> peerCheck(std::string_view id) {
  const provider* row = providerByID(id);
  if (!row)
    return std::unexpected(base::errorf("unknown agent {} (claude, codex, grok, agy, gemini)", base::quote(id)));
  if (findExe(row->Cmd).empty())
    return std::unexpected(
        base::errorf("{} is not installed on this computer: Settings > Accounts has a one-tap install", row->Name));
  bool signedIn = providerLoginFound(*row).first;
  bool keyHere = fileKeys::has(row->ID);
  auto [entries, unofficial] = accountsLoad();
  (void)unofficial;
  accountEntry e;
  // With no stored entry, e keeps its default values and peerAllowed judges those.
  if (auto it = entries.find(row->ID); it != entries.end()) e = it->second;
  auto [ok, why] = peerAllowed(*row, e, keyHere, signedIn);
  if (!ok) return std::unexpected(base::newError(why));
  return row;
}

// Builds the arguments after the program name. Each entry is passed as its own argument, so spaces
// in the task need no quoting. The callers must already have refused a task or model that begins
// with "-".
std::vector<std::string> peerArgv(const provider& row, const peerRequest& req) {
  std::vector<std::string> a;
  const std::string& id = row.ID;
  if (id == "codex") {
    // Codex runs in its own sandbox in both modes; Write just chooses which one.
    a = {"exec", "--json", "--skip-git-repo-check", "--sandbox", req.Write ? "workspace-write" : "read-only"};
  } else {
    a = {"-p", req.Task, "--output-format", "stream-json"};
    // Claude's -p mode accepts the stream-json format only together with --verbose.
    if (id == "claude") a.push_back("--verbose");
    if (req.Write) {
      if (id == "claude" || id == "grok") a.insert(a.end(), {"--permission-mode", "acceptEdits"});
      else if (id == "agy") a.push_back("--dangerously-skip-permissions");
      else if (id == "gemini") a.insert(a.end(), {"--approval-mode", "auto_edit"});
    }
  }
  if (!req.Model.empty()) a.insert(a.end(), {"--model", req.Model});
  // Codex takes the task as a positional argument, so it goes last, after --model; the others
  // received it beside -p.
  if (id == "codex") a.push_back(req.Task);
  return a;
}

// Works as an allow list: a variable is dropped unless its name is a base name or starts with one
// of the program's prefixes. For codex, OPENAI_API_KEY stays and ANTHROPIC_API_KEY goes.
std::vector<std::string> peerEnv(const provider& row) {
  std::vector<std::string_view> pre = prefixesOf(row.ID);
  std::vector<std::string> out;
  for (const auto& e : runEnvironment()) {
    std::string name = e.substr(0, e.find('='));
    // Only the copy used for the comparison is folded to upper case; the entry itself is passed on
    // with its own spelling.
    for (char& ch : name)
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    bool keep = std::ranges::find(kBaseVars, name) != kBaseVars.end();
    for (auto p : pre) keep = keep || base::hasPrefix(name, p);
    if (keep) out.push_back(e);
  }
  out.push_back("PATH=" + builtPath());
  // Account variables are added after the filter, so they need not match any prefix.
  for (auto& e : accountEnv(row)) out.push_back(std::move(e));
  return out;
}

std::string trimStep(std::string_view text) {
  std::string out;
  for (const auto& w : base::fields(text)) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  // 97 bytes and three dots make exactly 100, so a text of 101 bytes comes back as 100 while one
  // of 100 stays whole.
  if (out.size() > 100) out = out.substr(0, 97) + "...";
  return out;
}

// Folds one event into r and returns the step to show, or an empty string for none. Reply, session
// and cost are replaced by later events, while token counts add up, so events must come in stream
// order.
std::string peerEvent(const nlohmann::json& ev, peerResult& r) {
  if (!ev.is_object()) return "";
  // Read from an event of any type. A later key in this list wins, so
  // {"result":"a","text":"b","response":"c"} leaves "c"; empty text never wipes an earlier reply.
  for (const char* k : {"result", "text", "response"})
    if (std::string s = str(ev, k); !s.empty()) r.Reply = s;
  for (const char* k : {"session_id", "sessionId", "conversation_id", "thread_id"})
    if (std::string s = str(ev, k); !s.empty()) r.Session = s;
  if (const nlohmann::json* u = member(ev, "usage"); u && u->is_object()) {
    // Counts another program wrote: one no turn could reach is left out, and the sums stop at
    // a ceiling, so neither the conversion nor the adding can overflow.
    auto add = [&](const char* k, int64_t& to) {
      // A double holds 10^15 exactly, and two values of that size add up to far less than an
      // int64_t can hold.
      constexpr int64_t kMost = 1'000'000'000'000'000;
      const nlohmann::json* n = member(*u, k);
      if (!n || !n->is_number()) return;
      double v = n->get<double>();
      // Written as a negated range so that NaN fails it too. A count of -5 is left out, and 2.9 is
      // added as 2.
      if (!(v >= 0 && v <= static_cast<double>(kMost))) return;
      to = std::min(to + static_cast<int64_t>(v), kMost);
    };
    add("input_tokens", r.TokensIn);
    add("output_tokens", r.TokensOut);
  }
  // The last cost reported replaces the earlier ones; it is not summed.
  if (const nlohmann::json* c = member(ev, "total_cost_usd"); c && c->is_number()) r.CostUSD = c->get<double>();
  // The result text serves twice: the loop above has already made it the reply, and here it
  // becomes the error as well.
  if (const nlohmann::json* e = member(ev, "is_error"); e && e->is_boolean() && e->get<bool>()) {
    std::string res = str(ev, "result");
    r.Error = res.empty() ? "the CLI reported an error" : res;
  }
  std::string type = str(ev, "type");
  if (type == "error" || type == "turn.failed") {
    std::string msg = str(ev, "message");
    // An event with no message leaves its type as the error, for example "turn.failed".
    r.Error = msg.empty() ? type : hostSafe(msg);
    return "";
  }
  if (type == "assistant") {
    const nlohmann::json* msg = member(ev, "message");
    const nlohmann::json* content = msg ? member(*msg, "content") : nullptr;
    if (!content || !content->is_array()) return "";
    const nlohmann::json *tool = nullptr, *text = nullptr;
    for (const auto& item : *content) {
      std::string t = str(item, "type");
      // The last tool in the message wins, while for text the first one does. A tool is preferred
      // over text as the step.
      if (t == "tool_use") tool = &item;
      if (t == "text" && !text) text = &item;
    }
    if (tool) {
      const nlohmann::json* n = member(*tool, "name");
      return n ? asText(*n) : "<nil>";
    }
    if (text) {
      const nlohmann::json* t = member(*text, "text");
      return t ? asText(*t) : "<nil>";
    }
    return "";
  }
  if (type == "item.started" || type == "item.completed") {
    const nlohmann::json* item = member(ev, "item");
    if (!item || !item->is_object()) return "";
    const nlohmann::json* text = member(*item, "text");
    // Each agent message replaces the one before, so the final message is what remains as the
    // reply.
    if (str(*item, "type") == "agent_message" && text && text->is_string()) r.Reply = text->get<std::string>();
    // A command is returned for the started and the completed event alike; without a command, only
    // the completed one gives a step, the item's type.
    if (const nlohmann::json* cmd = member(*item, "command"); cmd && cmd->is_string()) return cmd->get<std::string>();
    if (type == "item.completed") {
      const nlohmann::json* t = member(*item, "type");
      return t ? asText(*t) : "<nil>";
    }
  }
  return "";
}

// Starts the program and follows both its pipes and its end in a single poll loop until all three
// are over, the time limit passes or ctx is cancelled. It then kills what remains, settles the
// reply, the error and the cost note in that order. It does not call peerCheck, so a caller must
// have done so.
peerResult peerRun(const base::Context& ctx, const provider& row, const peerRequest& req) {
  peerResult r;
  r.Provider = req.Provider;
  // Stands unless the run reports a cost or tokens; both are looked at after the loop.
  r.CostNote = "unknown: " + row.Name + " did not report a cost";
  const auto began = steady::now();
  const int64_t secs = req.Secs > 0 ? req.Secs : kDefaultSecs;
  // Measured on the steady clock, so a change of the system time does not move the limit.
  const auto deadline = began + std::chrono::seconds(secs);
  // OK follows from Error alone, so this must run after the last change to Error; the early
  // failures return through it too.
  auto finish = [&] {
    r.Secs = std::chrono::duration<double>(steady::now() - began).count();
    r.OK = r.Error.empty();
    return r;
  };

  plat::Pipe out, err;
  if (plat::SysError e = plat::makePipe(out); e) {
    r.Error = "pipe: " + e.text();
    return finish();
  }
  if (plat::SysError e = plat::makePipe(err); e) {
    r.Error = "pipe: " + e.text();
    return finish();
  }
  plat::SpawnOptions o;
  o.program = findExe(row.Cmd);
  o.args = peerArgv(row, req);
  o.env = peerEnv(row);
  o.cwd = req.Dir;
  o.nullStdio = true;
  o.stdoutFd = out.write.get();
  o.stderrFd = err.write.get();
  // A group of its own lets killGroup below reach the program's children without touching this
  // process.
  o.newProcessGroup = true;
  plat::Process proc;
  // Looked up again here, since the program may have gone after peerCheck found it.
  if (o.program.empty()) {
    r.Error = row.Name + " is not installed on this computer";
    return finish();
  }
  if (plat::SysError e = plat::startChild(o, proc); e) {
    r.Error = "start " + row.Cmd + ": " + e.text();
    return finish();
  }
  // The child has its own copies. If this process kept the write ends open, the reads would never
  // see the end of the output.
  out.write.reset();
  err.write.reset();
  if (req.Step) req.Step(row.Name + " started");

  std::vector<std::string> plain;
  std::string line, errText;
  bool lineTooLong = false, outOpen = true, errOpen = true, ended = false, limitPassed = false, cancelled = false;
  plat::ExitStatus st;
  auto takeLine = [&](std::string_view l) {
    if (lineTooLong) return;
    auto ev = base::jsonParse(l);
    // Only a JSON object counts as an event. Text that does not parse, and JSON such as [1] or 7,
    // is kept as plain output.
    if (ev && ev->is_object()) {
      std::string step = peerEvent(*ev, r);
      if (!step.empty() && req.Step)
        if (std::string t = trimStep(step); !t.empty()) req.Step(t);
      return;
    }
    std::string_view t = base::trimSpace(l);
    if (t.empty()) return;
    // The line is kept as it came, inner spaces included; only the step shown is trimmed. Blank
    // lines were dropped above.
    plain.emplace_back(l);
    if (req.Step) req.Step(trimStep(t));
  };
  std::array<char, 65536> buf;
  // The program's end and the closing of its pipes can come in any order, so each has its own
  // flag.
  while (outOpen || errOpen || !ended) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
    // The time left is cut down to whole milliseconds, so less than one counts as passed.
    if (left <= 0) {
      limitPassed = true;
      break;
    }
    if (ctx.done()) {
      cancelled = true;
      break;
    }
    // Rebuilt in each round because pollReadable answers with an index into it, and closed or
    // finished sources must no longer be listed.
    std::vector<int> watch;
    if (outOpen) watch.push_back(out.read.get());
    if (errOpen) watch.push_back(err.read.get());
    if (!ended) watch.push_back(proc.pidfd.get());
    if (ctx.fd() >= 0) watch.push_back(ctx.fd());
    // Once the program has ended, its output is read until closed: something it left behind
    // that holds the pipes open is ended with its group below.
    int wait = static_cast<int>(std::min<int64_t>(left, ended ? 250 : 1000));
    int ready = plat::pollReadable(watch, wait);
    // Nothing was ready. While the program runs, this goes back to check the limit and ctx; once
    // it has ended, it gives up on pipes that something else still holds open.
    if (ready < 0) {
      if (ended) break;
      continue;
    }
    int fd = watch[static_cast<size_t>(ready)];
    if (fd == ctx.fd()) continue;  // seen at the top
    if (fd == proc.pidfd.get()) {
      // Collects the exit status. Setting ended takes the descriptor off the watch list and
      // prevents a second wait after the loop.
      st = plat::waitProcess(proc);
      ended = true;
      continue;
    }
    auto got = plat::readSome(fd, buf);
    // A read error closes that side just as its end does, so the loop cannot spin on it.
    if (got.err || got.n == 0) {
      (fd == out.read.get() ? outOpen : errOpen) = false;
      continue;
    }
    std::string_view chunk(buf.data(), static_cast<size_t>(got.n));
    if (fd == err.read.get()) {
      // With 15990 bytes kept and 50 arriving, 10 are added and the other 40 dropped.
      if (errText.size() < kErrKeep) errText.append(chunk.substr(0, kErrKeep - errText.size()));
      continue;
    }
    // After a line past the limit the rest of the output is read and dropped, so the program
    // never blocks on a full pipe and the call ends when it does.
    if (lineTooLong) continue;
    // Reads do not respect line ends, so `line` carries an unfinished piece to the next read:
    // "ab\ncd" hands over "ab" and leaves "cd" waiting.
    size_t start = 0;
    while (start < chunk.size()) {
      size_t nl = chunk.find('\n', start);
      if (nl == std::string_view::npos) {
        line.append(chunk.substr(start));
        // Checked on unfinished lines too, so an endless line never holds more than the limit plus
        // one read of 65536 bytes.
        if (line.size() > kLineMax) {
          lineTooLong = true;
          line.clear();
          // clear() alone would keep the large buffer for the rest of the run.
          line.shrink_to_fit();
        }
        break;
      }
      line.append(chunk.substr(start, nl - start));
      start = nl + 1;
      if (line.size() > kLineMax) {
        lineTooLong = true;
      } else {
        takeLine(line);
      }
      line.clear();
      if (lineTooLong) break;
    }
  }
  // The last line may lack a newline. After a limit or a cancel it may have been cut midway, so it
  // is left out.
  if (!lineTooLong && !line.empty() && !limitPassed && !cancelled) takeLine(line);
  // This also applies when the program has ended but a pipe is still open, which means that a
  // child it left behind holds it.
  if (!ended || outOpen || errOpen) {
    plat::killGroup(proc.pid, plat::sigKill);
    if (!ended) {
      plat::killPid(proc.pid, plat::sigKill);
      // The killed program must still be waited for, or it would remain as a zombie.
      st = plat::waitProcess(proc);
    }
  }

  // Plain lines serve as the reply only when no event supplied one, so stray output never mixes
  // with a real answer.
  if (r.Reply.empty() && !plain.empty()) {
    for (size_t i = 0; i < plain.size(); i++) r.Reply += (i ? "\n" : "") + plain[i];
  }
  if (r.Reply.size() > kReplyMax) r.Reply = r.Reply.substr(0, kReplyMax) + "\n[cut]";
  r.Reply = hostSafe(r.Reply);

  bool failed = st.signal != 0 || st.code != 0;
  // A limit or cancel comes first, because the kill signal it causes would otherwise be reported
  // as the failure. An error from an event is kept over the exit status, and it fails the run even
  // when the program exits with 0.
  if (limitPassed) {
    r.Error = fmt::format("stopped after {} s", secs);
  } else if (cancelled) {
    r.Error = ctx.err() ? ctx.err().text() : "cancelled";
  } else if (failed && r.Error.empty()) {
    std::string said = hostSafe(base::trimSpace(errText));
    r.Error = !said.empty() ? said
              : st.signal   ? fmt::format("signal: {}", st.signal)
                            : fmt::format("exit status {}", st.code);
  }
  finish();
  // A reported cost of 0.25 is shown as $0.2500; token counts are mentioned only when there is no
  // cost.
  if (r.CostUSD) r.CostNote = fmt::format("${:.4f}, as {} reports it", *r.CostUSD, row.Name);
  else if (r.TokensIn + r.TokensOut > 0)
    r.CostNote = fmt::format("unknown in money: {} reports {} tokens in, {} out", row.Name, r.TokensIn, r.TokensOut);
  return r;
}

base::Error othersAllowed(const std::string& id) {
  auto row = peerCheck(id);
  return row ? base::Error() : row.error();
}

// Options must come before the task. The first word that is not an option starts it, so in `codex
// fix --write` the last word is part of the task. The outcome is printed as one JSON line even
// when the call is refused by peerCheck.
base::Error othersCall(client& c, const std::vector<std::string>& args) {
  const char* usage = "vxm others call PROVIDER [--write] [--cwd DIR] [--model M] [--secs N] TASK";
  if (args.empty()) return errUsage("{}", usage);
  peerRequest req;
  req.Provider = args[0];
  size_t i = 1;
  auto bad = [&](const std::string& text) {
    (void)c.stderr_->write(text + "\n" + usage + "\n");
    return coded(2, base::newError(text));
  };
  for (; i < args.size(); i++) {
    std::string a = args[i];
    if (a == "--") {
      i++;
      break;
    }
    // A lone "-" also ends the options; it then begins the task, which taskRefused turns down.
    if (a.size() < 2 || a[0] != '-') break;
    std::string name = a, value;
    bool hasValue = false;
    // Split at the first "=", so a value may itself contain one.
    if (size_t eq = a.find('='); eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      hasValue = true;
    }
    // Folds "--model" into "-model", so both spellings reach the same comparisons.
    if (base::hasPrefix(name, "--")) name = name.substr(1);
    if (name == "-write") {
      // The bare option means true; with a value, only "true" and "1" do.
      req.Write = !hasValue || value == "true" || value == "1";
      continue;
    }
    if (name != "-cwd" && name != "-model" && name != "-secs") return bad("flag provided but not defined: " + name);
    if (!hasValue) {
      if (i + 1 >= args.size()) return bad("flag needs an argument: " + name);
      value = args[++i];
    }
    if (name == "-cwd") req.Dir = value;
    else if (name == "-model") req.Model = value;
    else {
      // Nine digits at most keep stoll within range. A 0 is accepted and makes peerRun use the
      // default.
      if (!base::allDigits(value) || value.empty() || value.size() > 9)
        return bad("invalid value " + base::quote(value) + " for flag -secs: parse error");
      req.Secs = std::stoll(value);
    }
  }
  std::vector<std::string> words(args.begin() + static_cast<long>(std::min(i, args.size())), args.end());
  for (const auto& w : words) req.Task += (req.Task.empty() ? "" : " ") + w;
  if (base::trimSpace(req.Task).empty()) return base::newError("vxm others call: no task");
  if (taskRefused(req.Task)) return base::newError("a task may not begin with \"-\"");
  if (taskRefused(req.Model)) return base::newError("a model may not begin with \"-\"");
  if (req.Dir.empty()) {
    std::error_code ec;
    req.Dir = std::filesystem::current_path(ec).string();
  }
  peerResult r;
  // The refusal takes the same JSON shape as a run. Its cost note is empty because no program was
  // started.
  if (auto row = peerCheck(req.Provider); !row) {
    r.Provider = req.Provider;
    r.Error = row.error().text();
    r.CostNote = "";
  } else {
    // Steps go to the error stream, so standard output holds nothing but the result.
    req.Step = [&c](const std::string& s) { (void)c.stderr_->write(s + "\n"); };
    r = peerRun(base::Context::background(), **row, req);
  }
  if (base::Error err = c.stdout_->write(base::jsonEncode(peerResultJSON(r), false, false) + "\n")) return err;
  if (!r.OK) return base::makeError<exitError>(1);
  return {};
}

// Checks come in a fixed order: task, setting, leading "-", write mode, the person's answer, then
// the seconds. The person is therefore not asked about a call that an earlier check refuses.
hostResult peerToolRun(hostTools& t, const base::Context& ctx, const hostResult& args) {
  auto get = [&](const char* k) {
    // A missing key and a value of another type both read as empty, so a non-string task gives
    // "task required".
    return args.is_object() && args.contains(k) && args[k].is_string() ? args[k].get<std::string>() : std::string();
  };
  std::string id = get("provider"), task = get("task"), model = get("model");
  if (base::trimSpace(task).empty()) return hostErr("task required");
  auto row = peerCheck(id);
  if (!row)
    return {{"ok", false},
            {"error", hostSafe(row.error().text())},
            {"note_machine",
             "No project content went to " + id + ". Do the work another way, or tell the user what the setting is."}};
  if (taskRefused(task)) return hostErr("a task may not begin with \"-\"");
  if (taskRefused(model)) return hostErr("a model may not begin with \"-\"");
  bool write = args.contains("write") && args["write"].is_boolean() && args["write"].get<bool>();
  // agy's write mode turns every permission check off; the box's model never gets that.
  if (write && (*row)->ID == "agy") return hostErr("write calls to Antigravity are not allowed from Vxm OS");
  const provider& p = **row;
  std::string title = write ? "Call " + p.Name + " on this folder, and let it change files:"
                            : "Call " + p.Name + " on this folder, read-only:";
  std::string card = "Send to " + p.Company + ": " + title + "\n" + t.root + "\n\n" + trimStep(task);
  if (!t.ask("peer", p.Company, card, false)) return {{"ok", false}, {"error", "user denied the call"}};
  int64_t secs = kDefaultSecs;
  // A model may send the number as text, so "30" works like 30. Other types and other text become
  // 0, which the range check refuses.
  if (args.contains("secs")) {
    const auto& s = args["secs"];
    if (s.is_number_integer()) secs = s.get<int64_t>();
    else if (s.is_number_float()) secs = static_cast<int64_t>(s.get<double>());
    else if (s.is_string() && base::allDigits(s.get<std::string>()) && !s.get<std::string>().empty() &&
             s.get<std::string>().size() < 10)
      secs = std::stoll(s.get<std::string>());
    else secs = 0;
  }
  if (secs < 1 || secs > 1800) return hostErr("secs: 1..1800");
  peerRequest req{.Provider = id, .Task = task, .Dir = t.root, .Model = model, .Write = write, .Secs = secs};
  base::Writer* log = t.log.get();
  // The writer is captured as a plain pointer; the steps are called only while peerRun runs,
  // within the life of t.
  if (log) req.Step = [log, id](const std::string& s) { (void)log->write("vxm host: " + id + ": " + s + "\n"); };
  peerResult r = peerRun(ctx, p, req);
  if (log) (void)log->write(fmt::format("vxm host: {} done in {:.0f} s, cost {}\n", id, r.Secs, r.CostNote));
  hostResult out = {{"ok", r.OK}, {"provider", id}, {"output", r.Reply}, {"cost", r.CostNote}, {"secs", r.Secs}};
  if (!r.Session.empty()) out["session"] = r.Session;
  // The text of an is_error event reaches r.Error without hostSafe, so it is applied here; the
  // reply already went through it in peerRun.
  if (!r.Error.empty()) out["error"] = hostSafe(r.Error);
  return out;
}

}  // namespace vxm

// Background commands that hold an update: the shells an agent program started and that still
// run, found by walking each live tab's process tree, remembered per tab until they settle.
#include <algorithm>
#include <deque>
#include <set>

#include "base/text.h"
#include "keeper.h"
#include "plat/fs.h"
#include "plat/procinfo.h"
#include "plat/ptyjob.h"
#include "plat/signals.h"

namespace vxm {

namespace {

const std::set<std::string>& shells() {
  static const std::set<std::string> s = {"bash", "sh", "zsh", "dash", "fish", "ksh", "powershell", "pwsh", "wsl"};
  return s;
}
const std::set<std::string>& agentNames() {
  static const std::set<std::string> s = {"claude", "codex",        "gemini", "grok", "agy",   "qwen",  "opencode",
                                          "aider",  "cursor-agent", "goose",  "amp",  "crush", "droid", "agent"};
  return s;
}
const std::set<std::string>& consoleHosts() {
  static const std::set<std::string> s = {"conhost", "wslhost", "openconsole"};
  return s;
}

// The child links of a table: a row is its recorded parent's child unless the parent id is its
// own, or the parent started after it (the id was reused).
struct tableIndex {
  const std::vector<procRow>& rows;
  std::map<int, size_t> byPid;
  std::map<int, std::vector<size_t>> kids;

  explicit tableIndex(const std::vector<procRow>& r) : rows(r) {
    for (size_t i = 0; i < rows.size(); i++) byPid.emplace(rows[i].Pid, i);
    for (size_t i = 0; i < rows.size(); i++) {
      const procRow& c = rows[i];
      if (c.PPid == c.Pid) continue;
      auto p = byPid.find(c.PPid);
      if (p != byPid.end()) {
        const procRow& par = rows[p->second];
        if (par.Start != 0 && c.Start != 0 && c.Start < par.Start) continue;
      }
      kids[c.PPid].push_back(i);
    }
  }
  const std::vector<size_t>& children(int pid) const {
    static const std::vector<size_t> none;
    auto it = kids.find(pid);
    return it == kids.end() ? none : it->second;
  }
  const procRow* row(int pid) const {
    auto it = byPid.find(pid);
    return it == byPid.end() ? nullptr : &rows[it->second];
  }
};

std::vector<procRow> treeOf(const tableIndex& ix, int root) {
  std::vector<procRow> out;
  std::set<int> seen{root};
  std::deque<int> q{root};
  while (!q.empty()) {
    int p = q.front();
    q.pop_front();
    for (size_t i : ix.children(p)) {
      const procRow& r = ix.rows[i];
      if (!seen.insert(r.Pid).second) continue;
      out.push_back(r);
      q.push_back(r.Pid);
    }
  }
  return out;
}

int bgAgent(const tableIndex& ix, const std::vector<procRow>& tree, int root) {
  const procRow* r = ix.row(root);
  if (r && agentNames().count(procBase(r->Name))) return root;
  for (const auto& t : tree)
    if (agentNames().count(procBase(t.Name))) return t.Pid;
  auto nodeish = [](const std::string& n) { return n == "node" || n == "bun"; };
  if (r && nodeish(procBase(r->Name))) return root;
  for (const auto& t : tree)
    if (nodeish(procBase(t.Name))) return t.Pid;
  return root;
}

// Replaces the quote runs that an eval'd script uses for a literal single quote.
std::string evalBody(std::string_view after) {
  const char mark = '\x01';
  std::string s(after);
  for (const std::string_view from : {std::string_view("'\\''"), std::string_view("'\"'\"'")}) {
    size_t at;
    while ((at = s.find(from)) != std::string::npos) s.replace(at, from.size(), 1, mark);
  }
  if (size_t q = s.find('\''); q != std::string::npos) s.resize(q);
  for (char& c : s)
    if (c == mark) c = '\'';
  return std::string(base::trimSpace(s));
}

std::string joinWords(const std::vector<std::string>& w, size_t from) {
  std::string out;
  for (size_t i = from; i < w.size(); i++) {
    if (i > from) out += ' ';
    out += w[i];
  }
  return out;
}

}  // namespace

std::string procBase(std::string_view name) {
  std::string s(name);
  std::replace(s.begin(), s.end(), '\\', '/');
  if (size_t sl = s.rfind('/'); sl != std::string::npos) s = s.substr(sl + 1);
  s = base::lower(s);
  if (base::hasSuffix(s, ".exe")) s.resize(s.size() - 4);
  return s;
}

std::vector<procRow> procTree(const std::vector<procRow>& rows, int root) { return treeOf(tableIndex(rows), root); }

std::vector<procRow> procChildren(const std::vector<procRow>& rows, int pid) {
  tableIndex ix(rows);
  std::vector<procRow> out;
  for (size_t i : ix.children(pid)) out.push_back(rows[i]);
  return out;
}

std::vector<procRow> bgCommandsIn(const std::vector<procRow>& rows, int root, const std::vector<int>* jobPids) {
  tableIndex ix(rows);
  std::vector<procRow> tree = treeOf(ix, root);
  int agent = bgAgent(ix, tree, root);
  std::vector<procRow> out;
  const procRow* ar = ix.row(agent);
  if (agent == root && ar && procBase(ar->Name) == "wsl") return out;

  std::set<int> agentAbove;  // the agent's ancestors: a shell that started the agent is not its command
  for (const procRow* p = ar; p;) {
    const procRow* up = ix.row(p->PPid);
    if (!up || up->Pid == p->Pid || agentAbove.count(up->Pid)) break;
    agentAbove.insert(up->Pid);
    p = up;
  }
  std::function<void(int, int)> walk = [&](int pid, int depth) {
    if (depth > 33) return;
    for (size_t i : ix.children(pid)) {
      const procRow& c = rows[i];
      std::string base = procBase(c.Name);
      if (shells().count(base) && !agentNames().count(base) && c.Pid != agent && !agentAbove.count(c.Pid)) {
        out.push_back(c);
        continue;
      }
      walk(c.Pid, depth + 1);
    }
  };
  walk(agent, 1);

  if (jobPids && !jobPids->empty()) {
    std::set<int> job(jobPids->begin(), jobPids->end());
    std::set<int> inTree{root};
    for (const auto& t : tree) inTree.insert(t.Pid);
    for (const auto& r : rows) {
      if (!job.count(r.Pid) || inTree.count(r.Pid) || consoleHosts().count(procBase(r.Name))) continue;
      const procRow* par = ix.row(r.PPid);
      bool top = !par || !job.count(r.PPid) || (par->Start != 0 && r.Start != 0 && par->Start > r.Start);
      if (top) out.push_back(r);
    }
  }
  return out;
}

std::vector<std::string> cmdFields(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  bool inWord = false;
  char quote = 0;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (quote) {
      if (c == quote) {
        quote = 0;
      } else if (c == '\\' && quote == '"' && i + 1 < s.size() && s[i + 1] == '"') {
        cur += '"';
        i++;
      } else {
        cur += c;
      }
      continue;
    }
    if (c == ' ' || c == '\t') {
      if (inWord) out.push_back(cur);
      cur.clear();
      inWord = false;
      continue;
    }
    inWord = true;
    if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '\\' && i + 1 < s.size() && s[i + 1] == '"') {
      cur += '"';
      i++;
    } else {
      cur += c;
    }
  }
  if (inWord) out.push_back(cur);
  return out;
}

std::string cmdWords(std::string_view cmdline) {
  std::string text(base::trimSpace(cmdline));
  for (int pass = 0; pass < 4 && !text.empty(); pass++) {
    if (size_t at = text.find("eval '"); at != std::string::npos) {
      text = evalBody(std::string_view(text).substr(at + 6));
      continue;
    }
    auto w = cmdFields(text);
    if (w.empty()) break;
    bool next = false;
    if (shells().count(procBase(w[0]))) {
      for (size_t i = 1; i < w.size(); i++) {
        std::string lw = base::lower(w[i]);
        if (lw == "-c" || lw == "-lc" || lw == "-ic" || lw == "-command" || lw == "-e" || lw == "--exec" ||
            lw == "--") {
          if (i + 1 < w.size()) {
            text = std::string(base::trimSpace(joinWords(w, i + 1)));
            next = true;
          }
          break;
        }
        if (lw == "-d" || lw == "--distribution" || lw == "-u" || lw == "--user" || lw == "--cd") i++;
      }
    }
    if (next) continue;
    w[0] = procBase(w[0]);
    text = joinWords(w, 0);
    break;
  }
  auto words = base::fields(text);
  if (words.size() > 2 && words[0] == "cd") {
    size_t cut = text.find_first_of(";&");
    if (cut != std::string::npos) {
      text = text.substr(cut);
      size_t k = text.find_first_not_of(";& ");
      text = k == std::string::npos ? std::string() : text.substr(k);
    }
    words = base::fields(text);
  }
  std::string out;
  size_t keep = std::min<size_t>(words.size(), 6);
  for (size_t i = 0; i < keep; i++) {
    if (i) out += ' ';
    out += words[i];
  }
  if (words.size() > 6) out += " ...";
  if (out.size() > 60) out = out.substr(0, 57) + "...";
  return out;
}

wslRows wslBgRows(std::string_view out) {
  wslRows r;
  char section = 0;
  std::string all(out);
  all.erase(std::remove(all.begin(), all.end(), '\r'), all.end());
  size_t at = 0;
  while (at <= all.size()) {
    size_t nl = all.find('\n', at);
    std::string line = all.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? all.size() + 1 : nl + 1;
    if (line == "E") {
      r.complete = true;
      continue;
    }
    if (line == "K" || line == "S") {
      section = line[0];
      continue;
    }
    if (section == 'K') {
      std::string p = line;
      if (base::hasPrefix(p, "/proc/")) p = p.substr(6);
      if (base::hasSuffix(p, "/environ")) p.resize(p.size() - 8);
      if (base::allDigits(p) && p.size() < 10) r.keyed.push_back(std::stoi(p));
    } else if (section == 'S') {
      size_t open = line.find('('), close = line.rfind(')');
      if (open == std::string::npos || close == std::string::npos || close < open) continue;
      std::string id(base::trimSpace(line.substr(0, open)));
      auto rest = base::fields(line.substr(close + 1));
      if (!base::allDigits(id) || id.size() >= 10 || rest.size() < 20 || !base::allDigits(rest[1]) ||
          rest[1].size() >= 10 || !base::allDigits(rest[19]) || rest[19].size() > 18)
        continue;
      r.rows.push_back(
          procRow{std::stoi(id), std::stoi(rest[1]), line.substr(open + 1, close - open - 1), std::stoll(rest[19])});
    }
  }
  return r;
}

std::vector<procRow> procTable() {
  std::vector<procRow> out;
  for (const auto& p : plat::procList())
    out.push_back(procRow{p.pid, p.ppid, p.comm, plat::startTicksToUnixNs(p.startTicks)});
  return out;
}

std::string procArgs(int pid) { return plat::procCmdline(pid); }

std::vector<std::string> deskWslNames() { return {}; }

bgSlots& bgSlot() {
  static bgSlots s{procTable, procArgs, [](const std::string&, const std::string&) { return std::vector<bgCmd>{}; }};
  return s;
}

ojson bgTabsJSON(const std::vector<bgTab>& tabs, bool nullWhenEmpty) {
  if (tabs.empty()) return nullWhenEmpty ? ojson(nullptr) : ojson::array();
  ojson a = ojson::array();
  for (const auto& t : tabs) {
    ojson cmds = ojson::array();
    for (const auto& c : t.Cmds) {
      ojson o;
      o["pid"] = c.Pid;
      o["name"] = c.Name;
      o["words"] = c.Words;
      cmds.push_back(std::move(o));
    }
    ojson o;
    o["tab"] = t.ID;
    o["name"] = t.Name;
    o["cmds"] = std::move(cmds);
    a.push_back(std::move(o));
  }
  return a;
}

std::vector<bgTab> bgTabsFrom(const nlohmann::json& j) {
  std::vector<bgTab> out;
  if (!j.is_array()) return out;
  for (const auto& t : j) {
    if (!t.is_object()) continue;
    bgTab b{static_cast<int>(msgNum(t, "tab", 0)), msgStr(t, "name"), {}};
    if (auto c = t.find("cmds"); c != t.end() && c->is_array())
      for (const auto& x : *c)
        if (x.is_object())
          b.Cmds.push_back(bgCmd{static_cast<int>(msgNum(x, "pid", 0)), msgStr(x, "name"), msgStr(x, "words")});
    out.push_back(std::move(b));
  }
  return out;
}

std::string bgWaitLine(int n, const std::vector<bgTab>& tabs) {
  std::string names;
  for (size_t i = 0; i < tabs.size(); i++) names += (i ? ", " : "") + tabs[i].Name;
  return fmt::format("Update waits for {} background {} in {}", n, n == 1 ? "command" : "commands", names);
}

std::string deskTabName(const deskTab& t) { return t.Title.empty() ? fmt::format("tab {}", t.ID) : t.Title; }

std::chrono::nanoseconds deskBgSettleFor() {
  auto d = parseGoDuration(plat::getEnv("VEXMOOR_DESK_BG_SETTLE"));
  if (!d || d->count() < 0) return std::chrono::seconds(30);
  return *d;
}

void deskStopTree(int pid) {
  if (pid < 1) return;
  std::vector<plat::ProcStat> all = plat::procList();
  std::vector<procRow> rows;
  std::map<int, uint64_t> ticks;
  for (const auto& p : all) {
    rows.push_back(procRow{p.pid, p.ppid, p.comm, plat::startTicksToUnixNs(p.startTicks)});
    ticks[p.pid] = p.startTicks;
  }
  auto tree = procTree(rows, pid);
  // Deepest first; the signal goes through a pidfd checked against the start time, so an id
  // taken over by another process meanwhile is left alone.
  for (auto it = tree.rbegin(); it != tree.rend(); ++it)
    (void)plat::signalChecked(it->Pid, ticks[it->Pid], plat::sigKill);
}

std::string pidImagePath(int pid) { return plat::procExe(pid); }

// ---- the host's scans

std::map<int, std::vector<bgCmd>> deskHost::backgroundCommands() {
  std::lock_guard lk(bg->mu);
  auto now = std::chrono::steady_clock::now();
  if (bg->last && now - bg->at < std::chrono::seconds(2)) return *bg->last;
  std::map<int, std::vector<bgCmd>> result;
  std::optional<std::vector<procRow>> table;
  for (auto& t : tabList()) {
    std::shared_ptr<ptyProc> p;
    {
      std::lock_guard tl(t->mu);
      p = t->p;
    }
    if (!p) continue;
    if (!table) table = bgSlot().procTable();
    std::vector<int> job;
    if (auto* j = dynamic_cast<jobPty*>(p.get())) job = j->JobPids();
    auto found = bgCommandsIn(*table, p->Pid(), job.empty() ? nullptr : &job);
    std::vector<bgCmd> cmds;
    for (const auto& r : found) cmds.push_back(bgCmd{r.Pid, procBase(r.Name), cmdWords(bgSlot().procArgs(r.Pid))});
    if (!cmds.empty()) result[t->ID] = std::move(cmds);
  }
  auto done = std::chrono::steady_clock::now();
  for (auto& [id, _] : result) bg->busy[id] = done;
  bg->at = done;
  bg->last = result;
  return result;
}

bgSettledResult deskHost::bgSettled(std::chrono::nanoseconds settle) {
  auto cmds = backgroundCommands();
  bgSettledResult r;
  std::vector<std::shared_ptr<deskTab>> list = tabList();
  for (auto& t : list) {
    auto it = cmds.find(t->ID);
    if (it == cmds.end()) continue;
    std::string name;
    {
      std::lock_guard tl(t->mu);
      name = deskTabName(*t);
    }
    r.tabs.push_back(bgTab{t->ID, name, it->second});
    r.n += static_cast<int>(it->second.size());
  }
  if (r.n > 0) return r;
  r.tabs.clear();
  std::lock_guard lk(bg->mu);
  auto now = std::chrono::steady_clock::now();
  for (auto& t : list) {
    bool live;
    {
      std::lock_guard tl(t->mu);
      live = t->p != nullptr;
    }
    auto b = bg->busy.find(t->ID);
    if (live && b != bg->busy.end() && now - b->second < settle) return r;
  }
  r.settled = true;
  return r;
}

bool deskHost::quietForRestart() {
  bool any = false;
  for (auto& t : tabList()) {
    std::lock_guard tl(t->mu);
    if (!t->p) continue;
    any = true;
    if (t->Kind != "agent" || t->Sid.empty() || t->Mirror || t->State != "idle") return false;
  }
  return any;
}

}  // namespace vxm

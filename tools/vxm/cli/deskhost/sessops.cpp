// One session operation the service asked this computer for, carried out on the desk host's
// agent tabs, and the end of a session's transcript with the files it changed.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "agents/sessfile.h"
#include "agents/transcript.h"
#include "agents/xdcall.h"
#include "base/json.h"
#include "base/text.h"
#include "core/safetext.h"
#include "deskhost/desksess.h"

namespace vxm {

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr int64_t kTailRead = 8 << 20;
constexpr size_t kMaxFiles = 40;
constexpr size_t kWordsLine = 1600;

std::string str(const json& v, const char* k) {
  if (!v.is_object()) return "";
  auto it = v.find(k);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); n++) i += std::max<size_t>(1, base::decodeRune(s.substr(i)).second);
  return n;
}

// A redirection in a shell command names the file it writes.
const RE2& redirection() {
  static const RE2 re(R"((?:>>?|\btee\s+(?:-a\s+)?)\s*([~/.\w][^\s;&|<>'"]*))");
  return re;
}

struct fileList {
  std::vector<std::string> files;
  std::set<std::string> seen;
  void add(std::string_view path) {
    std::string p(base::trimSpace(path));
    if (p.empty() || base::hasPrefix(p, "/dev/") || files.size() >= kMaxFiles || !seen.insert(p).second) return;
    files.push_back(std::move(p));
  }
};

// The files a Claude assistant line's tool calls write.
void claudeFiles(std::string_view line, fileList& out) {
  auto v = base::jsonParse(line);
  if (!v || !v->is_object() || str(*v, "type") != "assistant") return;
  if (auto side = v->find("isSidechain"); side != v->end() && side->is_boolean() && side->get<bool>()) return;
  auto msg = v->find("message");
  if (msg == v->end() || !msg->is_object()) return;
  auto content = msg->find("content");
  if (content == msg->end() || !content->is_array()) return;
  for (const auto& item : *content) {
    if (!item.is_object() || str(item, "type") != "tool_use") continue;
    std::string name = str(item, "name");
    auto in = item.find("input");
    if (in == item.end() || !in->is_object()) continue;
    if (name == "Bash") {
      std::string cmd = str(*in, "command");
      re2::StringPiece rest(cmd);
      std::string path;
      while (out.files.size() < kMaxFiles && RE2::FindAndConsume(&rest, redirection(), &path)) out.add(path);
    } else if (name == "Edit" || name == "Write" || name == "MultiEdit" || name == "NotebookEdit") {
      out.add(str(*in, "file_path"));
      out.add(str(*in, "notebook_path"));
    }
  }
}

// Whether every path an edit input of the line could name is listed already (decoding it would
// add nothing). A value with an escape says no.
bool namesOnlySeen(std::string_view line, const fileList& files) {
  for (std::string_view key : {"\"file_path\"", "\"notebook_path\""}) {
    for (size_t at = base::findText(line, key); at != std::string_view::npos;
         at = base::findText(line, key, at + key.size())) {
      size_t i = at + key.size();
      while (i < line.size() && (line[i] == ' ' || line[i] == ':' || line[i] == '\t')) i++;
      if (i >= line.size() || line[i] != '"') continue;
      size_t end = line.find('"', i + 1);
      if (end == std::string_view::npos) return false;
      std::string path(base::trimSpace(line.substr(i + 1, end - i - 1)));
      if (path.find('\\') != std::string::npos) return false;
      if (!path.empty() && !base::hasPrefix(path, "/dev/") && !files.seen.count(path)) return false;
    }
  }
  return true;
}

// Whether a Claude line can name a new changed file: most lines are prompts, answers and tool
// results, and most edits touch files named before, so decoding each line would cost many
// times the reading. A line with a \\u escape may spell a name otherwise and is decoded.
bool mayWrite(std::string_view line, const fileList& files) {
  if (base::findText(line, "\\u") != std::string_view::npos) return true;
  bool redirects = line.find('>') != std::string_view::npos || base::findText(line, "tee") != std::string_view::npos;
  if (redirects && base::findText(line, "\"Bash\"") != std::string_view::npos &&
      RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), redirection()))
    return true;
  for (std::string_view tool : {"\"Edit\"", "\"Write\"", "\"MultiEdit\"", "\"NotebookEdit\""})
    if (base::findText(line, tool) != std::string_view::npos) return !namesOnlySeen(line, files);
  return false;
}

std::string homeShort(const std::string& path, const std::string& home) {
  if (!home.empty() && path.size() > home.size() && base::hasPrefix(path, home) && path[home.size()] == '/')
    return "~" + path.substr(home.size());
  return path;
}

std::string labelOf(const deskSess& row) { return rcClean(base::trimSpace(row.Name).empty() ? row.ID : row.Name); }

std::pair<bool, std::string> sessOpCreate(const base::Context& ctx, const deskSessEnv& e, const sessOpDue& op) {
  std::string provider = base::trimSpace(op.Provider).empty() ? "claude" : op.Provider;
  std::string folder = op.Cwd.empty() ? e.home : op.Cwd;
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return {false, "No folder " + rcClean(folder) + " on this computer."};
  std::string shortText = runeCount(op.Text) > 60 ? firstRunes(op.Text, 59) + "…" : op.Text;
  std::string title = base::trimSpace(op.Title).empty() ? shortText : op.Title;
  bool task = !base::trimSpace(op.Text).empty();
  json req = {{"op", "start"}, {"provider", provider}, {"cwd", folder}, {"title", title}, {"top", true}};
  if (task) req["prompt"] = op.From + op.Text;
  json reply;
  if (base::Error err = xdCall(&reply, 20s, req)) return {false, "Could not start it: " + deskNotServing(err).text()};
  deskSess row{.ID = str(reply, "id"), .Provider = provider, .Sid = str(reply, "sid"), .Name = title, .Cwd = folder};
  bool prompted = reply.value("prompted", false);
  if (task && !prompted)
    if (auto typed = deskSessType(ctx, op.From + op.Text, 120s, row); !typed)
      return {false, "Started " + row.ID + ", but its task did not go in: " + typed.error().text()};
  std::string text =
      fmt::format("Started {} as {} in {}{}", base::quote(title), row.ID, folder, task ? " with the task." : ".");
  if (!row.Sid.empty()) text += " key=" + row.key();
  return {true, text};
}

std::pair<bool, std::string> sessOpStatus(const base::Context& ctx, const deskSessEnv& e, const std::string& text,
                                          const deskSess& row) {
  auto before = deskSessAgent(row.ID);
  if (auto typed = deskSessType(ctx, text, 30s, row); !typed)
    return {false, "Could not ask " + rcClean(row.Name) + ": " + typed.error().text()};
  bool busy = false;
  auto end = std::chrono::steady_clock::now() + 90s;
  while (std::chrono::steady_clock::now() < end) {
    if (ctx.waitFor(500ms)) break;
    auto now = deskSessAgent(row.ID);
    if (!now) continue;
    if (now->State != "idle" && now->State != "starting") busy = true;
    if (now->State == "idle" &&
        (busy || !before || now->Ms != before->Ms || now->Tokens != before->Tokens || now->Seq != before->Seq))
      break;
  }
  auto tail = sessTail(e, row.Provider, row.Sid, 60);
  if (!tail) return {false, tail.error().text()};
  const auto& lines = tail->lines;
  size_t ask = lines.size();
  for (size_t i = lines.size(); i-- > 0;)
    if (base::hasPrefix(lines[i], "person: ") && lines[i].find("short progress report") != std::string::npos) {
      ask = i;
      break;
    }
  std::string answer;
  if (ask < lines.size())
    for (size_t i = ask + 1; i < lines.size(); i++)
      if (base::hasPrefix(lines[i], "assistant: "))
        answer += (answer.empty() ? "" : "\n") + lines[i].substr(std::string_view("assistant: ").size());
  std::string name = rcClean(row.Name);
  if (answer.empty()) return {true, name + " has not answered yet; read it later (sessions read)."};
  return {true, name + " says:\n" + answer};
}

}  // namespace

sessOpDue sessOpDue::from(const json& v) {
  sessOpDue d;
  d.ID = str(v, "id");
  d.Op = str(v, "op");
  d.Ref = str(v, "ref");
  d.Text = str(v, "text");
  d.Title = str(v, "title");
  d.Label = str(v, "label");
  d.Provider = str(v, "provider");
  d.Cwd = str(v, "cwd");
  d.From = str(v, "from");
  d.Card = str(v, "card");
  if (v.is_object())
    if (auto it = v.find("noask"); it != v.end() && it->is_boolean()) d.NoAsk = it->get<bool>();
  return d;
}

std::pair<bool, std::string> sessOpRun(const base::Context& ctx, const deskSessEnv& e, const sessOpDue& op) {
  if (op.Op == "create") return sessOpCreate(ctx, e, op);
  auto rows = deskSessList(e);
  if (!rows) return {false, rows.error().text()};
  const deskSess* row = nullptr;
  for (const auto& r : *rows)
    if (r.ID == op.Ref || (!r.Sid.empty() && (r.key() == op.Ref || base::hasSuffix(op.Ref, r.Sid)))) row = &r;
  if (!row) return {false, "No session " + rcClean(op.Ref) + " in Vexmoor Desktop here now (it may have closed)."};
  const std::string label = labelOf(*row);
  if (op.Op == "read") {
    int64_t n = 0;
    std::string t(base::trimSpace(op.Text));
    if (!t.empty() && t.size() < 10 && base::allDigits(t)) n = std::stoll(t);
    if (n <= 0) n = 20;
    auto tail = sessTail(e, row->Provider, row->Sid, static_cast<size_t>(n));
    if (!tail) return {false, tail.error().text()};
    return {true, sessTailWords(*tail, e.home)};
  }
  if (op.Op == "send" || op.Op == "resume") {
    auto queued = deskSessType(ctx, op.From + op.Text, 60s, *row);
    if (!queued) return {false, "Could not send to " + label + ": " + queued.error().text()};
    if (*queued)
      return {true, "Queued for " + label + " (" + row->ID +
                        "): the person is typing there; it goes in when their input line is empty."};
    return {true, "Sent to " + label + " (" + row->ID + "), marked as from your assistant."};
  }
  if (op.Op == "stop") {
    if (row->State == "exited") return {true, label + " had stopped already."};
    if (base::Error err = xdCall(nullptr, 30s, json{{"op", "stop"}, {"id", row->ID}}))
      return {false, "Could not stop " + label + ": " + err.text()};
    return {true, "Stopped " + label + " (" + row->ID + "); it can be picked up again with resume."};
  }
  if (op.Op == "status") return sessOpStatus(ctx, e, op.From + op.Text, *row);
  return {false, "unknown op " + rcClean(op.Op)};
}

base::Result<sessTailOut> sessTailFile(const std::string& provider, const std::string& path, size_t n) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::unexpected(base::errorf("open {}: cannot read it", path));
  f.seekg(0, std::ios::end);
  int64_t size = f.tellg();
  int64_t from = std::max<int64_t>(0, size - kTailRead);
  std::string buf;
  f.seekg(from);
  // Filled by the read alone: zeroing 8 MiB first costs a tenth of the whole tail.
  buf.resize_and_overwrite(static_cast<size_t>(size - from), [&](char* p, size_t len) {
    f.read(p, static_cast<std::streamsize>(len));
    return static_cast<size_t>(std::max<std::streamsize>(0, f.gcount()));
  });

  const std::string_view all(buf);
  // The line that starts at `at`, and where the next one starts.
  auto lineAt = [&](size_t at) {
    size_t nl = std::min(all.find('\n', at), all.size());
    return std::pair{all.substr(at, nl - at), nl + 1};
  };
  const bool claude = provider != "codex";
  sessTailOut out;
  // Files in the order first seen. Only a line that names a writing tool can add one, so the
  // rest are not decoded for it.
  fileList files;
  if (provider == "claude") {
    // One search over the whole window finds the lines with a tool call, in order.
    auto next = [&](size_t from) { return base::findText(all, "tool_use", from); };
    for (size_t at = next(0); at != std::string_view::npos && files.files.size() < kMaxFiles;) {
      size_t begin = all.rfind('\n', at);
      begin = begin == std::string_view::npos ? 0 : begin + 1;
      size_t end = std::min(all.find('\n', at), all.size());
      std::string_view line = all.substr(begin, end - begin);
      if (mayWrite(line, files)) claudeFiles(line, files);
      at = end < all.size() ? next(end) : std::string_view::npos;
    }
  }
  for (size_t at = 0; provider != "claude" && at < all.size() && files.files.size() < kMaxFiles;) {
    auto [line, next] = lineAt(at);
    at = next;
    if (line.find("apply_patch") == std::string_view::npos && line.find("write") == std::string_view::npos &&
        line.find("edit") == std::string_view::npos)
      continue;
    for (const auto& ev : xdParseLine(claude ? "claude" : "codex", line))
      if (ev.T == "tool" && (ev.Name == "apply_patch" || ev.Name == "write" || ev.Name == "edit")) files.add(ev.Text);
  }
  out.files = std::move(files.files);
  // The conversation from the end: only the lines that make the last n are decoded.
  std::vector<std::string> back;
  for (size_t end = all.size(); end > 0 && back.size() < n;) {
    size_t nl = all.rfind('\n', end - 1);
    size_t begin = nl == std::string_view::npos ? 0 : nl + 1;
    std::string_view line = all.substr(begin, end - begin);
    end = nl == std::string_view::npos ? 0 : nl;
    if (line.empty() || line[0] != '{') continue;
    auto evs = xdParseLine(claude ? "claude" : "codex", line);
    for (size_t k = evs.size(); k-- > 0 && back.size() < n;) {
      if (evs[k].T == "user") back.push_back("person: " + evs[k].Text);
      if (evs[k].T == "assistant") back.push_back("assistant: " + evs[k].Text);
    }
  }
  out.lines.assign(back.rbegin(), back.rend());
  return out;
}

base::Result<sessTailOut> sessTail(const deskSessEnv& e, const std::string& provider, const std::string& sid,
                                   size_t n) {
  std::string path;
  if (!sid.empty()) {
    if (provider == "claude") path = xdClaudeNewest(sid, "", xdClaudeRoots(""));
    if (path.empty()) path = sessionFileOf(e.home, provider, sid);
  }
  std::error_code ec;
  if (path.empty() || !std::filesystem::is_regular_file(path, ec))
    return std::unexpected(base::newError("no transcript of that session on this computer"));
  return sessTailFile(provider, path, n);
}

std::string sessTailWords(const sessTailOut& t, const std::string& home) {
  std::string out;
  if (t.lines.empty()) out = "(nothing said yet)\n";
  for (const auto& l : t.lines) out += firstRunes(l, kWordsLine) + "\n";
  if (t.files.empty()) return out + "Files it changed: none seen.\n";
  out += "Files it changed: ";
  for (size_t i = 0; i < t.files.size(); i++) out += (i ? ", " : "") + homeShort(t.files[i], home);
  return out + "\n";
}

}  // namespace vxm

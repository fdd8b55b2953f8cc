// `vxm chat` subcommands: the box's chat list, transcripts, renames, deletion, and the
// projects (sidebar folders) kept in the session preferences document.
#include <algorithm>
#include <cmath>
#include <ctime>

#include <fmt/format.h>
#include <utf8proc.h>

#include "base/json.h"
#include "base/text.h"
#include "box/box.h"
#include "chat.h"
#include "plat/sysinfo.h"
#include "core/account.h"
#include "core/client.h"
#include "core/exitcode.h"
#include "core/service.h"

namespace vxm {

namespace {

using words_t = std::vector<std::string>;

// The words ahead of the first lone "--", or all of them when there is none. has() looks only at
// these, so a `--yes` or `--json` typed after the dashes does not switch anything on.
std::vector<std::string> beforeDashes(const words_t& w) {
  auto end = std::find(w.begin(), w.end(), "--");
  return words_t(w.begin(), end);
}

bool has(const words_t& w, const std::string& word) {
  auto b = beforeDashes(w);
  return std::find(b.begin(), b.end(), word) != b.end();
}

// The positional words: up to a lone "--", options skipped (those in `withValue` with the
// word after them).
words_t positional(const words_t& w, std::initializer_list<std::string_view> withValue) {
  words_t out;
  for (size_t i = 0; i < w.size(); i++) {
    const std::string& a = w[i];
    if (a == "--") break;
    // A valued option missing from `withValue` would leave its value among the positionals and
    // upset the callers' counts. With "--since" listed, `3 --since 4 --json` gives just [3].
    if (std::find(withValue.begin(), withValue.end(), a) != withValue.end()) {
      // When the option is the last word, this steps past the end and the loop simply stops.
      i++;
      continue;
    }
    // Drops flags such as `--json` and also the one-word `--name=value` form. A word with a single
    // dash stays positional.
    if (base::hasPrefix(a, "--")) continue;
    out.push_back(a);
  }
  return out;
}

// People may type the bare number: "12" becomes "s12", while "s12" passes through unchanged.
std::string chatID(const std::string& w) { return base::allDigits(w) ? "s" + w : w; }

// Lenient reader for numbers that arrive as text: " -7 " gives -7, while "12x" gives 0 rather than
// an error, so callers cannot tell a bad value from a real zero.
int64_t wholeNumber(const std::string& s) {
  std::string t(base::trimSpace(s));
  bool neg = !t.empty() && t[0] == '-';
  std::string d = neg || (!t.empty() && t[0] == '+') ? t.substr(1) : t;
  // Eighteen digits always fit in an int64_t, so the size limit keeps std::stoll from throwing on
  // a long run of digits.
  if (!base::allDigits(d) || d.size() > 18) return 0;
  int64_t v = std::stoll(d);
  return neg ? -v : v;
}

// Like wholeNumber, unreadable text counts as 0. The whole string must be used up, so "1.5x" gives
// 0, and so do infinities, NaN and values for which std::stod throws.
double decimalNumber(const std::string& s) {
  try {
    size_t used = 0;
    double v = std::stod(s, &used);
    return used == s.size() && std::isfinite(v) ? v : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

// Whole seconds print as integers, as a JSON number of the box's text would.
nlohmann::ordered_json number(double v) {
  // The bound lies just under 2^53, where a double still holds whole numbers exactly, so the cast
  // loses nothing: 5.0 prints as 5 and 5.25 stays as it is. NaN and infinities fail the test and
  // never reach the cast.
  if (v == std::floor(v) && std::fabs(v) < 9e15) return static_cast<int64_t>(v);
  return v;
}

// Makes names comparable without regard to case, beyond what lowercasing does: "Straße" and
// "STRASSE" fold to the same text.
std::string caseFold(std::string_view s) {
  utf8proc_uint8_t* out = nullptr;
  auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()), static_cast<utf8proc_ssize_t>(s.size()),
                        &out, static_cast<utf8proc_option_t>(UTF8PROC_CASEFOLD | UTF8PROC_STABLE));
  // A negative count is utf8proc's error code, for example on invalid UTF-8. The text then comes
  // back unfolded, so a broken name can still be compared byte for byte.
  if (n < 0) return std::string(s);
  std::string r(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  // utf8proc allocates the result with malloc and hands it over, so it is released here once
  // copied.
  std::free(out);
  return r;
}

std::string base36(uint64_t v) {
  const char* digits = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  // The body runs before the test, so 0 gives "0" and not an empty text. Digits go in at the
  // front: 35 gives "z" and 36 gives "10".
  do {
    out.insert(out.begin(), digits[v % 36]);
    v /= 36;
  } while (v);
  return out;
}

// Reads the client's clock, c.now(), not the system's directly.
int64_t unixMillis(client& c) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(c.now().time_since_epoch()).count();
}

std::string localMinute(double last) {
  // decimalNumber turns a missing or unreadable time into 0, so zero stands for "unknown" here and
  // prints as a dash.
  if (last <= 0) return "-";
  std::time_t t = static_cast<std::time_t>(last);
  std::tm tm{};
  if (!plat::localTime(t, tm)) return "-";
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

// ordered_json keeps the order of insertion, so the order of these assignments is the order of
// keys in the output.
nlohmann::ordered_json rowJSON(const chatRow& r) {
  nlohmann::ordered_json j;
  j["id"] = r.ID;
  j["name"] = r.Name;
  j["title"] = r.Title;
  j["state"] = r.State;
  j["turns"] = r.Turns;
  j["created"] = number(r.Created);
  j["last"] = number(r.Last);
  j["last_iso"] = r.LastISO;
  return j;
}

nlohmann::ordered_json turnJSON(const chatTurn& t) {
  nlohmann::ordered_json j;
  j["turn"] = t.Turn;
  j["user"] = t.User;
  j["reply"] = t.Reply;
  // Status is filled in by a turn-end event, so a turn that has not ended has no "status" key at
  // all.
  if (!t.Status.empty()) j["status"] = t.Status;
  return j;
}

const std::string kRmHelp =
    "vxm chat rm ID --yes   delete the chat: its computer and files are removed for good (the app's Delete chat)\n";

// Prints the chats newest first, in the order chatList gives them. An empty list is a sentence in
// text mode but still {"chats":[],"v":1} in JSON, so scripts get the same shape.
base::Error lsCmd(client& c, const base::Context& ctx, bool json) {
  auto rows = chatList(c, ctx);
  if (!rows) return jsonOr(c, json, rows.error());
  if (json) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const chatRow& r : *rows) list.push_back(rowJSON(r));
    nlohmann::ordered_json out;
    out["chats"] = list;
    out["v"] = 1;
    return writeJSON(*c.stdout_, out);
  }
  if (rows->empty()) return c.stdout_->write("No chats yet. vxm -p TEXT starts one.\n");
  std::string text;
  for (const chatRow& r : *rows) {
    // An empty name or "main" tells the reader nothing, so only the title shows. A chat named
    // "Work" with the title "Plan" prints as "Work  Plan".
    std::string title = r.Name.empty() || r.Name == "main" ? r.Title : r.Name + "  " + r.Title;
    text += fmt::format("{:<6} {:<5} {:>4} turns  {}  {}\n", r.ID, r.State, r.Turns, localMinute(r.Last), title);
  }
  return c.stdout_->write(text);
}

// Serves both `show` and `export`, which differ only in their text layout; with JSON asked for,
// they print the same document.
base::Error showCmd(client& c, const base::Context& ctx, const std::string& sub, const words_t& w, bool json) {
  words_t pos = positional(w, {"--since", "--format", "--output-format"});
  if (pos.size() != 1) return jsonOr(c, json, errUsage("usage: vxm chat {} ID [--json] [--since TURN]", sub));
  std::string id = chatID(pos[0]);
  // An unreadable --since becomes 0, and chatTurns then asks for the whole chat.
  int64_t since = wholeNumber(flagValue(w, "--since", "0"));
  auto turns = chatTurns(c, ctx, id, since);
  if (!turns) return jsonOr(c, json, turns.error());
  // `--format json` is recognised only here; `--json` and `--output-format json` were already
  // folded into `json` by chatSessionsCmd.
  if (json || flagValue(w, "--format", "") == "json") {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const chatTurn& t : *turns) list.push_back(turnJSON(t));
    nlohmann::ordered_json out;
    out["id"] = id;
    out["turns"] = list;
    out["v"] = 1;
    return writeJSON(*c.stdout_, out);
  }
  std::string text;
  if (sub == "export") {
    text = fmt::format("# Chat {}\n", id);
    for (const chatTurn& t : *turns) {
      // Trailing line ends are cut from a copy of the reply so that exactly one blank line stands
      // between it and the next "## Turn" heading.
      std::string reply = t.Reply;
      while (!reply.empty() && (reply.back() == '\n' || reply.back() == '\r')) reply.pop_back();
      text += fmt::format("\n## Turn {}\n\n**You:** {}\n\n{}\n", t.Turn, t.User, reply);
    }
  } else {
    for (const chatTurn& t : *turns) {
      text += fmt::format("\n> {}\n{}", t.User, t.Reply);
      // Ends each reply with a line break without doubling one that is already there.
      if (t.Reply.empty() || t.Reply.back() != '\n') text += '\n';
    }
  }
  return c.stdout_->write(text);
}

// Sends the new name to the account's session preferences over HTTP, not to the box, so no chat
// connection is opened.
base::Error renameCmd(client& c, const base::Context& ctx, const words_t& w, bool json) {
  words_t pos = positional(w, {"--since", "--format", "--output-format"});
  if (pos.size() < 2) return jsonOr(c, json, errUsage("usage: vxm chat rename ID NAME"));
  std::string id = chatID(pos[0]);
  std::string name;
  // The words after the id are joined with single spaces, so quotes are optional: `rename 3 Trip
  // plan` names s3 "Trip plan".
  for (size_t i = 1; i < pos.size(); i++) name += (i > 1 ? " " : "") + pos[i];
  name = std::string(base::trimSpace(name));
  nlohmann::json op = {{"key", "vxm:" + id}, {"name", name}, {"at", unixMillis(c)}};
  // The explicit json::array matters: plain braces around a single json value may copy that value
  // instead of wrapping it in a list.
  nlohmann::json body = {{"ops", nlohmann::json::array({op})}};
  if (base::Error e = socialCLI{c}.call(ctx, "POST", "/api/session-prefs/sessions", &body, nullptr))
    return jsonOr(c, json, e);
  if (json) {
    nlohmann::ordered_json out;
    out["id"] = id;
    out["name"] = name;
    out["v"] = 1;
    return writeJSON(*c.stdout_, out);
  }
  return c.stdout_->write(fmt::format("{} is now {} on every device\n", id, base::quote(name)));
}

base::Error rmCmd(client& c, const base::Context& ctx, const words_t& w, bool json) {
  words_t pos = positional(w, {"--since", "--format", "--output-format"});
  // Checked before any connection is opened, so without `--yes` nothing reaches the box. `--yes`
  // counts only ahead of a lone "--".
  if (pos.size() != 1 || !has(w, "--yes")) {
    (void)c.stderr_->write(kRmHelp);
    return jsonOr(c, json, errUsage("vxm chat rm needs the chat's id and --yes"));
  }
  std::string id = chatID(pos[0]);
  auto cc = chatConnOpen(c, ctx);
  if (!cc) return jsonOr(c, json, cc.error());
  // The reply is kept in `ok` and the stream closed before it is looked at, so a refusal and a
  // success both let go of the link.
  auto ok = (*cc)->r->request("KILL", {}, nullptr, {"id", id});
  (*cc)->s->Close();
  if (!ok) return jsonOr(c, json, codedVxmd(ok.error(), id));
  if (json) {
    nlohmann::ordered_json out;
    out["deleted"] = true;
    out["id"] = id;
    out["v"] = 1;
    return writeJSON(*c.stdout_, out);
  }
  return c.stdout_->write(fmt::format("Deleted {}\n", id));
}

base::Error moveCmd(client& c, const base::Context& ctx, const words_t& w) {
  words_t pos = positional(w, {"--project"});
  bool out = has(w, "--out");
  std::string flagProject = flagValue(w, "--project", "");
  // A move needs a target: words after the id, --project, or --out. The id alone is a usage error
  // rather than a silent removal.
  if (pos.empty() || (pos.size() == 1 && !out && flagProject.empty()))
    return base::newError("usage: vxm chat move CHAT_ID PROJECT   (or --out to take it out of its project)");
  std::string id = pos[0];
  std::string name;
  if (!out) {
    // Words after the id win over the flag: `move s3 Work --project Home` goes to "Work". With
    // --out the name stays empty, which moveChatToFolder takes as leaving every project.
    if (!flagProject.empty() && pos.size() == 1) {
      name = flagProject;
    } else {
      for (size_t i = 1; i < pos.size(); i++) name += (i > 1 ? " " : "") + pos[i];
    }
  }
  auto now = moveChatToFolder(c, ctx, id, name);
  if (!now) return now.error();
  if (now->empty()) return c.stdout_->write(fmt::format("{} is in no project\n", id));
  // Prints the name handed back, not the one typed: moving to "work" may answer "Work" when the
  // folder is stored that way.
  return c.stdout_->write(fmt::format("{} is in {}\n", id, *now));
}

// A folder well-formed enough to take part: an object whose "ids" (when present) is a list
// of texts and whose "name" (when present) is a text.
bool wellFormed(const nlohmann::json& f) {
  if (!f.is_object()) return false;
  if (auto it = f.find("name"); it != f.end() && !it->is_string()) return false;
  if (auto it = f.find("ids"); it != f.end()) {
    if (!it->is_array()) return false;
    for (auto& x : *it)
      if (!x.is_string()) return false;
  }
  return true;
}

// Copies the folder list out of the preferences; a missing "folders" key, or one that is not a
// list, counts as no folders. Entries are not checked here, so callers apply wellFormed
// themselves.
std::vector<nlohmann::json> foldersOf(const std::map<std::string, nlohmann::json>& prefs) {
  auto it = prefs.find("folders");
  if (it == prefs.end() || !it->second.is_array()) return {};
  return std::vector<nlohmann::json>(it->second.begin(), it->second.end());
}

base::Error projectsCmd(client& c, const base::Context& ctx, const words_t& w) {
  auto prefs = sessionPrefsRaw(c, ctx);
  if (!prefs) return prefs.error();
  std::vector<nlohmann::json> folders;
  // Malformed folders are only left out of this listing; moveInFolders keeps them in the document.
  for (auto& f : foldersOf(*prefs))
    if (wellFormed(f)) folders.push_back(f);
  std::string line = accountLine(c, ctx);
  if (has(w, "--json")) {
    // Takes the bare account out of a line shaped like "as NAME (...)", giving NAME. Without " ("
    // find returns npos and substr keeps the whole line.
    std::string account = line.substr(0, line.find(" ("));
    if (base::hasPrefix(account, "as ")) account = account.substr(3);
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (auto& f : folders) {
      nlohmann::ordered_json p;
      p["name"] = f.value("name", "");
      // A folder without "ids" is still listed, as an empty project.
      p["chats"] = f.contains("ids") ? f["ids"] : nlohmann::json::array();
      list.push_back(p);
    }
    nlohmann::ordered_json out;
    out["account"] = account;
    out["from"] = accountSource();
    out["projects"] = list;
    out["v"] = 1;
    return writeJSON(*c.stdout_, out);
  }
  std::string text = fmt::format("Projects {}\n", line);
  for (auto& f : folders)
    text += fmt::format("{}\t{} chats\n", f.value("name", ""), f.contains("ids") ? f["ids"].size() : 0);
  return c.stdout_->write(text);
}

}  // namespace

// Dials a connection for one command. printMode keeps the reconnect notices quiet. The caller owns
// the result and must close its stream `s` on every path, since the destructor only stops the
// cancel watcher.
base::Result<std::unique_ptr<chatConn>> chatConnOpen(client& c, const base::Context& ctx) {
  auto cc = std::make_unique<chatConn>(c, ctx);
  cc->printMode = true;
  if (base::Error e = cc->dial()) return std::unexpected(e);
  return cc;
}

base::Result<std::vector<chatRow>> chatList(client& c, const base::Context& ctx) {
  auto cc = chatConnOpen(c, ctx);
  if (!cc) return std::unexpected(cc.error());
  auto rows = (*cc)->listEvents(nullptr);
  (*cc)->s->Close();
  if (!rows) return std::unexpected(rows.error());
  std::vector<chatRow> out;
  for (const session& s : *rows) {
    // The box sends turns and times as text; one that cannot be read becomes 0 instead of failing
    // the whole list.
    chatRow r{s.id, s.name, s.title, s.state, wholeNumber(s.turns), decimalNumber(s.created), decimalNumber(s.last),
              ""};
    // LastISO stays empty when the time is unknown, in step with the dash localMinute prints.
    if (r.Last > 0) r.LastISO = base::rfc3339UTC(static_cast<std::time_t>(r.Last));
    out.push_back(std::move(r));
  }
  // Newest first, with unknown times (0) after the known ones. The sort is stable, so chats with
  // equal times keep the box's order.
  std::stable_sort(out.begin(), out.end(), [](const chatRow& a, const chatRow& b) { return a.Last > b.Last; });
  return out;
}

// Rebuilds a transcript by attaching to the chat, folding the replayed events into turns, and
// detaching at "replay-end", so it never waits for live output.
base::Result<std::vector<chatTurn>> chatTurns(client& c, const base::Context& ctx, const std::string& id,
                                              int64_t since) {
  auto cc = chatConnOpen(c, ctx);
  if (!cc) return std::unexpected(cc.error());
  chatConn& conn = **cc;
  std::vector<std::string> kv = {"id", id};
  if (since > 0) kv.insert(kv.end(), {"since", std::to_string(since)});
  auto ok = conn.r->request("ATTACH", {}, nullptr, kv);
  if (!ok) {
    conn.s->Close();
    return std::unexpected(codedVxmd(ok.error(), id));
  }
  std::vector<chatTurn> turns;
  // Ends only at "replay-end" or on a failed read. A failure drops the turns gathered so far, so a
  // caller never mistakes part of a transcript for the whole.
  for (;;) {
    auto f = conn.r->next();
    if (!f) {
      conn.s->Close();
      return std::unexpected(f.error());
    }
    if (f->verb != "EVENT") continue;
    const std::string kind = f->keys["kind"];
    if (kind == "turn-begin") {
      turns.push_back(chatTurn{wholeNumber(f->keys["turn"]), f->payload, "", ""});
    } else if (kind == "text") {
      // Text that comes before any turn-begin gets a blank turn to hold it, so it is not lost and
      // back() is never called on an empty list.
      if (turns.empty()) turns.push_back(chatTurn{});
      turns.back().Reply += f->payload;
    } else if (kind == "superseded") {
      // Throws away the reply so far but keeps the turn: "ab", superseded, "cd" leaves "cd".
      if (!turns.empty()) turns.back().Reply.clear();
    } else if (kind == "turn-end") {
      if (!turns.empty()) turns.back().Status = f->keys["status"];
    } else if (kind == "replay-end") {
      (void)conn.r->request("DETACH", {}, nullptr, {});
      conn.s->Close();
      return turns;
    }
  }
}

// Hands back each preference as untouched JSON, so that moveChatToFolder can write back keys this
// code knows nothing about. A missing or null "prefs" is an empty map.
base::Result<std::map<std::string, nlohmann::json>> sessionPrefsRaw(client& c, const base::Context& ctx) {
  nlohmann::json reply;
  if (base::Error e = socialCLI{c}.call(ctx, "GET", "/api/session-prefs", nullptr, &reply)) return std::unexpected(e);
  std::map<std::string, nlohmann::json> out;
  if (!reply.is_object()) return out;
  auto it = reply.find("prefs");
  if (it == reply.end() || it->is_null()) return out;
  // Any other type is an error, which stops moveChatToFolder before it writes over a document it
  // could not read.
  if (!it->is_object())
    return std::unexpected(base::errorf("session prefs: {}",
                                        base::newError(fmt::format("cannot read a {} as an object", it->type_name()))));
  for (auto& [k, v] : it->items()) out[k] = v;
  return out;
}

// Works on its own copy without any I/O, in two passes: out of every folder, then into the first
// whose name matches. Returns the new list and the name of the folder the chat is now in, empty
// for none.
std::pair<std::vector<nlohmann::json>, std::string> moveInFolders(std::vector<nlohmann::json> folders,
                                                                  const std::string& id, const std::string& name,
                                                                  const std::string& suffix) {
  for (auto& f : folders) {
    if (!wellFormed(f) || !f.contains("ids")) continue;
    nlohmann::json kept = nlohmann::json::array();
    // Drops every occurrence, duplicates included: ["s3","s1","s3"] without s3 is ["s1"].
    for (auto& x : f["ids"])
      if (x.get<std::string>() != id) kept.push_back(x);
    f["ids"] = std::move(kept);
  }
  if (name.empty()) return {std::move(folders), ""};
  std::string want = caseFold(base::trimSpace(name));
  for (auto& f : folders) {
    if (!wellFormed(f)) continue;
    std::string fname = f.value("name", "");
    if (caseFold(base::trimSpace(fname)) != want) continue;
    if (!f.contains("ids")) f["ids"] = nlohmann::json::array();
    // The first pass already removed the chat, so moving it into the folder it was in puts it last
    // there instead of listing it twice.
    f["ids"].push_back(id);
    // `fname` is a copy, so it outlives the move of `folders`. It keeps the stored spelling,
    // spaces included.
    return {std::move(folders), fname};
  }
  // No folder matched, so an open one is added at the end. The braces around `id` make a one-item
  // list.
  folders.push_back(nlohmann::json{{"id", "f" + suffix}, {"name", name}, {"open", true}, {"ids", {id}}});
  return {std::move(folders), name};
}

// Reads the whole preferences document, changes its folders and writes all of it back; the name is
// returned only once the write went through.
base::Result<std::string> moveChatToFolder(client& c, const base::Context& ctx, const std::string& rawID,
                                           const std::string& rawName) {
  // Trimming comes first, so a name of spaces alone counts as empty and takes the chat out of its
  // projects.
  std::string id(base::trimSpace(rawID)), name(base::trimSpace(rawName));
  if (id.empty()) return std::unexpected(base::newError("no chat id"));
  auto prefs = sessionPrefsRaw(c, ctx);
  if (!prefs) return std::unexpected(prefs.error());
  // The current time in base 36 becomes the id suffix, used only if a new folder is made.
  auto [folders, now] = moveInFolders(foldersOf(*prefs), id, name, base36(static_cast<uint64_t>(unixMillis(c))));
  nlohmann::json doc = nlohmann::json::object();
  // The PUT carries the full document, so each existing key is copied over before "folders" is
  // replaced.
  for (auto& [k, v] : *prefs) doc[k] = v;
  doc["folders"] = folders;
  if (!doc.contains("pins")) doc["pins"] = nlohmann::json::array();
  if (!doc.contains("archived")) doc["archived"] = nlohmann::json::array();
  if (!doc.contains("names")) doc["names"] = nlohmann::json::object();
  if (base::Error e = socialCLI{c}.call(ctx, "PUT", "/api/session-prefs", &doc, nullptr)) return std::unexpected(e);
  return now;
}

// The bool says whether the word was taken, not whether it worked: {true, error} is a failed
// command, {false, {}} lets the caller try elsewhere.
std::pair<bool, base::Error> chatSubcommand(client& c, const base::Context& ctx,
                                            const std::vector<std::string>& words) {
  if (words.empty()) return {false, {}};
  const std::string& sub = words[0];
  words_t rest(words.begin() + 1, words.end());
  if (sub == "move") return {true, moveCmd(c, ctx, rest)};
  if (sub == "projects" || sub == "folders") return {true, projectsCmd(c, ctx, rest)};
  return {false, {}};
}

std::pair<bool, base::Error> chatSessionsCmd(client& c, const base::Context& ctx,
                                             const std::vector<std::string>& words) {
  if (words.empty()) return {false, {}};
  const std::string& sub = words[0];
  words_t rest(words.begin() + 1, words.end());
  // Looks at the words after the subcommand, so the flag may stand before or after the chat id.
  bool json = has(rest, "--json") || flagValue(rest, "--output-format", "") == "json";
  if (sub == "ls" || sub == "list") return {true, lsCmd(c, ctx, json)};
  if (sub == "show" || sub == "export") return {true, showCmd(c, ctx, sub, rest, json)};
  if (sub == "rename") return {true, renameCmd(c, ctx, rest, json)};
  if (sub == "rm" || sub == "delete") return {true, rmCmd(c, ctx, rest, json)};
  return {false, {}};
}

}  // namespace vxm

namespace vxm {

// The chat command: its subcommands first, then the line UI or a headless run.
base::Error chat(client& c, const base::Context& ctx, const std::vector<std::string>& args) {
  // Whatever neither table takes, an empty list included, goes on to chatLine with all its words
  // intact.
  if (auto [handled, err] = chatSubcommand(c, ctx, args); handled) return err;
  if (auto [handled, err] = chatSessionsCmd(c, ctx, args); handled) return err;
  return chatLine(c, ctx, args);
}

}  // namespace vxm

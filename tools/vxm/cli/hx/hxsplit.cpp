// How the guards read a command line (simple commands, words, wrapper programs), the guard
// against commands of another system, the sentence on where a chat's commands run, and the
// hiding of secrets in command text and output.
#include <re2/re2.h>

#include <algorithm>
#include <cctype>

#include "base/text.h"
#include "hxcmd.h"
#include "plat/sysinfo.h"

namespace vxm {

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Splits at runs of blanks and yields no empty word: "  a  b " gives "a" and "b". Quotes mean
// nothing here and stay in the words.
std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && blank(s[i])) i++;
    size_t b = i;
    while (i < s.size() && !blank(s[i])) i++;
    if (i > b) out.emplace_back(s.substr(b, i - b));
  }
  return out;
}

}  // namespace

std::string hxTrim(std::string_view s, std::string_view set) {
  size_t b = s.find_first_not_of(set);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(set);
  return std::string(s.substr(b, e - b + 1));
}

// Keeps empty pieces, unlike fields(): "a::b" split at ':' gives "a", "" and "b", and an empty
// text gives one empty piece.
std::vector<std::string> hxSplitAt(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t i = 0;
  // The bound includes s.size() so that a separator at the very end still yields its last empty
  // piece: "a:" gives "a" and "".
  while (i <= s.size()) {
    size_t j = s.find(sep, i);
    if (j == std::string_view::npos) j = s.size();
    out.emplace_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

namespace {

// Names are in lower case because hxWrongOS lowers the base name before it looks them up; an entry
// with a capital would not match.
const std::set<std::string>& macCommands() {
  static const std::set<std::string> s = {"brew",    "defaults", "launchctl", "osascript", "xcrun",
                                          "sw_vers", "pbcopy",   "pbpaste",   "diskutil",  "scutil",
                                          "pmset",   "mdfind",   "codesign",  "xcodebuild"};
  return s;
}

// The lookup keeps an .exe ending, so a program meant to match both ways needs both spellings in
// the set.
const std::set<std::string>& winCommands() {
  static const std::set<std::string> s = {
      "wsl",     "wsl.exe",   "cmd",      "cmd.exe",  "powershell", "powershell.exe", "winget",   "choco",
      "reg.exe", "where.exe", "ipconfig", "tasklist", "taskkill",   "explorer.exe",   "robocopy", "icacls"};
  return s;
}

// Programs whose arguments may hold a drive path as mere text or a pattern: hxWrongOS skips the
// path check for a piece that starts with one, so `grep 'C:\x' f` passes.
const std::set<std::string>& neverPaths() {
  static const std::set<std::string> s = {"rg", "git", "scp", "ssh", "echo", "grep", "rsync", "printf"};
  return s;
}

struct sysDesc {
  const char* name;
  const char* where;
  const char* group;
};
constexpr sysDesc kSystems[] = {{"darwin", "a Mac", "Mac"},
                                {"windows", "a Windows computer", "Windows computer"},
                                {"linux", "a Linux computer", "Linux computer"}};

// Null for a system that is not in the table; callers then put an empty text in its place.
const sysDesc* descOf(std::string_view system) {
  for (const auto& d : kSystems)
    if (system == d.name) return &d;
  return nullptr;
}

// Cuts at "&&", "||", ";", "&", "|" and line breaks (the pieces of the path check).
std::vector<std::string_view> cutPieces(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0, i = 0;
  while (i < s.size()) {
    size_t len = 0;
    // The two-character operators are tried first, otherwise "&&" would count as two cuts with an
    // empty piece between them. The pieces are views into s and must not outlive it.
    if (s.compare(i, 2, "&&") == 0 || s.compare(i, 2, "||") == 0) len = 2;
    else if (s[i] == ';' || s[i] == '&' || s[i] == '|' || s[i] == '\n') len = 1;
    if (len) {
      out.push_back(s.substr(start, i - start));
      i += len;
      start = i;
    } else {
      i++;
    }
  }
  out.push_back(s.substr(start));
  return out;
}

// Needs a letter, a colon and a backslash, so neither "C:" nor "C:/x" counts as a drive path.
bool drivePath(std::string_view w) {
  return w.size() >= 3 && std::isalpha(static_cast<unsigned char>(w[0])) && w[1] == ':' && w[2] == '\\';
}

}  // namespace

bool hxGroupChat(std::string_view chat) { return chat.substr(0, 3) == "gc-"; }

// Follows the basename convention: "" gives ".", "///" gives "/", and "/usr/bin/" gives "bin".
std::string hxBaseName(std::string_view word) {
  if (word.empty()) return ".";
  size_t e = word.find_last_not_of('/');
  if (e == std::string_view::npos) return "/";
  word = word.substr(0, e + 1);
  size_t s = word.rfind('/');
  return std::string(s == std::string_view::npos ? word : word.substr(s + 1));
}

// Reduces a program word to a comparable name: "C:\Tools\Git.EXE" becomes "git". Lowering comes
// before the suffix checks, which would otherwise miss ".EXE".
std::string hxProgName(std::string_view word) {
  std::string w(word);
  std::replace(w.begin(), w.end(), '\\', '/');
  std::string n = base::lower(hxBaseName(w));
  if (n.ends_with(".exe")) n.resize(n.size() - 4);
  if (n.ends_with(".cmd")) n.resize(n.size() - 4);
  return n;
}

// Reads a command line the Windows way: a backslash is an ordinary character, and operators cut
// even inside quotes. An empty piece gives an empty word list, so callers must check before they
// take the first word.
std::vector<hxWords> hxSplitWin(std::string_view command) {
  std::vector<hxWords> out;
  size_t start = 0, i = 0;
  auto piece = [&](std::string_view p) {
    std::string q;
    for (char c : p)
      if (c != '"') q.push_back(c);
    out.push_back(fields(q));
  };
  while (i < command.size()) {
    size_t len = 0;
    if (command.compare(i, 2, "&&") == 0 || command.compare(i, 2, "||") == 0) len = 2;
    else if (command[i] == '&' || command[i] == '|') len = 1;
    if (len) {
      piece(command.substr(start, i - start));
      i += len;
      start = i;
    } else {
      i++;
    }
  }
  piece(command.substr(start));
  return out;
}

// Reads a line roughly as a POSIX shell would, without expanding anything. Commands of the line
// itself come first in the result, then those found in `sh -c` texts, then those nested in double
// quotes. Recursion ends by depth: texts at depth 3 are still split, but nothing inside them is
// opened further.
std::vector<hxWords> hxSplitCommands(std::string_view s, int depth) {
  std::vector<hxWords> result;
  std::vector<std::string> nested;
  hxWords cur;
  std::string word;
  // Tells an empty quoted word from no word at all: `echo ''` must give "echo" and "", though word
  // is empty in both cases.
  bool started = false;
  auto endWord = [&] {
    if (started) cur.push_back(word);
    word.clear();
    started = false;
  };
  auto endCmd = [&] {
    endWord();
    if (!cur.empty()) result.push_back(std::move(cur));
    cur.clear();
  };
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '\\') {
      if (i + 1 < s.size()) {
        // A backslash before a line break joins the two lines, so both characters vanish without
        // starting a word.
        if (s[i + 1] != '\n') {
          word.push_back(s[i + 1]);
          started = true;
        }
        i++;
      } else {
        word.push_back(c);
        started = true;
      }
      continue;
    }
    if (c == '\'') {
      started = true;
      size_t e = s.find('\'', i + 1);
      // A quote that is not closed runs to the end of the text. Otherwise i lands on the closing
      // quote and the loop's own step moves past it.
      if (e == std::string_view::npos) e = s.size();
      word.append(s.substr(i + 1, e - i - 1));
      i = e;
      continue;
    }
    if (c == '"') {
      started = true;
      size_t j = i + 1;
      std::string inside;
      while (j < s.size() && s[j] != '"') {
        if (s[j] == '\\' && j + 1 < s.size()) {
          inside.push_back(s[j + 1]);
          j += 2;
          continue;
        }
        inside.push_back(s[j]);
        j++;
      }
      // A nested command inside the double quotes: from "$(" to the first ")" after it.
      if (size_t d = inside.find("$("); d != std::string::npos) {
        size_t close = inside.find(')', d + 2);
        if (close != std::string::npos) nested.push_back(inside.substr(d + 2, close - d - 2));
      }
      word += inside;
      i = j;
      continue;
    }
    // An unquoted substitution is cut out as a command of its own: `echo $(rm x) y` gives {echo},
    // {rm, x} and {y}.
    if (c == '$' && i + 1 < s.size() && s[i + 1] == '(') {
      endCmd();
      i++;
      continue;
    }
    if (c == ' ' || c == '\t') {
      endWord();
      continue;
    }
    // A redirection sign before a word is skipped and its target becomes a plain word: `a > f`
    // gives {a, f}. Inside a word the sign stays, as in "2>err".
    if ((c == '<' || c == '>') && !started) continue;
    if (c == '\n' || c == ';' || c == '&' || c == '|' || c == '(' || c == ')' || c == '`' ||
        ((c == '{' || c == '}') && !started)) {
      endCmd();
      continue;
    }
    word.push_back(c);
    started = true;
  }
  endCmd();
  if (depth <= 2) {
    // Fixes the bound before results are appended: the recursive calls have already opened their
    // own nested shells, so appended commands must not be visited again.
    size_t first = result.size();
    for (size_t k = 0; k < first; k++) {
      const hxWords& w = result[k];
      if (w.size() <= 2 || !hxIsShell(w[0])) continue;
      for (size_t j = 1; j + 1 < w.size(); j++) {
        // Combined options count too: `bash -lc 'npm i'` adds {npm, i}.
        if (w[j].starts_with("-") && w[j].find('c') != std::string::npos) {
          auto more = hxSplitCommands(w[j + 1], depth + 1);
          // The insert may move the vector's storage and leave w dangling; the break right after
          // it keeps w from being read again.
          result.insert(result.end(), more.begin(), more.end());
          break;
        }
      }
    }
    for (const auto& n : nested) {
      auto more = hxSplitCommands(n, depth + 1);
      result.insert(result.end(), more.begin(), more.end());
    }
  }
  return result;
}

// Whatever is not "windows" is read by the POSIX rules.
std::vector<hxWords> hxSplitFor(std::string_view command, std::string_view system) {
  return system == "windows" ? hxSplitWin(command) : hxSplitCommands(command, 0);
}

bool hxIsShell(std::string_view word) {
  std::string b = hxBaseName(word);
  return b == "sh" || b == "bash" || b == "dash" || b == "zsh" || b == "ksh";
}

// Drops what stands before the real program: `FOO=1 sudo -E timeout -k5 10 npm i` becomes {npm,
// i}. The result is empty when nothing but wrappers and assignments was given, so callers check
// for that.
hxWords hxStripWrappers(hxWords w) {
  static const std::set<std::string> plain = {"sudo",    "env",  "nice",  "nohup",     "time",
                                              "command", "exec", "xargs", "caffeinate"};
  size_t i = 0;
  while (i < w.size()) {
    const std::string& f = w[i];
    if (f.find('=') != std::string::npos && !f.starts_with("-") && !f.starts_with("/")) {
      i++;
      continue;
    }
    std::string b = hxBaseName(f);
    if (plain.count(b)) {
      i++;
      while (i < w.size() && w[i].starts_with("-")) i++;
      continue;
    }
    if (b == "timeout" || b == "gtimeout") {
      i++;
      while (i < w.size() && w[i].starts_with("-")) i++;
      // The first word after timeout's options is its duration, not the program.
      if (i < w.size()) i++;
      continue;
    }
    break;
  }
  return hxWords(w.begin() + static_cast<std::ptrdiff_t>(i), w.end());
}

// Returns the sentence that says why the command does not fit the system, or an empty text when
// there is no objection. Messages quote the word as it was typed, not its normalised form.
std::string hxWrongOS(std::string_view command, std::string_view system) {
  if (system == "windows") {
    for (const auto& words : hxSplitWin(command)) {
      if (words.empty()) continue;
      std::string first = words[0];
      std::replace(first.begin(), first.end(), '\\', '/');
      if (macCommands().count(base::lower(hxBaseName(first))))
        return "`" + words[0] + "` is a Mac command and this computer runs Windows.";
      for (const auto& w : words)
        if (w.starts_with("/Users/") || w.starts_with("~/Library"))
          return "`" + w + "` is a Mac path and this computer runs Windows.";
    }
    return {};
  }
  for (auto& words : hxSplitCommands(command, 0)) {
    // Wrappers go first, so that `sudo cmd.exe` is judged by cmd.exe.
    hxWords w = hxStripWrappers(words);
    if (!w.empty() && winCommands().count(base::lower(hxBaseName(w[0]))))
      return "`" + w[0] + "` is a Windows command and this computer is not Windows.";
  }
  // Drive paths are sought in the raw text because hxSplitCommands consumes backslashes: `C:\x`
  // would arrive as "C:x" and no longer look like one.
  for (std::string_view piece : cutPieces(command)) {
    std::vector<std::string> w = fields(piece);
    size_t i = 0;
    while (i < w.size() && w[i].find('=') != std::string::npos) i++;
    if (i == w.size()) continue;
    if (neverPaths().count(hxBaseName(hxTrim(w[i], "\"'")))) continue;
    for (size_t k = i; k < w.size(); k++) {
      // Only the view used for the test loses its leading quotes and brackets.
      std::string_view t = w[k];
      while (!t.empty() && (t[0] == '\'' || t[0] == '"' || t[0] == '(')) t.remove_prefix(1);
      if (drivePath(t)) return "`" + w[k] + "` is a Windows path and this computer is not Windows.";
    }
  }
  return {};
}

// The endings are tried in this order, so "box.lan.local" loses both and becomes "box".
std::string hxComputerNameOf(std::string n) {
  if (n.ends_with(".local")) n.resize(n.size() - 6);
  if (n.ends_with(".lan")) n.resize(n.size() - 4);
  return n;
}

std::string hxComputerName() { return hxComputerNameOf(plat::hostName()); }

std::string hxWhereLine() {
  const sysDesc* d = descOf(kHxSystem);
  return "This chat's commands run on " + hxComputerName() + " (" + (d ? d->where : "") +
         "), the computer whose Vexmoor Desktop has the chat open. For another of the person's computers use the "
         "devices tool: {\"tool\":\"devices\",\"op\":\"list\"}, then "
         "{\"tool\":\"devices\",\"op\":\"run\",\"device\":\"NAME\",\"command\":\"...\"}.";
}

// A group chat gets the kind of computer only, since its text must not carry the host name that
// hxWhereLine includes.
std::string hxWhereFor(const std::string& chat) {
  if (!hxGroupChat(chat)) return hxWhereLine();
  const sysDesc* d = descOf(kHxSystem);
  std::string g = d ? d->group : "";
  return "This chat's commands run on the asking person's own " + g + " (call it their " + g +
         ", never by its host name).";
}

// True means the word may stay readable: hxRedact asks this for each match of its file-name
// pattern.
bool hxCredWord(std::string_view w) {
  // A word that begins with "-" is an option (--token), not a file; the logged command keeps
  // it and hides only its value.
  if (w == "[credential name hidden]" || w.starts_with("[") || w.starts_with("-")) return true;
  // Trailing dots are ignored, so "token." at the end of a sentence counts as a plain word and
  // stays, while "my-token.json" has inner punctuation and is hidden.
  size_t e = w.find_last_not_of('.');
  std::string_view core = e == std::string_view::npos ? std::string_view() : w.substr(0, e + 1);
  return core.find_first_of(".-_@+~") == std::string_view::npos;
}

namespace {
// A secret's name as an assignment line begins with it.
constexpr std::string_view kSecretName =
    R"re(^(\s*(export\s+)?[A-Z0-9_]*(TOKEN|SECRET|PASSWORD|PASSWD|API_?KEY|PRIVATE_?KEY|ACCESS_?KEY|CLIENT_?SECRET|_PAT)[A-Z0-9_]*\s*)re";
}  // namespace

// Hides in three steps: whole private key blocks, then the values of secret assignments, then
// names of credential files. `export API_KEY=abc` becomes `export API_KEY=[hidden]`.
std::string hxRedact(std::string_view text) {
  if (text.empty()) return std::string(text);
  // A block without its end marker is hidden up to the end of the text; the lazy match keeps two
  // complete blocks from swallowing what stands between them.
  static const re2::RE2 pem(
      R"re((?s)-----BEGIN [A-Z ]*PRIVATE KEY(?: BLOCK)?-----.*?(?:-----END [A-Z ]*PRIVATE KEY(?: BLOCK)?-----|\z))re");
  // kSecretName leaves its first group open and this tail closes it, so \1 restores indentation,
  // name and separator. The blanks after the separator may include a line break, so a value on the
  // next line is hidden too.
  static const re2::RE2 assign("(?im)" + std::string(kSecretName) + R"re([=:]\s*)\S.*$)re");
  static const re2::RE2 cred(
      R"re((?i)(^|[\s/\\'"=:,(\[])([\w.@+~-]*?(\.(env|p8|p12|pfx|jks|keystore|pem|key|ppk|kdbx|mobileprovision)\b|\.env\.[\w-]+|(credential|secret|token|passw(or)?d|apikey|api-key|api_key|private-key|private_key|service-account|service_account)[\w.@+-]*|(-|_)pat)|id_(rsa|ed25519|ecdsa|dsa)[\w.-]*|\.env|\.netrc|\.npmrc|\.pypirc)($|[\s'",)\]:;]))re");
  std::string s(text);
  // Each pattern needs a word of its own to match: texts without it skip the pattern.
  if (s.find("-----BEGIN ") != std::string::npos) re2::RE2::GlobalReplace(&s, pem, "[private key hidden]");
  // Must match whatever names kSecretName knows: a name added there but not covered here would
  // never reach the replacement.
  static const re2::RE2 secretWord(R"re((?i)token|secret|passw|api_?key|private_?key|access_?key|_pat)re");
  if (re2::RE2::PartialMatch(s, secretWord)) re2::RE2::GlobalReplace(&s, assign, "\\1[hidden]");
  const int groups = cred.NumberOfCapturingGroups();
  std::vector<re2::StringPiece> m(static_cast<size_t>(groups) + 1);
  // A match uses up the separator after a name, which the next name needs in front of it. In
  // "a.pem b.pem c.pem" the first pass hides a.pem and c.pem, the second b.pem.
  for (int pass = 0; pass < 2; pass++) {
    std::string out;
    size_t pos = 0;
    bool found = false;
    while (pos <= s.size() &&
           cred.Match(s, pos, s.size(), re2::RE2::UNANCHORED, m.data(), static_cast<int>(m.size()))) {
      found = true;
      size_t at = static_cast<size_t>(m[0].data() - s.data());
      size_t end = at + m[0].size();
      out.append(s, pos, at - pos);
      out.append(m[1].data(), m[1].size());
      std::string_view name(m[2].data(), m[2].size());
      out += hxCredWord(name) ? std::string(name) : std::string("[credential name hidden]");
      // The last group is the separator after the name; it is put back as the one before it was.
      out.append(m[static_cast<size_t>(groups)].data(), m[static_cast<size_t>(groups)].size());
      if (end == pos && end < s.size()) {  // an empty match moves on by one byte
        out.push_back(s[end]);
        end++;
      }
      pos = end;
      if (pos >= s.size()) break;
    }
    // Without a match the second pass would read the same text again.
    if (!found) break;
    if (pos < s.size()) out.append(s, pos, std::string::npos);
    // The matches point into s, so it is replaced only after the loop has finished with them.
    s = std::move(out);
  }
  return s;
}

// Returns how many bytes from the front may go out now, either 0 or a position just after a line
// break: "ok\npart" gives 3, and "part" waits for its end.
size_t hxStreamDue(std::string_view pending) {
  size_t cut = pending.rfind('\n');
  if (cut == std::string_view::npos) return 0;
  cut++;
  // An open key block waits for its end, so that it is hidden whole.
  if (size_t b = pending.substr(0, cut).rfind("-----BEGIN "); b != std::string_view::npos) {
    if (pending.substr(b, cut - b).find("-----END ") == std::string_view::npos) {
      // Steps back to the start of the line that opens the block, so nothing of that line goes out
      // early.
      size_t ls = pending.rfind('\n', b);
      cut = ls == std::string_view::npos ? 0 : ls + 1;
    }
  }
  // A secret's name whose value may come on a later line waits for that line.
  static const re2::RE2 named("(?i)" + std::string(kSecretName) + R"re(([=:]\s*)?)$)re");
  // Walks back over blank lines to the last line with text. For "a\nPASSWORD=\n\n" that is the
  // name line, so the cut falls to 2 and the name waits until hxRedact can see it together with
  // its value.
  size_t end = cut;
  while (end > 0) {
    // Starting at end - 2 skips the line break that closes this very line and finds the one before
    // it.
    size_t ls = pending.rfind('\n', end >= 2 ? end - 2 : 0);
    ls = (ls == std::string_view::npos || end < 2) ? 0 : ls + 1;
    std::string_view line = pending.substr(ls, end - ls);
    if (line.find_first_not_of(" \t\r\n\v\f") != std::string_view::npos) {
      if (re2::RE2::FullMatch(line, named)) cut = ls;
      break;
    }
    end = ls;
  }
  return cut;
}

}  // namespace vxm

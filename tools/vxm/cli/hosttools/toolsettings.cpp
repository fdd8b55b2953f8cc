#include "hosttools/toolsettings.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <map>
#include <optional>
#include <string_view>

#include "base/files.h"
#include "base/text.h"
#include "files.h"
#include "plat/nofollow.h"

namespace vxm {

namespace {

namespace fs = std::filesystem;

// More than any settings file a person writes by hand; a larger one is not read at all.
constexpr size_t kSettingsBytes = 1 << 20;
// git and ssh both stop following includes at this depth.
constexpr int kIncludeDepth = 10;

std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

bool beneathAny(const std::string& path, const std::vector<std::string>& dirs) {
  return std::any_of(dirs.begin(), dirs.end(),
                     [&](const std::string& d) { return path.size() > d.size() && base::hasPrefix(path, d + "/"); });
}

// A path of a settings file as its tool reads it: "~" is the home, a relative one lies in `base`.
std::string resolvePath(std::string_view p, const std::string& home, const std::string& base) {
  if (p == "~") return home;
  if (base::hasPrefix(p, "~/")) return home + std::string(p.substr(1));
  if (base::hasPrefix(p, "/")) return std::string(p);
  return base + "/" + std::string(p);
}

std::string folderOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

std::optional<std::string> readSettings(const std::string& file) {
  plat::FileInfo fi;
  if (plat::statPath(file, true, fi) || fi.type != plat::FileType::regular || fi.size > kSettingsBytes)
    return std::nullopt;
  auto text = base::readFile(file, kSettingsBytes);
  if (!text) return std::nullopt;
  return *text;
}

// ---- git

// Whether an address names a user or a password: "scheme://USER[:PASS]@host" or "USER@host:path".
bool addressHasUser(std::string_view a) {
  a = base::trimSpace(a);
  if (size_t scheme = a.find("://"); scheme != std::string_view::npos) {
    std::string_view rest = a.substr(scheme + 3);
    return rest.substr(0, rest.find('/')).find('@') != std::string_view::npos;
  }
  size_t colon = a.find(':');
  return a.substr(0, colon).find('@') != std::string_view::npos;
}

// Whether a value holds an address with a password in it ("https://user:token@host").
bool holdsPassword(std::string_view v) {
  for (size_t at = v.find("://"); at != std::string_view::npos; at = v.find("://", at + 3)) {
    std::string_view auth = v.substr(at + 3);
    auth = auth.substr(0, auth.find_first_of("/ \t\"'"));
    if (size_t user = auth.rfind('@'); user != std::string_view::npos && auth.substr(0, user).find(':') != auth.npos)
      return true;
  }
  return false;
}

// The sections builds read; of the rest ([credential], [http], [sendemail], [github]...) nothing.
constexpr std::array<std::string_view, 10> kGitSections = {"user", "author", "committer", "alias", "core",
                                                           "diff", "merge",  "push",      "pull",  "init"};
// A key so named signs in, in whatever section it stands.
constexpr std::array<std::string_view, 7> kSigningWords = {"token", "pass",   "secret", "auth",
                                                           "cred",  "cookie", "header"};

struct gitSection {
  std::string name;  // lower-cased
  std::string sub;
  bool hasSub = false;
  std::string header;  // as written, "[" to "]"
};

// "[name]", "[name \"sub\"]" or the old "[name.sub]" at the start of `t`: where it ends, or npos.
size_t parseGitHeader(std::string_view t, gitSection& out) {
  size_t i = 1;
  std::string name;
  while (i < t.size() && (std::isalnum(static_cast<unsigned char>(t[i])) || t[i] == '-' || t[i] == '.'))
    name += static_cast<char>(std::tolower(static_cast<unsigned char>(t[i++])));
  if (name.empty()) return std::string_view::npos;
  out = {};
  if (size_t dot = name.find('.'); dot != std::string::npos) {
    out.sub = name.substr(dot + 1);
    out.hasSub = true;
    name.resize(dot);
  }
  out.name = name;
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) i++;
  if (i < t.size() && t[i] == '"' && !out.hasSub) {
    out.hasSub = true;
    for (i++; i < t.size() && t[i] != '"'; i++) {
      if (t[i] == '\\' && i + 1 < t.size()) i++;
      out.sub += t[i];
    }
    if (i >= t.size()) return std::string_view::npos;
    i++;
  }
  if (i >= t.size() || t[i] != ']') return std::string_view::npos;
  out.header = std::string(t.substr(0, i + 1));
  return i + 1;
}

// A value as git reads it: quotes removed, escapes undone, a comment outside quotes cut off.
std::string gitValue(std::string_view raw) {
  std::string out;
  bool quoted = false;
  size_t kept = 0;  // the length up to the last character that is no trailing space
  raw = base::trimSpace(raw);
  for (size_t i = 0; i < raw.size(); i++) {
    char c = raw[i];
    if (c == '"') {
      quoted = !quoted;
      kept = out.size();
      continue;
    }
    if (!quoted && (c == '#' || c == ';')) break;
    if (c == '\\' && i + 1 < raw.size()) {
      char n = raw[++i];
      if (n == '\n') continue;
      out += n == 'n' ? '\n' : n == 't' ? '\t' : n == 'b' ? '\b' : n;
      kept = out.size();
      continue;
    }
    out += c;
    if (quoted || (c != ' ' && c != '\t')) kept = out.size();
  }
  out.resize(kept);
  return out;
}

std::string gitQuoted(const std::string& v) {
  std::string out = "\"";
  for (char c : v) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

bool gitKeeps(const gitSection& s, std::string_view key, std::string_view raw) {
  std::string k = base::lower(key);
  if (std::any_of(kSigningWords.begin(), kSigningWords.end(),
                  [&](std::string_view w) { return k.find(w) != std::string::npos; }) ||
      holdsPassword(raw))
    return false;
  if (s.name == "url") return s.hasSub && !addressHasUser(s.sub) && !addressHasUser(gitValue(raw));
  return std::find(kGitSections.begin(), kGitSections.end(), s.name) != kGitSections.end();
}

struct gitCopier {
  const std::string& home;
  const std::vector<std::string>& homes;
  std::vector<toolCopy>& more;

  // The lines of `text` as git reads them: a line whose value ends in an odd run of backslashes
  // goes on on the next one.
  static std::vector<std::string> logicalLines(std::string_view text) {
    std::vector<std::string> out;
    bool goesOn = false;
    for (std::string_view l : linesOf(text)) {
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      if (goesOn) out.back() += "\n" + std::string(l);
      else out.emplace_back(l);
      size_t slashes = 0;
      while (slashes < l.size() && l[l.size() - 1 - slashes] == '\\') slashes++;
      std::string_view t = base::trimSpace(l);
      goesOn = slashes % 2 == 1 && !(!goesOn && (base::hasPrefix(t, "#") || base::hasPrefix(t, ";")));
    }
    return out;
  }

  std::string copy(const std::string& file, int depth) {
    std::string out;
    if (depth > kIncludeDepth) return out;
    auto text = readSettings(file);
    if (!text) return out;
    gitSection sec;
    bool inSection = false, headerOut = false;
    auto emit = [&](std::string_view line) {
      if (!headerOut) out += sec.header + "\n";
      headerOut = true;
      out += std::string(line) + "\n";
    };
    for (const std::string& logical : logicalLines(*text)) {
      std::string_view t = base::trimSpace(logical);
      if (t.empty() || t[0] == '#' || t[0] == ';') continue;
      bool onHeader = false;  // a key written on its section's line: "[user] name = Ann"
      if (t[0] == '[') {
        size_t end = parseGitHeader(t, sec);
        inSection = end != std::string_view::npos;
        headerOut = false;
        if (!inSection) continue;
        t = base::trimSpace(t.substr(end));
        if (t.empty() || t[0] == '#' || t[0] == ';') continue;
        onHeader = true;
      }
      if (!inSection) continue;
      size_t n = 0;
      while (n < t.size() && (std::isalnum(static_cast<unsigned char>(t[n])) || t[n] == '-')) n++;
      std::string_view key = t.substr(0, n);
      std::string_view rest = base::trimSpace(t.substr(n));
      if (key.empty() || (!rest.empty() && rest[0] != '=')) continue;
      std::string_view raw = rest.empty() ? rest : rest.substr(1);
      if ((sec.name == "include" || sec.name == "includeif") && base::lower(key) == "path") {
        include(sec, resolvePath(gitValue(raw), home, folderOf(file)), depth, out);
        headerOut = false;
        continue;
      }
      if (gitKeeps(sec, key, raw)) emit(onHeader ? "\t" + std::string(t) : logical);
    }
    return out;
  }

  // An [include]'s file is read in where it stands; an [includeIf]'s holds only where its
  // condition does, so it stays a file of its own: a copy at its own place in a home, the file
  // itself elsewhere (where the command sees it as it is).
  void include(const gitSection& sec, const std::string& target, int depth, std::string& out) {
    if (sec.name == "include") {
      out += copy(target, depth + 1);
      return;
    }
    if (!sec.hasSub) return;
    if (plat::FileInfo fi; beneathAny(target, homes) && !plat::statPath(target, true, fi)) {
      if (std::none_of(more.begin(), more.end(), [&](const toolCopy& c) { return c.path == target; })) {
        more.push_back({target, ""});
        std::string text = copy(target, depth + 1);
        for (auto& c : more)
          if (c.path == target) c.text = std::move(text);
      }
    }
    out += sec.header + "\n\tpath = " + gitQuoted(target) + "\n";
  }
};

// ---- ssh

// The keywords builds need to reach a host; ProxyCommand, LocalCommand, SetEnv and the rest stay out.
constexpr std::array<std::string_view, 7> kSshKeywords = {
    "hostname", "user", "port", "proxyjump", "userknownhostsfile", "globalknownhostsfile", "hostkeyalias"};

std::vector<std::string> sshWords(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false, any = false;
  for (char c : s) {
    if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      if (any) out.push_back(cur);
      cur.clear();
      any = false;
    } else {
      cur += c;
      any = true;
    }
  }
  if (any) out.push_back(cur);
  return out;
}

// The files an Include names, in the order ssh reads them: a pattern in the last step is
// matched as glob(3) matches it (a leading "." only by a "." of the pattern's own).
std::vector<std::string> sshIncluded(const std::string& arg, const std::string& home) {
  std::string p = resolvePath(arg, home, home + "/.ssh");
  std::string dir = folderOf(p), name = p.substr(p.rfind('/') + 1);
  if (name.find_first_of("*?[") == std::string::npos) return {p};
  std::vector<plat::DirEntry> entries;
  if (plat::listDir(dir, entries)) return {};
  std::vector<std::string> out;
  for (const auto& e : entries)
    if ((e.name[0] != '.' || name[0] == '.') && hostGlob(name, e.name)) out.push_back(dir + "/" + e.name);
  std::sort(out.begin(), out.end());
  return out;
}

// `opened` is set when the copy holds a Host or Match line.
std::string sshCopy(const std::string& file, const std::string& home, int depth, bool& opened) {
  std::string out;
  if (depth > kIncludeDepth) return out;
  auto text = readSettings(file);
  if (!text) return out;
  std::string header;    // the Host or Match line the lines below belong to
  bool skipped = false;  // a Match that runs a command: its settings never reach the copy
  for (std::string_view l : linesOf(*text)) {
    std::string_view t = base::trimSpace(l);
    if (t.empty() || t[0] == '#') continue;
    size_t n = t.find_first_of(" \t=");
    std::string kw = base::lower(t.substr(0, n));
    std::string_view args = n == std::string_view::npos ? std::string_view() : base::trimSpace(t.substr(n));
    if (!args.empty() && args[0] == '=') args = base::trimSpace(args.substr(1));
    if (kw == "host" || kw == "match") {
      auto words = sshWords(args);
      skipped = kw == "match" && std::any_of(words.begin(), words.end(), [](const std::string& w) {
                  return base::lower(w) == "exec" || base::lower(w) == "!exec";
                });
      if (!skipped) out += std::string(t) + "\n";
      header = skipped ? "" : std::string(t);
      opened = true;
      continue;
    }
    if (skipped) continue;
    if (kw == "include") {
      for (const auto& arg : sshWords(args))
        for (const auto& f : sshIncluded(arg, home)) {
          bool inner = false;
          out += sshCopy(f, home, depth + 1, inner);
          // The file's own Host lines end where it ends: the block it stood in goes on.
          if (inner) out += (header.empty() ? "Host *" : header) + "\n";
          opened = opened || inner;
        }
      continue;
    }
    if (std::find(kSshKeywords.begin(), kSshKeywords.end(), kw) != kSshKeywords.end()) out += std::string(l) + "\n";
  }
  return out;
}

// ---- host keys

bool base64Word(std::string_view w) {
  return w.size() >= 4 && std::all_of(w.begin(), w.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=';
         });
}

bool keyType(std::string_view w) {
  return (base::hasPrefix(w, "ssh-") || base::hasPrefix(w, "ecdsa-") || base::hasPrefix(w, "sk-")) &&
         std::all_of(w.begin(), w.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '@' || c == '.';
         });
}

// Whether `words` from `at` on are a key type and a key.
bool keyAt(const std::vector<std::string>& words, size_t at) {
  return words.size() >= at + 2 && keyType(words[at]) && base64Word(words[at + 1]);
}

std::string hostKeysCopy(std::string_view text) {
  std::string out;
  for (std::string_view l : linesOf(text)) {
    std::vector<std::string> words = sshWords(l);
    size_t at = !words.empty() && base::hasPrefix(words[0], "@") ? 2 : 1;
    if (!words.empty() && words[0][0] != '#' && keyAt(words, at)) out += std::string(base::trimSpace(l)) + "\n";
  }
  return out;
}

std::string publicKeyCopy(std::string_view text) {
  for (std::string_view l : linesOf(text))
    if (std::string_view t = base::trimSpace(l); !t.empty()) return keyAt(sshWords(t), 0) ? std::string(t) + "\n" : "";
  return "";
}

// ---- package managers' settings in the tool folders

// Where the package managers of the tool folders keep settings of their own, which may sign in:
// npm's global config under each node nvm installed, a virtualenv's pip config (pyenv's
// versions and pyenv-virtualenv's envs), maven's and gradle's own settings in the versions
// the SDK manager and the gradle wrapper downloaded. A "*" stands for one step.
constexpr std::array<std::string_view, 8> kToolSettings = {
    ".nvm/versions/node/*/etc/npmrc",
    ".pyenv/versions/*/pip.conf",
    ".pyenv/versions/*/pip.ini",
    ".pyenv/versions/*/envs/*/pip.conf",
    ".pyenv/versions/*/envs/*/pip.ini",
    ".sdkman/candidates/maven/*/conf/settings.xml",
    ".sdkman/candidates/gradle/*/gradle.properties",
    ".gradle/wrapper/dists/*/*/*/gradle.properties",
};

// What one look at the folders found, for the patterns that share their first steps (pyenv's
// versions are listed once for its four patterns, not four times).
struct folderLooks {
  std::map<std::string, bool> isFolder;  // path -> a folder (links followed)
  std::map<std::string, std::optional<std::vector<plat::DirEntry>>> listed;

  bool folder(const std::string& path) {
    auto [it, fresh] = isFolder.try_emplace(path, false);
    if (fresh) {
      plat::FileInfo fi;
      it->second = !plat::statPath(path, true, fi) && fi.type == plat::FileType::directory;
    }
    return it->second;
  }
  const std::optional<std::vector<plat::DirEntry>>& entries(const std::string& dir) {
    auto [it, fresh] = listed.try_emplace(dir);
    if (fresh) {
      std::vector<plat::DirEntry> got;
      if (!plat::listDir(dir, got)) it->second = std::move(got);
    }
    return it->second;
  }
};

// The paths of `pattern` under `home` that exist now.
std::vector<std::string> expand(const std::string& home, std::string_view pattern, folderLooks& looks) {
  std::vector<std::string> at{home};
  std::vector<std::string_view> steps;
  for (size_t from = 0; from <= pattern.size();) {
    size_t slash = std::min(pattern.find('/', from), pattern.size());
    steps.push_back(pattern.substr(from, slash - from));
    from = slash + 1;
  }
  for (size_t i = 0; i < steps.size() && !at.empty(); i++) {
    const std::string step(steps[i]);
    const bool last = i + 1 == steps.size();
    std::vector<std::string> next;
    for (const auto& dir : at) {
      if (step.find('*') == std::string::npos) {
        const std::string p = dir + "/" + step;
        if (!last) {
          if (looks.folder(p)) next.push_back(p);
        } else if (plat::FileInfo fi; !plat::statPath(p, false, fi)) {
          next.push_back(p);
        }
        continue;
      }
      const auto& entries = looks.entries(dir);
      if (!entries) continue;
      for (const auto& e : *entries)
        if (hostGlob(step, e.name) && (e.type == plat::FileType::directory || e.type == plat::FileType::symlink))
          next.push_back(dir + "/" + e.name);
    }
    at = std::move(next);
  }
  return at;
}

}  // namespace

std::string settingsCopy(settingsSyntax syntax, const std::string& file, const std::string& home,
                         const std::vector<std::string>& homes, std::vector<toolCopy>& more) {
  switch (syntax) {
    case settingsSyntax::git: return gitCopier{home, homes, more}.copy(file, 0);
    case settingsSyntax::ssh: {
      bool opened = false;
      return sshCopy(file, home, 0, opened);
    }
    case settingsSyntax::knownHosts:
    case settingsSyntax::publicKey: {
      auto text = readSettings(file);
      if (!text) return "";
      return syntax == settingsSyntax::knownHosts ? hostKeysCopy(*text) : publicKeyCopy(*text);
    }
    case settingsSyntax::none: break;
  }
  return "";
}

std::vector<toolCover> toolSettingsCovers(const std::vector<std::string>& homes) {
  std::vector<toolCover> out;
  folderLooks looks;
  for (const auto& home : homes)
    for (std::string_view pattern : kToolSettings)
      for (const auto& file : expand(home, pattern, looks)) {
        std::error_code ec;
        std::string folder = fs::canonical(folderOf(file), ec).string();
        if (ec || std::any_of(out.begin(), out.end(), [&](const toolCover& c) { return c.folder == folder; })) continue;
        std::string name = file.substr(file.rfind('/') + 1);
        toolCover c{folder, {}};
        std::vector<plat::DirEntry> entries;
        if (plat::listDir(folder, entries)) continue;
        for (const auto& e : entries)
          if (e.name != name) c.back.push_back(folder + "/" + e.name);
        out.push_back(std::move(c));
      }
  return out;
}

}  // namespace vxm

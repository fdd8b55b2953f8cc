// The listen guard of group chats: a server started on a member's computer never listens on
// every interface, where anyone on their network could open their folder.
#include <re2/re2.h>

#include <algorithm>
#include <cctype>

#include "base/text.h"
#include "hxcmd.h"

namespace vxm {

namespace {

// Exact comparison, so callers lower the text first. The bracketed form is needed because hostOf
// keeps the brackets of an IPv6 address.
bool loopback(const std::string& s) { return s == "127.0.0.1" || s == "localhost" || s == "::1" || s == "[::1]"; }
bool anyAddr(const std::string& s) { return s == "0.0.0.0" || s == "::" || s == "[::]" || s == "*" || s == "0"; }

std::string hostOf(std::string_view a) {
  if (a.starts_with("tcp://")) a.remove_prefix(6);
  if (a.starts_with("http://")) a.remove_prefix(7);
  if (a.starts_with("[")) {
    size_t close = a.find(']', 1);
    if (close != std::string_view::npos) return std::string(a.substr(0, close + 1));
  }
  size_t c = a.rfind(':');
  return std::string(c == std::string_view::npos ? a : a.substr(0, c));
}

// The value of an option in the words: "opt VALUE" or "opt=VALUE"; the first word that
// qualifies decides.
std::optional<std::string> optValue(const hxWords& args, std::string_view opt) {
  for (size_t i = 0; i < args.size(); i++) {
    if (args[i] == opt) {
      if (i + 1 < args.size()) return args[i + 1];
      continue;
    }
    if (args[i].size() > opt.size() && args[i].starts_with(opt) && args[i][opt.size()] == '=')
      return args[i].substr(opt.size() + 1);
  }
  return std::nullopt;
}

// Like optValue for several spellings of one option. The order of the words decides, not the order
// of opts. nullopt means no value was found, while "--bind=" gives an empty string.
std::optional<std::string> firstValue(const hxWords& args, std::initializer_list<std::string_view> opts) {
  for (size_t i = 0; i < args.size(); i++)
    for (auto o : opts) {
      if (args[i] == o) {
        if (i + 1 < args.size()) return args[i + 1];
      } else if (args[i].size() > o.size() && args[i].starts_with(o) && args[i][o.size()] == '=') {
        return args[i].substr(o.size() + 1);
      }
    }
  return std::nullopt;
}

constexpr const char* kHostOpts[] = {"--host",    "--hostname", "--bind",   "--bind-address",
                                     "--address", "--ip",       "--listen", "-H"};

const std::set<std::string>& neverFlagged() {
  static const std::set<std::string> s = {"rg",   "xh",   "awk",  "cat",  "git",  "scp",  "sed",  "ssh",
                                          "curl", "echo", "grep", "http", "open", "ping", "wget", "printf"};
  return s;
}

}  // namespace

// Returns the finding for one split command, or an empty string. General address rules run first
// for whatever program is left after unwrapping; the per-program rules after them deal with
// servers that listen widely by default.
std::string hxListensAll(const hxWords& in) {
  hxWords w = hxStripWrappers(in);
  if (w.empty()) return {};
  std::string first = hxProgName(w[0]);
  size_t drop = 0;
  if (first == "npx" || first == "bunx" || first == "pnpx") drop = 1;
  else if ((first == "pnpm" || first == "yarn") && w.size() > 1 && w[1] == "dlx") drop = 2;
  // Removes the package runner and its options so the real server is judged: for "npx -y
  // http-server -p 8080" drop goes from 1 to 2 and http-server becomes the first word. The runner
  // may stand alone, hence the second empty check before w[0] is read.
  if (drop) {
    while (drop < w.size() && w[drop].starts_with("-")) drop++;
    w.erase(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(drop));
    if (w.empty()) return {};
  }
  std::string name = hxProgName(w[0]);
  hxWords args(w.begin() + 1, w.end());
  if (neverFlagged().count(name)) return {};
  std::string label = name;
  for (size_t i = 0; i + 1 < args.size(); i++)
    if (args[i] == "-m") {
      label = name + " -m " + args[i + 1];
      break;
    }
  static const re2::RE2 addrWord(R"re((^|[^0-9.])0\.0\.0\.0:\d+|\[::\]:\d+)re");
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    for (const char* opt : kHostOpts) {
      std::string o = opt;
      std::optional<std::string> value;
      if (a == o) {
        // An option followed by another option, or by nothing, gets an empty value. That differs
        // from no value at all, which means this word isn't the option.
        if (i + 1 < args.size() && !args[i + 1].starts_with("-")) value = args[i + 1];
        else value = std::string();
      } else if (a.size() > o.size() && a.starts_with(o) && a[o.size()] == '=') {
        value = a.substr(o.size() + 1);
      }
      if (!value) continue;
      std::string t = hxTrim(*value, "\"'");
      if (!t.empty() && (anyAddr(t) || (anyAddr(hostOf(t)) && value->find(':') != std::string::npos)))
        return "`" + label + " " + o + " " + *value + "`";
      // A bare --host, as in "npm run dev -- --host", is taken as a request for every interface.
      // The other options without a value are passed over.
      if (o == "--host" && value->empty()) return "`" + label + " --host`";
    }
    if (re2::RE2::PartialMatch(a, addrWord)) return "`" + label + " " + a + "`";
  }
  if (name.starts_with("python")) {
    for (size_t i = 0; i + 1 < args.size(); i++) {
      if (args[i] != "-m" || (args[i + 1] != "http.server" && args[i + 1] != "SimpleHTTPServer")) continue;
      // http.server listens on every interface by default, so a missing --bind is a finding too,
      // and just a loopback address clears it.
      auto bind = firstValue(args, {"--bind", "-b"});
      if (bind && loopback(base::lower(*bind))) return {};
      return "`" + name + " -m " + args[i + 1] + "`";
    }
    return {};
  }
  if (name == "nc" || name == "ncat" || name == "netcat") {
    bool listening = false, local = false;
    for (const auto& a : args) {
      // Finds 'l' inside grouped short options such as "-lvp"; long options are kept out because
      // many contain that letter.
      if ((a.starts_with("-") && !a.starts_with("--") && a.find('l') != std::string::npos) || a == "--listen")
        listening = true;
      if (loopback(base::lower(a))) local = true;
    }
    return listening && !local ? "`" + name + " -l`" : "";
  }
  if (name == "socat") {
    for (const auto& a : args) {
      // The copy is raised for a comparison without regard to case, while the finding quotes the
      // word as typed, up to its first comma: "TCP-LISTEN:8080,fork" is shown as
      // "TCP-LISTEN:8080".
      std::string up = a;
      for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (!(up.starts_with("TCP-LISTEN:") || up.starts_with("TCP4-LISTEN:") || up.starts_with("TCP6-LISTEN:") ||
            up.starts_with("UDP-LISTEN:")))
        continue;
      std::string lo = base::lower(a);
      if (lo.find("bind=127.0.0.1") != std::string::npos || lo.find("bind=localhost") != std::string::npos ||
          lo.find("bind=[::1]") != std::string::npos)
        return {};
      return "`socat " + a.substr(0, a.find(',')) + "`";
    }
    return {};
  }
  if (name == "php") {
    auto v = optValue(args, "-S");
    if (v && !loopback(base::lower(hostOf(*v)))) return "`php -S " + *v + "`";
    return {};
  }
  if (name == "http-server") {
    auto v = firstValue(args, {"-a", "--address"});
    if (v && loopback(base::lower(*v))) return {};
    return "`http-server` (every interface unless -a 127.0.0.1)";
  }
  if (name == "serve") {
    auto v = firstValue(args, {"-l", "--listen"});
    // "-l 3000" is a port without a host, so it is reported just like a missing option.
    if (v && loopback(base::lower(hostOf(*v)))) return {};
    return "`serve` (every interface unless -l tcp://127.0.0.1:PORT)";
  }
  if (name == "ruby") {
    std::string joined;
    for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
    // Both parts are required, so other ruby scripts pass; "-run -e httpd" is the one-line web
    // server from Ruby's un library.
    if (joined.find("httpd") == std::string::npos || joined.find("-run") == std::string::npos) return {};
    auto v = firstValue(args, {"--bind-address", "-b"});
    if (v && loopback(base::lower(*v))) return {};
    return "`ruby -run -e httpd`";
  }
  if (name == "busybox" && !args.empty() && args[0] == "httpd") {
    auto v = optValue(args, "-p");
    if (v && loopback(base::lower(hostOf(*v)))) return {};
    return "`busybox httpd`";
  }
  return {};
}

std::string hxGuardListen(const std::string& chat, std::string_view command, std::string_view system) {
  if (!hxGroupChat(chat)) return {};
  static const re2::RE2 pyServer(R"re(HTTPServer\(\s*\(\s*(""|''|"0\.0\.0\.0"|'0\.0\.0\.0'|"::"|'::')\s*,)re");
  // Matches .listen(3000) and .listen(3000, () => ...), where a port is followed by the end or a
  // callback. With 'localhost' as the second argument it doesn't match.
  static const re2::RE2 bareListen(R"re(\.listen\(\s*\d+\s*(\)|,\s*(\(|function|async|[A-Za-z_$][\w$]*\s*=>)))re");
  std::string finding;
  re2::StringPiece text(command.data(), command.size());
  // Both patterns search the unsplit command, because such server code sits inside the quoted
  // argument of python -c or node -e, where the word rules don't look. The split commands are
  // examined if neither pattern matches.
  if (re2::RE2::PartialMatch(text, pyServer)) finding = "a Python HTTPServer on '' (every interface)";
  else if (re2::RE2::PartialMatch(text, bareListen))
    finding = "a server whose .listen() names no host (every interface)";
  if (finding.empty())
    for (const auto& words : hxSplitFor(command, system))
      if (finding = hxListensAll(words); !finding.empty()) break;
  if (finding.empty()) return {};
  return "not run: " + finding +
         " would listen on all of this computer's network interfaces, so everyone on the person's network could open "
         "their folder; in a group chat a command never does that on a member's computer. To show a page or an "
         "emulator to the chat, build it in the chat's cloud box and publish it (`fw emu`, then publish; "
         "/lib/vxm/emulator.md), pinned for everyone. To move files between the box and this computer use from_world "
         "/ to_world, never a server. Only for this computer's own browser, bind 127.0.0.1 (python3 -m http.server "
         "--bind 127.0.0.1 PORT).";
}

}  // namespace vxm

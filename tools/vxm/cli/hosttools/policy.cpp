// The allow and deny rules of a run, the gate every request that changes something passes, and
// the question to the person on the controlling terminal.
#include <algorithm>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "core/exitcode.h"
#include "hosttools/hosttools.h"
#include "plat/sysinfo.h"
#include "plat/fd.h"
#include "plat/fs.h"

namespace vxm {

namespace {

// For these kinds a single * runs across '/' and stops only at a line break; for read, write and
// publish it stays within one path step.
bool spanningKind(const std::string& kind) { return kind == "command" || kind == "devices" || kind == "peer"; }

// Shell control syntax: a command holding any of these can do more than its glob shows.
constexpr std::string_view kShellControl[] = {";", "&", "|", "`", "$(", ">", "<", "\n"};

// An allow rule for commands covers a command with shell control syntax only when the glob
// itself holds that syntax, so that "make test *" does not allow "make test; anything". A lone
// "*" fixes no words to guard: it is any command on one line, pipes and all (its match already
// stops at a line break).
bool commandCovers(const hostRule& r, const std::string& subject) {
  if (r.glob.find_first_not_of('*') == std::string::npos) return true;
  // Each token is looked for on its own: the glob "make * | tee *" covers "make a | tee b" but not
  // "make a | tee b; c", since it holds no ";".
  for (std::string_view t : kShellControl)
    if (subject.find(t) != std::string::npos && r.glob.find(t) == std::string::npos) return false;
  return true;
}

}  // namespace

globExpr globRegexp(std::string_view glob, bool spanning) {
  globExpr e;
  size_t i = 0;
  while (i < glob.size()) {
    std::string_view rest = glob.substr(i);
    if (base::hasPrefix(rest, "**/")) {
      e.steps.push_back({globExpr::anyDirs});
      i += 3;
    } else if (base::hasPrefix(rest, "**")) {
      e.steps.push_back({globExpr::starSpan});
      i += 2;
    } else if (rest[0] == '*') {
      e.steps.push_back({spanning ? globExpr::starSpan : globExpr::star});
      i++;
    } else if (rest[0] == '?') {
      e.steps.push_back({globExpr::one});
      i++;
    } else {
      e.steps.push_back({globExpr::lit, rest[0]});
      i++;
    }
  }
  return e;
}

// The set of subject positions reachable after each step, swept left to right: time and memory
// stay linear in the subject for every step.
bool globExpr::match(std::string_view s) const {
  const size_t n = s.size();
  // cur[p] is 1 when the steps so far can use up exactly the first p bytes, so there are n + 1
  // positions and the sweep starts with only position 0.
  std::vector<char> cur(n + 1, 0), next(n + 1, 0);
  cur[0] = 1;
  for (const step& st : steps) {
    std::fill(next.begin(), next.end(), 0);
    bool any = false;
    switch (st.o) {
      case lit:
        for (size_t p = 0; p < n; p++)
          if (cur[p] && s[p] == st.c) next[p + 1] = 1;
        break;
      case one:
        for (size_t p = 0; p < n; p++)
          if (cur[p] && s[p] != '\n') next[p + base::decodeRune(s.substr(p)).second] = 1;
        break;
      case star:
      // next[p] is set before the stop byte is looked at, so a star can match nothing and can
      // reach up to the stop but not past it. From position 0 in "ab/c", star reaches 0, 1 and 2.
      case starSpan: {
        const char stop = st.o == star ? '/' : '\n';
        bool run = false;
        for (size_t p = 0; p <= n; p++) {
          if (cur[p]) run = true;
          if (run) next[p] = 1;
          if (p < n && s[p] == stop) run = false;
        }
        break;
      }
      case anyDirs: {
        bool run = false;
        for (size_t p = 0; p <= n; p++) {
          if (cur[p]) {
            run = true;
            next[p] = 1;
          }
          if (p == n) break;
          if (s[p] == '\n') run = false;
          else if (run && s[p] == '/') next[p + 1] = 1;
        }
        break;
      }
    }
    for (char c : next) any = any || c;
    if (!any) return false;
    std::swap(cur, next);
  }
  return cur[n] != 0;
}

base::Result<hostRule> parseHostRule(const std::string& text) {
  static const std::string_view kinds[] = {"read", "write", "command", "publish", "devices", "peer"};
  size_t colon = text.find(':');
  std::string kind = colon == std::string::npos ? text : text.substr(0, colon);
  std::string glob = colon == std::string::npos ? std::string() : text.substr(colon + 1);
  if (colon == std::string::npos || glob.empty() ||
      std::find(std::begin(kinds), std::end(kinds), kind) == std::end(kinds))
    return std::unexpected(base::newError(fmt::format(
        "a rule is KIND:GLOB with KIND read, write, command, publish, devices or peer, not {}", base::quote(text))));
  hostRule r{kind, glob, globRegexp(glob, spanningKind(kind))};
  return r;
}

// Gives the decision and the rule behind it, or two empty texts when no rule settles it and ask
// has to go on. Deny rules are tried first, so no allow rule can override one, whatever their
// order.
std::pair<std::string, std::string> hostPolicy::decide(const std::string& kind, const std::string& subject,
                                                       bool credential) const {
  if (kind.empty()) return {};
  for (const hostRule& r : deny)
    if (r.kind == kind && r.re.match(subject)) return {"deny", "deny " + kind + ":" + r.glob};
  const bool exact = credential || hostCredential(subject);
  for (const hostRule& r : allow) {
    if (r.kind != kind || !r.re.match(subject)) continue;
    // A credential is allowed only by a rule that spells out the subject in full; a wildcard that
    // happens to cover it is passed over, and the search goes on with the next rule.
    if (exact && r.glob != subject) continue;
    if (kind == "command" && !commandCovers(r, subject)) continue;
    return {"allow", "allow " + kind + ":" + r.glob};
  }
  return {};
}

// Rules from the arguments and from the file are joined, but the file's on_ask counts only when
// the onAsk argument is empty. Rules are parsed after the join, so both sources get the same
// checks.
base::Result<std::shared_ptr<hostPolicy>> buildHostPolicy(const std::string& file, const std::string& onAsk,
                                                          const std::vector<std::string>& allow,
                                                          const std::vector<std::string>& deny) {
  auto p = std::make_shared<hostPolicy>();
  p->onAsk = onAsk;
  std::vector<std::string> allowTexts = allow, denyTexts = deny;
  if (!file.empty()) {
    auto data = base::readFile(file);
    if (!data) return std::unexpected(errUsage("--policy: {}", data.error().text()));
    auto notJSON = [&](const std::string& why) {
      return errUsage("--policy {}: not JSON {{\"allow\":[...],\"deny\":[...],\"on_ask\":...}}: {}", file, why);
    };
    auto doc = base::jsonParse(*data);
    if (!doc) return std::unexpected(notJSON(doc.error().text()));
    if (!doc->is_object()) return std::unexpected(notJSON("the policy is not a JSON object"));
    for (auto [key, into] : {std::pair{"allow", &allowTexts}, std::pair{"deny", &denyTexts}}) {
      auto it = doc->find(key);
      if (it == doc->end() || it->is_null()) continue;
      if (!it->is_array()) return std::unexpected(notJSON(fmt::format("\"{}\" is not a list of texts", key)));
      for (const auto& v : *it) {
        if (!v.is_string()) return std::unexpected(notJSON(fmt::format("\"{}\" is not a list of texts", key)));
        into->push_back(v.get<std::string>());
      }
    }
    if (auto it = doc->find("on_ask"); it != doc->end() && !it->is_null()) {
      if (!it->is_string()) return std::unexpected(notJSON("\"on_ask\" is not a text"));
      if (p->onAsk.empty()) p->onAsk = it->get<std::string>();
    }
  }
  if (!p->onAsk.empty() && p->onAsk != "deny" && p->onAsk != "fail" && p->onAsk != "tty")
    return std::unexpected(errUsage("--on-ask is deny, fail or tty, not {}", base::quote(p->onAsk)));
  for (const auto& t : allowTexts) {
    auto r = parseHostRule(t);
    if (!r) return std::unexpected(errUsage("--allow: {}", r.error().text()));
    p->allow.push_back(std::move(*r));
  }
  for (const auto& t : denyTexts) {
    auto r = parseHostRule(t);
    if (!r) return std::unexpected(errUsage("--deny: {}", r.error().text()));
    p->deny.push_back(std::move(*r));
  }
  return p;
}

// True lets the request go on. A rule decides first; without one the person is asked through
// permit, unless a policy in force answers by its on-ask setting. A policy with rules but no
// on-ask is in force too, and refuses what no rule covers.
bool hostTools::ask(const std::string& kind, const std::string& subject, const std::string& prompt, bool credential) {
  auto report = [&](const std::string& decision, const std::string& rule) {
    if (policy && policy->decided) policy->decided(kind, subject, decision, rule);
  };
  if (policy) {
    auto [decision, rule] = policy->decide(kind, subject, credential);
    if (!decision.empty()) {
      report(decision, rule);
      return decision == "allow";
    }
  }
  const bool inForce =
      policy && (!policy->allow.empty() || !policy->deny.empty() || !policy->onAsk.empty()) && policy->onAsk != "tty";
  // A session-wide yes covers files and commands; a page on the web, the folder sent to another
  // agent program and actions on other devices are asked about each time.
  const bool eachTime = kind == "publish" || kind == "peer" || kind == "devices";
  const bool session = allowSession && !credential && !eachTime;
  if (!inForce || session) {
    bool was = allowSession;
    // An earlier session-wide yes is put aside for this call, so that it cannot answer for the
    // person, and put back afterwards; a session yes given just now is kept too.
    if (eachTime) allowSession = false;
    bool yes = permit(prompt, credential);
    if (eachTime) allowSession = was || allowSession;
    if (policy) report(yes ? "allow" : "deny", "person");
    return yes;
  }
  // Only the first request without approval is kept in needs; later ones are reported as plain
  // denials with "on-ask fail".
  if (policy->onAsk == "fail" && policy->needs.empty()) {
    policy->needs = kind + ":" + subject;
    report("needs_approval", "");
    return false;
  }
  report("deny", "on-ask " + (policy->onAsk.empty() ? std::string("deny") : policy->onAsk));
  return false;
}

// Looks at the deny rules for read alone and never asks. Backslashes become slashes first, so that
// one glob fits both ways of writing a path; say set to false gives the answer without a report.
bool hostTools::readDeniedSay(const std::string& path, bool say) {
  if (!policy) return false;
  std::string p = path;
  std::replace(p.begin(), p.end(), '\\', '/');
  for (const hostRule& r : policy->deny) {
    if (r.kind != "read" || !r.re.match(p)) continue;
    if (say && policy->decided) policy->decided("read", p, "deny", "deny read:" + r.glob);
    return true;
  }
  return false;
}

std::string ttyApproveOn(base::Reader& in, base::Writer& out, const std::string& prompt, bool explicitRead) {
  std::string q = explicitRead
                      ? fmt::format("\nvxm host: {}\nType read to allow this one file, Enter to refuse: ", prompt)
                      : fmt::format("\nvxm host: {}\nAllow? [o]nce, [s]ession, Enter refuses: ", prompt);
  if (out.write(q)) return "deny";
  std::string line;
  char c;
  // One byte at a time, so nothing typed after the line is taken from the terminal. A read error
  // or the end of input ends the line too, with what came so far. Bytes beyond 4096 are read but
  // dropped.
  for (;;) {
    auto n = in.read(std::span<char>(&c, 1));
    if (!n || *n == 0 || c == '\n') break;
    if (line.size() < 4096) line += c;
  }
  std::string a(base::trimSpace(line));
  std::transform(a.begin(), a.end(), a.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  // The typed word goes back in lower case for the caller to compare with "read"; an empty answer
  // gives an empty text here, not "deny".
  if (explicitRead) return a;
  if (a == "o" || a == "once" || a == "y" || a == "yes") return "once";
  if (a == "s" || a == "session") return "session";
  return "deny";
}

std::string ttyApprove(const std::string& prompt, bool explicitRead) {
  auto tty = plat::openControllingTerminal();
  if (!tty) return "deny";
  base::FdReader in(tty->get());
  base::FdWriter out(tty->get());
  return ttyApproveOn(in, out, prompt, explicitRead);
}

}  // namespace vxm

// The one option parser of the line UI and of `vxm -p`.
#include <charconv>
#include <cmath>
#include <set>

#include "base/text.h"
#include "chat.h"
#include "core/exitcode.h"
#include "plat/fs.h"

namespace vxm {

namespace {

// Options in this set take their value from the next argument when none is joined with "=". Each
// option whose branch in parseChatArgs reads `value` has to be listed here; otherwise "--opt v"
// would leave `value` empty and push v into the prompt words.
const std::set<std::string>& valueOptions() {
  static const std::set<std::string> s = {"--carry",      "--project", "--output-format", "--input-format", "--resume",
                                          "--session-id", "--timeout", "--max-turns",     "--attach",       "--cwd",
                                          "--allow",      "--deny",    "--policy",        "--on-ask"};
  return s;
}

// A leading "+" is accepted as Go's number parsers do.
std::string_view unsigned_(std::string_view v) {
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  return v;
}

// "--resume 12" names chat "s12".
std::string chatID(const std::string& v) {
  // "007" and "+7" both become "s7", while "s7" or a session name comes back as typed. A number
  // too large for unsigned long long also comes back unchanged, because from_chars reports it as
  // out of range.
  std::string_view d = unsigned_(v);
  if (!base::allDigits(d)) return v;
  unsigned long long n = 0;
  auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), n);
  if (ec != std::errc() || p != d.data() + d.size()) return v;
  return "s" + std::to_string(n);
}

// The whole text must be a number above zero, so "2.5" passes and "2.5s" or "0" fails. from_chars
// also reads "inf" and "nan", which the last two tests turn away.
bool parseSeconds(const std::string& v, double& out) {
  std::string_view d = unsigned_(v);
  if (d.empty()) return false;
  auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), out);
  return ec == std::errc() && p == d.data() + d.size() && out > 0 && std::isfinite(out);
}

// The digit test refuses "-1" before from_chars, which would read it into a signed int. Zero is
// accepted; a count beyond the range of int is not.
bool parseCount(const std::string& v, int& out) {
  std::string_view d = unsigned_(v);
  if (!base::allDigits(d)) return false;
  auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), out);
  return ec == std::errc() && p == d.data() + d.size();
}

}  // namespace

// Serves only the error text for a run without -p. It returns the first match in command-line
// order, without any "=value" part, so "--timeout=3" is named "--timeout".
std::string firstHeadlessFlag(const std::vector<std::string>& args) {
  static const std::set<std::string> names = {
      "-q",        "--json",      "--quiet",      "--attach",       "--resume",
      "--timeout", "--max-turns", "--session-id", "--input-format", "--output-format"};
  for (const auto& a : args) {
    std::string name = a.substr(0, a.find('='));
    if (names.count(name)) return name;
  }
  return "that option";
}

// Works in two stages: one pass from left to right fills the record, then checks that involve
// several options run on the result. Only a missing value or a malformed number ends the pass
// early, and that happens even when --help is also given.
base::Result<chatArgs> parseChatArgs(const std::vector<std::string>& args) {
  chatArgs o;
  // The environment is read first and the options only add to it: no option here turns host off
  // again.
  std::string hostEnv = plat::getEnv("VXM_HOST");
  if (hostEnv == "yes") o.host = o.hostYes = true;
  if (hostEnv == "1") o.host = true;

  std::vector<std::string> words;
  // The first unknown option is kept, not refused on the spot, because it is an error only with
  // -p, and -p may come later in the arguments.
  std::string unknown;
  // Set by --cwd, --policy, --on-ask, --allow and --deny. After the pass it switches host on, so
  // none of them needs --host beside it.
  bool hostRules = false;
  bool dashDash = false;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    // A lone "-" and an empty argument count as words, as does everything after the first "--".
    if (dashDash || a == "-" || !base::hasPrefix(a, "-")) {
      words.push_back(a);
      continue;
    }
    if (a == "--") {
      dashDash = true;
      continue;
    }
    std::string name = a, value;
    bool hasValue = false;
    // Only long options are split at "=". "-x=1" stays whole, matches no branch and is reported
    // exactly as typed.
    if (base::hasPrefix(a, "--")) {
      if (auto eq = a.find('='); eq != std::string::npos) {
        name = a.substr(0, eq);
        value = a.substr(eq + 1);
        hasValue = true;
      }
    }
    // The next argument is taken whatever it looks like: "--cwd --host" sets cwd to "--host". The
    // ++i keeps the loop from parsing it a second time.
    if (valueOptions().count(name) && !hasValue) {
      if (i + 1 >= args.size()) return std::unexpected(errUsage("{} needs a value (vxm -p --help)", name));
      value = args[++i];
    }

    if (name == "--new") {
      o.newChat = true;
    } else if (name == "-c" || name == "--continue") {
      o.cont = true;
    } else if (name == "--carry") {
      o.newChat = true;
      o.carry = chatID(value);
    } else if (name == "--host" || name == "--toolcalls") {
      o.host = true;
    } else if (name == "--host-yes") {
      o.host = o.hostYes = true;
    } else if (name == "--devices-yes") {
      o.host = o.devicesYes = true;
    } else if (name == "--project") {
      o.project = std::string(base::trimSpace(value));
    } else if (name == "-p" || name == "--print") {
      o.print = true;
    } else if (name == "-h" || name == "--help") {
      o.help = true;
    } else if (name == "--output-format") {
      o.outputFormat = value;
    } else if (name == "--json") {
      // Shares its field with --output-format, so whichever comes last wins.
      o.outputFormat = "json";
    } else if (name == "--input-format") {
      o.inputFormat = value;
    } else if (name == "--resume") {
      o.resume = chatID(value);
    } else if (name == "--session-id") {
      o.sessionID = value;
    } else if (name == "--timeout") {
      if (!parseSeconds(value, o.timeout))
        return std::unexpected(errUsage("--timeout takes seconds, not {}", base::quote(value)));
    } else if (name == "--max-turns") {
      if (!parseCount(value, o.maxTurns))
        return std::unexpected(errUsage("--max-turns takes a count, not {}", base::quote(value)));
    } else if (name == "-q" || name == "--quiet") {
      o.quiet = true;
    } else if (name == "-v" || name == "--verbose") {
      o.verbose = true;
    } else if (name == "--include-partial" || name == "--include-partial-messages") {
      o.partial = true;
    } else if (name == "--cwd") {
      o.cwd = value;
      hostRules = true;
    } else if (name == "--policy") {
      o.policy = value;
      hostRules = true;
    } else if (name == "--on-ask") {
      o.onAsk = value;
      hostRules = true;
    } else if (name == "--allow") {
      o.allow.push_back(value);
      hostRules = true;
    } else if (name == "--deny") {
      o.deny.push_back(value);
      hostRules = true;
    } else if (name == "--attach") {
      o.attach.push_back(value);
    } else if (unknown.empty()) {
      unknown = a;
    }
  }
  // Help returns before unknown options, formats and conflicts are checked, so "-p --help --bogus"
  // still gets its help.
  if (o.help) return o;

  // The rules themselves are checked where the host tools are built, before anything is sent.
  if (hostRules) o.host = true;
  if (!o.outputFormat.empty() && o.outputFormat != "text" && o.outputFormat != "json" &&
      o.outputFormat != "stream-json")
    return std::unexpected(
        errUsage("--output-format is text, json or stream-json, not {}", base::quote(o.outputFormat)));
  if (!o.inputFormat.empty() && o.inputFormat != "text" && o.inputFormat != "stream-json")
    return std::unexpected(errUsage("--input-format is text or stream-json, not {}", base::quote(o.inputFormat)));

  // Without -p, the collected words and any unknown option are dropped without an error.
  // "--max-turns 0" passes as well, since only a count above zero shows here.
  if (!o.print) {
    if (!o.attach.empty() || !o.outputFormat.empty() || !o.inputFormat.empty() || !o.resume.empty() ||
        !o.sessionID.empty() || o.timeout > 0 || o.maxTurns > 0 || o.quiet)
      return std::unexpected(errUsage("{} is for vxm -p (vxm -p --help)", firstHeadlessFlag(args)));
    return o;
  }

  // Comes before the word count because the value of an unknown option lands in `words`: "-p
  // --bogus x T" should complain of --bogus, not of two words.
  if (!unknown.empty()) return std::unexpected(errUsage("unknown option {} for vxm -p (vxm -p --help)", unknown));
  if (words.size() > 1)
    return std::unexpected(
        errUsage("vxm -p takes one prompt, got {} words ({} ...): put it in quotes, or pipe it on stdin", words.size(),
                 base::quote(words[1])));
  // havePrompt is separate from the text so that an empty argument still counts as a prompt, while
  // "-" or no word at all leaves it false.
  if (words.size() == 1 && words[0] != "-") {
    o.prompt = words[0];
    o.havePrompt = true;
  }
  // --carry overrides -c, and this must happen before the count below, or "-c --carry 3" would
  // count as two picks.
  if (!o.carry.empty()) o.cont = false;
  // Each term is a bool that adds 0 or 1: "--resume s1 --session-id x" gives 2 and is refused.
  // --new is not counted.
  int picks = !o.resume.empty() + !o.sessionID.empty() + o.cont + !o.carry.empty();
  if (picks > 1)
    return std::unexpected(errUsage("--resume, --session-id, -c and --carry each pick the chat: give one"));
  if (o.inputFormat == "stream-json" && o.havePrompt)
    return std::unexpected(errUsage("--input-format stream-json reads the prompts from stdin: give no TEXT"));
  return o;
}

}  // namespace vxm

#include <algorithm>

#include "base/text.h"
#include "box/box.h"
#include "core/client.h"
#include "core/commands.h"
#include "core/exitcode.h"
#include "help.h"
#include "shell.h"
#include "plat/fs.h"

namespace vxm {

namespace {

bool anyBeforeDashDash(const std::vector<std::string>& args, std::initializer_list<const char*> words) {
  for (const auto& a : args) {
    if (a == "--") return false;
    for (const char* w : words)
      if (a == w) return true;
  }
  return false;
}

bool anyOf(const std::vector<std::string>& args, std::initializer_list<const char*> words) {
  return std::any_of(args.begin(), args.end(), [&](const std::string& a) {
    return std::any_of(words.begin(), words.end(), [&](const char* w) { return a == w; });
  });
}

bool oneOf(const std::string& s, std::initializer_list<const char*> words) {
  return std::any_of(words.begin(), words.end(), [&](const char* w) { return s == w; });
}

// Prints the error line for a row that prints its own prefix, or the standard one when the
// command is not in this build.
int ownLine(client& c, const std::string& word, const char* prefix, int code, const base::Error& err) {
  if (!err) return code;
  if (base::as<notBuilt>(err)) {
    (void)c.stderr_->write("vxm: " + notAvailable(word).text() + "\n");
    return 1;
  }
  (void)c.stderr_->write(std::string(prefix) + " " + err.text() + "\n");
  return code == 0 ? 1 : code;
}

// The common ending of every command that does not print its own line.
int commonEnding(client& c, const std::vector<std::string>& args, const base::Error& err) {
  if (auto* x = base::as<exitError>(err)) return x->code;
  if (!err) return 0;
  bool quiet = base::as<jsonSaid>(err) && anyBeforeDashDash(args, {"-q", "--quiet"});
  if (!quiet) (void)c.stderr_->write("vxm: " + err.text() + "\n");
  return exitCodeOf(err).first;
}

}  // namespace

bool answersAtOnce(const std::vector<std::string>& args) {
  // The same order as dispatch: "-v -p ..." is a headless chat, not the version.
  if (args.empty() || anyBeforeDashDash(args, {"-p", "--print"})) return false;
  if (oneOf(args[0], {"version", "--version", "-v"})) return true;
  if (oneOf(args[0], {"help", "--help", "-h"})) return args.size() < 2 || !helpRunsCommand(args[1]);
  return false;
}

int dispatch(client& c, const base::Context& ctx, std::vector<std::string> args) {
  auto [handled, rest0] = helpIntercept(c, std::move(args));
  if (handled) return 0;
  args = std::move(rest0);
  const std::string first = args.empty() ? std::string() : args[0];

  // Box console on a terminal.
  bool console = first == "term";
  if (!console) {
    console = (args.empty() || oneOf(first, {"--new", "--resume", "--console"})) &&
              !anyOf(args, {"--host", "--toolcalls", "--host-yes", "--devices-yes"}) &&
              !anyBeforeDashDash(args, {"-p", "--print"}) && c.stdin_ && c.stdin_->fd() == 0 && isTerminal(0) &&
              isTerminal(1);
  }
  if (console) {
    std::vector<std::string> targs = args;
    if (first == "term") targs.erase(targs.begin());
    auto [code, err] = term(c, ctx, targs);
    if (!err) return code;
    if (base::is(err, errNoTermConsole) && first != "term") {
      (void)c.stderr_->write("vxm: your box has no terminal console yet; using the line UI\n");
      std::vector<std::string> chatArgs;
      if (std::find(args.begin(), args.end(), "--new") != args.end()) chatArgs.push_back("--new");
      return commonEnding(c, args, chat(c, ctx, chatArgs));
    }
    if (auto* nb = base::as<notBuilt>(err)) {
      (void)c.stderr_->write("vxm: " + nb->text() + "\n");
      return 1;
    }
    (void)c.stderr_->write("vxm: " + err.text() + "\n");
    return code == 0 ? 1 : code;
  }

  // Line UI or headless.
  if (args.empty() ||
      oneOf(first, {"--new", "-p", "--print", "-c", "--continue", "chat", "--line", "--project", "--carry", "--host",
                    "--toolcalls", "--host-yes", "--devices-yes"}) ||
      (base::hasPrefix(first, "-") && anyBeforeDashDash(args, {"-p", "--print"}))) {
    std::vector<std::string> chatArgs = args;
    if (first == "chat" || first == "--line") chatArgs.erase(chatArgs.begin());
    return commonEnding(c, args, chat(c, ctx, chatArgs));
  }

  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (oneOf(first, {"version", "--version", "-v"})) return commonEnding(c, args, versionCmd(c, rest));
  if (oneOf(first, {"help", "--help", "-h"})) return helpTopic(c, args.size() > 1 ? args[1] : std::string());

  for (const commandRow& row : commandTable()) {
    if (std::find(row.words.begin(), row.words.end(), first) == row.words.end()) continue;
    if (row.failFast) c.failFast = true;
    auto [code, err] = row.run(c, ctx, rest);
    if (row.ownPrefix) return err ? ownLine(c, first, row.ownPrefix, code, err) : code;
    if (base::as<notBuilt>(err)) {
      (void)c.stderr_->write("vxm: " + notAvailable(first).text() + "\n");
      return 1;
    }
    if (!err && code != 0) return code;
    return commonEnding(c, args, err);
  }

  (void)c.stderr_->write(fmt::format("vxm: unknown command {}\n", base::quote(first)));
  auto near = nearCommands(first);
  if (!near.empty()) {
    std::string joined;
    for (size_t i = 0; i < near.size(); i++) joined += (i ? ", vxm " : "") + near[i];
    (void)c.stderr_->write("Did you mean: vxm " + joined + "\n");
  }
  (void)c.stderr_->write("vxm help lists every command.\n");
  return 2;
}

}  // namespace vxm

// `vxm wsl`: the copies of this program inside the running WSL distributions, and installing
// one there from the service's install script, then signing it in as a device of its own.
#include <re2/re2.h>

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/projects.h"
#include "agents/providers.h"
#include "agents/record.h"
#include "base/text.h"
#include "core/client.h"
#include "core/exitcode.h"
#include "core/procs.h"
#include "core/version.h"
#include "internal.h"
#include "plat/fd.h"
#include "plat/wsl.h"

namespace vxm {

namespace {

// Lists the vxm copies in the distributions that wslHomesSource reports, and installs one on
// request. wslCmd chooses the form; both forms start from the rows of wslVxms. Installing runs a
// shell script through the WSL launcher, and unless --no-login is given, loginIn then runs the new
// copy's login and relays its output. The same service address feeds the download and the check on
// which login page may open here.
constexpr size_t kLoginLineMost = 64 << 10;

std::string serviceBase(const client& c) {
  std::string s = c.server.empty() ? std::string(defaultServer) : c.server;
  // One trailing slash goes, so that appending "/install.sh" does not double it.
  if (base::hasSuffix(s, "/")) s.pop_back();
  return s;
}

// The host of an address ("scheme://host[:port]/..."), lower case, without a port.
std::string hostOf(const std::string& url) {
  // Text without a scheme yields an empty host, which wslLoginAddress treats as no match.
  size_t at = url.find("://");
  if (at == std::string::npos) return "";
  std::string rest = url.substr(at + 3);
  // The path, query and fragment are cut first, so an '@' in them is not mistaken for the end of a
  // user name.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t cred = rest.rfind('@'); cred != std::string::npos) rest = rest.substr(cred + 1);
  // An IPv6 host keeps its brackets, since cutting at the first colon would split it: "[::1]:8080"
  // gives "[::1]". Without a closing bracket, npos + 1 wraps to 0 and the host is empty.
  if (base::hasPrefix(rest, "[")) return base::lower(rest.substr(0, rest.find(']') + 1));
  return base::lower(rest.substr(0, rest.find(':')));
}

std::string helpText(const client& c) {
  return fmt::format(
      "vxm wsl: vxm inside WSL, from Windows\n"
      "  vxm wsl ls [--json]                     running distros and the vxm in each\n"
      "  vxm wsl install [DISTRO] [--no-login]   install vxm there ({}/install.sh), then sign it in: the page opens "
      "here\n",
      hostOf(serviceBase(c)));
}

base::Error listForm(client& c, bool json) {
  std::vector<wslVxm> rows = wslVxms();
  if (json) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const wslVxm& r : rows) {
      nlohmann::ordered_json o;
      o["distro"] = r.Distro;
      // Path and version are left out of the JSON when unknown, while "claude" is present in each
      // entry.
      if (!r.Path.empty()) o["path"] = r.Path;
      if (!r.Version.empty()) o["version"] = r.Version;
      o["claude"] = r.Claude;
      list.push_back(std::move(o));
    }
    return printJSON(*c.stdout_, nlohmann::ordered_json{{"distros", std::move(list)}, {"windows", buildID}});
  }
  if (rows.empty()) return c.stdout_->write("No WSL distro is running.\n");
  std::string out;
  for (const wslVxm& r : rows) {
    std::string what = "no vxm";
    if (!r.Path.empty()) {
      what = "vxm " + r.Version + " at " + r.Path;
      if (r.Version != buildID) what += fmt::format(" (this vxm is {}; vxm update there)", buildID);
    }
    out += fmt::format("{:<12} {}\n", r.Distro, what);
  }
  return c.stdout_->write(out);
}

base::Error loginIn(client& c, const base::Context& ctx, const std::string& distro) {
  command cmd = quietCommandContext(
      ctx, plat::wslLauncher(),
      {"-d", distro, "--cd", "~", "--", "sh", "-lc", R"(exec "$HOME/.local/bin/vxm" login --no-browser)"});
  plat::Pipe p;
  if (auto e = plat::makePipe(p)) return base::errorf("vxm login in WSL {} did not finish: {}", distro, e.text());
  cmd.stdoutFd = p.write.get();
  if (base::Error e = cmd.start()) return base::errorf("vxm login in WSL {} did not finish: {}", distro, e.text());
  // The child holds its own copy of the write end now. If this one stayed open, the read below
  // would not see the end of the output after the child exits.
  p.write.reset();
  bool opened = false;
  std::string pending;
  auto line = [&](std::string l) {
    if (l.size() > kLoginLineMost) l.resize(kLoginLineMost);
    (void)c.stdout_->write(l + "\n");
    // Only the first line with a web address may open a page, and only one on the service's host.
    if (opened || (l.find("http://") == std::string::npos && l.find("https://") == std::string::npos)) return;
    // Set before the address is checked, so a first address on another host also uses up the
    // single chance; later ones are only printed.
    opened = true;
    std::string url = wslLoginAddress(l, serviceBase(c));
    if (url.empty()) return;
    // A browser that fails to open does not stop the login: the line with the address is already
    // printed.
    base::Error e = c.openBrowser ? c.openBrowser(url) : openBrowser(url);
    if (!e) (void)c.stdout_->write("(opened that page here in Windows: approve the code it shows)\n");
  };
  // Output arrives in pieces that may end mid-line, so pending keeps the unfinished tail until its
  // newline comes.
  drainFd(ctx, p.read.get(), [&](std::string_view got) {
    pending.append(got);
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      std::string l = pending.substr(0, nl);
      if (!l.empty() && l.back() == '\r') l.pop_back();
      pending.erase(0, nl + 1);
      line(std::move(l));
    }
    // Output without newlines is flushed once more than 65536 bytes are held, which keeps pending
    // from growing without end.
    if (pending.size() > kLoginLineMost) {
      line(pending);
      pending.clear();
    }
  });
  if (!pending.empty()) line(pending);
  // Waiting comes after draining, because a child blocked on a full pipe would not exit.
  auto code = cmd.wait();
  if (!code) return base::errorf("vxm login in WSL {} did not finish: {}", distro, code.error().text());
  if (*code != 0) return base::errorf("vxm login in WSL {} did not finish: exit status {}", distro, *code);
  return c.stdout_->write(fmt::format(
      "vxm in WSL {} is signed in as a device of its own. There: vxm whoami, vxm git-setup, vxm xd on.\n", distro));
}

base::Error installForm(client& c, const base::Context& ctx, const std::vector<std::string>& opts) {
  std::string want;
  // opts[0] is "install" itself, so the search starts at 1 and takes the first word that is not a
  // flag.
  for (size_t i = 1; i < opts.size(); i++)
    if (!base::hasPrefix(opts[i], "--")) {
      want = opts[i];
      break;
    }
  std::vector<wslVxm> rows = wslVxms();
  if (rows.empty()) return base::newError("no WSL distro is running: start it (wsl -d DISTRO), then run this again");
  // Points into rows, which must therefore stay unchanged while target is in use.
  const wslVxm* target = nullptr;
  if (!want.empty()) {
    for (const wslVxm& r : rows)
      if (base::lower(r.Distro) == base::lower(want)) target = &r;
    if (!target) {
      std::vector<std::string> names;
      for (const wslVxm& r : rows) names.push_back(r.Distro);
      std::string list;
      for (size_t i = 0; i < names.size(); i++) list += (i ? ", " : "") + names[i];
      return base::errorf("WSL {} is not running (running: {})", want, list);
    }
  } else {
    // With no name given, the first distribution that has Claude is chosen, otherwise the first
    // row; rows is known not to be empty here.
    auto withClaude = std::find_if(rows.begin(), rows.end(), [](const wslVxm& r) { return r.Claude; });
    target = withClaude != rows.end() ? &*withClaude : &rows.front();
  }
  const std::string address = serviceBase(c), distro = target->Distro;
  (void)c.stdout_->write(fmt::format("Installing vxm in WSL {} from {}/install.sh ...\n", distro, address));
  command cmd = quietCommandContext(ctx, plat::wslLauncher(),
                                    {"-d", distro, "--cd", "~", "--", "sh", "-lc", wslInstallScript(address)});
  auto code = cmd.run();
  if (!code) return base::errorf("the installer in WSL {} failed: {}", distro, code.error().text());
  if (*code != 0) return base::errorf("the installer in WSL {} failed: exit status {}", distro, *code);
  // The flag is looked for among all options, so it may stand before or after the distribution's
  // name.
  if (std::find(opts.begin(), opts.end(), "--no-login") != opts.end())
    return c.stdout_->write(fmt::format("Next, in WSL {}: vxm login\n", distro));
  return loginIn(c, ctx, distro);
}

}  // namespace

// Gives one row per home, even where no vxm is found. Path is then empty, and Version stays empty
// too when the launcher is missing or the version call fails.
std::vector<wslVxm> wslVxms() {
  std::vector<wslVxm> out;
  const std::string exe = plat::wslLauncher();
  for (const wslHome& h : wslHomesSource()) {
    wslVxm row;
    row.Distro = h.Distro;
    wslInstall found = wslFindHome(h.Distro, h.Unc, h.Home, "vxm");
    row.Path = found.path;
    if (found.found() && !exe.empty()) {
      shortRun r = runShort(exe, {"-d", h.Distro, "--exec", found.path, "version"}, std::chrono::seconds(10));
      if (r.code == 0) {
        std::string text = wslDecode(r.output);
        std::string v(base::trimSpace(text.substr(0, text.find('\n'))));
        // Only the first line counts, and its "vxm " prefix is dropped: "vxm 1.2" becomes "1.2",
        // which can be compared with buildID.
        if (base::hasPrefix(v, "vxm ")) v = std::string(base::trimSpace(v.substr(4)));
        row.Version = cpLine(v, 100);
      }
    }
    row.Claude = wslFindHome(h.Distro, h.Unc, h.Home, "claude").found();
    out.push_back(std::move(row));
  }
  return out;
}

std::string wslInstallScript(const std::string& address) {
  // Plain HTTP only for a service on this computer; everything else over verified HTTPS.
  std::string host = hostOf(address);
  bool local = (host == "127.0.0.1" || host == "localhost") && base::hasPrefix(address, "http://");
  std::string proto = local ? "=http,https" : "=https";
  // The script is saved to a temporary file and run only after curl succeeds, so a broken download
  // is not half executed. The "=" in the protocol list permits only the named protocols, and
  // --proto-redir holds redirects to the same list. Exit status 3 means curl is missing; a failing
  // curl passes on its own status. shQuote keeps the address one shell word, and doubled braces
  // are fmt's escape for single ones.
  return fmt::format(
      "command -v curl >/dev/null 2>&1 || {{ echo 'curl is missing: sudo apt install -y curl' >&2; exit 3; }}\n"
      "t=$(mktemp) || exit 1\n"
      "trap 'rm -f \"$t\"' EXIT\n"
      "curl -fsSL --proto {} --proto-redir {} -o \"$t\" {} || exit $?\n"
      "VXM_INSTALL_NO_READY=1 sh \"$t\"\n",
      proto, proto, shQuote(address + "/install.sh"));
}

std::string wslLoginAddress(const std::string& line, const std::string& service) {
  static const re2::RE2 web(R"re((https?://\S+))re");
  std::string url;
  if (!re2::RE2::PartialMatch(line, web, &url)) return "";
  std::string host = hostOf(url);
  // The empty check matters because two addresses without a readable host would otherwise compare
  // equal.
  return !host.empty() && host == hostOf(service) ? url : "";
}

base::Error wslCmd(client& c, const base::Context& ctx, const std::vector<std::string>& args) {
  // Arguments from "--" onwards are ignored.
  auto end = std::find(args.begin(), args.end(), "--");
  std::vector<std::string> opts(args.begin(), end);
  if (opts.empty() || opts[0] == "help" || opts[0] == "--help") return c.stdout_->write(helpText(c));
  if (opts[0] == "ls" || opts[0] == "list")
    return listForm(c, std::find(opts.begin(), opts.end(), "--json") != opts.end());
  if (opts[0] == "install") return installForm(c, ctx, opts);
  std::string help = helpText(c);
  // helpText ends in a newline, which is dropped so that the error message does not end in one.
  help.pop_back();
  return base::errorf("unknown: vxm wsl {}\n{}", opts[0], help);
}

}  // namespace vxm

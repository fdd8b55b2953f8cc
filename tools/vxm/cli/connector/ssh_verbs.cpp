// The system ssh, scp and rsync reaching the person's devices: the ProxyCommand that pipes
// bytes to a device's SSH server through the channel, the Host blocks for the person's ssh
// configuration, and `vxm ssh`, which runs ssh with both.
#include <map>

#include <fmt/format.h>

#include "base/chan.h"
#include "base/codec.h"
#include "base/crypto.h"
#include "base/tasks.h"
#include "base/text.h"
#include "core/client.h"
#include "core/exitcode.h"
#include "core/procs.h"
#include "core/settings.h"
#include "member.h"
#include "plat/proc.h"

namespace vxm {

namespace {

using args_t = std::vector<std::string>;

// The alias the private known-hosts file gives a member: its slug when no other live member
// shares it, else the one made from its id.
std::string sshAlias(const group& g, const groupDevice& d) {
  std::string slug = deviceSlug(d.Name);
  int same = 0;
  for (const auto& [id, o] : g.Devices)
    if (!o.Revoked && deviceSlug(o.Name) == slug) same++;
  if (!slug.empty() && same == 1) return "vxm-" + slug;
  return "vxm-" + base::encodeHex(base::sha256(d.ID)).substr(0, 12);
}

// ssh hands ProxyCommand to /bin/sh after expanding "%" tokens.
std::string shellWord(const std::string& word) {
  std::string quoted = "'";
  for (char ch : word) {
    if (ch == '\'') {
      quoted += "'\\''";
    } else if (ch == '%') {
      quoted += "%%";
    } else {
      quoted += ch;
    }
  }
  return quoted + "'";
}

// The proxy runs as this program on this device's own folder, wherever that is.
std::string proxyProgram(rcLocal& r) {
  return shellWord(plat::executablePath()) + " --config-dir " + shellWord(configDirOf(r.c.settings));
}

// Copies standard input to the stream and the stream to standard output until either ends;
// the stream's copy's error, or the input's, is what ended it first. With `halfClose` the end
// of the input only ends the stream's writing, and the copy goes on until the far side ends:
// a request-and-answer peer still sends its last answers.
base::Error pipeBoth(rcLocal& r, const base::Context& ctx, noiseConn& conn, bool halfClose = false) {
  base::Error out;
  {
    base::TaskGroup tasks(ctx);
    std::mutex mu;
    bool decided = false;
    base::Chan<int> first{2};
    tasks.go([&](const base::Context& tctx) {
      base::Error err;
      bool more = readStdin(tctx, [&](std::string_view chunk) {
        err = conn.write(chunk);
        return !err;
      });
      if (halfClose && !err && !tctx.done()) {
        (void)conn.CloseWrite();
        return;
      }
      (void)more;
      {
        std::lock_guard lk(mu);
        if (!decided) out = err;
        decided = true;
      }
      (void)first.trySend(1);
    });
    tasks.go([&](const base::Context&) {
      base::Error err;
      std::array<char, 16384> buf{};
      for (;;) {
        auto n = conn.read(buf);
        if (!n) {
          if (!base::is(n.error(), base::errEOF)) err = n.error();
          break;
        }
        if (*n == 0) break;
        if ((err = r.c.stdout_->write(std::string_view(buf.data(), *n)))) break;
      }
      {
        std::lock_guard lk(mu);
        if (!decided) out = err;
        decided = true;
      }
      (void)first.trySend(2);
    });
    (void)first.recv(ctx);
    {
      // Ended from outside (ssh hangs up on its proxy as it leaves): the reads and writes the
      // close below cuts short are ours, not a failure to report.
      std::lock_guard lk(mu);
      decided = true;
    }
    (void)conn.Close();
    tasks.stop();
  }
  return out;
}

base::Error cmdProxy(rcLocal& r, const base::Context& ctx, const args_t& args) {
  rcArgs a = readArgs(args, {});
  if (a.pos.size() != 1) return base::newError("usage: vxm remote proxy DEVICE");
  std::string name = a.pos[0];
  if (base::hasPrefix(name, "vxm-")) name = name.substr(4);
  auto d = resolveDevice(r, ctx, name);
  if (!d) return d.error();
  rcRequest req;
  req.svc = "ssh";
  rcReply reply;
  auto conn = r.openService(ctx, *d, req, &reply);
  if (!conn) return conn.error();
  return pipeBoth(r, ctx, **conn);
}

// A pipe to the device's local session daemon; how the copy ended is not the caller's concern.
base::Error cmdVxmdRelay(rcLocal& r, const base::Context& ctx, const args_t& args) {
  rcArgs a = readArgs(args, {"--sock"});
  if (a.pos.size() != 1) return base::newError("usage: vxm remote vxmd-relay DEVICE [--sock PATH]");
  auto d = resolveDevice(r, ctx, a.pos[0]);
  if (!d) return d.error();
  if (!a.get("--sock").value_or("").empty())
    return base::newError("--sock is not supported; omit it and use stdin and stdout");
  rcRequest req;
  req.svc = "vxmd";
  rcReply reply;
  auto conn = r.openService(ctx, *d, req, &reply);
  if (!conn) return conn.error();
  (void)pipeBoth(r, ctx, **conn, true);
  return {};
}

base::Error cmdSSHConfig(rcLocal& r, const base::Context&, const args_t&) {
  if (auto err = r.requireMember()) return err;
  auto known = sshKnownHosts(r);
  if (!known) return known.error();
  std::string me = r.keys ? r.keys->id() : "";
  group g = r.grp();
  std::string out =
      "# Vexmoor remote control. ssh vxm-DEVICE, scp, rsync and ssh -L all work. Run this again after adding a "
      "device.\n";
  for (const auto& [id, d] : g.Devices) {
    if (d.Revoked || id == me || d.Kind == "iphone" || d.Kind == "android" || d.Kind == "web") continue;
    out += fmt::format(
        "Host {}\n  ProxyCommand {} remote proxy {}\n  UserKnownHostsFile \"{}\"\n  StrictHostKeyChecking yes\n",
        sshAlias(g, d), proxyProgram(r), id, *known);
  }
  say(r.c, out);
  return {};
}

}  // namespace

base::Error cmdSSH(rcLocal& r, const base::Context& ctx, const args_t& args) {
  if (args.empty()) return base::newError("usage: vxm ssh DEVICE [ssh args]");
  auto d = resolveDevice(r, ctx, args[0]);
  if (!d) return d.error();
  auto known = sshKnownHosts(r);
  if (!known) return known.error();
  std::string ssh = plat::lookPath("ssh");
  if (ssh.empty()) return base::newError("no ssh on this computer");
  command cmd;
  cmd.program = ssh;
  cmd.args = {"-F",
              "/dev/null",
              "-o",
              "ProxyCommand=" + proxyProgram(r) + " remote proxy " + d->ID,
              "-o",
              "UserKnownHostsFile=" + *known,
              "-o",
              "GlobalKnownHostsFile=/dev/null",
              "-o",
              "StrictHostKeyChecking=yes",
              "-o",
              "LogLevel=ERROR",
              sshAlias(r.grp(), *d)};
  cmd.args.insert(cmd.args.end(), args.begin() + 1, args.end());
  cmd.ctx = ctx;
  auto code = cmd.run();
  if (!code) return code.error();
  if (*code != 0) return base::Error(std::make_shared<exitError>(*code));
  return {};
}

void addSSHVerbs(std::map<std::string, rcVerbRow>& t) {
  t["ssh"] = {cmdSSH};
  t["ssh-config"] = {cmdSSHConfig};
  t["proxy"] = {cmdProxy};
  t["vxmd-relay"] = {cmdVxmdRelay};
}

}  // namespace vxm

// vxm-devservice: the local stand-in of the cloud service, on loopback.
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/codec.h"
#include "base/files.h"
#include "base/io.h"
#include "base/text.h"
#include "plat/fd.h"
#include "plat/signals.h"
#include "routes.h"
#include "server.h"
#include "store.h"
#include "tls_front.h"

namespace {

// This default goes through parseListen like a value from the command line, so it has to satisfy
// the same checks.
constexpr const char* kDefaultListen = "127.0.0.1:7480";

constexpr const char* kUsage =
    "usage: vxm-devservice [--listen 127.0.0.1:PORT] [--state DIR] [--auto-approve]\n"
    "  --listen ADDR  loopback address and port to serve (default 127.0.0.1:7480; port 0 takes a free one)\n"
    "  --state DIR    folder for persistent state (created 0700; default: memory only)\n"
    "  --auto-approve approve every sign-in code at its first poll\n"
    "  --https-listen ADDR  also serve HTTPS on this loopback address (needs --tls-cert and --tls-key)\n"
    "  --tls-cert FILE, --tls-key FILE  the PEM certificate chain and key for --https-listen\n"
    "  --update-seed HEX  the 64 hex digits of the seed of the key that signs update manifests\n";

// Prints the message to standard error and hands the code back for main to return. Wrong arguments
// use 2; failures while starting use 1.
int fail(const std::string& msg, int code) {
  base::FdWriter(2).write(fmt::format("vxm-devservice: {}\n", msg));
  return code;
}

// The stand-in has no authentication at all, so it only ever listens on loopback.
bool parseListen(const std::string& addr, std::string& host, int& port) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  host = addr.substr(0, colon);
  std::string p = addr.substr(colon + 1);
  // Rewritten before the prefix test below, which knows only numeric addresses.
  if (host == "localhost") host = "127.0.0.1";
  // Five digits at most keep the sum below within an int: the largest, 99999, still fits and is
  // then refused by the range check at the end.
  if (!base::hasPrefix(host, "127.") || p.empty() || p.size() > 5) return false;
  port = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    // "7480" grows as 7, 74, 748, 7480.
    port = port * 10 + (c - '0');
  }
  return port <= 65535;
}

}  // namespace

int main(int argc, char** argv) {
  // With SIGPIPE ignored, writing to a client that hung up fails with an error instead of ending
  // the process.
  plat::ignoreSigpipe();
  // Set up before any thread starts; the loop near the end of main waits on this descriptor.
  int sigFd = plat::watchTerminationSignals();

  std::string listen = kDefaultListen, stateDir, httpsListen, tlsCert, tlsKey, updateSeed;
  bool autoApprove = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // Accepts both "--flag VALUE" and "--flag=VALUE"; the first form also moves i past the value.
    // A flag that comes last without its value matches neither form and ends up as an unknown
    // argument.
    auto value = [&](std::string_view flag, std::string& out) {
      if (a == flag && i + 1 < argc) {
        out = argv[++i];
        return true;
      }
      if (base::hasPrefix(a, std::string(flag) + "=")) {
        out = a.substr(flag.size() + 1);
        return true;
      }
      return false;
    };
    if (value("--listen", listen) || value("--state", stateDir) || value("--update-seed", updateSeed)) continue;
    if (value("--https-listen", httpsListen) || value("--tls-cert", tlsCert) || value("--tls-key", tlsKey)) continue;
    if (a == "--auto-approve") {
      autoApprove = true;
      continue;
    }
    if (a == "-h" || a == "--help") {
      base::FdWriter(1).write(kUsage);
      return 0;
    }
    return fail(fmt::format("unknown argument {}\n{}", base::quote(a), kUsage), 2);
  }

  std::string host, httpsHost;
  int port = 0, httpsPort = 0;
  // Arguments are checked before any folder, file or socket is made, so a usage error leaves
  // nothing behind.
  if (!httpsListen.empty() && !parseListen(httpsListen, httpsHost, httpsPort))
    return fail(
        fmt::format("--https-listen wants 127.0.0.1:PORT (a loopback address), not {}", base::quote(httpsListen)), 2);
  if (!httpsListen.empty() && (tlsCert.empty() || tlsKey.empty()))
    return fail("--https-listen needs --tls-cert and --tls-key", 2);
  if (!parseListen(listen, host, port))
    return fail(fmt::format("--listen wants 127.0.0.1:PORT (a loopback address), not {}", base::quote(listen)), 2);
  if (!stateDir.empty()) {
    if (base::Error err = base::makeDirs(stateDir, 0700)) return fail(err.text(), 1);
  }

  std::string seed;
  if (!updateSeed.empty()) {
    auto raw = base::decodeHex(updateSeed);
    // 64 hex digits decode to 32 bytes; a text that is no hex at all gets the same answer.
    if (!raw || raw->size() != 32) return fail("--update-seed wants 64 hex digits", 2);
    seed = *raw;
  }

  // Declared before the store, the server and the threads that refer to it, so it is destroyed
  // after them.
  devservice::State state(stateDir);
  if (!seed.empty()) devservice::setUpdateSeed(state, seed);
  state.withAuth([&](devservice::AuthState& a) { a.autoApprove = autoApprove; });
  std::unique_ptr<devservice::Store> store;
  if (!stateDir.empty()) {
    auto s = devservice::Store::open(stateDir + "/" + devservice::Store::kFileName);
    if (!s) return fail(s.error().text(), 1);
    store = std::move(*s);
    // Loading comes before setPersist, so the callback cannot save over the store before it was
    // read. A failed load ends the start for the same reason.
    if (base::Error err = store->load(state)) return fail(err.text(), 1);
    // Runs with references to locals of main, which outlive both serving threads. A failed save is
    // printed and the service goes on.
    state.setPersist([&state, &store] {
      if (base::Error err = store->save(state))
        base::FdWriter(2).write(fmt::format("vxm-devservice: {}\n", err.text()));
    });
  }
  auto server = devservice::Server::listen(host, port, devservice::makeApp(state));
  if (!server) return fail(server.error().text(), 1);
  // Tests read this first line to learn the port; it must leave the process at once.
  if (base::Error err = base::FdWriter(1).write(fmt::format("listening http://{}:{}\n", host, (*server)->port())))
    return fail(err.text(), 1);

  std::unique_ptr<devservice::TlsFront> front;
  if (!httpsListen.empty()) {
    // The front is given the plain server's port, so that server must be listening by now.
    auto f = devservice::TlsFront::listen(httpsHost, httpsPort, tlsCert, tlsKey, (*server)->port());
    if (!f) return fail(f.error().text(), 1);
    front = std::move(*f);
    // The port is read back from the front, because a requested port 0 is known only after
    // listening.
    state.withAuth([&](devservice::AuthState& a) { a.httpsHost = fmt::format("{}:{}", httpsHost, front->port()); });
    if (base::Error err = base::FdWriter(1).write(fmt::format("listening https://{}:{}\n", httpsHost, front->port())))
      return fail(err.text(), 1);
  }

  auto [ctx, cancel] = base::withCancel(base::Context::background());
  std::jthread serving([&, ctx = ctx] { (*server)->serve(ctx); });
  // Without an HTTPS address this thread ends at once, which lets the shutdown below join both in
  // the same way.
  std::jthread servingTLS([&, ctx = ctx] {
    if (front) front->serve(ctx);
  });
  char sig = 0;
  for (;;) {
    // The wait is a poll, which a signal always interrupts: a read would be restarted, and
    // where the handler runs only once the call returns (ThreadSanitizer defers it), the byte
    // it writes would never come.
    const int fds[1] = {sigFd};
    if (plat::pollReadable(fds, -1) == -2) break;
    // One byte, an error or the end of the stream ends the wait; anything else polls again.
    plat::IoResult r = plat::readSome(sigFd, {&sig, 1});
    if (r.n == 1 || r.err || r.n == 0) break;
  }
  // The order matters: cancel first, or the joins would wait for servers that go on serving. The
  // last persist comes after both joins, when neither thread is still serving.
  cancel();
  serving.join();
  servingTLS.join();
  state.persist();
  return 0;
}

#include "gitrun.h"

#include <filesystem>
#include <thread>

#include "base/text.h"
#include "core/procs.h"
#include "git/git.h"
#include "hosttools/hosttools.h"
#include "plat/fd.h"
#include "plat/fs.h"
#include "plat/nofollow.h"

namespace vxm {

base::Error gitRunShown(const base::Context& ctx, const std::string& git, const std::vector<std::string>& args,
                        const std::vector<std::string>& env, base::Writer& out, base::Writer& err) {
  command c = quietCommandContext(ctx, git, args);
  c.env = env;
  plat::Pipe o, e;
  if (auto x = plat::makePipe(o)) return base::errorf("pipe: {}", x.text());
  if (auto x = plat::makePipe(e)) return base::errorf("pipe: {}", x.text());
  c.stdoutFd = o.write.get();
  c.stderrFd = e.write.get();
  if (auto x = c.start()) return x;
  o.write.reset();
  e.write.reset();
  bool openOut = true, openErr = true;
  char buf[65536];
  while (openOut || openErr) {
    std::vector<int> fds;
    if (openOut) fds.push_back(o.read.get());
    if (openErr) fds.push_back(e.read.get());
    fds.push_back(ctx.fd());
    int at = plat::pollReadable(fds, -1);
    if (at < 0 || at == static_cast<int>(fds.size()) - 1) break;
    bool isOut = fds[static_cast<size_t>(at)] == (openOut ? o.read.get() : -2);
    auto r = plat::readSome(fds[static_cast<size_t>(at)], buf);
    if (r.err || r.n == 0) {
      (isOut ? openOut : openErr) = false;
      continue;
    }
    (void)(isOut ? out : err).write(std::string_view(buf, static_cast<size_t>(r.n)));
  }
  auto code = c.wait();
  if (!code) return code.error();
  if (*code != 0) return base::errorf("git {} exited with {}", args.empty() ? std::string() : args[0], *code);
  return {};
}

std::vector<std::string> gitSplit(std::string_view s, char sep) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  size_t from = 0;
  for (;;) {
    size_t at = s.find(sep, from);
    out.emplace_back(s.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) return out;
    from = at + 1;
  }
}

base::Result<std::string> bringFolderOf(const std::string& folder) {
  if (!pathTextOK(folder))
    return std::unexpected(base::errorf("{} is not a folder: a folder's name holds no NUL", base::quote(folder)));
  std::error_code ec;
  std::filesystem::path absP = std::filesystem::absolute(folder, ec);
  if (ec) return std::unexpected(base::errorf("{}: {}", folder, ec.message()));
  std::string abs = absP.lexically_normal().string();
  while (abs.size() > 1 && abs.ends_with('/')) abs.pop_back();
  if (!std::filesystem::is_directory(abs, ec)) return std::unexpected(base::errorf("{} is not a folder", abs));
  // Judged where the folder really is: a link to the home folder is the home folder.
  auto real = plat::resolvePath(abs);
  if (!real) return std::unexpected(base::errorf("{} is not a folder", abs));
  std::string home = plat::homeDir();
  while (home.size() > 1 && home.ends_with('/')) home.pop_back();
  std::string realHome = plat::resolvePath(home).value_or(home);
  auto whole = [&](const std::string& p) {
    return p == home || p == realHome || std::filesystem::path(p).parent_path() == std::filesystem::path(p);
  };
  if (whole(abs) || whole(*real))
    return std::unexpected(base::errorf("{} is a whole home or disk: pick the folder with the code", abs));
  return abs;
}

std::string gitTrim(std::string_view s) { return std::string(base::trimSpace(s)); }

namespace {

// Hands git's output to `sink` piece by piece as it comes; with `withErr` its errors go there
// too, else nowhere rather than into our own stream.
base::Error gitStream(const base::Context& ctx, const std::string& git, const std::vector<std::string>& args,
                      const std::vector<std::string>& env, const std::string& dir, const std::string& input,
                      bool withErr, const std::function<void(std::string_view)>& sink) {
  command c = quietCommandContext(ctx, git, args);
  c.env = env;
  c.dir = dir;
  plat::Pipe out, in;
  if (auto e = plat::makePipe(out)) return base::errorf("pipe: {}", e.text());
  if (auto e = plat::makePipe(in)) return base::errorf("pipe: {}", e.text());
  c.stdinFd = in.read.get();
  c.stdoutFd = out.write.get();
  auto devNull = plat::openFd("/dev/null", plat::oflags::write);
  if (withErr) c.stderrFd = out.write.get();
  else if (devNull) c.stderrFd = devNull->get();
  if (auto e = c.start()) return e;
  out.write.reset();
  in.read.reset();
  // The input goes on a thread of its own: git may answer before it has read it all.
  std::jthread feed([&] {
    if (!input.empty()) (void)plat::writeAll(in.write.get(), input);
    in.write.reset();
  });
  char buf[65536];
  for (;;) {
    int fds[] = {out.read.get(), ctx.fd()};
    if (plat::pollReadable(fds, -1) != 0) break;
    auto r = plat::readSome(out.read.get(), buf);
    if (r.err || r.n == 0) break;
    sink(std::string_view(buf, static_cast<size_t>(r.n)));
  }
  // A reader that stopped early must not leave git blocked on a full pipe.
  out.read.reset();
  feed.join();
  auto code = c.wait();
  if (!code) return code.error();
  if (*code != 0) return base::errorf("git {} exited with {}", args.empty() ? std::string() : args[0], *code);
  return {};
}

// `cap` bounds what is kept of the output; a list that must be whole passes none and is given
// untrimmed, since a path may begin or end with a blank.
gitOut gitRun(const base::Context& ctx, const std::string& git, const std::vector<std::string>& args,
              const std::vector<std::string>& env, const std::string& dir, const std::string& input, bool withErr,
              size_t cap, bool trim) {
  std::string got;
  base::Error err = gitStream(ctx, git, args, env, dir, input, withErr, [&](std::string_view piece) {
    if (got.size() < cap) got.append(piece);
  });
  return {trim ? gitTrim(got) : std::move(got), std::move(err)};
}

}  // namespace

gitOut gitRunIn(const base::Context& ctx, const std::string& git, const std::vector<std::string>& args,
                const std::vector<std::string>& env, const std::string& dir, const std::string& input, bool withErr) {
  return gitRun(ctx, git, args, env, dir, input, withErr, 4u << 20, true);
}

gitOut gitRunList(const base::Context& ctx, const std::string& git, const std::vector<std::string>& args,
                  const std::vector<std::string>& env, const std::string& input) {
  return gitRun(ctx, git, args, env, "", input, false, SIZE_MAX, false);
}

base::Error gitRunInto(const base::Context& ctx, const std::string& git, const std::vector<std::string>& args,
                       const std::vector<std::string>& env, const std::string& input,
                       const std::function<void(std::string_view)>& sink) {
  return gitStream(ctx, git, args, env, "", input, false, sink);
}

}  // namespace vxm

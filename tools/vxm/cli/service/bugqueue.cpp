// The console's bug reports: the box hands a report over in its output, this code completes,
// scrubs and posts it, and keeps what cannot be posted in a queue folder under the home
// folder until a later flush posts it.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/http.h"
#include "base/json.h"
#include "base/text.h"
#include "bug.h"
#include "core/client.h"
#include "core/exitcode.h"
#include "core/hello.h"
#include "core/service.h"
#include "plat/fd.h"
#include "plat/fs.h"
#include "plat/net.h"
#include "plat/proc.h"
#include "service/service.h"

namespace vxm {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kServiceName = "Vexmoor";
constexpr size_t kBodyLimit = 4u << 20;
constexpr size_t kReplyLimit = 64u << 10;
// Takes turns between flushes of every process: one queued report is posted once.
constexpr const char* kFlushLock = ".flush.lock";

std::string answer(std::string_view fields) { return "\x1b]7712;" + std::string(fields) + "\x1b\\"; }

// The last bytes of a text from the first character start at or after `cut` bytes from its end.
void cutFront(std::string& s, size_t cut) {
  if (s.size() <= cut) return;
  size_t at = s.size() - cut;
  while (at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) at++;
  s.erase(0, at);
}

std::string utcStamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return std::string(buf, n);
}

std::string sentName(const std::string& id) {
  std::string out = id;
  for (char& ch : out)
    if (ch == '.' || ch == '/' || ch == '\\') ch = '_';
  return out + ".json";
}

// The flush lock, held while its descriptor is open.
class flushLock {
 public:
  static base::Result<flushLock> take(const base::Context& ctx, const std::string& dir) {
    auto fd = plat::openFd(dir + "/" + kFlushLock, plat::oflags::readWrite | plat::oflags::create, 0600);
    if (!fd) return std::unexpected(base::errorf("open the queue's lock: {}", fd.error().text()));
    for (;;) {
      plat::SysError e = plat::lockFirstByte(fd->get(), false);
      if (!e) return flushLock(std::move(*fd));
      if (!e.is(plat::errWouldBlock)) return std::unexpected(base::errorf("lock the queue: {}", e.text()));
      if (ctx.waitFor(50ms)) return std::unexpected(ctx.err());
    }
  }

 private:
  explicit flushLock(plat::Fd fd) : fd_(std::move(fd)) {}
  plat::Fd fd_;
};

// A report being posted lies in a folder of the posting process, out of sight of every other
// flush (an older vxm's too, which takes no lock).
std::string claimDir(const std::string& dir, long long pid) { return dir + "/.posting-" + std::to_string(pid); }

// Reports claimed by a process that has gone are queued again.
void reclaim(const std::string& dir) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    if (!base::hasPrefix(name, ".posting-") || !e.is_directory(ec)) continue;
    long long pid = std::atoll(name.c_str() + 9);
    if (pid == plat::currentPid() || (pid > 0 && plat::pidRunning(pid))) continue;
    std::error_code ec2;
    for (const auto& f : fs::directory_iterator(e.path(), ec2))
      (void)plat::renamePath(f.path().string(), dir + "/" + f.path().filename().string());
    fs::remove(e.path(), ec2);
  }
}

}  // namespace

std::string answerValue(std::string_view s) {
  std::string out(s);
  for (char& ch : out)
    if (ch == ';' || static_cast<unsigned char>(ch) < 32 || ch == 127) ch = ' ';
  return out;
}

std::string bugDir() {
  std::string home = plat::homeDir();
  if (home.empty()) return ".vexmoor/bug-reports";
  return home + "/.vexmoor/bug-reports";
}

base::Result<std::string> bugBody(client& c, const std::string& report, const std::string& box) {
  auto bytes = base::decodeBase64(report);
  if (!bytes) return std::unexpected(base::newError("the report did not decode: illegal base64 data"));
  auto v = base::jsonParse(*bytes);
  if (!v) return std::unexpected(base::errorf("the report is not JSON: {}", v.error()));
  if (!v->is_object()) return std::unexpected(base::newError("the report is not a JSON object"));
  json& r = *v;
  r["v"] = 1;
  if (!r.contains("box") || !r["box"].is_string() || r["box"].get<std::string>().empty())
    r["box"] = box.empty() ? "local" : box;
  r["system"] = json::parse(base::jsonEncode(bugSystem(false)));
  scrub(r, knownTokens(c, false));
  for (size_t cut = 2u << 20;; cut /= 2) {
    if (auto it = r.find("buffer"); it != r.end() && it->is_string()) cutFront(it->get_ref<std::string&>(), cut);
    std::string body = base::jsonEncode(r);
    if (body.size() <= kBodyLimit || cut < 1024) return body;
  }
}

base::Result<bugPosted> postBug(client& c, const base::Context& ctx, const std::string& body) {
  std::string refused;
  for (int attempt = 0; attempt < 2; attempt++) {
    auto tok = accessToken(c, ctx, refused);
    if (!tok) return std::unexpected(tok.error());
    if (!tokenUsable(*tok))
      return std::unexpected(base::newError("the bearer token holds spaces or control characters"));
    base::HttpRequest req;
    req.method = "POST";
    req.url = c.server + "/api/bug-reports";
    req.body = body;
    req.hasBody = true;
    req.headers = {{"Content-Type", "application/json"},
                   {"Accept", "application/json"},
                   {"User-Agent", userAgent()},
                   {"Vxm-Hello", helloValue(c)},
                   {"Authorization", "Bearer " + *tok}};
    auto timeout = c.http ? std::chrono::duration_cast<std::chrono::milliseconds>(c.http->timeout) : 30000ms;
    auto reply = base::httpDo(ctx, req, timeout, kReplyLimit);
    if (!reply) return std::unexpected(base::errorf("{} could not be reached", kServiceName));
    if (reply->status == 401 && attempt == 0) {
      refused = *tok;
      continue;
    }
    if (reply->status == 200 || reply->status == 201) {
      auto v = base::jsonParse(reply->body);
      shape s{"the reply"};
      bugPosted p;
      if (v && s.object(*v)) {
        p.id = s.str(*v, "id");
        p.url = s.str(*v, "url");
      }
      if (!v || s.err || p.id.empty()) return std::unexpected(base::errorf("{} gave no report id", kServiceName));
      return p;
    }
    return std::unexpected(base::errorf("{} answered HTTP {}", kServiceName, reply->status));
  }
  return std::unexpected(base::errorf("{} answered HTTP 401", kServiceName));
}

base::Result<std::string> saveBug(const std::string& body) {
  std::string dir = bugDir();
  if (base::Error e = base::makeDirs(dir, 0700)) return std::unexpected(e);
  // Reports hold what was on the person's screen: a folder others could read is made private.
  if (plat::SysError e = plat::chmodPath(dir, 0700))
    return std::unexpected(base::errorf("chmod {}: {}", dir, e.text()));
  std::string path = dir + "/" + utcStamp() + "-" + base::randomHex(4) + ".json";
  std::string tmp = path + ".tmp";
  auto fd = plat::openFd(tmp, plat::oflags::write | plat::oflags::create | plat::oflags::exclusive, 0600);
  if (!fd) return std::unexpected(base::errorf("create {}: {}", tmp, fd.error().text()));
  plat::IoResult w = plat::writeAll(fd->get(), body);
  plat::SysError synced = w.err ? plat::SysError() : plat::syncFd(fd->get());
  fd->reset();
  if (w.err || synced) {
    (void)plat::removeFile(tmp);
    return std::unexpected(base::errorf("write {}: {}", tmp, (w.err ? w.err : synced).text()));
  }
  if (plat::SysError e = plat::renamePath(tmp, path)) {
    (void)plat::removeFile(tmp);
    return std::unexpected(base::errorf("rename {}: {}", tmp, e.text()));
  }
  return path;
}

bugFlush flushBugQueue(client& c, const base::Context& ctx) {
  bugFlush out;
  std::string dir = bugDir();
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return out;
  auto lock = flushLock::take(ctx, dir);
  if (!lock) {
    out.err = lock.error();
    return out;
  }
  reclaim(dir);
  // Listed under the lock: a report another flush moved meanwhile is not seen again.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    if (base::hasSuffix(name, ".json") && e.is_regular_file(ec)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> foreign;
  const std::string mine = claimDir(dir, plat::currentPid());
  for (const std::string& name : names) {
    // Once the flush is called off, no further report is started.
    if (ctx.done()) break;
    std::string path = dir + "/" + name;
    auto body = base::readRegularFile(path, 64u << 20);
    if (!body) continue;
    // Something else that landed in the folder is not the service's to see.
    if (auto v = base::jsonParse(*body); !v || !v->is_object()) {
      foreign.push_back(path);
      continue;
    }
    std::string claimed = mine + "/" + name;
    if (base::makeDirs(mine, 0700) || plat::renamePath(path, claimed)) continue;
    // A post that has started is let finish (within the HTTP client's own time limit): cut
    // off, the service may have kept a report that would then stay queued and go out again.
    auto posted = postBug(c, base::Context::background(), *body);
    if (!posted) {
      (void)plat::renamePath(claimed, path);
      break;
    }
    std::string sent = dir + "/sent";
    if (!base::makeDirs(sent, 0700) && !plat::renamePath(claimed, sent + "/" + sentName(posted->id))) out.posted++;
    else (void)plat::removeFile(claimed);  // posted: it must not go out again
  }
  std::error_code gone;
  fs::remove(mine, gone);
  if (!foreign.empty()) {
    std::string list;
    for (const auto& f : foreign) list += (list.empty() ? "" : ", ") + f;
    out.err = base::errorf("not a bug report, left in the queue: {}", list);
  }
  return out;
}

int flushBugReports(client& c, const base::Context& ctx) { return flushBugQueue(c, ctx).posted; }

std::string bugReport(client& c, const base::Context& ctx, const std::string& report, const std::string& box) {
  auto body = bugBody(c, report, box);
  if (!body) return answer("err=" + answerValue(body.error().text()));
  auto posted = postBug(c, ctx, *body);
  if (posted) {
    if (c.tasks) c.tasks->go([&c](const base::Context& fctx) { flushBugReports(c, fctx); });
    return answer("id=" + answerValue(posted->id) + ";url=" + answerValue(posted->url));
  }
  auto saved = saveBug(*body);
  if (saved) return answer("saved=" + answerValue(*saved) + ";why=" + answerValue(posted.error().text()));
  return answer("err=" + answerValue(posted.error().text() + "; and it could not be kept: " + saved.error().text()));
}

}  // namespace vxm

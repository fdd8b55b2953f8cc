// Dropped-file uploads of the box console over plain pipes: one stream per upload, the box
// path typed into the console's input between two pieces of what the person types.
#include "upload.h"

#include <charconv>
#include <filesystem>

#include <fmt/format.h>

#include "base/ctxio.h"
#include "base/files.h"
#include "base/text.h"
#include "box/bufread.h"
#include "files.h"
#include "core/client.h"
#include "hosttools/judge.h"

namespace vxm {

namespace {

constexpr int kNames = 6;
constexpr int kMaxSessions = 500;
constexpr long long kMaxAnyPayload = 64 << 20;

double decimalOr0(const std::string& s) {
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() ? v : 0;
}

std::string keyOf(const frameKeys& k, const std::string& name) {
  auto it = k.find(name);
  return it == k.end() ? std::string() : it->second;
}

}  // namespace

// ---- the synchronous pipe ----

base::Result<size_t> syncPipe::readCtx(const base::Context& ctx, std::span<char> buf) {
  uint64_t hook = ctx.onDone([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  struct unhook {
    const base::Context& ctx;
    uint64_t id;
    ~unhook() {
      if (id) ctx.removeOnDone(id);
    }
  } guard{ctx, hook};
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return !pending_.empty() || writeClosed_ || readClosed_ || ctx.done(); });
  if (readClosed_) return std::unexpected(base::newError("read from a closed pipe"));
  if (pending_.empty() && !writeClosed_) return std::unexpected(ctx.err());
  if (pending_.empty()) {
    if (err_) return std::unexpected(err_);
    return size_t{0};
  }
  size_t n = std::min(buf.size(), pending_.size());
  std::copy_n(pending_.data(), n, buf.data());
  pending_.remove_prefix(n);
  if (pending_.empty()) cv_.notify_all();
  return n;
}

void syncPipe::close() {
  std::lock_guard lk(mu_);
  readClosed_ = true;
  cv_.notify_all();
}

base::Error syncPipe::write(std::string_view data) {
  std::unique_lock lk(mu_);
  // One write at a time: the next waits until the last byte of this one was taken.
  cv_.wait(lk, [&] { return !busy_ || readClosed_ || writeClosed_; });
  if (readClosed_ || writeClosed_) return base::newError("write to a closed pipe");
  if (data.empty()) return {};
  busy_ = true;
  pending_ = data;
  cv_.notify_all();
  cv_.wait(lk, [&] { return pending_.empty() || readClosed_; });
  bool cut = !pending_.empty();
  pending_ = {};
  busy_ = false;
  cv_.notify_all();
  return cut ? base::newError("write to a closed pipe") : base::Error();
}

void syncPipe::closeWrite(base::Error err) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return !busy_ || readClosed_; });
  if (writeClosed_) return;
  writeClosed_ = true;
  err_ = std::move(err);
  cv_.notify_all();
}

// ---- the uploader ----

struct uploader::state {
  state(client& c, base::Context ctx) : c(c), ctx(std::move(ctx)), tasks(this->ctx) {}
  // The tasks use this state: they end (a copy waiting on its reader gives up) before it goes.
  ~state() {
    if (pw) pw->close();
    tasks.stop();
  }
  client& c;
  base::Context ctx;
  std::mutex mu;         ///< each write into the merged input, whole
  std::mutex sessionMu;  ///< the session alone, so learning it never waits for the console's reads
  std::string session;
  std::mutex pwMu;  ///< the pipe's pointer alone, set once by `merge`
  std::shared_ptr<syncPipe> pw;
  base::TaskGroup tasks;  ///< the input copy and the uploads; declared last, so it ends first

  void type(std::string_view text) {
    std::lock_guard lk(mu);
    if (pw) (void)pw->write(text);
  }
};

uploader::uploader(client& c, base::Context ctx) : st_(std::make_shared<state>(c, std::move(ctx))) {}

void uploader::stop() {
  // Not under `mu`: the copy holds it while it waits for its bytes to be taken.
  std::shared_ptr<syncPipe> p;
  {
    std::lock_guard lk(st_->pwMu);
    p = st_->pw;
  }
  if (p) p->close();  // a copy waiting for its bytes to be taken gives up
  st_->tasks.stop();
}

void uploader::setSession(std::string id) {
  std::lock_guard lk(st_->sessionMu);
  st_->session = std::move(id);
}

std::shared_ptr<syncPipe> uploader::merge(std::shared_ptr<base::Reader> in) {
  auto p = std::make_shared<syncPipe>();
  {
    std::scoped_lock lk(st_->mu, st_->pwMu);
    st_->pw = p;
  }
  st_->tasks.go([st = st_.get(), p, in = std::move(in)](const base::Context& ctx) {
    std::string buf(4096, '\0');
    for (;;) {
      auto n = base::readWith(ctx, *in, buf);
      if (!n || *n == 0) {
        p->closeWrite(n ? base::Error() : n.error());
        return;
      }
      std::lock_guard lk(st->mu);
      if (p->write(std::string_view(buf.data(), *n))) return;
    }
  });
  return p;
}

void uploader::typeText(std::string_view text) { st_->type(text); }

void uploader::attach(std::string localPath) {
  st_->tasks.go([st = st_.get(), localPath = std::move(localPath)](const base::Context& tctx) {
    std::string session;
    {
      std::lock_guard lk(st->sessionMu);
      session = st->session;
    }
    auto [ctx, cancel] = base::withTimeout(tctx, kUploadTime);
    auto used = putFile(st->c, ctx, session, localPath);
    if (used) st->type(*used + " ");
    else st->type(dropNote(localPath, ctx.done() ? ctx.err().text() : used.error().text()));
    cancel();
  });
}

std::string dropNote(const std::string& localPath, const std::string& why) {
  // The note lands at the cursor of the box's shell: a line feed there would run a command
  // and an escape would reach the terminal, so every control character shows as "?".
  auto clean = [](std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
      unsigned char ch = static_cast<unsigned char>(s[i]);
      if (ch < 0x20 || ch == 0x7F) {
        out += '?';
      } else if (ch == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                 static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
        out += '?';  // the C1 controls, U+0080 to U+009F
        i++;
      } else {
        out += static_cast<char>(ch);
      }
    }
    return out;
  };
  std::string name = std::filesystem::path(localPath).filename().string();
  return "(" + clean(name) + " not attached: " + clean(why) + ") ";
}

// ---- one upload ----

base::Result<std::string> putFile(client& c, const base::Context& ctx, const std::string& chatID,
                                  const std::string& localPath) {
  // A drop is a way out like any other: a key dragged by mistake stays here.
  if (std::string why = judgement().keptHomeWhy(localPath); !why.empty())
    return std::unexpected(
        base::errorf("{} {}; it is not sent", std::filesystem::path(localPath).filename().string(), why));
  auto size = localFileSize(localPath);
  if (!size) {
    auto* pe = base::as<base::PathError>(size.error());
    if (pe && pe->err.is(plat::errIsDir)) return std::unexpected(base::newError("a folder (drop files)"));
    return std::unexpected(base::newError("cannot read it"));
  }
  if (*size > kDropMax)
    return std::unexpected(base::errorf("{} MB is over the {} MB an attachment can be", *size >> 20, kDropMax >> 20));
  auto data = readAtMost(localPath, kDropMax);
  if (!data) return std::unexpected(base::newError("cannot read it"));
  if (static_cast<int64_t>(data->size()) > kDropMax)
    return std::unexpected(base::errorf("{} MB is over the {} MB an attachment can be",
                                        static_cast<int64_t>(data->size()) >> 20, kDropMax >> 20));

  auto s = connect(c, ctx, "vxmd1");
  if (!s) return std::unexpected(base::newError("cannot reach your box"));
  streamPtr st = *s;
  // The time limit or a cancel closes the stream, which ends every blocked read or write.
  uint64_t hook = ctx.onDone([st] { (void)st->Close(); });
  struct done {
    const base::Context& ctx;
    uint64_t hook;
    streamPtr st;
    ~done() {
      ctx.removeOnDone(hook);
      (void)st->Close();
    }
  } guard{ctx, hook, st};

  if (base::Error e = st->Write(vxmFrame("HELLO", {{"proto", "1"}, {"client", "vxm-desktop"}}, {})))
    return std::unexpected(e);
  auto hello = readVxmFrame(*st->br);
  if (!hello || hello->first != "OK") {
    frameKeys k = hello ? hello->second : frameKeys();
    return std::unexpected(base::errorf("box refused ({} {})", keyOf(k, "code"), keyOf(k, "msg")));
  }

  std::string chat = chatID.empty() ? attachedSession(*st) : chatID;
  if (chat.empty()) return std::unexpected(base::newError("no chat open yet"));

  std::string name = safeName(std::filesystem::path(localPath).filename().string());
  size_t dot = name.rfind('.');
  std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  std::string stem = name.substr(0, name.size() - ext.size());
  std::string refusal;
  for (int i = 0; i < kNames; i++) {
    std::string boxPath = "/work/" + (i == 0 ? name : fmt::format("{}-{}{}", stem, i, ext));
    if (base::Error e = st->Write(vxmFrame("FILE_PUT", {{"id", chat}, {"path", boxPath}}, *data)))
      return std::unexpected(e);
    auto ans = readVxmFrame(*st->br);
    if (!ans) return std::unexpected(base::newError("the connection dropped"));
    if (ans->first == "OK") return boxPath;
    std::string code = keyOf(ans->second, "code");
    refusal = std::string(base::trimSpace(code + " " + keyOf(ans->second, "msg")));
    if (refusal.find("exist") == std::string::npos && code != "world") break;
  }
  return std::unexpected(base::newError(refusal));
}

std::string attachedSession(stream& s) {
  if (s.Write(vxmFrame("LIST", {}, {}))) return "";
  auto ok = readVxmFrame(*s.br);
  if (!ok || ok->first != "OK") return "";
  long long n = 0;
  std::string count = keyOf(ok->second, "n");
  auto [p, ec] = std::from_chars(count.data(), count.data() + count.size(), n);
  if (ec != std::errc() || p != count.data() + count.size() || n <= 0) return "";
  std::string best;
  bool bestAttached = false;
  double bestLast = 0;
  for (long long i = 0; i < std::min<long long>(n, kMaxSessions); i++) {
    auto f = readFrameAny(*s.br);
    if (!f || f->first != "SESSION") break;
    std::string id = keyOf(f->second, "id");
    if (id.empty()) continue;
    std::string att = keyOf(f->second, "attached");
    bool attached = !att.empty() && att != "0";
    double last = decimalOr0(keyOf(f->second, "last"));
    bool take = best.empty() ? (last >= 0 || attached)
                             : (attached && !bestAttached) || (attached == bestAttached && last > bestLast);
    if (take) {
      best = id;
      bestAttached = attached;
      bestLast = last;
    }
  }
  return best;
}

// ---- the codec ----

std::string vxmEsc(std::string_view v) { return escapeValue(v); }

std::string vxmFrame(const std::string& verb, const std::vector<std::pair<std::string, std::string>>& kv,
                     std::string_view payload) {
  std::vector<std::string> flat;
  for (const auto& [k, v] : kv) {
    flat.push_back(k);
    flat.push_back(v);
  }
  return encodeFrame(verb, payload, flat);
}

base::Result<std::pair<std::string, frameKeys>> readFrameAny(bufReader& br) {
  for (;;) {
    auto line = br.readLine(kMaxFrameHeader);
    if (!line) return std::unexpected(line.error() == errTooLong ? base::newError("frame too long") : line.error());
    auto words = base::fields(*line);
    if (words.empty()) continue;
    frameKeys keys = headerKeys(words);
    long long n = payloadLen(keys);
    if (n > kMaxAnyPayload) return std::unexpected(base::newError("frame too long"));
    // The payload is not wanted here: read past it in pieces rather than hold it.
    while (n > 0) {
      size_t piece = static_cast<size_t>(std::min<long long>(n, 64 << 10));
      auto p = br.readFull(piece);
      if (!p) return std::unexpected(p.error());
      n -= static_cast<long long>(piece);
    }
    return std::make_pair(words[0], std::move(keys));
  }
}

base::Result<std::pair<std::string, frameKeys>> readVxmFrame(bufReader& br) {
  for (;;) {
    auto f = readFrameAny(br);
    if (!f) return f;
    if (f->first != "EVENT" && f->first != "SESSION" && f->first != "IMAGE") return f;
  }
}

}  // namespace vxm

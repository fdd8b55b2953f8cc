// The socket's request line, typed frames and one connection's reads and writes.
#include "xdwire.h"

#include "base/io.h"
#include "base/json.h"
#include "plat/net.h"

namespace vxm {

const base::Error errXdLineTooLong = base::newError("request line too long");

namespace {

const base::Error errXdTimedOut = base::newError("no request in time");
const base::Error errXdClosed = base::newError("connection closed");
const base::Error errXdFrameTooLong = base::newError("frame too long");

std::string str(const nlohmann::json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t num(const nlohmann::json& j, const char* k) {
  auto it = j.find(k);
  if (it == j.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) {
    double d = it->get<double>();
    // Out-of-range doubles have no integer value; they read as absent.
    if (d >= -9.0e18 && d <= 9.0e18) return static_cast<int64_t>(d);
  }
  return 0;
}

bool flag(const nlohmann::json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

base::Result<xdReq> xdParseReq(std::string_view line) {
  auto j = base::jsonParse(line);
  if (!j) return std::unexpected(j.error());
  if (!j->is_object()) return std::unexpected(base::newError("the request is not an object"));
  xdReq r;
  r.Op = str(*j, "op");
  r.ID = str(*j, "id");
  r.Key = str(*j, "key");
  if (auto it = j->find("ev"); it != j->end() && it->is_object()) r.Ev = *it;
  r.Rows = num(*j, "rows");
  r.Cols = num(*j, "cols");
  r.Replay = num(*j, "replay");
  r.Since = num(*j, "since");
  r.Tail = num(*j, "tail");
  r.Before = num(*j, "before");
  r.Follow = flag(*j, "follow");
  r.Frames = flag(*j, "frames");
  r.Top = flag(*j, "top");
  r.Pin = flag(*j, "pin");
  r.Cmd = str(*j, "cmd");
  r.Text = str(*j, "text");
  r.Ask = str(*j, "ask");
  r.Provider = str(*j, "provider");
  r.Sid = str(*j, "sid");
  r.Cwd = str(*j, "cwd");
  r.Cfg = str(*j, "cfg");
  r.Model = str(*j, "model");
  r.Mode = str(*j, "mode");
  r.Title = str(*j, "title");
  r.Prompt = str(*j, "prompt");
  r.Origin = str(*j, "origin");
  r.Parent = str(*j, "parent");
  r.To = str(*j, "to");
  r.Line = str(*j, "line");
  if (auto it = j->find("cost"); it != j->end() && it->is_number()) r.Cost = it->get<double>();
  r.Req = num(*j, "req");
  r.Wait = num(*j, "wait");
  r.After = num(*j, "after");
  return r;
}

std::string xdFrameBytes(char type, std::string_view payload) {
  std::string out;
  out.reserve(5 + payload.size());
  out.push_back(type);
  auto n = static_cast<uint32_t>(payload.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
  out.append(payload);
  return out;
}

base::Result<std::optional<xdFrame>> xdFrameDecode(std::string_view buf, size_t& used, size_t max) {
  used = 0;
  if (buf.size() < 5) return std::optional<xdFrame>{};
  uint32_t n = 0;
  for (int i = 1; i <= 4; i++) n = (n << 8) | static_cast<unsigned char>(buf[i]);
  if (n > max) return std::unexpected(errXdFrameTooLong);
  if (buf.size() - 5 < n) return std::optional<xdFrame>{};
  used = 5 + static_cast<size_t>(n);
  return std::optional<xdFrame>{xdFrame{buf[0], std::string(buf.substr(5, n))}};
}

xdConn::xdConn(plat::Fd fd, base::Context ctx) : fd_(std::move(fd)), ctx_(std::move(ctx)) {
  (void)plat::setNonBlocking(fd_.get(), true);
}

void xdConn::close() {
  closed_.store(true);
  gone_.signal();
}

bool xdConn::closed() const { return closed_.load(); }

base::Error xdConn::fill(int limitMs) {
  if (pos_ > 0 && pos_ * 2 >= buf_.size()) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  char tmp[4096];
  for (;;) {
    if (closed_.load()) return errXdClosed;
    auto r = plat::recvSome(fd_.get(), tmp, sizeof tmp);
    if (!r.err && r.n > 0) {
      buf_.append(tmp, static_cast<size_t>(r.n));
      return {};
    }
    if (!r.err) return base::errEOF;
    if (!r.err.is(plat::errWouldBlock)) return base::newError(r.err.text());
    auto w = plat::waitIO(fd_.get(), false, gone_.fd(), limitMs, ctx_.fd());
    if (!w) return base::newError(w.error().text());
    if (*w == plat::Wake::timeout) return errXdTimedOut;
    if (*w != plat::Wake::ready) return errXdClosed;
  }
}

base::Result<std::string> xdConn::readLine(size_t max, int limitMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  size_t scanned = pos_;
  for (;;) {
    size_t nl = buf_.find('\n', scanned);
    if (nl != std::string::npos) {
      if (nl - pos_ > max) return std::unexpected(errXdLineTooLong);
      std::string line = buf_.substr(pos_, nl - pos_);
      pos_ = nl + 1;
      spoke_.store(true);
      return line;
    }
    scanned = buf_.size();
    if (buf_.size() - pos_ > max) return std::unexpected(errXdLineTooLong);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(errXdTimedOut);
    size_t before = pos_;
    if (base::Error err = fill(static_cast<int>(left.count()))) return std::unexpected(err);
    scanned -= before - pos_;  // fill may have moved the kept bytes to the front
  }
}

base::Result<xdFrame> xdConn::readFrame(int limitMs) {
  for (;;) {
    size_t used = 0;
    auto f = xdFrameDecode(std::string_view(buf_).substr(pos_), used);
    if (!f) return std::unexpected(f.error());
    if (*f) {
      pos_ += used;
      return std::move(**f);
    }
    if (base::Error err = fill(limitMs)) return std::unexpected(err);
  }
}

void xdConn::readAny() {
  if (pos_ < buf_.size()) return;
  (void)fill(-1);
}

base::Error xdConn::write(std::string_view b, int limitMs) {
  std::lock_guard lk(wmu_);
  while (!b.empty()) {
    if (closed_.load()) return errXdClosed;
    auto r = plat::sendSome(fd_.get(), b.data(), b.size());
    if (r.n > 0) b.remove_prefix(static_cast<size_t>(r.n));
    if (!r.err) continue;
    if (!r.err.is(plat::errWouldBlock)) return base::newError(r.err.text());
    auto w = plat::waitIO(fd_.get(), true, gone_.fd(), limitMs, ctx_.fd());
    if (!w) return base::newError(w.error().text());
    if (*w == plat::Wake::timeout) return errXdTimedOut;
    if (*w != plat::Wake::ready) return errXdClosed;
  }
  return {};
}

}  // namespace vxm

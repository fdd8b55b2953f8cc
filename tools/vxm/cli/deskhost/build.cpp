// Which build this program is, the keeper info file beside the socket, durations, the log
// lines of keeper and shim, and one keeper connection.
#include <cctype>
#include <cstring>
#include <ctime>
#include <mutex>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "core/version.h"
#include "keeper.h"
#include "plat/fs.h"
#include "plat/net.h"
#include "plat/nofollow.h"
#include "plat/proc.h"
#include "plat/sysinfo.h"
#include "plat/unixsock.h"

#ifndef VXM_COMMIT_TIME
#define VXM_COMMIT_TIME ""
#endif

namespace vxm {

// The build places its link time in these 20 digits after linking (zeros: not placed). They
// are read through a volatile object at run time, so the compiler never folds the zeros in,
// and a copy of the program with other digits reports other digits.
extern "C" {
extern volatile const char vxmBuildTimeMarker[];
volatile const char vxmBuildTimeMarker[] = "VXM_BUILD_TIME=00000000000000000000";
}

const char* const kBgWaitMarker = "VXM_DESK_BGWAIT_V1";

namespace {

constexpr size_t kMarkerPrefix = 15;  // "VXM_BUILD_TIME="
constexpr size_t kMarkerDigits = 20;

int64_t digitsValue(const char* d) {
  int64_t v = 0;
  for (size_t i = 0; i < kMarkerDigits; i++) {
    if (d[i] < '0' || d[i] > '9') return 0;
    if (v > (INT64_MAX - 9) / 10) return 0;
    v = v * 10 + (d[i] - '0');
  }
  return v;
}

// An RFC 3339 time ("2026-12-01T14:07:00+01:00" or "...Z") as Unix seconds.
std::optional<int64_t> parseRFC3339(std::string_view s) {
  int Y, M, D, h, m, sec;
  if (s.size() < 20 ||
      std::sscanf(std::string(s.substr(0, 19)).c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &Y, &M, &D, &h, &m, &sec) != 6)
    return std::nullopt;
  std::tm tm{};
  tm.tm_year = Y - 1900;
  tm.tm_mon = M - 1;
  tm.tm_mday = D;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = sec;
  int64_t t = static_cast<int64_t>(timegm(&tm));
  size_t i = 19;
  while (i < s.size() && (s[i] == '.' || std::isdigit(static_cast<unsigned char>(s[i])))) i++;
  if (i >= s.size()) return std::nullopt;
  if (s[i] == 'Z' || s[i] == 'z') return t;
  int oh, om;
  if ((s[i] != '+' && s[i] != '-') || std::sscanf(std::string(s.substr(i + 1)).c_str(), "%2d:%2d", &oh, &om) != 2)
    return std::nullopt;
  int64_t off = (oh * 60 + om) * 60;
  return s[i] == '+' ? t - off : t + off;
}

}  // namespace

int64_t deskBuilt() {
  static std::once_flag once;
  static int64_t built = 0;
  std::call_once(once, [] {
    char d[kMarkerDigits];
    for (size_t i = 0; i < kMarkerDigits; i++) d[i] = vxmBuildTimeMarker[kMarkerPrefix + i];
    int64_t v = digitsValue(d);
    if (v > 0) {
      built = v;
      return;
    }
    if (auto t = parseRFC3339(VXM_COMMIT_TIME)) {
      built = *t;
      return;
    }
    plat::FileInfo st;
    std::string exe = plat::executablePath();
    if (!exe.empty() && !plat::statRunningProgram(st)) built = st.mtimeNs / 1000000000;
  });
  return built;
}

int64_t deskBuiltOfFile(const std::string& path) {
  auto body = base::readFile(path, 512u << 20);
  if (!body) return 0;
  std::string_view b = *body;
  const std::string_view key = "VXM_BUILD_TIME=";
  for (size_t at = b.find(key); at != std::string_view::npos; at = b.find(key, at + 1)) {
    if (at + key.size() + kMarkerDigits > b.size()) break;
    int64_t v = digitsValue(b.data() + at + key.size());
    if (v > 0) return v;
  }
  return 0;
}

std::string deskBuiltWords(int64_t t) {
  if (t <= 0) return "unknown";
  std::tm tm{};
  if (!plat::utcTime(static_cast<std::time_t>(t), tm)) return "unknown";
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min);
}

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

int64_t unixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string monthDayTime(int64_t t) {
  std::tm tm{};
  if (!plat::localTime(static_cast<std::time_t>(t), tm)) return "unknown";
  return fmt::format("{:02}-{:02} {:02}:{:02}", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
}

// ---- keeper info

ojson deskKeeperInfo::json() const {
  ojson j;
  j["pid"] = Pid;
  j["ver"] = Ver;
  j["built"] = Built;
  j["exe"] = Exe;
  j["started"] = Started;
  if (BgWait != 0) j["bgwait"] = BgWait;
  return j;
}

base::Error writeKeeperInfo(const std::string& sock) {
  deskKeeperInfo k{plat::currentPid(), buildID, deskBuilt(), plat::executablePath(), unixNow(), 1};
  return base::writeFileAtomic(sock + ".info", base::jsonEncode(k.json(), false, false), 0600);
}

std::pair<deskKeeperInfo, bool> readKeeperInfo(const std::string& sock) {
  deskKeeperInfo k;
  auto body = base::readRegularFile(sock + ".info", 1 << 20);
  if (!body) return {k, false};
  auto j = base::jsonParse(*body);
  if (!j || !j->is_object()) return {k, false};
  k.Pid = static_cast<int>(msgNum(*j, "pid", 0));
  k.Ver = msgStr(*j, "ver");
  k.Built = msgNum(*j, "built", 0);
  k.Exe = msgStr(*j, "exe");
  k.Started = msgNum(*j, "started", 0);
  k.BgWait = static_cast<int>(msgNum(*j, "bgwait", 0));
  return {k, k.Pid > 0};
}

void removeKeeperInfo(const std::string& sock) {
  auto [k, ok] = readKeeperInfo(sock);
  if (ok && k.Pid == plat::currentPid()) (void)plat::removeFile(sock + ".info");
}

// ---- durations

std::optional<std::chrono::nanoseconds> parseGoDuration(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '-' || s[0] == '+') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return std::nullopt;
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    bool digits = false;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) i++, digits = true;
    if (i < s.size() && s[i] == '.') {
      i++;
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) i++, digits = true;
    }
    if (!digits) return std::nullopt;
    long double v = std::strtold(std::string(s.substr(0, i)).c_str(), nullptr);
    s.remove_prefix(i);
    size_t u = 0;
    while (u < s.size() && !std::isdigit(static_cast<unsigned char>(s[u])) && s[u] != '.') u++;
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    long double scale;
    if (unit == "ns") scale = 1;
    else if (unit == "us" || unit == "µs") scale = 1e3;
    else if (unit == "ms") scale = 1e6;
    else if (unit == "s") scale = 1e9;
    else if (unit == "m") scale = 60e9;
    else if (unit == "h") scale = 3600e9;
    else return std::nullopt;
    total += v * scale;
    if (total > 9.2e18L) return std::nullopt;
  }
  auto ns = std::chrono::nanoseconds(static_cast<int64_t>(total));
  return neg ? -ns : ns;
}

std::chrono::nanoseconds envDuration(const char* name, std::chrono::nanoseconds def, std::chrono::nanoseconds min) {
  auto d = parseGoDuration(plat::getEnv(name));
  if (!d || *d < min) return def;
  return *d;
}

// ---- the log

std::string logClock() {
  auto now = std::chrono::system_clock::now();
  auto t = std::chrono::system_clock::to_time_t(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  if (!plat::localTime(t, tm)) (void)plat::utcTime(t, tm);
  return fmt::format("{:02}:{:02}:{:02}.{:03}", tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

std::string logLine(std::string_view who, std::string_view text) {
  std::string one(text);
  // One event, one line: a line feed inside a message would start a line of no one's.
  for (char& ch : one)
    if (ch == '\n' || ch == '\r') ch = ' ';
  return fmt::format("{} {} {}: {}\n", logClock(), who, plat::currentPid(), one);
}

plat::SysResult<plat::Fd> deskOpenLog(const std::string& path) {
  auto fd = plat::openFd(path,
                         plat::oflags::write | plat::oflags::create | plat::oflags::append | plat::oflags::noFollow |
                             plat::nfflags::nonBlock,
                         0600);
  if (!fd) return fd;
  plat::FileInfo st;
  if (plat::SysError e = plat::statFd(fd->get(), st)) return std::unexpected(e);
  if (st.type != plat::FileType::regular) return std::unexpected(plat::SysError(plat::errIsDir));
  (void)plat::setNonBlocking(fd->get(), false);
  return fd;
}

void deskLog(const client& c, const std::string& text) {
  std::string dir = deskStateDir(c);
  if (base::makeDirs(dir, 0700)) return;
  auto own = deskOpenLog(dir + "/keeper.log");
  if (!own) return;
  (void)plat::writeAll(own->get(), logLine("shim", text));
}

// ---- one connection

deskConn::deskConn(plat::Fd fd) : fd_(std::move(fd)) { (void)plat::setNonBlocking(fd_.get(), true); }

base::Result<size_t> deskConn::read(std::span<char> buf) {
  if (!pending_.empty()) {
    size_t n = std::min(buf.size(), pending_.size());
    std::memcpy(buf.data(), pending_.data(), n);
    pending_.erase(0, n);
    return n;
  }
  for (;;) {
    if (closed_.load()) return 0;
    auto r = plat::recvSome(fd_.get(), buf.data(), buf.size());
    if (!r.err) return static_cast<size_t>(r.n);
    if (!r.err.is(plat::errWouldBlock)) return 0;  // a reset peer is the end of its stream
    if (!plat::waitIO(fd_.get(), false, -1, -1)) return 0;
  }
}

base::Result<std::string> deskConn::readLine(std::chrono::milliseconds limit, size_t max) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (size_t nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (pending_.size() > max) return std::unexpected(errDeskLineTooLong);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || closed_.load()) return std::unexpected(base::newError("no line in time"));
    auto w = plat::waitIO(fd_.get(), false, -1, static_cast<int>(left.count()));
    if (w != plat::Wake::ready) continue;
    char buf[4096];
    auto r = plat::recvSome(fd_.get(), buf, sizeof buf);
    if (r.err.is(plat::errWouldBlock)) continue;
    if (r.err || r.n == 0) return std::unexpected(base::errEOF);
    pending_.append(buf, static_cast<size_t>(r.n));
  }
}

base::Error deskConn::writeAll(std::string_view data, std::chrono::milliseconds limit) {
  std::lock_guard lk(wmu_);
  auto end = std::chrono::steady_clock::now() + limit;
  while (!data.empty()) {
    if (closed_.load()) return base::newError("connection closed");
    auto r = plat::sendSome(fd_.get(), data.data(), data.size());
    if (!r.err) {
      data.remove_prefix(static_cast<size_t>(r.n));
      continue;
    }
    if (!r.err.is(plat::errWouldBlock)) return base::newError(r.err.text());
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return base::newError("write timed out");
    if (!plat::waitIO(fd_.get(), true, -1, static_cast<int>(left.count()))) return base::newError("connection failed");
  }
  return {};
}

void deskConn::closeWrite() {
  if (plat::shutdownWrite(fd_.get())) close();
}

void deskConn::close() {
  closed_.store(true);
  plat::shutdownBoth(fd_.get());
}

std::shared_ptr<deskConn> deskDial(const std::string& sock) {
  plat::Fd fd = plat::unixConnect(sock).value_or(plat::Fd());
  if (!fd.valid()) return nullptr;
  return std::make_shared<deskConn>(std::move(fd));
}

}  // namespace vxm

// `vxm remote log`: who did what on this device (its own "audit.log") or on another device of
// the group (that device's "audit" service).
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "core/client.h"
#include "core/exitcode.h"
#include "member.h"
#include "plat/fd.h"
#include "plat/fs.h"
#include "plat/nofollow.h"

namespace vxm {

namespace {

using json = nlohmann::json;

constexpr int64_t kLogDefault = 200;
constexpr size_t kTailChunk = 64 << 10;
// However many lines are asked for, a tail this large is as far back as it reads.
constexpr uint64_t kTailMax = 64 << 20;

std::string localStamp(int64_t unix) {
  std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string textField(const json& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t intField(const json& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

base::Error cmdLog(rcLocal& r, const base::Context& ctx, const std::vector<std::string>& args) {
  rcArgs a = readArgs(args, {"--tail"});
  int64_t tail = 0;
  if (auto t = a.get("--tail"); t && base::allDigits(*t) && !t->empty() && t->size() < 10) tail = std::stoll(*t);
  json lines = json::array();
  if (!a.pos.empty()) {
    if (auto err = r.requireMember()) return err;
    auto d = r.findDevice(a.pos[0]);
    if (!d) return d.error();
    rcRequest req;
    req.svc = "audit";
    req.tail = tail;
    json answer;
    if (auto err = r.callService(ctx, *d, answer, req)) return err;
    if (answer.is_object() && answer.contains("lines") && answer["lines"].is_array()) lines = answer["lines"];
  } else {
    for (auto& l : readAuditTail(r.dir + "/audit.log", tail > 0 ? tail : kLogDefault)) lines.push_back(std::move(l));
  }
  if (a.has("--json")) return printJSON(*r.c.stdout_, json{{"lines", lines}});
  std::string out;
  for (const auto& l : lines) {
    if (!l.is_object()) continue;
    std::string ev = textField(l, "ev");
    out +=
        fmt::format("{} {:<12} {:<16} {:<6} {}", localStamp(intField(l, "ts")), rcClean(ev),
                    rcClean(textField(l, "peer_name")), rcClean(textField(l, "svc")), rcClean(textField(l, "detail")));
    if (ev == "end")
      out += fmt::format(" ({} ms, {} bytes in, {} out)", intField(l, "ms"), intField(l, "in"), intField(l, "out"));
    out += "\n";
  }
  say(r.c, out);
  return {};
}

}  // namespace

std::vector<nlohmann::json> readAuditTail(const std::string& path, int64_t n) {
  std::vector<nlohmann::json> out;
  if (n < 1) return out;
  auto fd = plat::openFd(path, plat::oflags::read, 0);
  if (!fd) return out;
  plat::FileInfo info;
  if (plat::statFd(fd->get(), info)) return out;
  // Read back from the end until the tail holds n whole lines (or the file, or the cap, ends).
  uint64_t end = info.size, floor = info.size > kTailMax ? info.size - kTailMax : 0, at = end;
  std::string tail;
  size_t newlines = 0;
  while (at > floor && newlines <= static_cast<size_t>(n)) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(kTailChunk, at - floor));
    std::string chunk(want, '\0');
    plat::IoResult got = plat::readAt(fd->get(), std::span<char>(chunk.data(), want), at - want);
    if (got.err || got.n <= 0) break;
    chunk.resize(static_cast<size_t>(got.n));
    at -= want;
    for (char ch : chunk) newlines += ch == '\n';
    tail.insert(0, chunk);
  }
  std::vector<std::string_view> rows;
  std::string_view all = tail;
  // The first row is cut unless the read reached the start of the file.
  size_t start = 0;
  if (at > 0) {
    size_t nl = all.find('\n');
    start = nl == std::string_view::npos ? all.size() : nl + 1;
  }
  while (start < all.size()) {
    size_t nl = all.find('\n', start);
    if (nl == std::string_view::npos) nl = all.size();
    std::string_view row = base::trimSpace(all.substr(start, nl - start));
    if (!row.empty()) rows.push_back(row);
    start = nl + 1;
  }
  size_t from = rows.size() > static_cast<size_t>(n) ? rows.size() - static_cast<size_t>(n) : 0;
  for (size_t i = from; i < rows.size(); i++)
    if (auto v = base::jsonParse(rows[i])) out.push_back(std::move(*v));
  return out;
}

void addLogVerbs(std::map<std::string, rcVerbRow>& t) { t["log"] = {cmdLog}; }

}  // namespace vxm

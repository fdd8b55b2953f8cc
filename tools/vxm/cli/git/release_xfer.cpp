// Release transfers that survive failures: an upload goes to the service in parts of a session
// the service keeps, so a later run carries on where the service is; a download writes into a
// partial file and continues it with range requests. Both check the whole file's SHA-256.
//
// A dropped link is a transfer that moves nothing for the client's time limit, not a request
// that takes longer than it: a part or a download on a slow link that keeps moving goes on.
#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <semaphore>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/http.h"
#include "base/json.h"
#include "base/text.h"
#include "core/client.h"
#include "core/console.h"
#include "core/exitcode.h"
#include "core/service.h"
#include "git/release.h"
#include "hosttools/hosttools.h"
#include "hosttools/judge.h"
#include "plat/fd.h"
#include "plat/fs.h"
#include "plat/nofollow.h"

namespace vxm {

namespace fs = std::filesystem;

namespace {

constexpr size_t kAnswerMax = 1048576;
constexpr int64_t kDefaultPart = 8388608;
constexpr int kMaxTries = 10;

std::string strOf(const nlohmann::json& v, const char* key) {
  if (!v.is_object()) return {};
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t intOf(const nlohmann::json& v, const char* key) {
  if (!v.is_object()) return 0;
  auto it = v.find(key);
  if (it == v.end() || !it->is_number()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  const double d = it->get<double>();
  return d >= -9.2e18 && d <= 9.2e18 ? static_cast<int64_t>(d) : 0;
}

bool boolOf(const nlohmann::json& v, const char* key) {
  if (!v.is_object()) return false;
  auto it = v.find(key);
  return it != v.end() && it->is_boolean() && it->get<bool>();
}

// Keeps the first bytes of an answer; past the limit it stops the transfer.
struct capWriter : base::Writer {
  std::string got;
  size_t limit;
  bool full = false;
  explicit capWriter(size_t l) : limit(l) {}
  base::Error write(std::string_view d) override {
    size_t room = limit - got.size();
    got.append(d.substr(0, room));
    if (d.size() > room) {
      full = true;
      return base::newError("answer over its limit");
    }
    return {};
  }
};

std::chrono::milliseconds stallOf(const client& c) {
  return c.http ? std::chrono::duration_cast<std::chrono::milliseconds>(c.http->timeout)
                : std::chrono::milliseconds(30000);
}

base::Error apiErrorFrom(int status, std::string_view body) {
  auto e = std::make_shared<apiError>();
  e->Status = status;
  if (auto v = base::jsonParse(body); v && v->is_object()) {
    e->Code = strOf(*v, "error");
    e->Message = strOf(*v, "message");
  }
  if (e->Message.empty() && e->Code.find(' ') != std::string::npos) e->Message = e->Code;
  return base::Error(std::move(e));
}

bool isTerm(const client& c) { return c.stderr_ && c.stderr_->fd() == 2 && isTerminal(2); }

void say(client& c, const std::string& text) { (void)c.stderr_->write(text); }

std::string base36(uint64_t n) {
  static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  do {
    out.insert(out.begin(), digits[n % 36]);
    n /= 36;
  } while (n);
  return out;
}

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Reads exactly `want` bytes at the offset, short only at the end of the file.
base::Error readPart(int fd, std::string& buf, size_t want, uint64_t offset) {
  buf.resize(want);
  size_t got = 0;
  while (got < want) {
    plat::IoResult r = plat::readAt(fd, std::span<char>(buf.data() + got, want - got), offset + got);
    if (r.err) return base::errorf("read: {}", r.err.text());
    if (r.n == 0) break;
    got += static_cast<size_t>(r.n);
  }
  buf.resize(got);
  return {};
}

// `size` is what the file is expected to hold: a big file is hashed by the faster code. A
// thread reads the next pieces while this one hashes, so the copy out of the page cache does
// not add to the hashing: 256 MiB in 0.16 s here instead of 0.22 s.
base::Result<std::string> hashFd(int fd, int64_t size) {
  base::Sha256 h(static_cast<uint64_t>(std::max<int64_t>(size, 0)));
  constexpr size_t kPiece = 1 << 20;
  constexpr int kSlots = 4;
  struct slot {
    std::string buf = std::string(kPiece, '\0');
    plat::IoResult got;
  };
  std::array<slot, kSlots> slots;
  std::counting_semaphore<kSlots> empty(kSlots), filled(0);
  std::jthread reader([&] {
    for (uint64_t off = 0, i = 0;; i++) {
      empty.acquire();
      slot& s = slots[i % kSlots];
      s.got = plat::readAt(fd, s.buf, off);
      filled.release();
      if (s.got.err || s.got.n <= 0) return;
      off += static_cast<uint64_t>(s.got.n);
    }
  });
  for (size_t i = 0;; i++) {
    filled.acquire();
    const slot& s = slots[i % kSlots];
    // The reader has stopped at either: the thread ends as the function returns.
    if (s.got.err) return std::unexpected(base::errorf("read: {}", s.got.err.text()));
    if (s.got.n <= 0) break;
    h.update(std::string_view(s.buf.data(), static_cast<size_t>(s.got.n)));
    empty.release();
  }
  return h.hexSum();
}

const std::map<std::string, std::string>& systemTypes() {
  // Read once: the table is the system's and does not change while a command runs.
  static const std::map<std::string, std::string> table = [] {
    std::map<std::string, std::string> m;
    std::ifstream in("/etc/mime.types");
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream words(line);
      std::string type, ext;
      if (!(words >> type)) continue;
      while (words >> ext) m.emplace("." + base::lower(ext), type);
    }
    return m;
  }();
  return table;
}

}  // namespace

relFile relFileOf(const nlohmann::json& v) {
  relFile f;
  f.ID = strOf(v, "id");
  f.Name = strOf(v, "name");
  f.Kind = strOf(v, "kind");
  f.Size = intOf(v, "size");
  f.SHA256 = strOf(v, "sha256");
  f.Downloads = intOf(v, "downloads");
  f.URL = strOf(v, "url");
  f.Download = strOf(v, "download_url");
  return f;
}

nlohmann::json relFileJSON(const relFile& f) {
  return {{"id", f.ID},         {"name", f.Name},           {"kind", f.Kind}, {"size", f.Size},
          {"sha256", f.SHA256}, {"downloads", f.Downloads}, {"url", f.URL},   {"download_url", f.Download}};
}

relRelease relReleaseOf(const nlohmann::json& v) {
  relRelease r;
  r.Tag = strOf(v, "tag");
  r.Title = strOf(v, "title");
  r.Notes = strOf(v, "notes");
  r.Draft = boolOf(v, "draft");
  r.Commit = strOf(v, "commit");
  r.Author = strOf(v, "author");
  r.Created = intOf(v, "created_at");
  if (v.is_object())
    if (auto it = v.find("files"); it != v.end() && it->is_array())
      for (const auto& f : *it) r.Files.push_back(relFileOf(f));
  r.PageURL = strOf(v, "page_url");
  r.SourceTarGz = strOf(v, "source_tar_gz");
  r.SourceZip = strOf(v, "source_zip");
  return r;
}

relUpState relUpStateOf(const nlohmann::json& v) {
  relUpState s;
  s.ID = strOf(v, "id");
  s.PartSize = intOf(v, "part_size");
  s.Received = intOf(v, "received");
  s.Size = intOf(v, "size");
  if (v.is_object())
    if (auto it = v.find("file"); it != v.end() && it->is_object()) {
      s.HasFile = true;
      s.File = relFileOf(*it);
    }
  return s;
}

bool relPlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::string relBytes(int64_t n) {
  if (n < 1024) return fmt::format("{} bytes", n);
  if (n < 1048576) return fmt::format("{:.1f} KiB", static_cast<double>(n) / 1024);
  if (n < 1073741824) return fmt::format("{:.1f} MiB", static_cast<double>(n) / 1048576);
  return fmt::format("{:.2f} GiB", static_cast<double>(n) / 1073741824);
}

std::string relMediaType(std::string_view name) {
  size_t cut = name.find_last_of("/\\");
  std::string_view base = cut == std::string_view::npos ? name : name.substr(cut + 1);
  size_t dot = base.find_last_of('.');
  if (dot == std::string_view::npos) return {};
  const std::string ext = base::lower(base.substr(dot));
  const auto& sys = systemTypes();
  if (auto it = sys.find(ext); it != sys.end()) return it->second;
  static const std::map<std::string, std::string> small = {
      {".gz", "application/gzip"},
      {".tgz", "application/gzip"},
      {".zip", "application/zip"},
      {".tar", "application/x-tar"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".xz", "application/x-xz"},
      {".deb", "application/vnd.debian.binary-package"},
      {".exe", "application/vnd.microsoft.portable-executable"},
      {".wasm", "application/wasm"},
  };
  if (auto it = small.find(ext); it != small.end()) return it->second;
  return {};
}

std::string relUploadKey(const std::string& absPath, int64_t size, int64_t mtimeNs, int64_t restartNs) {
  const std::string sum = base::sha256Hex(absPath + "\n" + std::to_string(size) + "\n" + std::to_string(mtimeNs));
  if (restartNs > 0) return sum.substr(0, 12) + base36(static_cast<uint64_t>(restartNs));
  return sum.substr(0, 24);
}

base::Error relDo(client& c, const base::Context& ctx, std::string_view method, const std::string& path,
                  const std::string& contentType, std::string_view body, nlohmann::json* out) {
  auto tok = accessToken(c, ctx, "");
  if (!tok) return tok.error();
  base::HttpRequest req;
  req.method = std::string(method);
  req.url = c.server + path;
  req.body = std::string(body);
  req.hasBody = !body.empty() || method == "POST" || method == "PUT";
  for (int attempt = 0;; attempt++) {
    if (!tokenUsable(*tok))
      return base::newError("the bearer token holds spaces or control characters; it was not sent");
    req.headers = {{"Accept", "application/json"},
                   {"User-Agent", userAgent()},
                   {"Content-Type", contentType},
                   {"Authorization", "Bearer " + *tok}};
    capWriter answer(kAnswerMax);
    auto r = base::httpStream(ctx, req, answer, stallOf(c));
    if (!r && !answer.full) return r.error();
    const int status = r ? r->head.status : 0;
    if (!r) {
      // Over the limit: the first megabyte is what is read, as with every service answer.
      return base::newError(fmt::format("{} {}: the answer is over 1 MiB", method, path));
    }
    if (status == 401 && attempt == 0) {
      auto again = accessToken(c, ctx, *tok);
      if (!again) return again.error();
      tok = std::move(again);
      continue;
    }
    if (status >= 200 && status < 300) {
      if (!out) return {};
      auto v = base::jsonParse(answer.got);
      if (!v) return base::errorf("{} {}: the answer is not JSON", method, path);
      *out = std::move(*v);
      return {};
    }
    return apiErrorFrom(status, answer.got);
  }
}

base::Result<relFile> relUploadFile(client& c, const base::Context& ctx, const std::string& releasePath,
                                    const std::string& file, bool restart) {
  std::error_code ec;
  fs::path abs = fs::absolute(file, ec);
  if (ec) abs = file;
  // A link is judged by what it leads to: one planted beside the build must not send a sign-in.
  if (std::string why = judgement().keptHomeWhy(abs.string()); !why.empty())
    return std::unexpected(base::errorf("{} {}; it is not sent", file, why));
  // A pipe or a device must not hold the open (and with it every signal) for ever.
  auto opened = plat::openFd(abs.string(), plat::oflags::read | plat::nfflags::nonBlock);
  if (!opened) return std::unexpected(base::errorf("open {}: {}", file, opened.error().text()));
  plat::Fd fd = std::move(*opened);
  plat::FileInfo fi;
  if (plat::statFd(fd.get(), fi) || fi.type != plat::FileType::regular)
    return std::unexpected(base::errorf("{} is not a file", file));
  const int64_t size = static_cast<int64_t>(fi.size);
  const std::string name = fs::path(file).filename().string();
  const bool term = isTerm(c);

  if (term) say(c, name + ": checksum...");
  auto sum = hashFd(fd.get(), size);
  if (!sum) return std::unexpected(sum.error());
  if (term) say(c, "\r");
  say(c, fmt::format("{}: sha256 {}\n", name, sum->substr(0, 16)));

  const nlohmann::json start = {{"name", name},
                                {"size", size},
                                {"mime", relMediaType(name)},
                                {"sha256", *sum},
                                {"client", relUploadKey(abs.string(), size, fi.mtimeNs, restart ? nowNs() : 0)}};
  nlohmann::json answer;
  if (base::Error e =
          relDo(c, ctx, "POST", releasePath + "/uploads", "application/json", base::jsonEncode(start), &answer))
    return std::unexpected(e);
  relUpState st = relUpStateOf(answer);
  // An answer that claims more than the file holds would have the next part start past its
  // end: nothing is read or sent then.
  auto beyond = [&](const relUpState& s) {
    return base::errorf("{}: the server's session holds {} of a {} file; run it again with --restart", name,
                        relBytes(s.Received), relBytes(size));
  };
  if (st.Received < 0 || st.Received > size) return std::unexpected(beyond(st));
  if (!st.HasFile && st.Received > 0) say(c, fmt::format("{}: carrying on from {}\n", name, relBytes(st.Received)));

  const int64_t partSize = st.PartSize > 0 ? st.PartSize : kDefaultPart;
  int64_t offset = st.Received;
  int tries = 0;
  int lastShown = -1;
  std::string part;
  part.reserve(static_cast<size_t>(std::min(partSize, std::max<int64_t>(size, 1))));
  while (!st.HasFile) {
    const int64_t want = std::min(size - offset, partSize);
    if (base::Error e = readPart(fd.get(), part, static_cast<size_t>(want), static_cast<uint64_t>(offset)))
      return std::unexpected(e);
    nlohmann::json put;
    base::Error err = relDo(
        c, ctx, "PUT", releasePath + "/uploads/" + base::pathSegmentEscape(st.ID) + "?at=" + std::to_string(offset),
        "application/octet-stream", part, &put);
    relUpState next;
    if (!err) {
      next = relUpStateOf(put);
      if (next.Received < 0 || next.Received > size) return std::unexpected(beyond(next));
      // An answer that took nothing and finished nothing would have the loop send the same
      // part for ever: it counts as a failed try.
      if (!next.HasFile && next.Received <= offset)
        err = base::errorf("the server took nothing of the part at {}", offset);
    }
    if (err) {
      const apiError* api = base::as<apiError>(err);
      if (api && api->Status == 404 && tries > 0) {
        nlohmann::json rel;
        if (!relDo(c, ctx, "GET", releasePath, "application/json", {}, &rel))
          for (const relFile& f : relReleaseOf(rel).Files)
            if (f.Name == name && f.SHA256 == *sum) return f;
      }
      if (api && api->Status < 500 && api->Status != 409) return std::unexpected(err);
      if (ctx.done()) return std::unexpected(ctx.err());
      // The person's words: the request's address and the HTTP library's say nothing to them.
      const std::string why =
          api ? fmt::format("the service answered {}", api->Status) : std::string("the upload was cut off");
      if (++tries > kMaxTries)
        return std::unexpected(
            base::errorf("{}: the link kept dropping ({}); run the same command again to carry on", name, why));
      const int64_t wait = std::min<int64_t>(int64_t(tries) * tries, 30);
      say(c, fmt::format("\n{}: {}; trying again in {}s\n", name, why, wait));
      if (base::Error e = c.sleep(ctx, std::chrono::seconds(wait))) return std::unexpected(e);
      nlohmann::json now;
      if (!relDo(c, ctx, "GET", releasePath + "/uploads/" + base::pathSegmentEscape(st.ID), "application/json", {},
                 &now)) {
        relUpState s = relUpStateOf(now);
        if (s.Received < 0 || s.Received > size) return std::unexpected(beyond(s));
        if (s.HasFile) {
          st = s;
          break;
        }
        offset = s.Received;
      }
      continue;
    }
    st = next;
    if (st.HasFile) break;
    offset = st.Received;
    const int pct = static_cast<int>(st.Received * 100 / size);
    if (term) say(c, fmt::format("\r{}: {}% {} of {}", name, pct, relBytes(st.Received), relBytes(size)));
    // The tens of the start (-1) are 0: a first part under 10% shows nothing yet.
    else if (pct / 10 != lastShown / 10) say(c, fmt::format("{}: {}%\n", name, pct));
    lastShown = pct;
    tries = 0;
  }
  if (term) say(c, "\r");
  say(c, fmt::format("{}: 100%{}\n", name, std::string(20, ' ')));
  if (st.File.SHA256 == *sum) return st.File;
  auto e = std::make_shared<apiError>();
  e->Status = 422;
  e->Message = "the server holds another sha256 than this file's";
  return std::unexpected(base::Error(std::move(e)));
}

base::Error relDownload(client& c, const base::Context& ctx, const std::string& target, const relFile& f) {
  fs::path to(target);
  fs::path dir = to.parent_path().empty() ? fs::path(".") : to.parent_path();
  if (plat::SysError e = plat::makeFolders(dir.string(), 0755))
    return base::errorf("mkdir {}: {}", dir.string(), e.text());
  auto dirFd = plat::openFd(dir.string(), plat::oflags::read | plat::oflags::directory);
  if (!dirFd) return base::errorf("open {}: {}", dir.string(), dirFd.error().text());
  const std::string partName = to.filename().string() + ".part";
  // Never through a link planted where the partial file goes, and never onto anything but a
  // regular file.
  auto opened = plat::openAt(
      dirFd->get(), partName,
      plat::oflags::readWrite | plat::oflags::create | plat::oflags::append | plat::oflags::noFollow, 0644);
  if (!opened) return base::errorf("open {}: {}", target + ".part", opened.error().text());
  plat::Fd fd = std::move(*opened);
  plat::FileInfo fi;
  if (plat::statFd(fd.get(), fi) || fi.type != plat::FileType::regular)
    return base::errorf("{} is not a regular file", target + ".part");
  int64_t length = static_cast<int64_t>(fi.size);
  auto empty = [&]() -> base::Error {
    if (plat::SysError e = plat::truncateFd(fd.get(), 0)) return base::errorf("truncate: {}", e.text());
    length = 0;
    return {};
  };
  if (length > f.Size)
    if (base::Error e = empty()) return e;

  // Appends what arrives, never past the record's size.
  struct partWriter : base::Writer {
    int fd;
    int64_t& length;
    int64_t size;
    partWriter(int d, int64_t& l, int64_t s) : fd(d), length(l), size(s) {}
    base::Error write(std::string_view d) override {
      if (length + static_cast<int64_t>(d.size()) > size)
        return base::newError("the download is longer than the release says");
      if (plat::IoResult r = plat::writeAll(fd, d); r.err) return base::errorf("write: {}", r.err.text());
      length += static_cast<int64_t>(d.size());
      return {};
    }
  };

  const std::string url = f.Download.empty() ? f.URL : f.Download;
  const std::string full = base::hasPrefix(url, "/") ? c.server + url : url;
  int failures = 0;
  while (length < f.Size) {
    base::HttpRequest req;
    req.url = full;
    req.headers = {{"User-Agent", userAgent()}};
    if (length > 0) req.headers.emplace_back("Range", fmt::format("bytes={}-", length));
    const int64_t before = length;
    bool restartFromZero = false;
    base::Error emptyErr;
    auto take = [&](const base::HttpHead& h) {
      if (h.status == 200) {
        if (length > 0) emptyErr = empty();
        return !emptyErr;
      }
      if (h.status != 206) return false;
      // The range must begin where the partial file ends; one that begins at the start is the
      // whole file again, any other would put bytes in the wrong place.
      const std::string range = h.header("Content-Range");
      int64_t startAt = -1;
      if (base::hasPrefix(range, "bytes ")) {
        std::string_view rest = std::string_view(range).substr(6);
        std::string digits(rest.substr(0, rest.find('-')));
        if (!digits.empty() && digits.size() < 19 && base::allDigits(digits)) startAt = std::stoll(digits);
      }
      if (startAt == length) return true;
      emptyErr = empty();
      if (startAt == 0) return !emptyErr;
      restartFromZero = true;
      return false;
    };
    partWriter w(fd.get(), length, f.Size);
    auto r = base::httpStream(ctx, req, w, stallOf(c), take);
    if (emptyErr) return emptyErr;
    if (r && r->head.status != 200 && r->head.status != 206) {
      auto e = std::make_shared<apiError>();
      e->Status = r->head.status;
      e->Message = fmt::format("download of {} answered {} {}", f.Name, r->head.status, r->head.reason);
      return base::Error(std::move(e));
    }
    base::Error failed;
    if (!r) failed = r.error();
    else if (restartFromZero) failed = base::newError("the answer's range did not start where the file stood");
    if (!failed) continue;
    if (ctx.done()) return ctx.err();
    // Bytes that arrived show the link works: the count of failures in a row starts again.
    if (length > before) failures = 0;
    if (++failures > kMaxTries)
      return base::errorf("{}: the link kept dropping ({}); run the same command again to carry on", f.Name,
                          failed.text());
    if (base::Error e = c.sleep(ctx, std::chrono::seconds(std::min(failures * failures, 30)))) return e;
  }
  // The flush to disk and the hash both take about as long as the transfer: they run side by
  // side (the hash reads what the page cache holds either way).
  plat::SysError syncErr;
  base::Result<std::string> sum = std::unexpected(base::Error());
  {
    std::jthread flush([&] { syncErr = plat::syncFd(fd.get()); });
    sum = hashFd(fd.get(), f.Size);
  }
  if (syncErr) return base::errorf("sync {}: {}", target + ".part", syncErr.text());
  fd.reset();
  if (!sum) return sum.error();
  if (*sum == f.SHA256) {
    if (plat::SysError e = plat::renameAt(dirFd->get(), partName, to.filename().string()))
      return base::errorf("rename {}: {}", target, e.text());
    return {};
  }
  (void)plat::unlinkAt(dirFd->get(), partName);
  say(c, fmt::format("vxm release: {} arrived with sha256 {}, not {}; removed\n", f.Name, *sum, f.SHA256));
  return base::makeError<exitError>(7);
}

}  // namespace vxm

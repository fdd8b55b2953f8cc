// `vxm files`: a chat's files on the box listed, copied here and copied there, the free-name
// rule of a put, and the attachments of `vxm -p --attach`.
#include "files.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/text.h"
#include "box/box.h"
#include "core/client.h"
#include "core/exitcode.h"
#include "plat/fd.h"
#include "plat/fs.h"

namespace vxm {

namespace {

using words_t = std::vector<std::string>;

// Printed by filesCmd before a connection is opened. The /work defaults and the 16 MiB limit are
// written out by hand, so a change to kFileMax or to a default path below has to be repeated here.
constexpr std::string_view kFilesHelp =
    "vxm files ls ID [PATH] [--depth N] [--json]   a chat's files (PATH default /work)\n"
    "vxm files get ID PATH [LOCAL | -]             copy one to this computer (- : stdout)\n"
    "vxm files put ID LOCAL [PATH] [--replace]     copy one into the chat's computer (default /work/NAME; 16 MiB "
    "at most)\n"
    "vxm -p TEXT --attach FILE ...                 attach files to a message (they go to /work/NAME first)\n";

// The whole string must be a number: from_chars stops at the first odd character, so the check
// that p reached the end turns "12x" into 0 instead of 12. Empty and out-of-range text give 0 as
// well, which a caller cannot tell from a real 0.
int64_t numberOr0(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() ? v : 0;
}

// The listing writes a line feed in a path as backslash-n and a backslash as two.
std::string unescapeListPath(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    // Each pair is consumed from the left in one step, so an escaped backslash followed by the
    // letter n stays a backslash and an n, and does not become a line feed. A lone backslash at
    // the end, or one before another character, is copied as it is.
    if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == 'n' || s[i + 1] == '\\')) {
      out += s[i + 1] == 'n' ? '\n' : '\\';
      i++;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The last element of a box path: trailing slashes dropped; "/" for only slashes.
std::string lastElement(std::string p) {
  // Gives getCmd its default local name: "/work/out/" becomes "out", and a path without a slash
  // comes back unchanged.
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p == "/") return "/";
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Carries exit code 6, which sets an oversize file apart from a local file that cannot be read
// (code 2 in putCmd).
base::Error tooBig(const std::string& boxPath, int64_t size) {
  return coded(6, base::errorf("{} is {} bytes; one file is at most {} (16 MiB)", boxPath, size, kFileMax));
}

// The put's own size check comes first, so an oversize file is never read.
base::Result<std::string> readForPut(const std::string& local, const std::string& boxPath, bool& over) {
  over = false;
  auto size = localFileSize(local);
  if (!size) return std::unexpected(size.error());
  if (*size > kFileMax) {
    over = true;
    return std::unexpected(tooBig(boxPath, *size));
  }
  auto data = readAtMost(local, kFileMax);
  if (!data) return std::unexpected(data.error());
  // Catches a file that grew after the first check. readAtMost stops one byte past the limit, so
  // the size reported here is 16777217 however long the file has become.
  if (static_cast<int64_t>(data->size()) > kFileMax) {
    over = true;
    return std::unexpected(tooBig(boxPath, static_cast<int64_t>(data->size())));
  }
  return data;
}

// The words after the subcommand, sorted. pos[0] is the chat's id; what pos[1] and pos[2] mean
// depends on the subcommand.
struct filesArgs {
  words_t pos;
  bool json = false;
  bool replace = false;
  std::string depth;
};

// Flags may stand before, between or after the positional words. The walk steps over the word
// after --depth so that it is not taken for a path; flagValue fetches that value afterwards, with
// "1" as the default. A single "-" does not start with "--", so it stays positional, as `get ID
// PATH -` needs.
filesArgs readArgs(const words_t& rest) {
  filesArgs a;
  for (size_t i = 0; i < rest.size(); i++) {
    const std::string& w = rest[i];
    if (w == "--") break;
    if (w == "--json") a.json = true;
    else if (w == "--replace") a.replace = true;
    else if (w == "--depth") i++;
    else if (!base::hasPrefix(w, "--")) a.pos.push_back(w);
  }
  a.depth = flagValue(rest, "--depth", "1");
  return a;
}

base::Error lsCmd(client& c, vxmd& r, const std::string& id, const filesArgs& a) {
  std::string path = a.pos.size() > 1 ? a.pos[1] : "/work";
  words_t kv = {"id", id, "path", path, "prune", ".git"};
  // "all" is expressed by leaving the depth key out of the request; any other value is passed on
  // as typed, without a check here.
  if (a.depth != "all") kv.insert(kv.end(), {"depth", a.depth});
  auto ok = r.request("FILE_LIST", {}, nullptr, kv);
  if (!ok) return jsonOr(c, a.json, codedVxmd(ok.error(), id));
  auto entries = parseFileList(ok->payload);
  if (a.json) {
    // Made an array from the start, so an empty listing is written as [] and not as null.
    // ordered_json keeps the keys in the order they are set below.
    nlohmann::ordered_json files = nlohmann::ordered_json::array();
    for (const fileEntry& e : entries) {
      nlohmann::ordered_json j;
      j["type"] = e.Type;
      j["size"] = e.Size;
      j["mtime_ms"] = e.MtimeMs;
      j["path"] = e.Path;
      files.push_back(std::move(j));
    }
    nlohmann::ordered_json out;
    out["files"] = std::move(files);
    out["id"] = id;
    out["path"] = path;
    out["stale"] = ok->keys["stale"] == "1";
    out["v"] = 1;
    return writeJSON(*c.stdout_, out);
  }
  std::string text;
  // The size is right-aligned in ten columns. The modification time appears in the JSON form
  // alone.
  for (const fileEntry& e : entries) text += fmt::format("{} {:>10}  {}\n", e.Type, e.Size, e.Path);
  return c.stdout_->write(text);
}

base::Error getCmd(client& c, vxmd& r, const std::string& id, const filesArgs& a) {
  if (a.pos.size() < 2) return errUsage("usage: vxm files get ID PATH [LOCAL | -]");
  const std::string& path = a.pos[1];
  auto ok = r.request("FILE_GET", {}, nullptr, {"id", id, "path", path, "ro", "1"});
  if (!ok) return jsonOr(c, a.json, codedVxmd(ok.error(), id));
  std::string local = a.pos.size() > 2 ? a.pos[2] : lastElement(path);
  // With "-" standard output carries the file's bytes and nothing else, so this returns before the
  // JSON object or the summary line could be mixed in, even under --json.
  if (local == "-") return c.stdout_->write(ok->payload);
  // Through a temporary file and a rename: a failed or cut write never leaves half a file
  // where an older copy was.
  if (base::Error e = base::writeFileAtomic(local, ok->payload, 0644)) return e;
  if (a.json) {
    nlohmann::ordered_json out;
    out["bytes"] = ok->payload.size();
    out["id"] = id;
    out["local"] = local;
    out["path"] = path;
    out["v"] = 1;
    return writeJSON(*c.stdout_, out);
  }
  return c.stderr_->write(fmt::format("vxm: {} -> {} ({} bytes)\n", path, local, ok->payload.size()));
}

base::Error putCmd(client& c, vxmd& r, const std::string& id, const filesArgs& a) {
  if (a.pos.size() < 2) return errUsage("usage: vxm files put ID LOCAL [PATH] [--replace]");
  const std::string& local = a.pos[1];
  // A path given by the user is sent as typed; safeName is applied to the default name alone. "my
  // report.pdf" without PATH therefore goes to /work/my-report.pdf.
  std::string path =
      a.pos.size() > 2 ? a.pos[2] : "/work/" + safeName(std::filesystem::path(local).filename().string());
  bool over = false;
  auto data = readForPut(local, path, over);
  // An oversize file follows the jsonOr route and keeps its code 6. Any other local failure
  // becomes code 2 with plain text, whether or not --json was given.
  if (!data) return over ? jsonOr(c, a.json, data.error()) : coded(2, base::newError(data.error().text()));
  auto used = worldPut(r, id, path, *data, a.replace);
  if (!used) return jsonOr(c, a.json, used.error());
  if (a.json) {
    nlohmann::ordered_json out;
    out["bytes"] = data->size();
    out["id"] = id;
    // Reports the path worldPut settled on, which differs from `path` when that name was taken and
    // a numbered one was used.
    out["path"] = *used;
    out["v"] = 1;
    return writeJSON(*c.stdout_, out);
  }
  return c.stdout_->write(*used + "\n");
}

}  // namespace

// Turns a local file name into one of letters, digits, dots, underscores and dashes. Dots are
// trimmed from both ends after the replacement, and a name with nothing left becomes "file".
std::string safeName(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size();) {
    unsigned char ch = static_cast<unsigned char>(name[i]);
    if (std::isalnum(ch) || ch == '.' || ch == '_' || ch == '-') {
      out += static_cast<char>(ch);
      i++;
      continue;
    }
    // One "-" per character: a valid UTF-8 sequence counts once, a stray byte alone.
    size_t len = ch >= 0xF0 && ch < 0xF5 ? 4 : ch >= 0xE0 ? 3 : ch >= 0xC2 && ch < 0xE0 ? 2 : 1;
    // The line above gives 3 to bytes from 0xF5 up, which cannot start a UTF-8 sequence; this sets
    // them back to 1. For "\xe6\x97.txt" the lead byte asks for three bytes but the third is a
    // dot, so the sequence is invalid, one "-" is written and the scan moves a single byte; 0x97
    // then yields its own "-".
    if (ch < 0xC2 || ch >= 0xF5) len = 1;
    bool valid = i + len <= name.size();
    for (size_t k = 1; valid && k < len; k++) valid = (static_cast<unsigned char>(name[i + k]) & 0xC0) == 0x80;
    out += '-';
    i += valid ? len : 1;
  }
  size_t b = out.find_first_not_of('.');
  if (b == std::string::npos) return "file";
  size_t e = out.find_last_not_of('.');
  out = out.substr(b, e - b + 1);
  // Cut from the front so that the extension survives: 96 letters and ".txt" make 100 bytes, of
  // which the last 76 letters and ".txt" stay.
  if (out.size() > 80) out = out.substr(out.size() - 80);
  return out;
}

std::vector<fileEntry> parseFileList(std::string_view payload) {
  std::vector<fileEntry> out;
  size_t start = 0;
  // `<=` together with the jump to size + 1 lets a last line without a line feed be read and still
  // ends the loop. After a closing line feed one empty line is seen, and the count of parts drops
  // it.
  while (start <= payload.size()) {
    size_t nl = payload.find('\n', start);
    std::string_view line = payload.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? payload.size() + 1 : nl + 1;
    // Four parts at blanks, the last keeping the rest of the line (blanks in a path too).
    std::string_view parts[4];
    size_t n = 0;
    std::string_view rest = line;
    // Splitting stops after three blanks: "f 12 17 /work/a b.txt" gives "f", "12", "17" and
    // "/work/a b.txt".
    while (n < 3) {
      size_t sp = rest.find(' ');
      if (sp == std::string_view::npos) break;
      parts[n++] = rest.substr(0, sp);
      rest = rest.substr(sp + 1);
    }
    if (n < 3) continue;
    parts[3] = rest;
    out.push_back(
        fileEntry{std::string(parts[0]), numberOr0(parts[1]), numberOr0(parts[2]), unescapeListPath(parts[3])});
  }
  return out;
}

base::Result<std::string> worldPut(vxmd& r, const std::string& id, const std::string& path, std::string_view data,
                                   bool replace) {
  // Callers in this folder's put paths have been through readForPut already; the check is repeated
  // so that the bound holds for a caller that comes with its own data.
  if (static_cast<int64_t>(data.size()) > kFileMax)
    return std::unexpected(tooBig(path, static_cast<int64_t>(data.size())));
  if (replace) {
    auto ok = r.request("FILE_PUT", data, nullptr, {"id", id, "path", path, "replace", "1"});
    if (!ok) return std::unexpected(codedVxmd(ok.error(), id));
    return path;
  }
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  // The counter goes before the last dot of the last element, so dots in folder names do not
  // matter: "/work/v1.2/a.tar.gz" is followed by "/work/v1.2/a.tar-1.gz". Without a dot it goes at
  // the end.
  size_t dot = last.rfind('.');
  std::string ext = dot == std::string::npos ? "" : last.substr(dot);
  std::string stem = last.substr(0, last.size() - ext.size());
  base::Error refused;
  // The first try uses the path unchanged, the next nineteen add -1 to -19. Freeness is found out
  // by the put itself, without a listing beforehand, so each try sends the data again.
  for (int k = 0; k < 20; k++) {
    std::string name = k == 0 ? path : fmt::format("{}{}-{}{}", dir, stem, k, ext);
    auto ok = r.request("FILE_PUT", data, nullptr, {"id", id, "path", name});
    if (ok) return name;
    const vxmdErr* ve = base::as<vxmdErr>(ok.error());
    if (!ve || ve->code == "nosession") return std::unexpected(codedVxmd(ok.error(), id));
    // The next name is tried after a refusal coded "world" or one whose message contains "exist".
    // Other failures would meet the next name too, so they end the loop at once.
    if (ve->code != "world" && ve->msg.find("exist") == std::string::npos)
      return std::unexpected(codedVxmd(ok.error(), id));
    refused = ok.error();
  }
  return std::unexpected(refused);
}

base::Result<std::vector<std::string>> attachFiles(chatConn& k, const std::vector<std::string>& paths) {
  std::vector<std::string> used;
  for (const std::string& local : paths) {
    std::string boxPath = "/work/" + safeName(std::filesystem::path(local).filename().string());
    bool over = false;
    // The file is read before the lock is taken, so a slow disk does not hold up others who use
    // the connection; the lock covers the one put and is released before the next file.
    auto data = readForPut(local, boxPath, over);
    if (!data) {
      if (over) return std::unexpected(base::errorf("--attach {}: {}", local, data.error()));
      return std::unexpected(errUsage("--attach: {}", data.error().text()));
    }
    std::lock_guard lk(k.mu);
    auto put = worldPut(*k.r, k.id, boxPath, *data, false);
    if (!put) return std::unexpected(base::errorf("--attach {}: {}", local, put.error()));
    used.push_back(std::move(*put));
  }
  return used;
}

base::Result<int64_t> localFileSize(const std::string& path) {
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  if (ec) return std::unexpected(base::makeError<base::PathError>("open", path, plat::SysError(ec)));
  // A folder has a status, so it passes the check above, and what file_size says about one depends
  // on the platform; it is refused here by name.
  if (std::filesystem::is_directory(st))
    return std::unexpected(base::makeError<base::PathError>("read", path, plat::SysError(plat::errIsDir)));
  auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::unexpected(base::makeError<base::PathError>("open", path, plat::SysError(ec)));
  return static_cast<int64_t>(size);
}

base::Result<std::string> readAtMost(const std::string& path, int64_t limit) {
  auto opened = plat::openFd(path, plat::oflags::read);
  if (!opened) return std::unexpected(base::makeError<base::PathError>("open", path, opened.error()));
  plat::Fd own = std::move(*opened);
  int fd = own.get();
  std::string out;
  // One byte more than allowed is asked for, so that a result longer than `limit` tells the caller
  // the file is too long without reading the rest.
  size_t want = static_cast<size_t>(limit) + 1;
  std::string buf(64 << 10, '\0');
  while (out.size() < want) {
    // Limits the last read so that `out` cannot pass `want`.
    size_t n = std::min(buf.size(), want - out.size());
    auto r = plat::readSome(fd, std::span<char>(buf.data(), n));
    if (r.err) return std::unexpected(base::makeError<base::PathError>("read", path, r.err));
    if (r.n == 0) break;
    out.append(buf.data(), static_cast<size_t>(r.n));
  }
  return out;
}

base::Error filesCmd(client& c, const base::Context& ctx, const std::vector<std::string>& args) {
  if (args.empty() || args[0] == "-h" || args[0] == "--help" || args[0] == "help") return c.stdout_->write(kFilesHelp);
  const std::string& sub = args[0];
  filesArgs a = readArgs(words_t(args.begin() + 1, args.end()));
  if (a.pos.empty()) return errUsage("vxm files {} needs the chat's id (vxm chat ls)", sub);
  // An id typed as digits alone gets the "s" prefix: 4 becomes s4. Other ids pass unchanged.
  std::string id = base::allDigits(a.pos[0]) ? "s" + a.pos[0] : a.pos[0];
  auto cc = chatConnOpen(c, ctx);
  if (!cc) return jsonOr(c, a.json, cc.error());
  // Closes the session on every return below, errors included. `cl` is declared after `cc`, so it
  // is destroyed first, while the connection it refers to still exists.
  struct closer {
    chatConn& k;
    ~closer() {
      if (k.s) k.s->Close();
    }
  } cl{**cc};
  vxmd& r = *(*cc)->r;
  if (sub == "ls" || sub == "list") return lsCmd(c, r, id, a);
  if (sub == "get") return getCmd(c, r, id, a);
  if (sub == "put") return putCmd(c, r, id, a);
  return errUsage("vxm files: ls, get or put, not {} (vxm files --help)", base::quote(sub));
}

}  // namespace vxm

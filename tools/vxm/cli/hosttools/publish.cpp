// What one publish of a page sends: a folder, a single file or a tar archive turned into one
// in-memory file set under fixed limits, and the host tool "publish" that the box's model calls.
// Every publish replaces the page's whole content, so nothing partial ever goes out: each
// builder either gives the whole set or an error before anything is sent.
#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/form.h"
#include "base/http.h"
#include "base/json.h"
#include "base/tar.h"
#include "base/tasks.h"
#include "base/text.h"
#include "core/client.h"
#include "core/service.h"
#include "hosttools/hosttools.h"
#include "hosttools/judge.h"
#include "plat/nofollow.h"

namespace vxm {

namespace {

// The error texts write the two byte limits out as 10 MiB and 25 MiB, so numbers and texts have to
// change together.
constexpr int64_t kPubFileMax = 10485760;
constexpr int64_t kPubTotalMax = 26214400;
constexpr size_t kPubFilesMax = 1000;

// The last dot counts only after the last slash: "a.b/readme" gives nothing, "x/Pic.PNG" gives
// ".png".
std::string extOf(std::string_view path) {
  size_t slash = path.find_last_of('/');
  size_t dot = path.find_last_of('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return base::lower(path.substr(dot));
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += ch;
    }
  }
  return out;
}

// The walk takes the folder's files in order, a batch at a time; a batch's files are read and
// their first part judged on several threads, since that judgement costs more than the
// reading, and then added in the walk's order, so the limits trip where they would one by one.
struct dirWalk {
  const std::string& configFolder;
  pubFiles& set;
  judgement& judged;
  // The first failure; once it is set, walk goes no further and flush adds nothing more, and
  // pubDir gives it back as the error.
  base::Error stop;

  struct item {
    std::string sub, full;  // `full` empty: only left out, for `why`
    std::string why;
    // Filled by the worker threads. After judging, a file has why, tooBig or data set; one with
    // none of them could not be read or is no longer a regular file, and is neither added nor
    // listed.
    std::optional<std::string> data;
    bool tooBig = false;
  };
  std::vector<item> batch;
  size_t batchFiles = 0;
  static constexpr size_t kBatch = 128;

  // Goes depth first and hands over a batch whenever 128 files have gathered; the last, partly
  // filled one waits for pubDir. 300 files make batches of 128, 128 and 44.
  void walk(const std::string& dir, const std::string& rel) {
    std::vector<plat::DirEntry> entries;
    if (plat::listDir(dir, entries)) return;
    // Sorted so that the order, and with it the file that trips a limit, does not depend on how
    // the system lists the folder.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    for (const auto& [name, type] : entries) {
      if (stop) return;
      const std::string sub = rel.empty() ? name : rel + "/" + name;
      const std::string full = dir + "/" + name;
      // Judged by its name inside the published folder and where it really lies: a folder that
      // is itself a place of the table (~/.config sent whole) goes without what lies there. A
      // regular file's place is judged with its content, on the batch's threads.
      if (type == plat::FileType::regular) {
        if (std::string why = sentSecretWhy(sub); !why.empty()) batch.push_back({sub, {}, std::move(why)});
        else batch.push_back({sub, full});
        if (++batchFiles >= kBatch) flush();
        continue;
      }
      // A folder is judged before it is entered, so for a refused one a single entry with a
      // closing slash stands for everything below it.
      std::string why = sentSecretWhy(sub);
      if (why.empty()) why = judged.keptHomePlaceWhy(full);
      if (!why.empty()) batch.push_back({sub + (type == plat::FileType::directory ? "/" : ""), {}, why});
      else if (type == plat::FileType::symlink) batch.push_back({sub, {}, "is a link, which a page does not follow"});
      // A .git folder is passed over without an entry in leftOut. A link to a folder has the type
      // symlink, so it is not entered either.
      if (type == plat::FileType::directory && name != ".git" && why.empty()) walk(full, sub);
    }
  }

  // Judges the gathered items in parallel, then moves them into set in order on the calling
  // thread. judged is called from several threads at once here, so its methods must bear that.
  void flush() {
    std::atomic<size_t> next{0};
    auto judge = [&](const base::Context&) {
      // The shared counter gives each index to one thread only, so an item is filled without a
      // lock.
      for (size_t i; (i = next++) < batch.size();) {
        item& it = batch[i];
        if (it.full.empty()) continue;
        if (it.why = judged.keptHomePlaceWhy(it.full); !it.why.empty()) continue;
        plat::FileInfo fi;
        if (plat::statPath(it.full, false, fi) || fi.type != plat::FileType::regular) continue;
        // Too big for a page whatever the reader could take: said as such, not passed over.
        if (static_cast<int64_t>(fi.size) > kPubFileMax) {
          it.tooBig = true;
          continue;
        }
        auto data = hostReadFile(configFolder, it.full);
        if (!data) continue;
        it.why = judged.secretInText(*data);
        it.data = std::move(*data);
      }
    };
    if (batchFiles > 1) {
      base::TaskGroup group;
      // hardware_concurrency may return 0, which the clamp turns into 1; a batch of 3 files never
      // starts more than 3 threads.
      const size_t threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4);
      for (size_t t = 0; t < std::min(threads, batchFiles); t++) group.go(judge);
      // The workers use batch and next by reference, and the loop below reads their results, so
      // they must have ended first.
      group.waitFor(std::chrono::hours(24));
    } else {
      judge(base::Context::background());
    }
    for (item& it : batch) {
      if (stop) break;
      if (!it.why.empty()) set.leftOut.push_back({it.sub, std::move(it.why)});
      else if (it.tooBig) stop = base::errorf("{} is over 10 MiB", pubCleanPath(it.sub));
      else if (it.data) stop = set.add(it.sub, std::move(*it.data));
    }
    batch.clear();
    batchFiles = 0;
  }
};

}  // namespace

// Tidies a path as text, without looking at the disk: "a//b/./../c" becomes "a/c", and an empty
// result becomes ".".
std::string pubCleanPath(std::string_view in) {
  std::string p(in);
  std::replace(p.begin(), p.end(), '\\', '/');
  if (p.size() >= 2 && base::hasPrefix(p, "./")) p.erase(0, 2);
  const bool rooted = !p.empty() && p[0] == '/';
  std::vector<std::string> parts;
  size_t at = 0;
  while (at <= p.size()) {
    size_t slash = p.find('/', at);
    if (slash == std::string::npos) slash = p.size();
    std::string step = p.substr(at, slash - at);
    at = slash + 1;
    if (step.empty() || step == ".") continue;
    if (step == "..") {
      // A ".." with nothing left to take back is kept in a relative path, so "../x" stays visible
      // for add to refuse; under a root it vanishes, as in "/../x", which gives "/x".
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back("..");
      continue;
    }
    parts.push_back(step);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); i++) out += (i ? "/" : "") + parts[i];
  return out.empty() ? "." : out;
}

// Takes one file or gives an error, after which the whole set is to be thrown away: total has
// already grown when the 25 MiB check fails. A path given twice keeps the later bytes, but both
// count towards total.
base::Error pubFiles::add(std::string_view path, std::string bytes) {
  const std::string clean = pubCleanPath(path);
  if (clean == "." || clean == ".." || base::hasPrefix(clean, "../") || base::hasPrefix(clean, "/"))
    return base::errorf("bad file path {}", base::quote(clean));
  if (files.size() >= kPubFilesMax) return base::errorf("at most {} files in a publish", kPubFilesMax);
  if (static_cast<int64_t>(bytes.size()) > kPubFileMax) return base::errorf("{} is over 10 MiB", clean);
  total += static_cast<int64_t>(bytes.size());
  if (total > kPubTotalMax) return base::newError("a publish is at most 25 MiB");
  files[clean] = std::move(bytes);
  return {};
}

std::string pubFiles::listText() const {
  std::string out;
  size_t n = 0;
  for (const auto& [path, data] : files) {
    if (n == 6) return out + ", ...";
    out += (n ? ", " : "") + path;
    n++;
  }
  return out;
}

// An HTML file becomes index.html itself. Another file goes in under its own name beside a
// generated index.html that shows it or links to it.
base::Result<pubFiles> pubSingle(std::string_view path, std::string bytes) {
  pubFiles set;
  const std::string ext = extOf(path);
  if (ext == ".html" || ext == ".htm") {
    if (base::Error e = set.add("index.html", std::move(bytes))) return std::unexpected(e);
    return set;
  }
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  std::string name;
  // The two special cases come first: the loop that takes off closing slashes would run out of
  // characters on an empty path or one of slashes alone.
  if (p.empty()) name = ".";
  else if (p.find_first_not_of('/') == std::string::npos) name = "/";
  else {
    while (p.back() == '/') p.pop_back();
    name = p.substr(p.find_last_of('/') == std::string::npos ? 0 : p.find_last_of('/') + 1);
  }
  // The generated page needs the name index.html. A path such as "index.html/" has no extension
  // and so gets here; its file is then named "file".
  if (name == "index.html" || name == "." || name == "/") name = "file" + ext;
  const std::string e = htmlEscape(name);
  std::string line;
  static constexpr std::string_view pictures[] = {".png", ".jpg", ".jpeg", ".gif", ".svg", ".webp"};
  if (std::find(std::begin(pictures), std::end(pictures), ext) != std::end(pictures))
    line = "<img src=\"" + e + "\" alt=\"" + e + "\">";
  else if (base::validUTF8(bytes) && bytes.find('\0') == std::string::npos)
    line = "<pre>" + htmlEscape(bytes) + "</pre>";
  else line = "<p><a href=\"" + e + "\">" + e + "</a></p>";
  if (base::Error err = set.add(name, std::move(bytes))) return std::unexpected(err);
  std::string page = "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>" + e + "</title></head><body>\n" +
                     line + "\n</body></html>\n";
  // The page counts towards the limits as well, and escaping can make it longer than the file: 3
  // MiB of "<" turn into 12 MiB of "&lt;" and are refused.
  if (base::Error err = set.add("index.html", std::move(page))) return std::unexpected(err);
  return set;
}

// Reads the whole archive into kept first, because a shared top folder can only be seen once all
// names are known; then the files go through add with its limits.
base::Result<pubFiles> pubTar(std::string_view archive, judgement& judged) {
  base::StringReader in{std::string(archive)};
  base::TarReader tr(in);
  std::vector<std::pair<std::string, std::string>> kept;
  std::vector<keptFile> leftOut;
  for (;;) {
    auto e = tr.next();
    if (!e) return std::unexpected(base::errorf("not a tar: {}", e.error().text()));
    if (!*e) break;
    const base::TarEntry& ent = **e;
    if (ent.type != base::TarType::file) continue;
    if (std::string why = sentSecretWhy(ent.name); !why.empty()) {
      leftOut.push_back({pubCleanPath(ent.name), std::move(why)});
      continue;
    }
    // The added slashes make the test fit whole path steps: ".git/config" is skipped,
    // "a/.gitignore" is not.
    if (("/" + ent.name + "/").find("/.git/") != std::string::npos) continue;
    std::string data;
    char buf[65536];
    for (;;) {
      auto n = tr.read(buf);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) break;
      // At least 1 here, since the loop ends as soon as data is over the limit, so the subtraction
      // cannot wrap.
      const size_t room = static_cast<size_t>(kPubFileMax + 1) - data.size();
      data.append(buf, std::min(*n, room));
      // One byte over the limit is enough for `add` to say so; the rest is never held.
      if (data.size() > static_cast<size_t>(kPubFileMax)) break;
    }
    if (std::string why = judged.secretInText(data); !why.empty()) {
      leftOut.push_back({pubCleanPath(ent.name), std::move(why)});
      continue;
    }
    std::string name = ent.name;
    if (name.size() > 1 && base::hasPrefix(name, "./")) name.erase(0, 2);
    kept.emplace_back(pubCleanPath(name), std::move(data));
  }
  if (kept.empty()) return std::unexpected(base::newError("the tar holds no files"));
  const std::string& first = kept.front().first;
  // A parent step is no folder to take off: names that climb out stay as they are and are refused.
  if (size_t slash = first.find('/'); slash != std::string::npos && slash > 0 && !base::hasPrefix(first, "../")) {
    // A tar of one folder publishes that folder's content: "site/index.html" and "site/a.css"
    // become "index.html" and "a.css". One file outside it leaves all names as they are. prefix is
    // a copy, as first itself changes in the loop.
    const std::string prefix = first.substr(0, slash + 1);
    if (std::all_of(kept.begin(), kept.end(), [&](const auto& k) { return base::hasPrefix(k.first, prefix); }))
      for (auto& k : kept) k.first.erase(0, prefix.size());
  }
  pubFiles set;
  set.leftOut = std::move(leftOut);
  for (auto& [name, data] : kept)
    if (base::Error err = set.add(name, std::move(data))) return std::unexpected(err);
  return set;
}

base::Result<pubFiles> hostTools::pubDir(const std::string& folder, judgement& judged) const {
  pubFiles set;
  dirWalk w{configFolder(), set, judged, {}};
  w.walk(folder, "");
  if (!w.stop) w.flush();
  if (w.stop) return std::unexpected(w.stop);
  // Also reached when every file was left out.
  if (set.files.empty()) return std::unexpected(base::newError("the folder holds no files to publish"));
  return set;
}

}  // namespace vxm

namespace vxm {

// Fixed ASCII ranges, so the locale plays no part and capitals are refused: "my-site.v2" passes,
// "-a" and "Docs" do not.
bool pageNameOK(std::string_view name) {
  auto alnum = [](char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9'); };
  if (name.empty() || name.size() > 64 || !alnum(name.front()) || !alnum(name.back())) return false;
  return std::all_of(name.begin(), name.end(),
                     [&](char ch) { return alnum(ch) || ch == '.' || ch == '_' || ch == '-'; });
}

// Builds the complete file set before asking, so the question can name the number of files and
// nothing is sent without a yes. Errors in the arguments or the set end the call before the person
// is bothered.
hostResult hostTools::publishTool(const base::Context& ctx, const hostResult& args) {
  const std::string name = str(args, "name"), path = str(args, "path"), worldPath = str(args, "world_path");
  if (!pageNameOK(name))
    return hostErr("name: 1-64 of a-z, 0-9, '.', '_' and '-', starting and ending with a letter or digit");
  if (!publish) return hostErr("publishing is unavailable in this client");
  if (path.empty() == worldPath.empty())
    return hostErr("give one of path (a computer file or folder) or world_path (a Vxm OS file or .tar)");
  base::Result<pubFiles> set = std::unexpected(base::Error());
  std::string shown;
  if (!worldPath.empty()) {
    if (worldPath[0] != '/') return hostErr("world_path must be absolute, such as /work/site.tar");
    if (!world) return hostErr("world transfer unavailable");
    auto data = world(false, worldPath, {});
    if (!data)
      return hostErr(
          fmt::format("{} (world_path takes a Vxm OS file; for a folder, tar it in [SH] first: tar cf "
                      "/tmp/{}.tar -C FOLDER . and publish /tmp/{}.tar)",
                      data.error().text(), name, name));
    set = base::hasSuffix(base::lower(worldPath), ".tar") ? pubTar(*data, judge())
                                                          : pubSingle(worldPath, std::move(*data));
    shown = worldPath;
  } else {
    auto resolved = resolve(path, false);
    if (!resolved) return hostErr(resolved.error());
    shown = *resolved;
    plat::FileInfo fi;
    // statPath gives an error when it fails; such a path goes on to hostReadFile, whose own error
    // is then returned.
    if (!plat::statPath(shown, true, fi) && fi.type == plat::FileType::directory) {
      set = pubDir(shown, judge());
    } else {
      auto data = hostReadFile(configFolder(), shown);
      if (!data) return hostErr(data.error());
      set = base::hasSuffix(base::lower(shown), ".tar") ? pubTar(*data, judge()) : pubSingle(shown, std::move(*data));
    }
  }
  if (!set) return hostErr(set.error());
  const std::string list = set->listText();
  const std::string question = fmt::format("Publish on the web (public): {} as {} ({} files: {})", shown,
                                           base::quote(name), set->files.size(), list);
  // The page name is the subject, so a rule such as publish:docs-* can settle this without a
  // question.
  if (!ask("publish", name, question, false)) return {{"ok", false}, {"error", "user denied publish"}};
  auto answer = publish(ctx, name, set->files);
  if (!answer) return hostErr(answer.error());
  hostResult res = {
      {"ok", true},
      {"files", set->files.size()},
      {"published", list},
      {"replaces", "this version holds exactly these files; the next publish of " + name +
                       " replaces all of them, so publish the whole site at once"},
  };
  for (const char* key : {"url", "version", "bytes", "username"})
    if (answer->is_object() && answer->contains(key)) res[key] = (*answer)[key];
  // Each file left out, with why, so that the model can say what did not go and why.
  if (!set->leftOut.empty()) {
    res["left_out"] = nlohmann::json::array();
    for (const auto& k : set->leftOut) res["left_out"].push_back(k.path + " (" + k.why + ")");
  }
  if (!set->files.contains("index.html"))
    res["note"] = "no index.html: the project's own URL shows nothing; link a file by its path under the URL";
  return res;
}

}  // namespace vxm

namespace vxm {

// Sends the files in one form POST and gives the service's JSON object back only for a 200 with a
// URL in it; other outcomes become an error.
base::Result<nlohmann::json> publishPages(client& c, const base::Context& ctx, const std::string& pagePath,
                                          const std::map<std::string, std::string>& files) {
  std::vector<base::FormFileRef> parts;
  parts.reserve(files.size());
  for (const auto& [path, data] : files) parts.push_back({"file", path, "application/octet-stream", data});
  // Sent from the file set where it lies, 25 MiB at most, with no copy of the whole; built
  // once, so a second attempt after a 401 sends the same bytes.
  const base::FormPieces form(parts);
  auto tok = accessToken(c, ctx, "");
  if (!tok) return std::unexpected(tok.error());
  base::HttpRequest req;
  req.method = "POST";
  req.url = c.server + "/api/pages/" + pagePath;
  req.bodyPieces = form.pieces();
  req.hasBody = true;
  const auto timeout = c.http ? std::chrono::duration_cast<std::chrono::milliseconds>(c.http->timeout)
                              : std::chrono::milliseconds(30000);
  base::HttpReply reply;
  for (int attempt = 0;; attempt++) {
    // Inside the loop, so a renewed token is checked as well before it goes into a header.
    if (!tokenUsable(*tok))
      return std::unexpected(base::newError("the bearer token holds spaces or control characters; it was not sent"));
    req.headers = {{"Content-Type", form.contentType()},
                   {"Accept", "application/json"},
                   {"User-Agent", userAgent()},
                   {"Authorization", "Bearer " + *tok}};
    auto r = base::httpDo(ctx, req, timeout, 65536);
    if (!r) {
      // A cancelled call reports its own reason instead of blaming the connection.
      if (ctx.done()) return std::unexpected(ctx.err());
      return std::unexpected(base::errorf("{} could not be reached", kServiceDomain));
    }
    reply = std::move(*r);
    // One renewal only: the refused token is handed to accessToken, and a second 401 falls through
    // to the error at the end.
    if (reply.status == 401 && attempt == 0) {
      auto again = accessToken(c, ctx, *tok);
      if (!again) return std::unexpected(again.error());
      tok = std::move(again);
      continue;
    }
    break;
  }
  // Stays an empty object when the body is not a JSON object, so the lookups below simply find
  // nothing.
  nlohmann::json answer = nlohmann::json::object();
  if (auto v = base::jsonParse(reply.body); v && v->is_object()) answer = std::move(*v);
  if (reply.status == 200) {
    if (auto it = answer.find("url"); it != answer.end() && it->is_string() && !it->get<std::string>().empty())
      return answer;
    return std::unexpected(base::errorf("{} gave no URL", kServiceDomain));
  }
  std::string detail;
  if (auto it = answer.find("error"); it != answer.end() && it->is_string()) detail = it->get<std::string>();
  // Without an error text from the service the start of the raw body serves, at most 200 bytes.
  if (detail.empty()) {
    detail = std::string(base::trimSpace(reply.body));
    if (detail.size() > 200) detail.resize(200);
  }
  return std::unexpected(base::errorf("{} answered HTTP {}: {}", kServiceDomain, reply.status, detail));
}

}  // namespace vxm

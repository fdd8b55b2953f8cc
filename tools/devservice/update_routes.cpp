// The download site of the GUI programs' builds: each product's signed feed and the files it
// names, with admin routes that publish a build, serve any text as the feed, and make the
// feed or its files answer badly.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "routes.h"

namespace devservice {

namespace {

struct Product {
  std::string manifest;  ///< what the feed serves; empty: 404
  std::string etag;
  int64_t serial = 0;
  int status = 0;       ///< non-zero: the feed answers this status instead
  int filesStatus = 0;  ///< non-zero: the product's files answer this status
  int throttleMs = 0;   ///< a pause before each answer of the feed and its files
};

struct File {
  std::string product, data;
};

struct Updates {
  std::mutex mu;
  std::string secret, pub;
  std::map<std::string, Product> products;
  std::map<std::string, File> files;  ///< by sha256
};

// A key of its own that only tests trust; a run gets another one with --update-seed.
const std::string kDefaultSeed = "devservice update signing seed!!";

Updates& updatesOf(State& st) {
  static std::mutex mu;
  static std::map<State*, std::unique_ptr<Updates>> all;
  std::lock_guard lk(mu);
  auto& p = all[&st];
  if (!p) {
    p = std::make_unique<Updates>();
    auto k = base::ed25519FromSeed(kDefaultSeed);
    p->secret = k->secret;
    p->pub = k->pub;
  }
  return *p;
}

bool productOk(const std::string& p) {
  if (p.empty() || p.size() > 15) return false;
  for (char ch : p)
    if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-')) return false;
  return true;
}

// One field of one line: a line break or a NUL would start a line the signer never meant.
bool oneLine(const std::string& s) { return s.find_first_of(std::string("\r\n\0", 3)) == std::string::npos; }

std::string nameEscaped(const std::string& name) {
  std::string out;
  for (unsigned char ch : name) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '@') out += static_cast<char>(ch);
    else out += fmt::format("%{:02X}", ch);
  }
  return out;
}

void publishText(Product& p, std::string text) {
  p.manifest = std::move(text);
  p.etag = "\"" + base::sha256Hex(p.manifest).substr(0, 16) + "\"";
}

void pause(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

Response textReply(int status, std::string body) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

Response publish(State& st, const Request& req) {
  auto parsed = base::jsonParse(req.body);
  if (!parsed || !parsed->is_object()) return errorReply(400, "bad_request", "body must be a JSON object");
  const nlohmann::json& v = *parsed;
  auto str = [&](const char* k) { return v.contains(k) && v[k].is_string() ? v[k].get<std::string>() : std::string(); };
  const std::string product = str("product"), version = str("version");
  if (!productOk(product)) return errorReply(400, "bad_request", "product: lower-case letters, digits, -");
  if (version.empty() || !oneLine(version)) return errorReply(400, "bad_request", "version wanted");
  if (!v.contains("files") || !v["files"].is_array()) return errorReply(400, "bad_request", "files: a list");
  for (const char* k : {"notes", "min_version", "max_version", "commit"})
    if (!oneLine(str(k))) return errorReply(400, "bad_request", fmt::format("{}: one line", k));

  auto host = req.header("Host");
  const std::string base = "http://" + (host ? *host : std::string("127.0.0.1"));
  std::string lines;
  std::vector<std::pair<std::string, File>> stored;
  for (const auto& f : v["files"]) {
    if (!f.is_object() || !f.contains("name") || !f["name"].is_string() || !f.contains("path") ||
        !f["path"].is_string())
      return errorReply(400, "bad_request", "each file: {\"name\",\"path\"}");
    const std::string name = f["name"], path = f["path"];
    auto data = base::readFile(path, 1ull << 31);
    if (!data) return errorReply(400, "bad_request", "read " + path + ": " + data.error().text());
    const std::string digest = base::sha256Hex(*data);
    std::string platform = f.contains("platform") && f["platform"].is_string() ? f["platform"].get<std::string>()
                                                                               : std::string("linux-amd64");
    int64_t size = f.contains("size") && f["size"].is_number_integer() ? f["size"].get<int64_t>()
                                                                       : static_cast<int64_t>(data->size());
    std::string sha = f.contains("sha256") && f["sha256"].is_string() ? f["sha256"].get<std::string>() : digest;
    if (!oneLine(platform) || !oneLine(name) || !oneLine(sha))
      return errorReply(400, "bad_request", "file fields: one line each");
    std::string wire = name;
    for (size_t at; (at = wire.find(' ')) != std::string::npos;) wire.replace(at, 1, "%20");
    lines +=
        fmt::format("file {} {} {} {} {}/dl/files/{}/{}\n", platform, wire, sha, size, base, digest, nameEscaped(name));
    stored.push_back({digest, File{product, std::move(*data)}});
  }

  Updates& u = updatesOf(st);
  std::lock_guard lk(u.mu);
  Product& p = u.products[product];
  int64_t serial = v.contains("serial") && v["serial"].is_number_integer() ? v["serial"].get<int64_t>() : p.serial + 1;
  int64_t released =
      v.contains("released") && v["released"].is_number_integer()
          ? v["released"].get<int64_t>()
          : std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  std::string msg = "vexmoor-update 1\nproduct " + product + "\nversion " + version + "\n";
  if (!str("commit").empty()) msg += "commit " + str("commit") + "\n";
  msg += fmt::format("serial {}\nreleased {}\n", serial, released);
  if (!str("min_version").empty()) msg += "min_version " + str("min_version") + "\n";
  if (!str("max_version").empty()) msg += "max_version " + str("max_version") + "\n";
  if (v.contains("hold") && v["hold"].is_number_integer()) msg += fmt::format("hold {}\n", v["hold"].get<int64_t>());
  if (!str("notes").empty()) msg += "notes " + str("notes") + "\n";
  msg += lines;
  auto sig = base::ed25519Sign(u.secret, msg);
  if (!sig) return errorReply(500, "internal", sig.error().text());
  std::string text = "sig " + base::encodeHex(*sig) + "\n" + msg;
  for (auto& [digest, file] : stored) u.files[digest] = std::move(file);
  const bool toFeed = !(v.contains("feed") && v["feed"].is_boolean() && !v["feed"].get<bool>());
  std::string etag;
  if (toFeed) {
    p.serial = std::max(p.serial, serial);
    publishText(p, text);
    etag = p.etag;
  }
  nlohmann::ordered_json out;
  out["manifest"] = text;
  out["etag"] = etag;
  return jsonReply(200, out);
}

}  // namespace

void setUpdateSeed(State& st, const std::string& seed) {
  auto k = base::ed25519FromSeed(seed);
  if (!k) return;
  Updates& u = updatesOf(st);
  std::lock_guard lk(u.mu);
  u.secret = k->secret;
  u.pub = k->pub;
}

void addUpdateRoutes(Router& r, State& st) {
  r.add("GET", "/dl/{feed}", [&st](Request& req) {
    const std::string& feed = req.params["feed"];
    if (!base::hasPrefix(feed, "update-") || !base::hasSuffix(feed, ".txt"))
      return errorReply(404, "not_found", "no such download");
    const std::string product = feed.substr(7, feed.size() - 11);
    Updates& u = updatesOf(st);
    Product p;
    {
      std::lock_guard lk(u.mu);
      auto it = u.products.find(product);
      if (it != u.products.end()) p = it->second;
    }
    pause(p.throttleMs);
    if (p.status) return textReply(p.status, "answer set by the test\n");
    if (p.manifest.empty()) return errorReply(404, "not_found", "nothing published for " + product);
    auto inm = req.header("If-None-Match");
    Response resp = textReply(200, p.manifest);
    if (inm && *inm == p.etag) {
      resp.status = 304;
      resp.body.clear();
    }
    resp.headers.emplace_back("ETag", p.etag);
    return resp;
  });
  r.add("GET", "/dl/files/{sha256}/{name}", [&st](Request& req) {
    Updates& u = updatesOf(st);
    File f;
    Product p;
    {
      std::lock_guard lk(u.mu);
      auto it = u.files.find(req.params["sha256"]);
      if (it == u.files.end()) return errorReply(404, "not_found", "no such file");
      f = it->second;
      auto pi = u.products.find(f.product);
      if (pi != u.products.end()) p = pi->second;
    }
    pause(p.throttleMs);
    if (p.filesStatus) return textReply(p.filesStatus, "answer set by the test\n");
    Response resp;
    resp.headers.emplace_back("Content-Type", "application/octet-stream");
    resp.body = std::move(f.data);
    return resp;
  });
  r.add("GET", "/_dev/update/key", [&st](Request&) {
    Updates& u = updatesOf(st);
    std::lock_guard lk(u.mu);
    return jsonReply(200, nlohmann::json{{"pub", base::encodeHex(u.pub)}});
  });
  r.add("POST", "/_dev/update/publish", [&st](Request& req) { return publish(st, req); });
  r.add("POST", "/_dev/update/raw", [&st](Request& req) {
    auto v = base::jsonParse(req.body);
    if (!v || !v->is_object() || !(*v)["product"].is_string() || !(*v)["text"].is_string())
      return errorReply(400, "bad_request", "{\"product\",\"text\"}");
    const std::string product = (*v)["product"];
    if (!productOk(product)) return errorReply(400, "bad_request", "product: lower-case letters, digits, -");
    Updates& u = updatesOf(st);
    std::lock_guard lk(u.mu);
    Product& p = u.products[product];
    publishText(p, (*v)["text"].get<std::string>());
    return jsonReply(200, nlohmann::ordered_json{{"etag", p.etag}});
  });
  r.add("POST", "/_dev/update/feed", [&st](Request& req) {
    auto v = base::jsonParse(req.body);
    if (!v || !v->is_object() || !(*v)["product"].is_string())
      return errorReply(400, "bad_request", "{\"product\",\"status\"?,\"files_status\"?,\"throttle\"?}");
    const std::string product = (*v)["product"];
    if (!productOk(product)) return errorReply(400, "bad_request", "product: lower-case letters, digits, -");
    Updates& u = updatesOf(st);
    std::lock_guard lk(u.mu);
    Product& p = u.products[product];
    auto num = [&](const char* k, int& out) {
      if (v->contains(k) && (*v)[k].is_number_integer()) out = (*v)[k].get<int>();
    };
    num("status", p.status);
    num("files_status", p.filesStatus);
    num("throttle", p.throttleMs);
    return jsonReply(
        200, nlohmann::ordered_json{{"status", p.status}, {"files_status", p.filesStatus}, {"throttle", p.throttleMs}});
  });
}

}  // namespace devservice

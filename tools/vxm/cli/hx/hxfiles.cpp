// Files that ride in a desktop chat's calls and results: copies to and from the box carried in
// the messages (the desk host has no link of its own to the box), and the files a group
// chat's command names as attached.
#include <filesystem>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/files.h"
#include "hosttools/hosttools.h"
#include "hxcmd.h"
#include "plat/nofollow.h"

namespace vxm {

namespace {

// Counted in raw bytes, before base64 adds its third. The same limit holds for all the copies one
// call puts into the box and for the files one answer attaches.
constexpr int64_t kCarryMax = 8388608;
constexpr size_t kAttachFiles = 4;
// Counts lines that name a file, so a repeated or refused name uses up a place too.
constexpr size_t kAttachLines = 8;

// Resolves links and dots to the real path, which must exist: a name that is not there gives
// nullopt through the error code instead of an exception.
std::optional<std::string> realPath(const std::string& p) {
  std::error_code ec;
  auto r = std::filesystem::canonical(p, ec);
  if (ec) return std::nullopt;
  return r.string();
}

}  // namespace

// A put queues the data in sent and returns an empty string. A get hands out the one file that
// came inside the call, so boxPath must be the very path the call names.
base::Result<std::string> hxWorldCall::operator()(bool put, const std::string& boxPath, std::string_view data) {
  if (put) {
    // Earlier puts count too, and a refused one leaves sent as it was: 5 MB queued and 5 MB more
    // make 10485760, over 8388608.
    int64_t total = static_cast<int64_t>(data.size());
    for (const auto& f : sent) total += f.value("bytes", int64_t{0});
    if (total > kCarryMax)
      return std::unexpected(base::errorf(
          "more than {} MB in one copy into the box; put it in the project with git instead", kCarryMax >> 20));
    sent.push_back({{"world_path", boxPath},
                    {"b64", base::encodeBase64(data)},
                    {"sha256", base::sha256Hex(data)},
                    {"bytes", static_cast<int64_t>(data.size())}});
    return std::string();
  }
  std::string b64 = str(call, "data_b64");
  if (b64.empty() || str(call, "world_path") != boxPath)
    return std::unexpected(base::errorf(
        "not run: the box's copy of {} did not come with this call (a page from before 1:1 copies: reload the chat), "
        "so nothing was copied",
        boxPath));
  auto bytes = base::decodeBase64(b64);
  if (!bytes) return std::unexpected(base::errorf("the box's copy of {} came damaged", boxPath));
  // The hash is optional: without one the decoded bytes are returned as they came.
  if (std::string want = str(call, "sha256"); !want.empty() && want != base::sha256Hex(*bytes))
    return std::unexpected(base::errorf("the box's copy of {} changed on the way (sha256 differs)", boxPath));
  return std::move(*bytes);
}

void hxAttachFiles(const std::string& folder, nlohmann::json& result) {
  std::string out = str(result, "output");
  std::vector<std::string> named;
  size_t pos = 0;
  while (pos < out.size() && named.size() < kAttachLines) {
    size_t nl = out.find('\n', pos);
    std::string_view line(out.data() + pos, (nl == std::string::npos ? out.size() : nl) - pos);
    pos = nl == std::string::npos ? out.size() : nl + 1;
    std::string t = hxTrim(line);
    // The prefix is 10 characters and the bracket one more, so a size over 11 means the name is
    // not empty: "[attached f1]" has 13 and gives substr(10, 2), "f1".
    if (line.starts_with("[attached ") && t.ends_with("]") && t.size() > 11)
      named.push_back(t.substr(10, t.size() - 11));
  }
  if (named.empty()) return;
  auto root = realPath(folder);
  if (!root) return;
  nlohmann::json files = nlohmann::json::array(), skipped = nlohmann::json::array();
  std::set<std::string> seen;
  int64_t total = 0;
  for (const auto& n : named) {
    std::string p = hxTrim(n);
    auto skip = [&](const char* why) { skipped.push_back({{"path", n}, {"why", why}}); };
    auto real = realPath(p.starts_with("/") ? p : *root + "/" + p);
    if (!real) {
      skip("not found");
      continue;
    }
    // Both paths are already resolved, so a link inside the folder is judged by where it points.
    // The folder itself gives "." and is turned down below as not a file.
    std::string rel = std::filesystem::path(*real).lexically_relative(*root).string();
    if (rel.empty() || rel == ".." || rel.starts_with("../")) {
      skip("outside the chat's project folder");
      continue;
    }
    // A file named twice, by whatever spelling, is attached once and the repeat is not reported.
    if (!seen.insert(*real).second) continue;
    plat::FileInfo fi;
    if (plat::statPath(*real, true, fi) || fi.type != plat::FileType::regular) {
      skip("not a file");
      continue;
    }
    // Skips rather than stops, so a smaller file named later can still fit in what is left.
    if (files.size() >= kAttachFiles || total + static_cast<int64_t>(fi.size) > kCarryMax) {
      skip("more than 4 files or 8 MB in one answer");
      continue;
    }
    auto data = base::readRegularFile(*real, static_cast<size_t>(kCarryMax));
    if (!data) {
      skip("could not be read");
      continue;
    }
    files.push_back({{"name", std::filesystem::path(*real).filename().string()},
                     {"b64", base::encodeBase64(*data)},
                     {"sha256", base::sha256Hex(*data)}});
    total += static_cast<int64_t>(data->size());
  }
  if (!files.empty()) result["attached_files"] = std::move(files);
  if (!skipped.empty()) result["attached_skipped"] = std::move(skipped);
}

}  // namespace vxm

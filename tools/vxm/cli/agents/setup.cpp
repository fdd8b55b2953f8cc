// The setup catalogue (carried as JSON text) and the check of the tools on this computer.
#include "agents/setup.h"

#include <algorithm>
#include <chrono>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "agents/providers.h"
#include "base/json.h"
#include "base/text.h"
#include "plat/net.h"
#include "plat/sysinfo.h"

extern const std::string_view setupCatalogue;  // catalogue.json, embedded at build time

namespace vxm {

namespace {

constexpr const char* kPlatform = "linux";
constexpr auto kVersionLimit = std::chrono::seconds(5);

std::string str(const nlohmann::json& o, const char* k) {
  auto it = o.find(k);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::vector<toolDef> parseCatalogue(std::string_view text) {
  std::vector<toolDef> out;
  auto doc = base::jsonParse(text);
  if (!doc || !doc->is_object() || !doc->contains("tools") || !(*doc)["tools"].is_array()) return out;
  // The system's own package manager installs the basics; as root it runs directly, else
  // through sudo, which asks for the password in the tab.
  const bool root = plat::ownUid() == 0;
  for (const auto& t : (*doc)["tools"]) {
    if (!t.is_object()) continue;
    toolDef d{.ID = str(t, "id"),
              .Name = str(t, "name"),
              .Why = str(t, "why"),
              .Group = str(t, "group"),
              .Probe = str(t, "probe"),
              .URL = str(t, "url")};
    if (auto p = t.find("platforms"); p != t.end() && p->is_array())
      for (const auto& v : *p)
        if (v.is_string()) d.Platforms.push_back(v.get<std::string>());
    if (auto in = t.find("install"); in != t.end() && in->is_object())
      for (const auto& [plat, e] : in->items()) {
        if (!e.is_object()) continue;
        toolInstall ti{str(e, "command"), str(e, "note")};
        if (plat == kPlatform && !root && base::hasPrefix(ti.Command, "apt-get ")) ti.Command = "sudo " + ti.Command;
        d.Install[plat] = std::move(ti);
      }
    out.push_back(std::move(d));
  }
  return out;
}

bool onThisPlatform(const toolDef& d) {
  return d.Platforms.empty() || std::ranges::find(d.Platforms, kPlatform) != d.Platforms.end();
}

toolState checkOne(const toolDef& d) {
  toolState s{.ID = d.ID, .Name = d.Name, .Why = d.Why, .Group = d.Group, .URL = d.URL};
  toolInstall in = d.here();
  s.Command = in.Command;
  s.Note = in.Note;
  std::string exe = findExe(d.Probe);
  if (exe.empty()) return s;
  s.Path = exe;
  shortRun r = runShort(exe, {"--version"}, kVersionLimit);
  if (r.code != 0) return s;
  s.Found = true;
  static const std::regex dotted(R"(\d+(\.\d+)+)");
  std::smatch m;
  if (std::regex_search(r.output, m, dotted)) s.Version = m.str();
  return s;
}

}  // namespace

toolInstall toolDef::here() const {
  auto it = Install.find(kPlatform);
  return it == Install.end() ? toolInstall{} : it->second;
}

const std::vector<toolDef>& tools() {
  static const std::vector<toolDef> all = parseCatalogue(setupCatalogue);
  return all;
}

const toolDef* toolByID(const std::string& id) {
  for (const auto& d : tools())
    if (d.ID == id) return &d;
  return nullptr;
}

nlohmann::ordered_json toolStateJSON(const toolState& s) {
  nlohmann::ordered_json j;
  j["id"] = s.ID;
  j["name"] = s.Name;
  j["why"] = s.Why;
  j["group"] = s.Group;
  j["found"] = s.Found;
  if (!s.Version.empty()) j["version"] = s.Version;
  if (!s.Path.empty()) j["path"] = s.Path;
  if (!s.Command.empty()) j["command"] = s.Command;
  if (!s.Note.empty()) j["note"] = s.Note;
  if (!s.URL.empty()) j["url"] = s.URL;
  return j;
}

std::vector<toolState> setupCheck() {
  std::vector<const toolDef*> kept;
  for (const auto& d : tools())
    if ((d.Group == "basics" || d.Group == "agents") && onThisPlatform(d)) kept.push_back(&d);
  std::vector<toolState> out(kept.size());
  {
    // Each version run may take its whole limit: they run side by side, each into its own slot.
    std::vector<std::jthread> runs;
    runs.reserve(kept.size());
    for (size_t i = 0; i < kept.size(); i++) runs.emplace_back([&out, &kept, i] { out[i] = checkOne(*kept[i]); });
  }
  return out;
}

nlohmann::ordered_json setupJSON() {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& s : setupCheck()) list.push_back(toolStateJSON(s));
  nlohmann::ordered_json j;
  j["tools"] = std::move(list);
  return j;
}

std::string osHostname() { return plat::hostName(); }

}  // namespace vxm

// Desk diagnostics: `vxm desk log` and its pieces.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace vxm {

struct client;

/// The line with tokens of the known shapes and the values of named secrets as "***".
std::string deskLogMaskLine(std::string_view line);
/// The last n lines of the file's last 1 MiB (a cut first line dropped).
base::Result<std::vector<std::string>> deskLogTail(const std::string& path, size_t n);
/// The logs by name ("keeper", "hotswap", "remote") with their files.
std::vector<std::pair<std::string, std::vector<std::string>>> deskLogFiles(const client& c);
/// `vxm desk sidebar`.
base::Error deskSidebarCmd(client& c, const std::vector<std::string>& args);
/// `vxm desk log`.
base::Error deskLogCmd(client& c, const std::vector<std::string>& args);

// ---- the sidebar's debug model

using ojson = nlohmann::ordered_json;

/// A session's project as one layer carries it.
struct deskDbgFacts {
  std::string project, dir, series;
};
/// One row the page drew.
struct deskDbgDrawn {
  std::string section, key, group, level, source, status, folded;
  bool later = false, away = false;
};
/// One session as the layers see it.
struct deskDbgSess {
  std::string key, provider, state, where;
  int64_t tab = 0;
  std::optional<deskDbgFacts> host, bridge, page, relay;
  bool bridgeNoProject = false;  ///< the bridge's object had no "project" member at all
  std::optional<deskDbgDrawn> drawn;
  std::string why, pageWhy, siteProject;
  std::vector<std::string> siteWhy;
};
/// One session of the host's list, and one row this computer lists to the relay.
struct deskDbgHostRow {
  std::string provider, id, state, where, project, dir, series;
  int64_t tab = 0;
};
struct deskDbgRelayRow {
  std::string kind, sid, project, dir, series;
};

/// provider ":" id, or provider ":tab" and the tab id for a session without an id.
std::string dbgKey(const std::string& provider, const std::string& sid, int64_t tab);
/// Whether a site reason is the site's line on the session's project.
bool siteProjectLine(const std::string& text);
/// The sentence on where the session ended up; may set its page_why.
std::string deskDbgWhy(deskDbgSess& s, bool pageAnswered);
/// The model from the host's sessions, the relay rows and the app's and page's answers.
ojson deskDbgBuild(const std::vector<deskDbgHostRow>& host, const std::vector<deskDbgRelayRow>& relay,
                   const std::optional<nlohmann::json>& app, const std::optional<nlohmann::json>& page,
                   const std::string& build);
/// The text form of a model.
std::string deskSidebarText(const ojson& model);

}  // namespace vxm

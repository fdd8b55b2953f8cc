// Session rows to and from their JSON form.
#include <algorithm>

#include "agents/sessrow.h"

namespace vxm {

std::string rcRowText(const nlohmann::json& v, const char* k) {
  auto it = v.find(k);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t rcRowInt(const nlohmann::json& v, const char* k) {
  auto it = v.find(k);
  if (it == v.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_unsigned()) return static_cast<int64_t>(std::min<uint64_t>(it->get<uint64_t>(), INT64_MAX));
  return 0;
}

bool rcRowFlag(const nlohmann::json& v, const char* k) {
  auto it = v.find(k);
  return it != v.end() && it->is_boolean() && it->get<bool>();
}

nlohmann::ordered_json rcSessionInfo::json() const {
  nlohmann::ordered_json v{{"id", ID}, {"kind", Kind}, {"title", Title}, {"state", State}};
  if (!Cwd.empty()) v["cwd"] = Cwd;
  if (!Cloud.empty()) v["cloud"] = Cloud;
  v["last"] = Last;
  v["attached"] = Attached;
  if (!Provider.empty()) v["provider"] = Provider;
  if (!Sid.empty()) v["sid"] = Sid;
  if (!Host.empty()) v["host"] = Host;
  if (!Agent.is_null()) v["agent"] = nlohmann::ordered_json::parse(Agent.dump());
  if (!StatusLine.empty()) v["status_line"] = StatusLine;
  if (CostUSD != 0) v["cost_usd"] = CostUSD;
  if (!Parent.empty()) v["parent"] = Parent;
  if (ReadOnly) v["read_only"] = true;
  if (!Wsl.empty()) v["wsl"] = Wsl;
  if (!Lane.empty()) v["lane"] = Lane;
  if (!Box.empty()) v["box"] = Box;
  if (!Gist.empty()) v["gist"] = Gist;
  if (!Project.empty()) v["project"] = Project;
  if (ProjectSet) v["project_set"] = true;
  if (Blank) v["blank"] = true;
  return v;
}

base::Result<rcSessionInfo> rcSessionInfo::parse(const nlohmann::json& v) {
  if (!v.is_object()) return std::unexpected(base::newError("a session row is an object"));
  rcSessionInfo r;
  r.ID = rcRowText(v, "id");
  r.Kind = rcRowText(v, "kind");
  r.Title = rcRowText(v, "title");
  r.State = rcRowText(v, "state");
  r.Cwd = rcRowText(v, "cwd");
  r.Cloud = rcRowText(v, "cloud");
  r.Last = rcRowInt(v, "last");
  r.Attached = rcRowInt(v, "attached");
  r.Provider = rcRowText(v, "provider");
  r.Sid = rcRowText(v, "sid");
  r.Host = rcRowText(v, "host");
  if (auto it = v.find("agent"); it != v.end() && it->is_object()) r.Agent = *it;
  r.StatusLine = rcRowText(v, "status_line");
  if (auto it = v.find("cost_usd"); it != v.end() && it->is_number()) r.CostUSD = it->get<double>();
  r.Parent = rcRowText(v, "parent");
  r.ReadOnly = rcRowFlag(v, "read_only");
  r.Wsl = rcRowText(v, "wsl");
  r.Lane = rcRowText(v, "lane");
  r.Box = rcRowText(v, "box");
  r.Gist = rcRowText(v, "gist");
  r.Project = rcRowText(v, "project");
  r.ProjectSet = rcRowFlag(v, "project_set");
  r.Blank = rcRowFlag(v, "blank");
  return r;
}

std::vector<rcSessionInfo> rcSessionRows(const nlohmann::json& list, size_t max) {
  std::vector<rcSessionInfo> out;
  if (!list.is_array()) return out;
  for (const auto& v : list) {
    if (out.size() >= max) break;
    if (auto r = rcSessionInfo::parse(v)) out.push_back(std::move(*r));
  }
  return out;
}

std::string rcShownState(const rcSessionInfo& r) {
  if (r.Agent.is_object()) {
    auto it = r.Agent.find("state");
    if (it != r.Agent.end() && it->is_string()) return it->get<std::string>();
  }
  return r.State;
}

}  // namespace vxm

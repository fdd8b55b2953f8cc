// The sidebar's layout records and its text form.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "svc.h"

namespace vxm {

// Plain value records for the decoded sidebar: decodeLayout fills an sbLayout, sidebarText prints
// it, and sbItem nests through Items and Kids.
struct sbItem {
  std::string Type, ID, Kind, Label, Title, Line, Status, Tag, Agent;
  std::vector<std::string> Agents;
  // At is in seconds; zero or less means that no age is shown.
  int64_t At = 0, Unread = 0;
  bool Pinned = false;
  int64_t N = 0, KidsTotal = 0, KidsWorking = 0;
  std::vector<sbItem> Items, Kids;
};
struct sbChip {
  std::string ID, Label;
  int64_t N = 0;
};
struct sbSection {
  std::string ID, Label;
  int64_t N = 0;
  // Empty means that the section is never folded; 0 is a real cap that hides every row.
  std::optional<int64_t> Cap;
  std::string More;
  std::vector<sbItem> Items;
};
struct sbFoot {
  std::string Label;
  // More counts people beyond those in People, so the total is their sum.
  int64_t People = 0, More = 0;
};
struct sbLayout {
  std::vector<sbChip> Chips;
  std::optional<sbItem> Today;
  std::vector<sbSection> Sections;
  std::optional<sbFoot> Foot;
};

extern const std::string_view kSidebarHelp;

std::pair<int, base::Error> sidebarCmd(client& c, const base::Context& ctx, const args_t& args);
base::Result<sbLayout> decodeLayout(const json& v);
std::string sbAgo(int64_t now, int64_t at);
std::string sbLine(const sbItem& row, int64_t now);
std::string sidebarText(const std::string& account, int64_t now, const json& sources, bool all, const sbLayout& l);

}  // namespace vxm

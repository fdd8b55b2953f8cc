// `vxm others`: the sessions of the other agent programs here, and which of them are
// installed and signed in, one task for one of them, their usage and the setup check.
#include <chrono>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/agents.h"
#include "agents/peer.h"
#include "agents/setup.h"
#include "agents/usage.h"
#include "agents/viewcode.h"
#include "base/json.h"
#include "base/text.h"
#include "core/client.h"
#include "core/exitcode.h"
#include "hosttools/contain.h"

namespace vxm {

namespace {

constexpr const char* kOthersUsage =
    "vxm others: list | providers | call PROVIDER TASK | usage | setup | view-open --code CODE";

// An option counts only before a "--".
bool hasFlag(const std::vector<std::string>& rest, const std::string& flag) {
  for (const auto& a : rest) {
    // With `-- --json` the scan ends at the first word and answers false, so words after the mark
    // stay plain text.
    if (a == "--") return false;
    if (a == flag) return true;
  }
  return false;
}

// The JSON answers of the list, providers, usage and setup forms go through here, each as one line
// ended by a newline.
base::Error writeCompact(client& c, const nlohmann::ordered_json& v) {
  return c.stdout_->write(base::jsonEncode(v, false, false) + "\n");
}

std::string localStamp(int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // tm_mon counts from 0, so month 2, day 5 at 9:07 prints as "Mar 5 09:07". The day is not
  // padded; listForm pads the whole stamp instead.
  return fmt::format("{} {} {:02}:{:02}", months[tm.tm_mon % 12], tm.tm_mday, tm.tm_hour, tm.tm_min);
}

base::Error listForm(client& c, bool json) {
  std::vector<otherSession> rows = listOtherSessions(100);
  if (json) {
    // Built as an array from the start, because a default value would print as null when there are
    // no sessions; a reader gets "sessions":[] instead.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& r : rows) list.push_back(sessionJSON(r));
    return writeCompact(c, {{"v", 1}, {"sessions", list}});
  }
  if (rows.empty()) return c.stdout_->write("no sessions from other agents on this computer\n");
  std::string out;
  // The longest stamp, such as "Sep 30 23:59", has 12 characters, so the 16-wide column keeps the
  // IDs aligned.
  for (const auto& r : rows) out += fmt::format("{:<7} {:<16} {}  {}\n", r.Provider, localStamp(r.Last), r.ID, r.Title);
  return c.stdout_->write(out);
}

constexpr std::string_view kSignInsUnseen =
    "the agent programs' sign-ins are out of this command's sight: it runs in the sandbox that keeps them from the "
    "commands run for a model or for another person, so whether each is signed in is unknown here";

base::Error providersForm(client& c, bool status, bool json) {
  std::vector<providerState> found;
  for (const provider& p : providers()) found.push_back(detectProvider(p, status));
  // The sandbox hides every agent program's sign-in from a contained command: not finding one
  // there says nothing about whether the person is signed in.
  const bool unseen = containedHere();
  if (json) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& s : found) {
      nlohmann::ordered_json row = providerJSON(s);
      // Null keeps "unknown" apart from false; whatever detectProvider found for the sign-in is
      // overwritten here, and sign_ins below tells the reader why.
      if (unseen) row["signed_in"] = nullptr;
      list.push_back(std::move(row));
    }
    nlohmann::ordered_json doc{{"v", 1}, {"providers", list}};
    if (unseen) doc["sign_ins"] = std::string(kSignInsUnseen);
    return writeCompact(c, doc);
  }
  std::string out;
  for (const auto& s : found)
    out += fmt::format("{:<7} installed={:<5} signed_in={}\n", s.ID, s.Installed ? "true" : "false",
                       unseen       ? "unknown"
                       : s.SignedIn ? "true"
                                    : "false");
  // The reason follows the rows once, since it holds for all of them alike.
  if (unseen) {
    out += kSignInsUnseen;
    out += '\n';
  }
  return c.stdout_->write(out);
}

base::Error viewOpenForm(client& c, const base::Context& ctx, const std::vector<std::string>& args) {
  std::string code;
  // Starts at 1 because args[0] is the form's own name. When the code is given twice the last one
  // counts, and a final "--code" with no value after it is passed over, which leads to the usage
  // error below if no other code was given.
  for (size_t i = 1; i < args.size(); i++) {
    if (args[i] == "--code" && i + 1 < args.size()) code = args[++i];
    else if (base::hasPrefix(args[i], "--code=")) code = args[i].substr(7);
  }
  if (base::trimSpace(code).empty()) return errUsage("vxm others view-open --code CODE");
  auto [limited, cancel] = base::withTimeout(ctx, std::chrono::seconds(30));
  // The result is held in a variable so that cancel() runs on failure as well as on success.
  base::Error err = viewOpenCmd(c, limited, code);
  cancel();
  return err;
}

base::Error usageForm(client& c, bool refresh) { return writeCompact(c, usageJSON(usageCards(refresh))); }

}  // namespace

base::Error othersCmd(client& c, const base::Context& ctx, const std::vector<std::string>& args) {
  // Without an ID this test fails and "allowed" ends in the usage error at the bottom.
  if (!args.empty() && args[0] == "allowed" && args.size() >= 2) return othersAllowed(args[1]);
  if (!args.empty() && args[0] == "view-open") return viewOpenForm(c, ctx, args);
  std::string form = args.empty() ? "list" : args[0];
  // An empty args must not reach begin() + 1, which would step past the end; both iterators are
  // then end() and rest is empty.
  std::vector<std::string> rest(args.empty() ? args.end() : args.begin() + 1, args.end());
  if (form == "list") return listForm(c, hasFlag(rest, "--json"));
  if (form == "providers") return providersForm(c, hasFlag(rest, "--status"), hasFlag(rest, "--json"));
  if (form == "call") return othersCall(c, rest);
  if (form == "usage") return usageForm(c, hasFlag(rest, "--refresh"));
  if (form == "setup") return writeCompact(c, setupJSON());
  return errUsage("{}", kOthersUsage);
}

}  // namespace vxm

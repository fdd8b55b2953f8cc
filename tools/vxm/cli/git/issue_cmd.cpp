// `vxm issue`: a project's issues and its inbox, one request per run.
#include <ctime>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/text.h"
#include "core/client.h"
#include "core/exitcode.h"
#include "git/project.h"
#include "git/projects.h"
#include "inbox.h"
#include "projcmd.h"

namespace vxm {

namespace {

using json = nlohmann::json;
using words_t = std::vector<std::string>;

// One constant backs both the help word and issueHelpText, which hands out a view of it; the
// literal lives for the whole run, so the view never dangles. A word added to issueCmd needs its
// line here by hand, as nothing ties the two together.
constexpr std::string_view kIssueHelp =
    "Usage:\n"
    "  vxm issue [list] [--inbox|--closed|--all] [-R OWNER/PROJECT] [--json]   the project's issues; the inbox first\n"
    "  vxm issue view N [--json]                 one issue and its comments (a member reading one opens it)\n"
    "  vxm issue new TITLE [--body TEXT]         file an issue\n"
    "  vxm issue comment N TEXT                  comment\n"
    "  vxm issue close N | reopen N              needs write access\n"
    "  vxm issue assign N                        Assign to agent: a session on your box with the issue as its task\n"
    "  vxm issue link [LABEL]                    make a friend link (/f/TOKEN): people with no account write to the "
    "inbox\n"
    "  vxm issue links | unlink ID               the live friend links; revoke one\n"
    "  vxm issue share TEXT|FILE... [--from NAME]   put something someone sent you into the inbox (photos as files)\n"
    "  vxm issue whatsapp EXPORT [--from DAY] [--to DAY] [--sender NAME]... [--yes]\n"
    "                                            read a WhatsApp chat export (.zip or .txt): who said what; with --yes "
    "the\n"
    "                                            chosen messages become inbox items. DAY is YYYY-MM-DD, or "
    "\"last-week\"\n"
    "  vxm issue projects                        your projects, with how much is in each inbox\n"
    "\n"
    "OWNER/PROJECT comes from -R, then VXM_PROJECT, then this directory's git remote on Vexmoor.\n"
    "On a host with no vxm login (a coordinator, a lane), VXM_GIT_TOKEN_FILE names a file with one vxp_ token; it "
    "acts as an agent.\n"
    "Words from outside the project (friend links, shares, WhatsApp) are shown quoted. No agent reads them until a "
    "member assigns them.\n";

// Indexed by tm_mon, which counts from 0, so the order matters. A fixed table keeps the names
// English under any locale.
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Local time with no year, such as "Mar 4 09:05": hour and minute are padded to two digits, the
// day is not. A time localtime_r cannot convert comes back as the plain number of seconds.
std::string localStamp(int64_t at) {
  std::time_t t = static_cast<std::time_t>(at);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return std::to_string(at);
  return fmt::format("{} {} {:02}:{:02}", kMonths[tm.tm_mon % 12], tm.tm_mday, tm.tm_hour, tm.tm_min);
}

// The issue number of the first positional word: "#" once, then a decimal above 0.
base::Result<int64_t> issueNumber(const std::string& sub, const words_t& words) {
  // The value options are listed so that their values are not taken for the number: in "--body 12
  // 7" the word 12 belongs to --body and the issue is 7.
  auto pos = wordsPositional(words, {"--body", "--from", "--to", "--sender", "-R"});
  if (pos.empty()) return std::unexpected(base::errorf("vxm issue {} N", sub));
  const std::string& w = pos[0];
  std::string_view n = w;
  if (base::hasPrefix(n, "#")) n.remove_prefix(1);
  // A plus sign is accepted as well, after the "#" if there is one, so "#+12" reads as 12.
  if (base::hasPrefix(n, "+")) n.remove_prefix(1);
  while (n.size() > 1 && n[0] == '0') n.remove_prefix(1);
  // Leading zeros are already gone, with the last digit kept, so "#007" arrives here as "7" and
  // "000" as "0", which is refused. At most 18 digits pass, which always fit in an int64_t, so
  // std::stoll below cannot throw. The error quotes the word as typed, "#" included.
  if (n.empty() || n.size() > 18 || !base::allDigits(n) || n == "0")
    return std::unexpected(base::errorf("not an issue number: {}", base::quote(w)));
  return std::stoll(std::string(n));
}

// Marks a title as someone else's words in the list. It goes around text that has already been
// through shown, so the quotes are added last.
std::string curly(const std::string& s) { return "\u201c" + s + "\u201d"; }

// Needs no project of its own, so issueCmd calls it before picking one and it also works outside a
// clone.
base::Error projectsList(client& c, const base::Context& ctx, const words_t& words) {
  json out;
  // A base::Error tests true when the request failed; issueErr then puts the refusal into words,
  // as for the other requests here.
  if (auto e = projCall(c, ctx, "GET", "/api/git/projects", nullptr, &out)) return issueErr(e);
  auto list = listCI(out, "projects");
  if (wordsSwitch(words, "--json")) {
    // The member names are capitalised here and in the comments of issueView, but lower-case in
    // issueRowJSON. Scripts read these spellings, so they have to stay as they are.
    json rows = json::array();
    for (const auto& p : list)
      rows.push_back({{"Owner", textCI(p, "owner")},
                      {"Name", textCI(p, "name")},
                      {"Role", textCI(p, "role")},
                      {"Inbox", intCI(p, "inbox")}});
    return printJSON(*c.stdout_, json{{"projects", rows}});
  }
  if (list.empty()) return projSay(c, "No projects yet.\n");
  std::string text;
  for (const auto& p : list) {
    text += shown(fmt::format("{}/{}  {}", textCI(p, "owner"), textCI(p, "name"), textCI(p, "role")));
    // The inbox count is shown only above 0, so projects with nothing waiting end at the role.
    if (int64_t n = intCI(p, "inbox"); n > 0) text += fmt::format("  inbox {}", n);
    text += "\n";
  }
  return projSay(c, text);
}

// The one shape of an issue in --json output, shared by issueList and issueView, so a change here
// reaches both. It copies a fixed set of members: a new one from the service stays out until it is
// named here.
json issueRowJSON(const json& r) {
  json files = json::array();
  for (const auto& f : listCI(r, "files"))
    files.push_back(
        {{"id", intCI(f, "id")}, {"name", textCI(f, "name")}, {"mime", textCI(f, "mime")}, {"size", intCI(f, "size")}});
  return {{"number", intCI(r, "number")},
          {"title", textCI(r, "title")},
          {"body", textCI(r, "body")},
          {"state", textCI(r, "state")},
          {"author", textCI(r, "author")},
          {"source", textCI(r, "source")},
          {"trust", textCI(r, "trust")},
          {"from", textCI(r, "from")},
          {"shared_by", textCI(r, "shared_by")},
          {"opened", flagCI(r, "opened")},
          {"assigned_by", textCI(r, "assigned_by")},
          {"session", textCI(r, "session")},
          {"comments", intCI(r, "comments")},
          {"created_at", intCI(r, "created_at")},
          {"line", textCI(r, "line")},
          {"withheld", flagCI(r, "withheld")},
          {"files", files}};
}

base::Error issueList(client& c, const base::Context& ctx, const std::string& project, const std::string& base,
                      const words_t& words) {
  // The tests run in order without else, so the last match wins whatever order the words were
  // typed in: "--all --inbox" asks for "all". With none of them the filter is "open".
  std::string filter = "open";
  if (wordsSwitch(words, "--inbox")) filter = "inbox";
  if (wordsSwitch(words, "--closed")) filter = "closed";
  if (wordsSwitch(words, "--all")) filter = "all";
  json out;
  if (auto e = projCall(c, ctx, "GET", base + "/issues?filter=" + filter, nullptr, &out)) return issueErr(e);
  // This is null when the answer has no counts. The count lambda then gives 0 and the --json
  // branch prints an empty object.
  const json* counts = memberCI(out, "counts");
  auto count = [&](const char* k) -> int64_t { return counts ? intCI(*counts, k) : 0; };
  auto issues = listCI(out, "issues");
  if (wordsSwitch(words, "--json")) {
    json rows = json::array();
    for (const auto& r : issues) rows.push_back(issueRowJSON(r));
    // Only numeric members are passed on: {"open":3,"note":"x"} becomes {"open":3}.
    json cm = json::object();
    if (counts && counts->is_object())
      for (auto it = counts->begin(); it != counts->end(); ++it)
        if (it->is_number()) cm[it.key()] = *it;
    return printJSON(*c.stdout_, json{{"issues", rows}, {"counts", cm}, {"role", textCI(out, "role")}});
  }
  std::string text =
      fmt::format("{}: inbox {}, open {}, closed {}\n", project, count("inbox"), count("open"), count("closed"));
  // Room for about 120 bytes a row, to save regrowing the string; longer rows still fit.
  text.reserve(issues.size() * 120 + text.size());
  for (const auto& r : issues) {
    bool outside = textCI(r, "trust") == "outside";
    std::string title = shown(textCI(r, "title"));
    // The star needs both an outside author and an issue nobody has opened. Other rows get a blank
    // of the same width, so the numbers stay aligned.
    std::string mark = outside && !flagCI(r, "opened") ? "*" : " ";
    if (outside) title = curly(title);
    text += fmt::format("{}#{:<4} {:<6} {}\n", mark, intCI(r, "number"), shown(textCI(r, "state")), title);
    text += "        " + shown(textCI(r, "line"));
    if (std::string by = textCI(r, "assigned_by"); !by.empty()) text += "; agent for " + shown(by);
    text += "\n";
  }
  // The footnote explains the star and points at the inbox. It belongs to the default list alone
  // and is left out when the inbox count is 0.
  if (filter == "open" && count("inbox") > 0) text += "* from outside, not yet opened: vxm issue list --inbox\n";
  return projSay(c, text);
}

base::Error issueView(client& c, const base::Context& ctx, const std::string& base, int64_t n, const words_t& words) {
  json out;
  if (auto e = projCall(c, ctx, "GET", fmt::format("{}/issues/{}", base, n), nullptr, &out)) return issueErr(e);
  const json* rowp = memberCI(out, "issue");
  // A missing or odd "issue" member becomes an empty object, so the reads below always have an
  // object to look in.
  json row = rowp && rowp->is_object() ? *rowp : json::object();
  auto comments = listCI(out, "comments");
  if (wordsSwitch(words, "--json")) {
    json cs = json::array();
    for (const auto& cm : comments)
      cs.push_back({{"Author", textCI(cm, "author")},
                    {"Body", textCI(cm, "body")},
                    {"Kind", textCI(cm, "kind")},
                    {"At", intCI(cm, "at")}});
    return printJSON(*c.stdout_,
                     json{{"issue", issueRowJSON(row)}, {"comments", cs}, {"can_assign", flagCI(out, "can_assign")}});
  }
  std::string text = shown(fmt::format("#{} {} [{}]\n{}\n\n", intCI(row, "number"), textCI(row, "title"),
                                       textCI(row, "state"), textCI(row, "line")));
  std::string body = shown(textCI(row, "body"));
  // Outside words get "| " before every line, so they cannot pass for the command's own output.
  // The split runs on the text after shown, so the marks fall on the lines really printed.
  if (textCI(row, "trust") == "outside") {
    text += "From outside the project. Their words, quoted:\n";
    size_t from = 0;
    // Copies up to each line feed and stops after the piece with none: "a\nb" gives "| a" and "|
    // b". An empty body still prints one bare "| ", and a final line feed adds one more.
    for (;;) {
      size_t nl = body.find('\n', from);
      text += "| " + body.substr(from, nl == std::string::npos ? std::string::npos : nl - from) + "\n";
      if (nl == std::string::npos) break;
      from = nl + 1;
    }
  } else if (!body.empty()) {
    text += body + "\n";
  }
  for (const auto& f : listCI(row, "files")) {
    int64_t size = intCI(f, "size");
    // Sizes round up to whole KB: 1 byte shows as 1, 1024 as 1, 1025 as 2 and 0 as 0.
    text += shown(fmt::format("  file {}: {} ({}, {} KB)\n", intCI(f, "id"), textCI(f, "name"), textCI(f, "mime"),
                              (size + 1023) / 1024));
  }
  for (const auto& cm : comments) {
    std::string kind = textCI(cm, "kind");
    // System comments print as a bracketed line with neither author nor time.
    if (kind == "system") {
      text += shown(fmt::format("\n  ({})\n", textCI(cm, "body")));
      continue;
    }
    std::string author = textCI(cm, "author");
    if (kind == "agent") author = "agent for " + author;
    text += shown(fmt::format("\n{}, {}:\n{}\n", author, localStamp(intCI(cm, "at")), textCI(cm, "body")));
  }
  // The hint appears only when the service allows assigning, the issue is open and nobody has
  // assigned it yet.
  if (flagCI(out, "can_assign") && textCI(row, "state") == "open" && textCI(row, "assigned_by").empty())
    text += fmt::format("\nvxm issue assign {} hands it to an agent.\n", n);
  return projSay(c, text);
}

}  // namespace

base::Error issueCmd(client& c, const base::Context& ctx, const std::vector<std::string>& args) {
  // Comes before any request, because it sets the token the client then uses. Without
  // VXM_GIT_TOKEN_FILE it does nothing.
  if (auto e = useProjectTokenFile(c)) return e;
  words_t words = args;
  std::string sub = "list";
  // A first word beginning with "-" is an option of the default word, so "vxm issue --closed"
  // lists closed issues.
  if (!words.empty() && !base::hasPrefix(words[0], "-")) {
    sub = words[0];
    words.erase(words.begin());
  }
  if (sub == "help") return projSay(c, kIssueHelp);
  if (sub == "projects") return projectsList(c, ctx, words);
  // Placed after help and projects, which need no project. The words below are replaced by the
  // ones with the project option taken out, so OWNER/PROJECT is not read as a title or number.
  auto pick = issueProject(c, ctx, words);
  if (!pick) return pick.error();
  const std::string& project = pick->project;
  words = pick->words;
  const std::string base = projectBase(project);

  if (sub == "list" || sub == "ls") return issueList(c, ctx, project, base, words);
  // These words share one number check, made before their requests. Assign has no test of its own
  // and is what remains at the end of the block, so a word added to this condition without its own
  // branch would assign the issue.
  if (sub == "view" || sub == "show" || sub == "comment" || sub == "close" || sub == "reopen" || sub == "assign") {
    auto n = issueNumber(sub, words);
    if (!n) return n.error();
    if (sub == "view" || sub == "show") return issueView(c, ctx, base, *n, words);
    if (sub == "comment") {
      auto pos = wordsPositional(words, {"-R"});
      if (pos.size() < 2) return base::newError("vxm issue comment N TEXT");
      // The first positional word is the issue number; the rest form the comment, so "comment 5
      // looks fine" sends the text without the 5.
      std::string text = joinWords(words_t(pos.begin() + 1, pos.end()));
      json body = {{"body", text}};
      if (auto e = projCall(c, ctx, "POST", fmt::format("{}/issues/{}/comments", base, *n), &body, nullptr))
        return issueErr(e);
      return projSay(c, fmt::format("Commented on #{}.\n", *n));
    }
    if (sub == "close" || sub == "reopen") {
      // The same word goes to the service and into the message. The answer is not read, so the
      // message tells the state asked for.
      std::string state = sub == "close" ? "closed" : "open";
      json body = {{"state", state}};
      if (auto e = projCall(c, ctx, "POST", fmt::format("{}/issues/{}/state", base, *n), &body, nullptr))
        return issueErr(e);
      return projSay(c, fmt::format("#{} is {}.\n", *n, state));
    }
    json body = json::object();
    if (auto e = projCall(c, ctx, "POST", fmt::format("{}/issues/{}/assign", base, *n), &body, nullptr))
      return issueErr(e);
    return projSay(c, fmt::format("#{} is with an agent: a new session on your box has it as its task. It comments and "
                                  "closes it when done.\n",
                                  *n));
  }
  if (sub == "new" || sub == "create") {
    auto pos = wordsPositional(words, {"--body", "-R"});
    if (pos.empty()) return base::newError("vxm issue new TITLE [--body TEXT]");
    // All positional words make the title, so it needs no shell quotes: "new Fix login --body
    // Hangs" takes "Fix login" as title and "Hangs" as body. Without --body the body is sent
    // empty.
    json body = {{"title", joinWords(pos)}, {"body", wordsValue(words, "--body").value_or("")}};
    json out;
    if (auto e = projCall(c, ctx, "POST", base + "/issues", &body, &out)) return issueErr(e);
    return projSay(c, shown(fmt::format("#{} {}", intCI(out, "number"), textCI(out, "url"))) + "\n");
  }
  if (sub == "link") {
    // The label is optional, so there is no usage check. The message below prints the label from
    // the service's answer, not the one typed.
    json body = {{"label", joinWords(wordsPositional(words, {"-R"}))}};
    json out;
    if (auto e = projCall(c, ctx, "POST", base + "/links", &body, &out)) return issueErr(e);
    return projSay(c, shown(fmt::format("{}\n  Their page says: {}. What they send lands in the inbox, marked from "
                                        "outside.\n",
                                        textCI(out, "url"), textCI(out, "label"))));
  }
  if (sub == "links") {
    json out;
    if (auto e = projCall(c, ctx, "GET", base + "/links", nullptr, &out)) return issueErr(e);
    auto links = listCI(out, "links");
    if (links.empty()) return projSay(c, "No friend links. vxm issue link makes one.\n");
    std::string text;
    for (const auto& l : links)
      text += shown(fmt::format("{}  {}  (by {}, {} sent)", intCI(l, "id"), textCI(l, "label"), textCI(l, "created_by"),
                                intCI(l, "uses"))) +
              "\n";
    return projSay(c, text);
  }
  if (sub == "unlink") {
    auto pos = wordsPositional(words, {"-R"});
    // Exactly one ID is required, so a run with several revokes none of them.
    if (pos.size() != 1) return base::newError("vxm issue unlink ID");
    json body = json::object();
    // The ID comes straight from the command line and is escaped, so a "/" in it stays inside its
    // one path segment.
    if (auto e =
            projCall(c, ctx, "POST", base + "/links/" + base::pathSegmentEscape(pos[0]) + "/revoke", &body, nullptr))
      return issueErr(e);
    return projSay(c, "Revoked. The link stops at once.\n");
  }
  if (sub == "share") return issueShare(c, ctx, base, words);
  if (sub == "whatsapp" || sub == "wa") return issueWhatsApp(c, ctx, base, words);
  // Reached only after a project was found, so an unknown word outside a clone, with no -R or
  // VXM_PROJECT, gets the "which project?" error first.
  return base::errorf("vxm issue {}: unknown; vxm issue help", sub);
}

std::string_view issueHelpText() { return kIssueHelp; }

}  // namespace vxm

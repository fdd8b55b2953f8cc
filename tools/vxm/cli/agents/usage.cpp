// The usage cards: the reader written out and run with this computer's Python, its cards
// checked into their one shape, a card for each provider it said nothing of, and the last
// document kept in "usage.json".
#include "agents/usage.h"

#include <algorithm>
#include <chrono>

#include "agents/accounts.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "core/deskstate.h"
#include "core/settings.h"

extern const std::string_view aiReaderMain;    // ai.py, embedded at build time
extern const std::string_view aiReaderModule;  // acct_usage.py, embedded at build time

namespace vxm {

namespace {

using ojson = nlohmann::ordered_json;

constexpr auto kReaderLimit = std::chrono::seconds(150);

std::string stateDir() { return deskStateDir(runSettings()); }

const ojson* member(const ojson& o, const char* k) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(k);
  return it == o.end() ? nullptr : &*it;
}

void copyText(const ojson& from, ojson& to, const char* k, bool keepEmpty = false) {
  const ojson* v = member(from, k);
  if (v && v->is_string() && (keepEmpty || !v->get<std::string>().empty())) to[k] = *v;
}

void copyInt(const ojson& from, ojson& to, const char* k) {
  const ojson* v = member(from, k);
  if (!v || !v->is_number()) return;
  int64_t n = v->is_number_float() ? static_cast<int64_t>(v->get<double>()) : v->get<int64_t>();
  if (n != 0) to[k] = n;
}

std::optional<ojson> window(const ojson& w) {
  const ojson* label = member(w, "label");
  if (!label || !label->is_string()) return std::nullopt;
  ojson o;
  o["label"] = *label;
  const ojson* pct = member(w, "used_pct");
  o["used_pct"] = pct && pct->is_number() ? *pct : ojson(nullptr);
  copyInt(w, o, "resets_at");
  copyText(w, o, "reason");
  return o;
}

// One card in the card's field order; nullopt for what is not a card at all.
std::optional<ojson> card(const ojson& c) {
  const ojson* provider = member(c, "provider");
  if (!provider || !provider->is_string()) return std::nullopt;
  ojson o;
  o["provider"] = *provider;
  copyText(c, o, "account");
  copyText(c, o, "plan");
  const ojson* state = member(c, "state");
  o["state"] = state && state->is_string() ? *state : ojson("unknown");
  ojson wins = ojson::array();
  if (const ojson* ws = member(c, "windows"); ws && ws->is_array())
    for (const auto& w : *ws)
      if (auto one = window(w)) wins.push_back(std::move(*one));
  o["windows"] = std::move(wins);
  const ojson* source = member(c, "source");
  o["source"] = source && source->is_string() ? *source : ojson("nothing read");
  const ojson* trust = member(c, "trust");
  o["trust"] = trust && trust->is_string() ? *trust : ojson("none");
  copyInt(c, o, "observed");
  copyText(c, o, "note");
  copyText(c, o, "device");
  if (const ojson* s = member(c, "stale"); s && s->is_boolean() && s->get<bool>()) o["stale"] = true;
  copyText(c, o, "config_dir");
  copyText(c, o, "tool");
  copyInt(c, o, "last_seen");
  copyText(c, o, "action");
  if (const ojson* a = member(c, "also"); a && a->is_array()) {
    ojson also = ojson::array();
    for (const auto& v : *a)
      if (v.is_string()) also.push_back(v);
    if (!also.empty()) o["also"] = std::move(also);
  }
  return o;
}

// The reader's cards, or nullopt when its output is not the one document it promises.
std::optional<ojson> readerCards(std::string_view out) {
  auto doc = base::jsonParseOrdered(base::trimSpace(out));
  if (!doc || !doc->is_object()) return std::nullopt;
  const ojson* cards = member(*doc, "cards");
  if (!cards || !cards->is_array()) return std::nullopt;
  ojson list = ojson::array();
  for (const auto& c : *cards)
    if (auto one = card(c)) list.push_back(std::move(*one));
  return list;
}

ojson addedCard(const provider& p, const std::string& runner, const accountEntries& entries) {
  ojson c;
  c["provider"] = p.ID;
  c["state"] = "unknown";
  c["windows"] = ojson::array();
  c["source"] = "nothing read";
  c["trust"] = "none";
  auto e = entries.find(p.ID);
  if (runner == "no python") {
    c["note"] = "Reading usage needs Python: install it under Setup";
  } else if (e != entries.end() && e->second.HasKey) {
    c["note"] = "API key saved. " + p.Company + " has no balance a key can read: see its console";
  } else if (!findExe(p.Cmd).empty()) {
    c["note"] = "No reading from " + p.Name;
  } else {
    c["state"] = "signed_out";
    c["note"] = p.Name + " is not installed here";
  }
  return c;
}

}  // namespace

nlohmann::ordered_json usageJSON(const usageDoc& d) {
  ojson j;
  j["generated"] = d.Generated;
  j["cards"] = d.Cards.is_array() ? d.Cards : ojson::array();
  j["runner"] = d.Runner;
  return j;
}

usageDoc usageParse(std::string_view text) {
  usageDoc d;
  auto doc = base::jsonParseOrdered(text);
  if (!doc || !doc->is_object()) return d;
  const ojson* gen = member(*doc, "generated");
  const ojson* cards = member(*doc, "cards");
  if (!gen || !gen->is_number_integer() || !cards || !cards->is_array()) return d;
  d.Generated = gen->get<int64_t>();
  for (const auto& c : *cards)
    if (auto one = card(c)) d.Cards.push_back(std::move(*one));
  if (const ojson* r = member(*doc, "runner"); r && r->is_string()) d.Runner = r->get<std::string>();
  return d;
}

base::Result<std::string> aiDir() { return aiDir(stateDir()); }

base::Result<std::string> aiDir(const std::string& stateDir) {
  std::string dir = stateDir + "/ai";
  if (base::Error err = base::makeDirs(dir, 0700)) return std::unexpected(err);
  for (auto [name, text] : {std::pair{"ai", aiReaderMain}, std::pair{"acct_usage.py", aiReaderModule}}) {
    std::string path = dir + "/" + name;
    auto have = base::readFile(path, text.size() + 1);
    if (have && *have == text) continue;
    if (base::Error err = base::writeFileAtomic(path, text, 0700)) return std::unexpected(err);
  }
  return dir;
}

std::string findPython() {
  for (const char* name : {"python3", "python", "py"})
    if (std::string p = findExe(name); !p.empty()) return p;
  return "";
}

shortRun runShortEnv(const std::string& program, const std::vector<std::string>& args, std::chrono::milliseconds limit,
                     const std::vector<std::string>& extra) {
  return runShortWith(program, args, limit, procEnv(extra));
}

std::string usageCachePath() { return stateDir() + "/usage.json"; }

usageDoc usageCached() {
  auto text = base::readFile(usageCachePath(), 16 << 20);
  return text ? usageParse(*text) : usageDoc{};
}

usageDoc usageCards(bool refresh) {
  usageDoc d;
  d.Generated =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto [entries, unofficial] = accountsLoad();
  std::string python = findPython();
  base::Result<std::string> dir = python.empty() ? std::unexpected(base::newError("no python")) : aiDir();
  if (!dir) {
    d.Runner = "no python";
  } else {
    std::vector<std::string> args = {*dir + "/ai", "cards"};
    if (refresh) args.push_back("--refresh");
    std::vector<std::string> extra;
    if (unofficial) extra.push_back("AI_UNOFFICIAL=1");
    // Only standard output is the reader's answer: a warning on its error output must not
    // void every card, and what it says there is not kept anywhere.
    shortRun r = runShortInput(python, args, kReaderLimit, procEnv(extra), std::nullopt, false);
    if (r.code != 0) {
      d.Runner = "ai failed";
    } else if (auto cards = readerCards(r.output)) {
      d.Cards = std::move(*cards);
      d.Runner = "ai";
    }
  }
  for (const provider& p : providers()) {
    bool have = false;
    for (const auto& c : d.Cards) have = have || c["provider"] == p.ID;
    if (!have) d.Cards.push_back(addedCard(p, d.Runner, entries));
  }
  // The cards in the table's order; a provider's own cards keep theirs.
  auto rank = [](const ojson& c) {
    const auto& all = providers();
    for (size_t i = 0; i < all.size(); i++)
      if (c["provider"] == all[i].ID) return i;
    return all.size();
  };
  std::vector<ojson> sorted(d.Cards.begin(), d.Cards.end());
  std::stable_sort(sorted.begin(), sorted.end(), [&](const ojson& a, const ojson& b) { return rank(a) < rank(b); });
  d.Cards = ojson::array();
  for (auto& c : sorted) d.Cards.push_back(std::move(c));
  if (!base::makeDirs(stateDir(), 0700))
    (void)base::writeFileAtomic(usageCachePath(), base::jsonEncode(usageJSON(d), false, false), 0600);
  return d;
}

}  // namespace vxm

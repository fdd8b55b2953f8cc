// The judgement of an agent's acts in the browser pane, apart from the pipe and the targets
// that carry them out, so each rule reads as one table.
#include "actjudge.h"

#include <algorithm>

#include "base/text.h"
#include "webpane.h"

namespace vxm {

bool luhnCard(std::string_view t) {
  std::string d;
  for (char c : t)
    if (c != ' ' && c != '-') d += c;
  if (d.size() < 13 || d.size() > 19 || !base::allDigits(d)) return false;
  int sum = 0;
  bool twice = false;
  for (size_t i = d.size(); i-- > 0;) {
    int v = d[i] - '0';
    if (twice) {
      v *= 2;
      if (v > 9) v -= 9;
    }
    sum += v;
    twice = !twice;
  }
  return sum % 10 == 0;
}

namespace {

struct kindWords {
  const char* kind;
  const char* words;
  bool never;
};
constexpr kindWords kKinds[] = {
    {"submit", "submit a form", false},
    {"send", "send or submit", false},
    {"purchase", "buy or pay", true},
    {"delete", "delete or remove", false},
    {"password", "enter a password", true},
    {"card", "enter card details", true},
    {"otp", "enter a one-time code", true},
    {"frame", "type into an embedded frame (where payment and sign-in fields live)", false},
    {"upload", "upload files", false},
};

}  // namespace

std::string webKindWords(const std::string& kind, bool* never) {
  if (never) *never = false;
  for (const auto& k : kKinds)
    if (kind == k.kind) {
      if (never) *never = k.never;
      return k.words;
    }
  return kind;
}

std::string webDeclined(const std::string& words, const std::string& element) {
  return "declined: the person said no to " + base::quote(words) + " (" + cutText(element, 60) +
         "). Do not retry it another way; tell them what you wanted to do.";
}

std::string webNotDone(const std::string& words, const std::string& element) {
  return "not done: an agent never does " + base::quote(words) + " (" + cutText(element, 60) +
         ") by itself, and this session does not ask the person. Send the question to your coordinator with "
         "`vxm desk session send` and go on with other work.";
}

// ---- which acts are asked about

std::string fieldKind(std::string_view secret, std::string_view valueAfter) {
  if (!secret.empty()) return std::string(secret);
  return luhnCard(valueAfter) ? "card" : "";
}

std::string pressKind(std::string_view elementKind, bool passwordHeld) {
  // What the press itself does outranks the password only where it asks more: a purchase stays
  // a purchase; anything else may carry the password away.
  if (elementKind == "purchase" || elementKind == "delete" || elementKind == "upload") return std::string(elementKind);
  if (passwordHeld) return "password";
  return std::string(elementKind);
}

actVerdict actVerdictOf(const std::string& kind, bool hostNever, bool claimedNever) {
  if (kind.empty()) return actVerdict::go;
  bool never = false;
  (void)webKindWords(kind, &never);
  if (hostNever) return never ? actVerdict::refuse : actVerdict::go;
  if (claimedNever) return actVerdict::refuse;
  return actVerdict::ask;
}

bool formSubmission(std::string_view method, bool reportedAsForm) {
  return reportedAsForm || !base::equalFold(method, "GET");
}

// ---- what a yes covers

void actYeses::grantRun(int64_t conn, int64_t tab, const std::string& origin, const std::string& field, size_t chars) {
  endRun(conn);
  if (chars > 0) runs_.push_back({conn, tab, origin, field, chars});
}

bool actYeses::takeRun(int64_t conn, int64_t tab, const std::string& origin, const std::string& field, size_t chars) {
  if (chars == 0) return false;
  auto it = std::find_if(runs_.begin(), runs_.end(), [&](const run& r) { return r.conn == conn; });
  if (it == runs_.end()) return false;
  if (it->tab != tab || it->origin != origin || it->field != field || it->chars < chars) {
    runs_.erase(it);
    return false;
  }
  it->chars -= chars;
  if (it->chars == 0) runs_.erase(it);
  return true;
}

void actYeses::endRun(int64_t conn) {
  std::erase_if(runs_, [&](const run& r) { return r.conn == conn; });
}

void actYeses::grantPress(int64_t tab, const std::string& origin) {
  endPress(tab);
  presses_.push_back({tab, origin});
}

bool actYeses::pressCovers(int64_t tab, const std::string& origin) const {
  return std::any_of(presses_.begin(), presses_.end(),
                     [&](const press& p) { return p.tab == tab && p.origin == origin; });
}

void actYeses::endPress(int64_t tab) {
  std::erase_if(presses_, [&](const press& p) { return p.tab == tab; });
}

void actYeses::originNow(int64_t tab, const std::string& origin) {
  std::erase_if(runs_, [&](const run& r) { return r.tab == tab && r.origin != origin; });
  std::erase_if(presses_, [&](const press& p) { return p.tab == tab && p.origin != origin; });
}

void actYeses::forgetTab(int64_t tab) {
  std::erase_if(runs_, [&](const run& r) { return r.tab == tab; });
  endPress(tab);
}

}  // namespace vxm

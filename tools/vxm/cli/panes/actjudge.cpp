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

namespace {

// The digits of a value written with blanks and "-" between them; empty when anything else is in it.
std::string digitsOf(std::string_view v) {
  std::string d;
  for (char c : v) {
    if (c == ' ' || c == '-') continue;
    if (c < '0' || c > '9') return {};
    d += c;
  }
  return d;
}

// Card numbers begin with 2 to 6 (the networks people pay with); 1, 7, 8 and 9 begin other
// numbers.
bool cardFirst(char c) { return c >= '2' && c <= '6'; }

bool digitField(const formField& p) { return !p.value.empty() && p.value.size() <= 6 && base::allDigits(p.value); }

}  // namespace

bool cardBeginning(std::string_view value) {
  std::string d = digitsOf(value);
  return d.size() > 6 && d.size() <= 19 && cardFirst(d[0]);
}

bool splitCard(const std::vector<formField>& form, size_t self, std::string_view valueAfter) {
  if (self >= form.size()) return false;
  std::vector<formField> f = form;
  f[self].value = std::string(valueAfter);
  if (!digitField(f[self])) return false;
  // Filled fields of two to six digits stand beside it on either side.
  auto filled = [&](size_t i) { return i != self && digitField(f[i]) && f[i].value.size() >= 2; };
  size_t lo = self, hi = self;
  while (lo > 0 && filled(lo - 1)) lo--;
  while (hi + 1 < f.size() && filled(hi + 1)) hi++;
  const formField& me = f[self];
  bool open = me.max >= 2 && me.max <= 6 && static_cast<int>(me.value.size()) < me.max;
  for (size_t a = lo; a <= self; a++)
    for (size_t b = self; b <= hi; b++) {
      std::string joined;
      for (size_t i = a; i <= b; i++) joined += f[i].value;
      if (luhnCard(joined)) return true;
      // The field that completes a number of a card's length: its own limit says how much it
      // takes, so the question comes before it holds any of the last digits.
      size_t whole = joined.size() - me.value.size() + static_cast<size_t>(open ? me.max : 0);
      if (open && b - a >= 2 && whole >= 13 && whole <= 19 && cardFirst(joined[0])) return true;
    }
  return false;
}

std::string typingKind(std::string_view secret, std::string_view before, std::string_view added,
                       const std::vector<formField>& form, size_t self) {
  if (!secret.empty()) return std::string(secret);
  std::string after = std::string(before) + std::string(added);
  if (luhnCard(after)) return "card";
  // Typed a few digits at a time, a number is judged as it grows: past the issuer's six digits the page would
  // hold what names the card.
  if (!digitsOf(before).empty() && cardBeginning(after)) return "card";
  if (splitCard(form, self, after)) return "card";
  return "";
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
  if (hostNever || claimedNever) return never ? actVerdict::refuse : actVerdict::go;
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

void actYeses::grantField(int64_t conn, int64_t tab, const std::string& origin, const std::string& name) {
  endField(conn);
  fields_.push_back({conn, tab, origin, name});
}

bool actYeses::fieldCovered(int64_t conn, int64_t tab, const std::string& origin, const std::string& name) {
  auto it = std::find_if(fields_.begin(), fields_.end(), [&](const field& f) { return f.conn == conn; });
  if (it == fields_.end()) return false;
  if (it->tab == tab && it->origin == origin && it->name == name) return true;
  fields_.erase(it);
  return false;
}

void actYeses::endField(int64_t conn) {
  std::erase_if(fields_, [&](const field& f) { return f.conn == conn; });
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
  std::erase_if(fields_, [&](const field& f) { return f.tab == tab && f.origin != origin; });
  std::erase_if(presses_, [&](const press& p) { return p.tab == tab && p.origin != origin; });
}

void actYeses::forgetTab(int64_t tab) {
  std::erase_if(runs_, [&](const run& r) { return r.tab == tab; });
  std::erase_if(fields_, [&](const field& f) { return f.tab == tab; });
  endPress(tab);
}

}  // namespace vxm

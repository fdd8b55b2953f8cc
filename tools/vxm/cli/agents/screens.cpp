// Claude Code's setup screens and questions, read from its terminal through the screen model,
// and the keys that answer them.
#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/screens.h"
#include "base/json.h"
#include "base/text.h"
#include "screen/termgrid.h"

namespace vxm {

namespace {

struct setupRow {
  const char* kind;
  const char* phrase;
  const char* text;
};

constexpr const char* kTrustText =
    "trust this folder? Claude Code will be able to read, edit and run files in it (allow: yes, deny: no and exit)";

constexpr setupRow kSetupRows[] = {
    {"theme", "choose the text style", "first run: pick a text style (allow keeps the highlighted one)"},
    {"notes", "press enter to continue", "first run: security notes (allow continues)"},
    {"trust", "trust this folder", kTrustText},
    {"trust", "do you trust the files in this folder", kTrustText},
    {"auto", "make auto mode your default", "make auto mode the default permission mode? (allow: yes, deny: no)"},
    {"login", "select login method",
     "not signed in on this device: sign in there (claude, then /login); no login moves between devices"},
    {"login", "invalid api key", "not signed in on this device: sign in there (claude, then /login)"},
};

constexpr std::string_view kReadyMarks[] = {"for shortcuts",      "mode on",         "esc to interrupt",
                                            "bypass permissions", "accept edits on", "until auto-compact",
                                            "shift+tab to cycle", "claude code v"};
constexpr std::string_view kReadyScreenMarks[] = {"for shortcuts", "mode on", "esc to interrupt", "bypass permissions",
                                                  "accept edits on"};

constexpr const char* kDown = "\x1b[B";
constexpr const char* kEnter = "\r";

bool contains(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }

bool anyReady(std::string_view line) {
  return std::any_of(std::begin(kReadyMarks), std::end(kReadyMarks),
                     [&](std::string_view m) { return contains(line, m); });
}

std::vector<char32_t> runes(std::string_view s) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < s.size();) {
    auto [cp, n] = base::decodeRune(s.substr(i));
    out.push_back(cp);
    i += std::max<size_t>(n, 1);
  }
  return out;
}

bool isFrame(char32_t c) {
  return c == U' ' || c == 0x2502 || c == 0x251C || c == 0x2524 || (c >= 0x256D && c <= 0x2570);
}
bool isRule(char32_t c) { return c == 0x2500 || c == 0x2501 || c == 0x254C; }

bool ruleLine(std::string_view line) {
  int rules = 0;
  for (char32_t c : runes(line)) {
    if (isRule(c)) rules++;
    else if (!isFrame(c)) return false;
  }
  return rules >= 20;
}

bool onlyBoxChars(std::string_view line) {
  for (char32_t c : runes(line))
    if (!(c == U' ' || c == 0x2500 || c == 0x2501 || c == 0x256D || c == 0x256E || c == 0x2570 || c == 0x256F ||
          c == 0x2502))
      return false;
  return true;
}

// Strips any of the given pieces from the front and/or the back.
std::string stripSet(std::string s, std::initializer_list<std::string_view> set, bool front, bool back) {
  bool again = true;
  while (again && !s.empty()) {
    again = false;
    for (std::string_view p : set) {
      if (front && base::hasPrefix(s, p)) {
        s.erase(0, p.size());
        again = true;
      }
      if (back && !s.empty() && base::hasSuffix(s, p)) {
        s.erase(s.size() - p.size());
        again = true;
      }
    }
  }
  return s;
}

std::string collapse(std::string_view s) {
  std::string out;
  for (const auto& w : base::fields(s)) out += (out.empty() ? "" : " ") + w;
  return out;
}

std::string textOf(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string trimCut(const std::string& s, size_t n) { return xdCut(base::trimSpace(s), n); }

}  // namespace

// ---- screen lines

xdLines xdLiveLines(const termGrid* g) {
  if (!g) return {{}, -1};
  std::vector<std::string> lines;
  const gScreen& scr = g->screen();
  for (const gRow& row : scr) {
    std::string t;
    for (int x = 0; x < g->cols && x < static_cast<int>(row.c.size()); x++) {
      const gCell& c = row.c[x];
      if (c.fl & (flCont | flPad)) continue;
      if (c.ch == 0 || c.ch == 0xA0) t.push_back(' ');
      else base::appendRune(t, static_cast<char32_t>(c.ch));
    }
    lines.push_back(collapse(base::lower(t)));
  }
  return {lines, g->cy};
}

xdLines xdTailLines(std::string_view bytes) {
  termGrid g(120, 40, 0);
  g.write(bytes);
  return xdLiveLines(&g);
}

std::string xdDialogLine(const std::string& line) {
  std::string s = stripSet(line, {" ", "\u2502", "|"}, true, true);
  s = stripSet(s, {"\u276f", ">", "\u203a", "*", "\u25cf", " "}, true, false);
  size_t dot = s.find('.');
  if ((dot == 1 || dot == 2) && base::allDigits(std::string_view(s).substr(0, dot))) s.erase(0, dot + 1);
  s = stripSet(s, {"\u2502", "|", " "}, false, true);
  return std::string(base::trimSpace(s));
}

std::pair<int, bool> xdTrustDialog(const std::vector<std::string>& lines, int last) {
  bool yes = false;
  int i = last;
  int stop = std::max(0, last - 6);
  for (; i >= stop; i--) {
    const std::string& line = lines[i];
    std::string d = xdDialogLine(line);
    if (d.empty() || ruleLine(line) || onlyBoxChars(line) || base::hasPrefix(d, "enter to confirm")) continue;
    if (base::hasPrefix(d, "yes, i trust this folder") || base::hasPrefix(d, "yes, proceed")) {
      yes = true;
      continue;
    }
    if (base::hasPrefix(d, "no, exit")) continue;
    break;
  }
  if (!yes) return {0, false};
  for (int j = i; j >= std::max(0, i - 14); j--) {
    std::string d = xdDialogLine(lines[j]);
    if (base::hasPrefix(d, "accessing workspace") || base::hasPrefix(d, "quick safety check") ||
        base::hasPrefix(d, "do you trust the files in this folder")) {
      while (j > 0 && base::hasPrefix(xdDialogLine(lines[j - 1]), "accessing workspace")) j--;
      return {j, true};
    }
  }
  return {0, false};
}

std::pair<std::string, std::string> xdLiveSetup(const std::vector<std::string>& lines, int cursor) {
  int last = -1;
  for (int k = static_cast<int>(lines.size()) - 1; k >= 0; k--)
    if (!lines[k].empty()) {
      last = k;
      break;
    }
  if (last < 0) return {};
  int a = -1;
  for (int k = 0; k <= last; k++) {
    bool promptBox = false;
    if (k < last && ruleLine(lines[k])) {
      std::string next = stripSet(lines[k + 1], {"\u2502", " "}, true, false);
      promptBox =
          base::hasPrefix(next, "\u276f") && !contains(next, "trust this folder") && !contains(next, "no, exit");
    }
    if (anyReady(lines[k]) || promptBox) a = k;
  }
  auto [top, found] = xdTrustDialog(lines, last);
  if (found && a < top && top <= cursor) return {"trust", kTrustText};
  const setupRow* pick = nullptr;
  for (int k = std::max(a + 1, 0); k <= last && k <= cursor; k++)
    for (const setupRow& r : kSetupRows)
      if (std::string_view(r.kind) != "trust" && contains(lines[k], r.phrase)) pick = &r;
  if (!pick) return {};
  return {pick->kind, pick->text};
}

// ---- setup screens of a record

std::pair<std::string, std::string> xdAgent::setupScreen() const {
  if (Provider != "claude" || !screen) return {};
  std::string raw = screen();
  std::string_view tail = raw;
  if (tail.size() > 4000) tail = tail.substr(tail.size() - 4000);
  std::string t = xdNormScreen(tail, 4000);
  long c = -1;
  for (const setupRow& r : kSetupRows) {
    size_t p = t.rfind(r.phrase);
    if (p != std::string::npos) c = std::max(c, static_cast<long>(p));
  }
  if (c < 0) return {};
  for (std::string_view m : kReadyMarks) {
    size_t p = t.rfind(m);
    if (p != std::string::npos && static_cast<long>(p) > c) return {};
  }
  bool wasPrompted;
  {
    std::lock_guard lk(mu_);
    wasPrompted = prompted_;
  }
  xdLines lines;
  if (live) lines = live();
  if (lines.first.empty()) lines = xdTailLines(tail);
  auto [kind, text] = xdLiveSetup(lines.first, lines.second);
  if (wasPrompted && (kind == "theme" || kind == "notes" || kind == "trust")) return {};
  return {kind, text};
}

bool xdAgent::readyScreen() const {
  if (!screen || Provider != "claude") return true;
  if (!setupScreen().first.empty()) return false;
  std::string t = xdNormScreen(screen(), SIZE_MAX);
  return std::any_of(std::begin(kReadyScreenMarks), std::end(kReadyScreenMarks),
                     [&](std::string_view m) { return contains(t, m); });
}

base::Result<std::string> xdAgent::setupKeys(const std::string& kind, bool allow) const {
  if (kind == "auto") return allow ? std::string(kEnter) : std::string(kDown) + kEnter;
  if (kind == "theme" || kind == "notes") {
    if (allow) return std::string(kEnter);
    return std::unexpected(base::errorf("this screen has only one way on: allow"));
  }
  if (kind == "trust") {
    std::string t = screen ? xdNormScreen(screen(), 4000) : std::string();
    size_t yp = t.rfind("\u276f yes"), np = t.rfind("\u276f no");
    long y = yp == std::string::npos ? -1 : static_cast<long>(yp);
    long n = np == std::string::npos ? -1 : static_cast<long>(np);
    bool oneYes = contains(t, "1. yes");
    if (y < 0 && n < 0) {
      if (allow && oneYes) return std::string("1");
      return std::unexpected(base::errorf("the screen is still drawing; try again"));
    }
    if ((allow && y > n) || (!allow && n >= y)) return std::string(kEnter);
    if (allow && oneYes) return std::string("1");
    if (allow) return std::string(kDown) + kEnter;
    return std::string("\x1b");
  }
  return std::unexpected(base::errorf("this screen needs the person at that device"));
}

bool xdScreenHas(const xdAgent& r, const std::string& phrase) {
  std::string t;
  xdLines lines;
  if (r.live) lines = r.live();
  if (!lines.first.empty()) {
    for (const auto& l : lines.first) t += l + " ";
  } else if (r.screen) {
    t = r.screen();
  }
  return contains(xdNormScreen(t, 3000), phrase);
}

// ---- questions and answers

std::vector<xdQuestion> xdParseQuestions(const std::string& tool, const nlohmann::json& input) {
  std::vector<xdQuestion> out;
  if (tool != "AskUserQuestion" || !input.is_object()) return out;
  auto it = input.find("questions");
  if (it == input.end() || !it->is_array()) return out;
  for (const auto& q : *it) {
    if (!q.is_object()) continue;
    xdQuestion x;
    x.Question = trimCut(textOf(q, "question"), 600);
    x.Header = trimCut(textOf(q, "header"), 60);
    auto m = q.find("multiSelect");
    x.Multi = m != q.end() && m->is_boolean() && m->get<bool>();
    auto opts = q.find("options");
    if (opts != q.end() && opts->is_array())
      for (const auto& o : *opts)
        if (o.is_object())
          x.Options.push_back({trimCut(textOf(o, "label"), 200), trimCut(textOf(o, "description"), 600)});
    if (!x.Question.empty()) out.push_back(std::move(x));
  }
  return out;
}

base::Result<std::vector<xdAnswer>> xdParseAnswers(const std::string& text, const std::vector<xdQuestion>& questions) {
  auto unreadable = [] { return std::unexpected(base::errorf("the answer is not readable")); };
  auto j = base::jsonParse(text);
  if (!j || !j->is_object()) return unreadable();
  auto it = j->find("answers");
  if (it == j->end() || !it->is_array()) return unreadable();
  std::vector<xdAnswer> answers;
  for (const auto& a : *it) {
    if (!a.is_object()) return unreadable();
    xdAnswer x;
    auto p = a.find("pick");
    if (p != a.end() && !p->is_null()) {
      if (!p->is_array()) return unreadable();
      for (const auto& n : *p) {
        if (!n.is_number_integer()) return unreadable();
        x.Pick.push_back(n.get<int>());
      }
    }
    auto o = a.find("other");
    if (o != a.end() && !o->is_null()) {
      if (!o->is_string()) return unreadable();
      x.Other = o->get<std::string>();
    }
    answers.push_back(std::move(x));
  }
  if (answers.size() != questions.size())
    return std::unexpected(
        base::errorf("changed: the question on screen has {} parts, the answer {}", questions.size(), answers.size()));
  for (size_t i = 0; i < answers.size(); i++) {
    xdAnswer& a = answers[i];
    const xdQuestion& q = questions[i];
    a.Other = collapse(a.Other);
    if (a.Pick.empty() && a.Other.empty())
      return std::unexpected(base::errorf("no answer for {}", base::quote(q.Question)));
    if (!q.Multi && a.Pick.size() + (a.Other.empty() ? 0 : 1) > 1)
      return std::unexpected(base::errorf("{} takes one answer", base::quote(q.Question)));
    std::vector<int> seen;
    for (int p : a.Pick) {
      if (p < 1 || p > static_cast<int>(q.Options.size()) || p > 8 ||
          std::find(seen.begin(), seen.end(), p) != seen.end())
        return std::unexpected(base::errorf("changed: {} has no choice {}", base::quote(q.Question), p));
      seen.push_back(p);
    }
  }
  return answers;
}

std::vector<std::string> xdAnswerKeys(const std::vector<xdQuestion>& questions, const std::vector<xdAnswer>& answers) {
  std::vector<std::string> keys;
  for (size_t i = 0; i < questions.size() && i < answers.size(); i++) {
    const xdQuestion& q = questions[i];
    const xdAnswer& a = answers[i];
    size_t k = q.Options.size();
    if (!q.Multi) {
      if (!a.Other.empty()) {
        keys.push_back(std::to_string(k + 1));
        keys.push_back(a.Other);
        keys.push_back(kEnter);
      } else if (!a.Pick.empty()) {
        keys.push_back(std::to_string(a.Pick[0]));
      }
      continue;
    }
    for (int p : a.Pick) keys.push_back(std::to_string(p));
    size_t d = k + 1;
    if (!a.Other.empty()) {
      keys.push_back(std::to_string(k + 1));
      for (size_t n = 0; n < k; n++) keys.push_back(kDown);
      keys.push_back(a.Other);
      d = 1;
    }
    for (size_t n = 0; n < d; n++) keys.push_back(kDown);
    keys.push_back(kEnter);
  }
  return keys;
}

}  // namespace vxm

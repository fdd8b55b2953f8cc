// Starter cards: ideas for a new chat, and the "/card" and "/cards" lines of the line UI.
#include <charconv>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "box/box.h"
#include "chat.h"
#include "core/client.h"
#include "core/service.h"

namespace vxm {

namespace {

// Counts kept cards only; an entry that is not an object is passed over and takes no place.
constexpr size_t kMaxCards = 8;

// A key that is missing or holds something other than a string reads as "", so one odd field does
// not lose the whole card.
std::string text(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string personalLine(bool on) {
  return on ? "Personal cards: On (ideas on a new chat made from what you have been doing, seen only by you)\n"
            : "Personal cards: Off (everyone's ideas only)\n";
}

// A card number as typed: a whole decimal (a leading sign allowed) from 1 to n.
int cardNumber(const std::string& w, size_t n) {
  std::string_view d = w;
  // std::from_chars takes a leading "-" but not a "+", so the plus is dropped here: "+2" is read
  // as "2", while "++2" still fails on the second sign.
  if (!d.empty() && d[0] == '+') d.remove_prefix(1);
  long v = 0;
  auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), v);
  // The test of p refuses trailing text, and v < 1 comes before the cast because a negative v
  // would turn into a huge size_t.
  if (d.empty() || ec != std::errc() || p != d.data() + d.size() || v < 1 || size_t(v) > n) return 0;
  return int(v);
}

}  // namespace

base::Result<std::vector<starterCard>> starterCards(client& c, const base::Context& ctx) {
  // Without a token the request still goes: the service decides what an anonymous ask gets.
  auto token = accessToken(c, ctx, "");
  nlohmann::json out;
  if (auto err = call(c, ctx, "GET", "/api/starter-cards", token ? *token : std::string(), nullptr, &out))
    return std::unexpected(err);
  std::vector<starterCard> cards;
  if (out.is_object() && out.contains("cards") && out["cards"].is_array())
    for (const auto& j : out["cards"]) {
      // Skipping comes before the cap is tested: of ten entries with three that are not objects,
      // seven cards are kept.
      if (!j.is_object()) continue;
      if (cards.size() == kMaxCards) break;
      auto at = j.find("attach");
      // The type is checked before get<bool>(), which would throw on a value that is not a
      // boolean; such an "attach" counts as false.
      cards.push_back({text(j, "id"), text(j, "short"), text(j, "prompt"),
                       at != j.end() && at->is_boolean() && at->get<bool>(), text(j, "note")});
    }
  // An answer without a "cards" array is an empty list, not an error.
  return cards;
}

base::Result<bool> personalCardsCall(client& c, const base::Context& ctx, const std::string& method,
                                     const nlohmann::json* body) {
  // Unlike starterCards, this needs a token: without one, the token's error goes back and no
  // request is made.
  auto token = accessToken(c, ctx, "");
  if (!token) return std::unexpected(token.error());
  nlohmann::json out;
  if (auto err = call(c, ctx, method, "/api/starter-cards/settings", *token, body, &out)) return std::unexpected(err);
  if (out.is_object())
    if (auto it = out.find("personal"); it != out.end() && it->is_boolean()) return it->get<bool>();
  return true;
}

void printCards(base::Writer& w, const std::vector<starterCard>& cards, bool header) {
  std::string s;
  if (header)
    s += "\n  \33[1mWhat can I help with?\33[0m\n  This chat has its own computer. Vexmoor can look things up, write, "
         "build and test there, and you can see everything it does.\n";
  // With no cards and no header nothing is added to s, so the hint about /card is not shown under
  // an empty list.
  if (!cards.empty()) {
    s += "\n";
    for (size_t i = 0; i < cards.size(); i++) {
      if (!cards[i].Note.empty()) s += fmt::format("  {}  {}\n     {}\n", i + 1, cards[i].Short, cards[i].Note);
      else s += fmt::format("  {}  {}\n", i + 1, cards[i].Short);
    }
    s += "\n  /card N puts one in your next message; /card hide N hides it; /cards shows others.\n";
  }
  (void)w.write(s);
}

// Only the whole first word counts, so "/cardsx 1" and "say /card 1" are not card lines; the words
// come back in either case.
std::pair<std::vector<std::string>, bool> isCardLine(std::string_view line) {
  auto words = base::fields(line);
  bool yes = !words.empty() && (words[0] == "/card" || words[0] == "/cards");
  return {words, yes};
}

// Errors and answers go to w, and an empty return means there is nothing to hold. Numbers refer to
// cards as last stored, so the caller must keep passing the same vector.
std::string cardCmd(client& c, const base::Context& ctx, std::vector<starterCard>& cards,
                    const std::vector<std::string>& words, base::Writer& w) {
  auto fail = [&](const base::Error& e) { (void)w.write("vxm: " + e.text() + "\n"); };
  if (words.empty()) return "";
  if (words[0] == "/cards") {
    // "/cards personal" reads the setting and "/cards personal on" or "off" writes it. Any other
    // words after "/cards" fall through to fetching the list.
    bool set = words.size() == 3 && words[1] == "personal" && (words[2] == "on" || words[2] == "off");
    bool get = words.size() == 2 && words[1] == "personal";
    if (set || get) {
      nlohmann::json body = {{"personal", set && words[2] == "on"}};
      auto on = personalCardsCall(c, ctx, set ? "PUT" : "GET", set ? &body : nullptr);
      if (!on) fail(on.error());
      else (void)w.write(personalLine(*on));
      return "";
    }
    auto got = starterCards(c, ctx);
    if (!got) {
      fail(got.error());
      return "";
    }
    // Replaced only after a successful fetch, so after a failed one the numbers already on screen
    // still work.
    cards = std::move(*got);
    printCards(w, cards, false);
    return "";
  }
  // "/card"
  if (words.size() == 3 && words[1] == "hide") {
    int n = cardNumber(words[2], cards.size());
    if (!n) {
      (void)w.write(fmt::format("No card {}; /cards lists them.\n", words[2]));
      return "";
    }
    // A copy, not a reference: the erase below moves elements in cards, and card is still needed
    // for its ID and for the message after it.
    starterCard card = cards[size_t(n - 1)];
    auto token = accessToken(c, ctx, "");
    if (!token) {
      fail(token.error());
      return "";
    }
    nlohmann::json body = {{"id", card.ID}};
    if (auto err = call(c, ctx, "POST", "/api/starter-cards/dismiss", *token, &body, nullptr)) {
      fail(err);
      return "";
    }
    // Runs only once the service has accepted the dismissal. The remaining cards move up, so after
    // hiding 1 of three the old 2 becomes 1, and the list is printed again to show the new
    // numbers.
    std::erase_if(cards, [&](const starterCard& x) { return x.ID == card.ID; });
    (void)w.write(fmt::format("Hidden: {}. It will not come back.\n", card.Short));
    printCards(w, cards, false);
    return "";
  }
  // A bare "/card hide" is kept out of here so that it gets the usage line and not "No card hide".
  if (words.size() == 2 && words[1] != "hide") {
    int n = cardNumber(words[1], cards.size());
    if (!n) {
      (void)w.write(fmt::format("No card {}; /cards lists them.\n", words[1]));
      return "";
    }
    const starterCard& card = cards[size_t(n - 1)];
    std::string s = fmt::format("\n  {}\n\nEnter sends it; type anything else to send that instead.", card.Prompt);
    if (card.Attach) s += " (Add the file with vxm's upload, or describe it.)";
    (void)w.write(s + "\n");
    return card.Prompt;
  }
  (void)w.write("/card N, /card hide N, /cards, /cards personal [on|off]\n");
  return "";
}

}  // namespace vxm

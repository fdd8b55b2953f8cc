/*
 * Checks the exact text of the card list and what card lines print and return when they can be
 * answered from the cards in hand. The second test sends each line through isCardLine and then
 * cardCmd, as the line UI does, with one card list shared by all its cases. No case there gets as
 * far as a token or a request: each has a bad number, the wrong count of words, or picks a card
 * for its prompt.
 */
#include <gtest/gtest.h>

#include "chat.h"
#include "core/client.h"

namespace vxm {
namespace {

// One card has a note, one wants a file attached, one has neither, so each optional part of the
// output is seen both present and absent.
std::vector<starterCard> three() {
  return {{"a", "First", "do one", false, "with a note"},
          {"b", "Second", "do two", true, ""},
          {"c", "Third", "do three", false, ""}};
}

TEST(Cards, PrintsTheListAndTheGreeting) {
  base::BufferWriter w;
  printCards(w, three(), true);
  EXPECT_EQ(
      w.str(),
      "\n  \33[1mWhat can I help with?\33[0m\n  This chat has its own computer. Vexmoor can look things up, write, "
      "build and test there, and you can see everything it does.\n"
      "\n  1  First\n     with a note\n  2  Second\n  3  Third\n"
      "\n  /card N puts one in your next message; /card hide N hides it; /cards shows others.\n");
  base::BufferWriter empty;
  printCards(empty, {}, false);
  EXPECT_EQ(empty.str(), "");
}

TEST(Cards, CardLinesWithoutTheService) {
  auto c = newClientWith(std::make_shared<base::StringReader>(""), std::make_shared<base::BufferWriter>(),
                         std::make_shared<base::BufferWriter>());
  auto ctx = base::Context::background();
  auto cards = three();
  struct tc {
    // held is the prompt cardCmd is expected to return, empty where the line picks no card.
    std::string line, out, held;
  };
  const tc cases[] = {
      {"/card 0", "No card 0; /cards lists them.\n", ""},
      {"/card -1", "No card -1; /cards lists them.\n", ""},
      {"/card x", "No card x; /cards lists them.\n", ""},
      {"/card 9", "No card 9; /cards lists them.\n", ""},
      {"/card hide 4", "No card 4; /cards lists them.\n", ""},
      {"/card", "/card N, /card hide N, /cards, /cards personal [on|off]\n", ""},
      {"/card 1 2", "/card N, /card hide N, /cards, /cards personal [on|off]\n", ""},
      {"/card +2",
       "\n  do two\n\nEnter sends it; type anything else to send that instead. (Add the file with vxm's upload, or "
       "describe it.)\n",
       "do two"},
      {"/card 3", "\n  do three\n\nEnter sends it; type anything else to send that instead.\n", "do three"},
  };
  for (const auto& k : cases) {
    auto [words, yes] = isCardLine(k.line);
    ASSERT_TRUE(yes) << k.line;
    base::BufferWriter w;
    EXPECT_EQ(cardCmd(*c, ctx, cards, words, w), k.held) << k.line;
    EXPECT_EQ(w.str(), k.out) << k.line;
  }
  // A successful hide would have shrunk the list and shifted the numbers of later cases.
  EXPECT_EQ(cards.size(), 3u);
  EXPECT_FALSE(isCardLine("/cardsx 1").second);
  EXPECT_FALSE(isCardLine("say /card 1").second);
  EXPECT_EQ(isNarrationLine("/narration  minimal").first, std::vector<std::string>{"minimal"});
  EXPECT_FALSE(isNarrationLine("/narrationx").second);
  EXPECT_FALSE(isNarrationLine("x /narration").second);
}

}  // namespace
}  // namespace vxm

// The judgement of the agent's acts as tables: which act is asked about, refused or let go, and
// how long a yes lasts.
#include <gtest/gtest.h>

#include "actjudge.h"

namespace vxm {
namespace {

TEST(ActJudge, FieldsFilledWholeAreJudgedOnTheirKindAndValue) {
  struct row {
    const char* secret;
    const char* valueAfter;
    const char* kind;
  };
  const row rows[] = {
      {"password", "", "password"},
      {"password", "a", "password"},
      {"otp", "12", "otp"},
      {"card", "4", "card"},
      {"", "tea", ""},
      // A value filled whole is a card by its length and check digit.
      {"", "4111 1111 1111 111", ""},
      {"", "4111 1111 1111 1111", "card"},
      {"", "4111-1111-1111-1111", "card"},
      {"", "411111111111", ""},
      {"", "4111 1111 1111 1112", ""},
  };
  for (const row& r : rows)
    EXPECT_EQ(typingKind(r.secret, "", r.valueAfter), r.kind) << r.secret << " " << r.valueAfter;
}

// Typing into a field the page does not mark: whole values, numbers growing key by key, and
// numbers split across a form's fields.
TEST(ActJudge, TypingIsJudgedOnTheFieldAndWhatItsValueBecomes) {
  struct row {
    const char* secret;
    const char* before;
    const char* added;
    const char* kind;
  };
  const row rows[] = {
      {"password", "", "a", "password"},
      {"otp", "12", "3", "otp"},
      {"card", "", "4", "card"},
      {"", "", "4111111111111111", "card"},
      {"", "", "5551234567", ""},  // a telephone number typed whole
      {"", "", "4111111", ""},
      // Digits typed a few at a time: the seventh of a number that can begin a card asks.
      {"", "41111", "1", ""},
      {"", "411111", "1", "card"},
      {"", "4111 11", "1", "card"},
      {"", "4111", "111", "card"},
      {"", "711111", "1", ""},               // no card begins with 7
      {"", "4111111111111111111", "1", ""},  // longer than any card
      {"", "tea 41111", "11", ""},
  };
  for (const row& r : rows)
    EXPECT_EQ(typingKind(r.secret, r.before, r.added), r.kind) << r.secret << " " << r.before << " + " << r.added;
}

TEST(ActJudge, ACardSplitAcrossAFormsFieldsIsOneCard) {
  using P = std::vector<formField>;
  struct row {
    const char* what;
    P form;
    size_t self;
    const char* after;
    bool card;
  };
  const row rows[] = {
      {"the last of four fields of four, before its first digit",
       {{"4111", 4}, {"1111", 4}, {"1111", 4}, {"", 4}},
       3,
       "1",
       true},
      {"the third of four", {{"4111", 4}, {"1111", 4}, {"", 4}, {"", 4}}, 2, "1", false},
      {"fields without limits, once the number passes the check",
       {{"4111", 0}, {"1111", 0}, {"1111", 0}, {"", 0}},
       3,
       "1111",
       true},
      {"fields without limits, short of the check", {{"4111", 0}, {"1111", 0}, {"1111", 0}, {"", 0}}, 3, "111", false},
      {"four, six and five", {{"3782", 4}, {"822463", 6}, {"", 5}}, 2, "1", true},
      {"a telephone number in three", {{"555", 3}, {"123", 3}, {"", 4}}, 2, "4", false},
      {"a date in three", {{"25", 2}, {"12", 2}, {"", 4}}, 2, "2020", false},
      {"no card begins with 9", {{"9111", 4}, {"1111", 4}, {"1111", 4}, {"", 4}}, 3, "1", false},
      {"a field of words between", {{"4111", 4}, {"tea", 0}, {"1111", 4}, {"1111", 4}, {"", 4}}, 4, "1", false},
      {"the agent types letters", {{"4111", 4}, {"1111", 4}, {"1111", 4}, {"", 4}}, 3, "a", false},
      {"the field is not in the form", {{"4111", 4}}, 3, "1", false},
  };
  for (const row& r : rows) {
    EXPECT_EQ(splitCard(r.form, r.self, r.after), r.card) << r.what;
    EXPECT_EQ(typingKind("", r.form.size() > r.self ? r.form[r.self].value : "", r.after, r.form, r.self),
              r.card ? "card" : "")
        << r.what;
  }
}

TEST(ActJudge, APressOnAPageHoldingAPasswordMaySendIt) {
  struct row {
    const char* element;
    bool passwordHeld;
    const char* kind;
  };
  const row rows[] = {
      {"", false, ""},
      {"submit", false, "submit"},
      {"send", false, "send"},
      {"", true, "password"},
      {"submit", true, "password"},
      {"send", true, "password"},
      {"purchase", true, "purchase"},
      {"delete", true, "delete"},
      {"upload", true, "upload"},
  };
  for (const row& r : rows)
    EXPECT_EQ(pressKind(r.element, r.passwordHeld), r.kind) << r.element << " " << r.passwordHeld;
}

TEST(ActJudge, NeverAskAsksNobody) {
  struct row {
    const char* kind;
    bool hostNever, claimedNever;
    actVerdict v;
  };
  using V = actVerdict;
  const row rows[] = {
      {"", false, false, V::go},
      {"", true, true, V::go},
      {"password", false, false, V::ask},
      {"password", true, false, V::refuse},
      {"password", false, true, V::refuse},
      {"card", true, false, V::refuse},
      {"otp", true, false, V::refuse},
      {"purchase", true, false, V::refuse},
      {"submit", false, false, V::ask},
      {"submit", true, false, V::go},
      {"send", true, false, V::go},
      {"delete", true, false, V::go},
      {"upload", true, false, V::go},
      // A client's word is never-ask as the tab's own is.
      {"submit", false, true, V::go},
      {"delete", false, true, V::go},
      {"card", false, true, V::refuse},
  };
  for (const row& r : rows)
    EXPECT_EQ(actVerdictOf(r.kind, r.hostNever, r.claimedNever), r.v)
        << r.kind << " host " << r.hostNever << " claimed " << r.claimedNever;
}

TEST(ActJudge, TheWordsOfTheRefusals) {
  EXPECT_EQ(webNotDone(webKindWords("password"), "textbox \"Password\""),
            "not done: an agent never does \"enter a password\" (textbox \"Password\") by itself, and this session "
            "does not ask the person. Send the question to your coordinator with `vxm desk session send` and go on "
            "with other work.");
  EXPECT_EQ(webDeclined(webKindWords("send"), "button \"Send\""),
            "declined: the person said no to \"send or submit\" (button \"Send\"). Do not retry it another way; tell "
            "them what you wanted to do.");
}

TEST(ActJudge, FormSubmissions) {
  EXPECT_TRUE(formSubmission("POST", false));
  EXPECT_TRUE(formSubmission("post", false));
  EXPECT_TRUE(formSubmission("GET", true));
  EXPECT_FALSE(formSubmission("GET", false));
  EXPECT_FALSE(formSubmission("get", false));
}

TEST(ActJudge, AYesCoversItsOneActOnItsOneOrigin) {
  const std::string a = "https://a.example", b = "https://b.example";
  actYeses y;
  // A run's yes: its later keys on the same link, field and origin, up to its length.
  y.grantRun(1, 7, a, "pw", 3);
  EXPECT_FALSE(y.takeRun(2, 7, a, "pw", 1)) << "another link";
  EXPECT_TRUE(y.takeRun(1, 7, a, "pw", 1));
  EXPECT_TRUE(y.takeRun(1, 7, a, "pw", 2));
  EXPECT_FALSE(y.takeRun(1, 7, a, "pw", 1)) << "the run is used up";
  // Another field, or another origin, ends it.
  y.grantRun(1, 7, a, "pw", 5);
  EXPECT_FALSE(y.takeRun(1, 7, a, "card", 1));
  EXPECT_FALSE(y.takeRun(1, 7, a, "pw", 1)) << "a run that went elsewhere is over";
  y.grantRun(1, 7, a, "pw", 5);
  y.originNow(7, b);
  EXPECT_FALSE(y.takeRun(1, 7, b, "pw", 1));
  EXPECT_FALSE(y.takeRun(1, 7, a, "pw", 1));
  // Any other act of the link ends it.
  y.grantRun(1, 7, a, "pw", 5);
  y.endRun(1);
  EXPECT_FALSE(y.takeRun(1, 7, a, "pw", 1));

  // A press's yes: its submissions to the origin it named, until the press is over.
  y.grantPress(7, a);
  EXPECT_TRUE(y.pressCovers(7, a));
  EXPECT_FALSE(y.pressCovers(7, b));
  EXPECT_FALSE(y.pressCovers(8, a));
  y.endPress(7);
  EXPECT_FALSE(y.pressCovers(7, a));
  y.grantPress(7, a);
  y.originNow(7, b);
  EXPECT_FALSE(y.pressCovers(7, a));
  // A yes to a field: the link's later typing into it, whatever the count, until it types
  // elsewhere or the tab leaves the origin.
  y.grantField(1, 7, a, "pw");
  EXPECT_FALSE(y.fieldCovered(2, 7, a, "pw")) << "another link";
  EXPECT_TRUE(y.fieldCovered(1, 7, a, "pw"));
  EXPECT_TRUE(y.fieldCovered(1, 7, a, "pw"));
  EXPECT_FALSE(y.fieldCovered(1, 7, a, "card"));
  EXPECT_FALSE(y.fieldCovered(1, 7, a, "pw")) << "typing elsewhere ended it";
  y.grantField(1, 7, a, "pw");
  y.endField(1);
  EXPECT_FALSE(y.fieldCovered(1, 7, a, "pw"));
  y.grantField(1, 7, a, "pw");
  y.originNow(7, b);
  EXPECT_FALSE(y.fieldCovered(1, 7, a, "pw"));

  y.grantPress(7, a);
  y.grantRun(1, 7, a, "pw", 5);
  y.grantField(1, 7, a, "pw");
  y.forgetTab(7);
  EXPECT_EQ(y.held(), 0u);
}

}  // namespace
}  // namespace vxm

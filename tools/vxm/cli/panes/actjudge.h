// What an agent's act in the browser pane needs before it happens: which acts the person is
// asked about, which fields hold what nobody should type unasked, what a yes covers and when it
// ends. The question comes before the act because nothing after it can hold what a page was
// given: a page passes on what it holds in whatever form it likes. Private to this folder.
#pragma once

#include <cstdint>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vxm {

/// A sensitive kind's words as the person and the agent read them; whether never-ask refuses
/// it outright.
std::string webKindWords(const std::string& kind, bool* never = nullptr);
/// The refusal after the person said no, and the one under never-ask.
std::string webDeclined(const std::string& words, const std::string& element);
std::string webNotDone(const std::string& words, const std::string& element);
/// Whether a text is a card number by length and check digit.
bool luhnCard(std::string_view text);

/// Whether a value is a run of digits (blanks and "-" between them) that can begin a card
/// number and already holds more than the six that name only its issuer.
bool cardBeginning(std::string_view value);

/// One text field of a form, in the form's order: what it holds and how much it takes (0: no
/// limit given).
struct formField {
  std::string value;
  int max = 0;
};
/// Whether the value after an act in field `self` of `form` (whose other fields hold what they
/// hold) makes a card number split across adjacent fields of two to six digits: one that
/// passes the check digit, or the field that would complete one of a card's length.
bool splitCard(const std::vector<formField>& form, size_t self, std::string_view valueAfter);

/// The kind of typing or filling `added` into a field that holds `before` ("" when it needs no
/// question): what the page says the field is; a card by the whole value after; a card by its beginning once digits
/// typed a few at a time grow past the issuer's six; a card split across the fields of its form.
std::string typingKind(std::string_view secret, std::string_view before, std::string_view added,
                       const std::vector<formField>& form = {}, size_t self = SIZE_MAX);

/// The kind of a press (a click, Enter, Space) on an element the page script judged
/// `elementKind`: a page whose password field holds a value may send it with any press, whoever
/// filled it in.
std::string pressKind(std::string_view elementKind, bool passwordHeld);

/// How an act of `kind` stands: `hostNever` is the tab's own never-ask, `claimedNever` a client
/// saying it runs under never-ask. Never-ask asks nobody, whichever side has it: it refuses the
/// kinds it never does and lets the rest go. A program that could send the claim could as well
/// turn the person's never-ask on, so the claim opens no more than that would.
enum class actVerdict { go, ask, refuse };
actVerdict actVerdictOf(const std::string& kind, bool hostNever, bool claimedNever);

/// A navigation a press caused carries a form's submission: a document asked for by another
/// method than GET, or one the page reported as a form's.
bool formSubmission(std::string_view method, bool reportedAsForm);

/// What the person's yes covers: the one act it was given for, on the one origin it named. A
/// run of keys (one key tool call, its keys arriving one by one on one link) is one act.
class actYeses {
 public:
  /// A yes to a run of keys into one field: the `chars` characters its later keys type.
  void grantRun(int64_t conn, int64_t tab, const std::string& origin, const std::string& field, size_t chars);
  /// Whether a key of that link typing `chars` into that field on that origin is part of a run
  /// the person allowed; it uses that much of the run up.
  bool takeRun(int64_t conn, int64_t tab, const std::string& origin, const std::string& field, size_t chars);
  /// The link did something else: its run is over.
  void endRun(int64_t conn);

  /// A yes to typing into one field covers the link's later typing into it, however many calls
  /// bring it, until the link acts elsewhere.
  void grantField(int64_t conn, int64_t tab, const std::string& origin, const std::string& field);
  /// Whether typing of that link into that field on that origin goes on a yes; typing into
  /// another field ends it.
  bool fieldCovered(int64_t conn, int64_t tab, const std::string& origin, const std::string& field);
  void endField(int64_t conn);

  /// A yes to a press: the forms it submits to `origin` go until the press is over.
  void grantPress(int64_t tab, const std::string& origin);
  bool pressCovers(int64_t tab, const std::string& origin) const;
  void endPress(int64_t tab);

  /// The tab is on `origin` now: nothing allowed for another origin holds there any more.
  void originNow(int64_t tab, const std::string& origin);
  /// The tab is gone.
  void forgetTab(int64_t tab);

  size_t held() const { return runs_.size() + fields_.size() + presses_.size(); }

 private:
  struct run {
    int64_t conn, tab;
    std::string origin, field;
    size_t chars;
  };
  struct press {
    int64_t tab;
    std::string origin;
  };
  struct field {
    int64_t conn, tab;
    std::string origin, name;
  };
  std::vector<run> runs_;
  std::vector<field> fields_;
  std::vector<press> presses_;
};

}  // namespace vxm

// Acting on a running agent session through its terminal: sending a turn (typed with care and
// checked as taken), keys, interrupts, answers to permission prompts, setup screens and
// questions. One routine serves every caller: the agent socket, the desk host's typing path
// and the connector.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agents/record.h"
#include "base/error.h"

namespace vxm {

/// The text in the agent program's input box and whether an input box was found on its screen.
using xdPromptReader = std::function<std::pair<std::string, bool>()>;

/// Writes into a session's terminal. A writer that types whole turns itself (the desk host's
/// tab writer, which holds the person's own typing back meanwhile) says so with `typesTurns`.
class xdTermWriter {
 public:
  virtual ~xdTermWriter() = default;
  virtual base::Error Write(std::string_view b) = 0;
  virtual bool typesTurns() const { return false; }
  /// Types one prepared turn and submits it; only called when `typesTurns`.
  virtual base::Error typeTurn(std::string_view b) { return Write(b); }
};

/// A turn that two presses of Enter did not submit; it holds the text left in the input box.
class errNotSubmitted : public base::ErrorNode {
 public:
  explicit errNotSubmitted(std::string box) : box_(std::move(box)) {}
  std::string text() const override;
  const std::string& box() const { return box_; }

 private:
  std::string box_;
};

/// Performs one input action ("keys", "interrupt", "send", "answer", "allow", "deny",
/// "allow_session") on the session. `seenText` and `seenID` are the prompt the caller saw
/// (empty and 0: not checked); a prompt that changed since is refused.
base::Error xdInput(xdAgent& ag, xdTermWriter& w, const std::string& action, const std::string& text,
                    const std::string& seenText = "", int64_t seenID = 0);
/// Writes a prepared turn, waits for it to land and presses Enter; for Claude with a reader it
/// checks the turn was taken and presses Enter once more when not. (seen taken, error).
std::pair<bool, base::Error> xdSubmit(xdAgent& ag, xdTermWriter& w, std::string_view b, const xdPromptReader& reader);
/// Waits until typed text has landed: in the input box when there is a reader, else until the
/// terminal has been quiet for a moment.
void xdLanded(xdAgent& ag, const xdPromptReader& reader);
/// Whether a submitted turn was taken within 3 s: (taken, text in the box).
std::pair<bool, std::string> xdTaken(xdAgent& ag, const xdPromptReader& reader, int64_t before);
/// " (TOOL: TEXT)", " (TEXT)" or " (TOOL)" for an open prompt; empty without one.
std::string xdAskWhat(const std::optional<xdAsk>& ask);
/// Types the answer (an answer object's text) to an open question and waits until it is gone.
base::Error xdAnswerQuestion(xdAgent& ag, xdTermWriter& w, const std::optional<xdAsk>& ask, const std::string& text);

}  // namespace vxm

// The approval cards' records and the pieces of `vxm ask` its tests reach.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "svc.h"

namespace vxm {

struct askOption {
  std::string V, Label, Note;
};

struct askChoice {
  std::string Key, Label, Rec;
  std::vector<askOption> Options;
};

struct askAnswer {
  std::vector<std::pair<std::string, std::string>> Choices;
  std::vector<std::string> Changed;
  std::string Comment;
};

/// A card as the service sends it; members a reply lacks keep what they held.
struct askCard {
  std::string ID, State, Head;
  std::vector<std::string> Lines;
  std::vector<askChoice> Choices;
  bool HasAnswer = false;
  askAnswer Answer;
  std::string Result, Via, Asker;
  bool Exist = false;
};

extern const std::string_view kAskUsage;

/// `vxm ask ...`: (exit code, error).
std::pair<int, base::Error> askCmd(client& c, const base::Context& ctx, const args_t& args);

/// Reads a reply into the card (the members it carries).
base::Error decodeCard(askCard& card, const json& v);
base::Result<askChoice> decodeChoice(const json& v);
/// A choice as sent: all four keys, "note" only when not empty.
ojson choiceJSON(const askChoice& ch);
/// The card's text lines.
std::string cardText(const askCard& card);
/// "KEY=LABEL:REC:v1=Label one|v2=Label two".
base::Result<askChoice> parseAskChoice(const std::string& value);
/// "7d", "90" (seconds) or a duration such as "1h30m".
base::Result<std::chrono::nanoseconds> parseAskDuration(const std::string& value);
/// A waiting time as hours, minutes and seconds ("10m0s").
std::string askWaitText(std::chrono::nanoseconds d);
/// The seconds the service is asked to hold a poll, for the time left.
int64_t askServerWait(std::chrono::nanoseconds left);
/// The long poll: until the card's state leaves `whileState` or `wait` has passed; the last
/// reply's bytes.
base::Result<std::string> askWaitWhile(client& c, const base::Context& ctx, askCard& card, const std::string& id,
                                       std::chrono::nanoseconds wait, const std::string& whileState);

}  // namespace vxm

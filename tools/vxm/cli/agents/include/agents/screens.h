// What the agent program's screen shows: setup screens, the trust dialog, questions with
// choices and the keys that answer them. Screens are read through the screen model.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agents/record.h"
#include "base/error.h"

namespace vxm {

class termGrid;

/// The questions of an "AskUserQuestion" input; empty for any other tool.
std::vector<xdQuestion> xdParseQuestions(const std::string& tool, const nlohmann::json& input);
/// The answers of an answer object, checked against the questions.
base::Result<std::vector<xdAnswer>> xdParseAnswers(const std::string& text, const std::vector<xdQuestion>& questions);
/// The key strings that type the answers, one entry per write.
std::vector<std::string> xdAnswerKeys(const std::vector<xdQuestion>& questions, const std::vector<xdAnswer>& answers);
/// Whether the phrase (lower case, single spaces) is on the record's screen.
bool xdScreenHas(const xdAgent& record, const std::string& phrase);

/// The screen lines of a terminal screen (the alternate one when active); none: no lines, -1.
xdLines xdLiveLines(const termGrid* screen);
/// The screen lines of a fresh 120 × 40 screen fed with the bytes.
xdLines xdTailLines(std::string_view bytes);
/// A screen line without its frame, pointer and option number.
std::string xdDialogLine(const std::string& line);
/// The setup screen found in screen lines: (kind, text), or two empty texts.
std::pair<std::string, std::string> xdLiveSetup(const std::vector<std::string>& lines, int cursor);
/// The trust dialog ending at or above row `last`: (top row, found).
std::pair<int, bool> xdTrustDialog(const std::vector<std::string>& lines, int last);

}  // namespace vxm

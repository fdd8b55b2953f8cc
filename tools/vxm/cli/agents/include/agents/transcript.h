// Reading agent transcripts: one line of Claude Code or Codex output into session events, the
// one-line summary of a tool call, and where a session's transcript lies.
#pragma once

#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agents/record.h"

namespace vxm {

/// The events of one transcript line (no numbers set); none for a line that is not a JSON object.
std::vector<xdEvent> xdParseLine(const std::string& provider, std::string_view line);
std::vector<xdEvent> xdParseClaude(const nlohmann::json& line);
std::vector<xdEvent> xdParseCodex(const nlohmann::json& line);
/// An event of that kind with the text trimmed and cut at 4000 characters.
xdEvent xdText(const std::string& kind, std::string_view text);
/// The "bg" event of a text the system put into a user message, or none.
std::optional<xdEvent> xdInjected(std::string_view text);
/// The readable text of a tool result's content.
std::string xdResultText(const nlohmann::json& content);
/// A one-line summary of a tool call's input.
std::string xdToolSummary(const std::string& tool, const nlohmann::json& input);
/// The time written into a Claude transcript line, or empty.
std::string xdLineTime(std::string_view line);
/// The same, as a view into the line.
std::string_view xdLineTimeIn(std::string_view line);

/// The Claude config folders to search, first the given one, each once.
std::vector<std::string> xdClaudeRoots(const std::string& first);
/// The newest transcript named after the session id among the roots, or empty.
std::string xdClaudeNewest(const std::string& sid, const std::string& cwd, const std::vector<std::string>& roots);
/// A Claude transcript inside a running WSL distribution, or empty.
std::string xdWSLTranscript(const std::string& folder, const std::string& sid);

/// Where the whole lines of a window read at `off` begin: (skip, bound). Skip is set when the
/// window starts inside a line; the bound is the file offset of its first whole line.
std::pair<bool, int64_t> xdTailBound(const std::string& path, int64_t off, std::string_view window);
/// The events of a window (unnumbered, "usage" summed into `tokens`), the bytes after its last
/// line feed in `carry`. With `skip` the bytes up to the first line feed are dropped.
std::vector<xdEvent> xdParseWindow(const std::string& provider, bool side, std::string_view window, bool skip,
                                   std::string& carry, int64_t& tokens);

/// The events a record keeps at most.
inline constexpr size_t kXdKeptEvents = 4000;
/// The tail a first read of a large transcript covers.
inline constexpr int64_t kXdFirstRead = 8 << 20;

}  // namespace vxm

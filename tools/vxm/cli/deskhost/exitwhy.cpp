// Why a tab's program ended, in one sentence from the last thing it printed.
#include "base/text.h"
#include "deskhost/host.h"

namespace vxm {

namespace {

// The text of terminal output: escape sequences and control characters removed, carriage
// returns read as line ends.
std::string plainText(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // What follows ESC decides how much to skip. ESC [ runs to a byte from 0x40 to 0x7e, so ESC [
    // 3 1 m disappears whole; the string kinds run to BEL or to ESC and a backslash; the charset
    // kinds take one more byte.
    if (c == 27 && i + 1 < s.size()) {
      char k = s[i + 1];
      i += 2;
      if (k == '[') {
        while (i < s.size() && !(s[i] >= 0x40 && s[i] <= 0x7e)) i++;
        i++;
      } else if (k == ']' || k == 'P' || k == '_' || k == '^') {
        while (i < s.size() && s[i] != 7 && !(s[i] == 27 && i + 1 < s.size() && s[i + 1] == '\\')) i++;
        // ESC and backslash are two bytes, BEL is one. An unfinished string moves i past the end,
        // which just ends the loop.
        i += (i < s.size() && s[i] == 27) ? 2 : 1;
      } else if (k == '(' || k == ')' || k == '#') {
        i++;
      }
      continue;
    }
    // A progress line redrawn with \r falls apart into its single states, so the last one can be
    // picked as the last line.
    if (c == '\r') c = '\n';
    if (c == '\n' || c == '\t' || c >= 0x20) out.push_back(static_cast<char>(c));
    i++;
  }
  return out;
}

std::string lowerASCII(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); n++) {
    auto [cp, len] = base::decodeRune(s.substr(i));
    // A length of zero still moves on by one byte, so the loop ends on any input.
    i += len ? len : 1;
  }
  return n;
}

// Cuts between characters, not bytes, so the result does not end in half of a UTF-8 character.
std::string cutRunes(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); k++) {
    auto [cp, len] = base::decodeRune(s.substr(i));
    i += len ? len : 1;
  }
  return std::string(s.substr(0, i));
}

}  // namespace

bool deskSidInUse(std::string_view last) {
  return lowerASCII(plainText(last)).find("already in use") != std::string::npos;
}

// Known phrases are tried first and give a fixed explanation; otherwise the last line with some
// substance is quoted. Output without such a line gives an empty string.
std::string deskExitWhy(const std::string& provider, std::string_view last) {
  std::string text = plainText(last);
  // Joined with single spaces, so a phrase that the terminal width broke over two lines is still
  // found.
  std::string flat;
  for (const auto& w : base::fields(text)) {
    if (!flat.empty()) flat.push_back(' ');
    flat += w;
  }
  flat = lowerASCII(flat);
  const vxm::provider* row = providerByID(provider);
  std::string name = row ? row->Name : "The CLI";
  auto has = [&](const char* s) { return flat.find(s) != std::string::npos; };
  if (has("no conversation found"))
    return name +
           " has no conversation with this id on this computer. It may have been deleted, or it lives on "
           "another computer.";
  if (has("already in use"))
    return name +
           " already has a conversation with this id, so it would not start a new one under it; the next "
           "start resumes it.";
  if (has("command not found") || has("no such file or directory")) return name + " could not be started here.";
  if (has("invalid api key") || has("please run /login") || has("not logged in"))
    return name + " is not signed in where this session runs.";
  std::string lastLine;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string line(base::trimSpace(
        std::string_view(text).substr(start, nl == std::string::npos ? std::string::npos : nl - start)));
    // Shorter lines, such as a lone prompt or "Bye", do not replace a longer one before them.
    if (runeCount(line) >= 8) lastLine = line;
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  if (lastLine.empty()) return {};
  // 139 characters and the ellipsis make exactly 140.
  if (runeCount(lastLine) > 140) lastLine = cutRunes(lastLine, 139) + "\xe2\x80\xa6";
  return name + " said: " + lastLine;
}

}  // namespace vxm

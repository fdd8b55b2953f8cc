/*
 * Turns the text of an RSS feed into a list of playable items, and works out which hosts the feed
 * and its audio may come from. music_feed_items screens the raw body and passes it to music_parse,
 * which cuts out one item at a time and runs its title, link and duration through the helpers. An
 * item without a usable title or audio link is dropped, while a bad duration only loses the
 * length. The MusicHosts from music_hosts shape the feed address and also limit which audio links
 * are accepted, so both steps should be given the same value.
 */
#include "termpanes/music_feed.h"

#include <algorithm>
#include <cstdlib>

#include "plat/fs.h"

namespace panes {

namespace {

constexpr size_t kTitleBytes = 183;
constexpr size_t kDurationBytes = 31;
constexpr size_t kLinkBytes = 599;
// Seven days in seconds, 7 * 24 * 3600.
constexpr double kSevenDays = 604800;

// Folds ASCII letters only, so the result does not depend on the locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool ends_nocase(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && same_nocase(s.substr(s.size() - tail.size()), tail);
}

// A host setting: a name of letters, digits, dots and dashes, then an optional decimal port.
bool host_value(std::string_view v) {
  if (v.empty() || v.size() > 255) return false;
  // Splitting at the first colon leaves a second one in the port, where the digit check refuses
  // it.
  const size_t colon = v.find(':');
  const std::string_view name = v.substr(0, colon);
  if (name.empty()) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-'))
      return false;
  if (colon == std::string_view::npos) return true;
  const std::string_view port = v.substr(colon + 1);
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  // strtol needs a terminated string, hence the copy. Five digits at most cannot overflow a long.
  const long n = std::strtol(std::string(port).c_str(), nullptr, 10);
  return n >= 1 && n <= 65535;
}

// The text between "<NAME>" and "</NAME>" inside one item, CDATA unwrapped, cut to `cap` bytes,
// entities decoded; false when either tag is missing from the item.
bool music_field(std::string_view item, std::string_view name, size_t cap, std::string& out) {
  // The tag must match exactly; an opening tag with attributes is not found.
  const std::string open = "<" + std::string(name) + ">";
  const std::string close = "</" + std::string(name) + ">";
  const size_t a = item.find(open);
  if (a == std::string_view::npos) return false;
  const size_t from = a + open.size();
  const size_t b = item.find(close, from);
  if (b == std::string_view::npos) return false;
  std::string_view text = item.substr(from, b - from);
  // The wrapper is 9 characters in front and 3 behind, so a length of at least 12 keeps the two
  // from overlapping; exactly 12 leaves an empty text.
  if (text.size() >= 12 && text.starts_with("<![CDATA[") && text.ends_with("]]>"))
    text = text.substr(9, text.size() - 12);
  // The cut comes before decoding, which never lengthens the text, so the result also stays within
  // cap. An entity split by the cut stays as plain characters.
  out = music_entities(text.substr(0, cap));
  return true;
}

// The number a label starts with, as a C reader takes it: spaces, a sign, digits.
int episode_of(std::string_view label) {
  size_t i = 0;
  while (i < label.size() && (label[i] == ' ' || (label[i] >= '\t' && label[i] <= '\r'))) i++;
  bool minus = false;
  if (i < label.size() && (label[i] == '+' || label[i] == '-')) minus = label[i++] == '-';
  // Stops growing at 1000000, so a long run of digits cannot overflow and still lands outside the
  // accepted range.
  long long n = 0;
  for (; i < label.size() && label[i] >= '0' && label[i] <= '9'; i++)
    n = std::min(n * 10 + (label[i] - '0'), 1000000LL);
  if (minus) n = -n;
  // 0 stands for no episode number: "12: Tides" gives 12, while "Tides", "-5" and "100001" give 0.
  return n >= 1 && n <= 100000 ? static_cast<int>(n) : 0;
}

}  // namespace

MusicHosts music_hosts() {
  // Each setting replaces its default only when it passes the check. A feed value with a path
  // after the host fails, because a slash is no host character.
  MusicHosts h;
  const std::string feed = plat::getEnv("VEXMOOR_TERM_MUSIC_FEED");
  if (feed.starts_with("https://") && host_value(std::string_view(feed).substr(8))) h.feed = feed.substr(8);
  const std::string audio = plat::getEnv("VEXMOOR_TERM_MUSIC_AUDIO_HOST");
  if (host_value(audio)) h.audio = audio;
  return h;
}

std::string music_feed_url(const MusicHosts& hosts) { return "https://" + hosts.feed + "/rss.xml"; }

std::string music_entities(std::string_view text) {
  static constexpr struct {
    std::string_view name;
    char ch;
  } kNamed[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&#39;", '\''}};
  std::string out;
  out.reserve(text.size());
  // One pass, so decoded text is not decoded again: "&amp;lt;" becomes "&lt;", not "<". An unknown
  // entity keeps its ampersand.
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    size_t used = 1;
    if (c == '&') {
      for (const auto& e : kNamed)
        if (text.substr(i).starts_with(e.name)) {
          c = e.ch;
          used = e.name.size();
          break;
        }
    } else if (static_cast<unsigned char>(c) < 0x21) {
      // Tabs, line breaks and other control bytes become spaces; runs inside the text are not
      // collapsed, only the ends are trimmed.
      c = ' ';
    }
    out += c;
    i += used;
  }
  const size_t end = out.find_last_not_of(' ');
  // Returning here for blank text means the erase below always finds a character to stop at.
  if (end == std::string::npos) return {};
  out.resize(end + 1);
  out.erase(0, out.find_first_not_of(' '));
  return out;
}

bool music_audio_url(std::string_view url, const MusicHosts& hosts, std::string& out) {
  std::string_view rest;
  if (url.starts_with("https://")) rest = url.substr(8);
  else if (url.starts_with("http://")) rest = url.substr(7);
  else return false;
  if (url.size() > 400) return false;
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view host = rest.substr(0, slash), path = rest.substr(slash);
  // The host is compared together with its port, so a link that names a port matches only a
  // setting with the same port.
  if (!same_nocase(host, hosts.feed) && !same_nocase(host, hosts.audio)) return false;
  if (path.size() <= 4 || !ends_nocase(path, ".mp3")) return false;
  // Refusing ? and # means that .mp3 ends the path itself, not a query or fragment.
  if (path.find_first_of("\"'<> #?") != std::string_view::npos) return false;
  // A plain http link is accepted but rewritten to https. Use out only when the result is true.
  out = "https://";
  out += host;
  out += path;
  return out.size() <= 511;
}

// Reads seconds, M:SS or H:MM:SS, with 0 for anything else: "1:02:03" is 3723. Only the first part
// may exceed 59, so "75:10" is 4510 but "1:75" is 0.
double music_duration(std::string_view text) {
  if (text.empty() || text.size() > 16 || text[0] < '0' || text[0] > '9') return 0;
  double total = 0;
  int parts = 0;
  size_t i = 0;
  while (true) {
    // Also catches a trailing or doubled colon, since each part needs at least one digit.
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return 0;
    double part = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++) part = part * 10 + (text[i] - '0');
    if (parts > 0 && part >= 60) return 0;
    total = total * 60 + part;
    parts++;
    if (i == text.size()) break;
    if (text[i] != ':' || parts == 3) return 0;
    i++;
  }
  return total > kSevenDays ? 0 : total;
}

std::vector<MusicItem> music_parse(std::string_view rss, const MusicHosts& hosts) {
  std::vector<MusicItem> items;
  // A feed with a document type or entity declaration yields no items at all, as only the fixed
  // entities are decoded here.
  if (rss.find("<!DOCTYPE") != std::string_view::npos || rss.find("<!ENTITY") != std::string_view::npos) return items;
  size_t at = 0;
  while (items.size() < kMusicMaxItems) {
    const size_t open = rss.find("<item>", at);
    if (open == std::string_view::npos) break;
    const size_t close = rss.find("</item>", open + 6);
    if (close == std::string_view::npos) break;
    // Moved on before the checks below, so that a skipped item is not found again.
    at = close + 7;
    const std::string_view item = rss.substr(open + 6, close - open - 6);
    const size_t enc = item.find("<enclosure");
    if (enc == std::string_view::npos) continue;
    const size_t attr = item.find("url=\"", enc + 10);
    if (attr == std::string_view::npos) continue;
    MusicItem m;
    if (!music_field(item, "title", kTitleBytes, m.title) || m.title.empty()) continue;
    const size_t from = attr + 5;
    const size_t quote = item.find('"', from);
    // A link that is too long is dropped, not cut like a title, because a shortened link would
    // lead elsewhere.
    if (quote == std::string_view::npos || quote == from || quote - from > kLinkBytes) continue;
    if (!music_audio_url(music_entities(item.substr(from, quote - from)), hosts, m.audio)) continue;
    // The first item with a given audio address wins. The addresses are compared after the rewrite
    // to https, so the http and https forms of one link are duplicates.
    if (std::any_of(items.begin(), items.end(), [&](const MusicItem& k) { return k.audio == m.audio; })) continue;
    std::string d;
    if (music_field(item, "itunes:duration", kDurationBytes, d)) m.duration = music_duration(d);
    // "Episode 12: Tides" gets the label "12: Tides" and episode 12. The title is already trimmed,
    // so something always follows the prefix and the label is not empty.
    m.label = m.title.starts_with("Episode ") ? m.title.substr(8) : m.title;
    m.episode = episode_of(m.label);
    items.push_back(std::move(m));
  }
  return items;
}

std::vector<MusicItem> music_feed_items(std::string_view body, const MusicHosts& hosts) {
  // A body of exactly kMusicMaxBody bytes is refused too, as is one that contains a zero byte.
  if (body.size() >= kMusicMaxBody || body.find('\0') != std::string_view::npos) return {};
  return music_parse(body, hosts);
}

}  // namespace panes

// The battery's reader checks: the JSON reader of outside data (what the browser reads of the
// DevTools replies), the address bar's reading of typed addresses and the music feed's reader.
#include <nlohmann/json.hpp>

#include <string>

#include "base/json.h"
#include "termapp/unit.h"
#include "termpanes/music_feed.h"
#include "termpanes/url.h"

namespace {

// The browser's replies nest a few levels; 65 nested arrays are read, 66 refused.
constexpr int kBrowserJsonDepth = 64;

std::optional<nlohmann::json> read_json(std::string_view text) {
  return base::jsonReadOutside(text, kBrowserJsonDepth, base::JsonDeep::refused);
}

int check_json(FILE* f) {
  static const char kDoc[] = "{\"a\":[1,\"x\\u00e9\",true,null],\"b\":{\"c\":\"\\ud83d\\ude00\",\"d\":-2.5e1}}";
  static_assert(sizeof kDoc - 1 == 65);
  bool ok = false;
  if (auto doc = read_json(kDoc); doc && doc->is_object()) {
    const auto a = doc->find("a");
    ok = a != doc->end() && a->is_array() && a->size() == 4 && (*a)[0].is_number() && (*a)[0] == 1 && (*a)[1] == "xé" &&
         (*a)[2] == true && (*a)[3].is_null();
    const auto b = doc->find("b");
    ok = ok && b != doc->end() && b->is_object() && b->contains("c") && (*b)["c"] == "\xf0\x9f\x98\x80" &&
         b->contains("d") && (*b)["d"].is_number() && (*b)["d"].get<double>() == -25;
  }
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  for (std::string_view bad :
       {std::string_view("{\"a\":1,}"), std::string_view("[1 2]"), std::string_view("{\"a\"}"),
        std::string_view("\"open"), std::string_view("[1]x"), std::string_view(""), std::string_view(deep)})
    ok = ok && !read_json(bad);
  fprintf(f, "%s json reads Chrome's replies and refuses malformed ones\n", unit_verdict(ok));
  return ok ? 0 : 1;
}

int check_addresses(FILE* f) {
  struct Row {
    const char* typed;
    const char* want;  // null: refused
  };
  const std::string search = std::string(panes::kSearch) + "hello+world";
  const Row urls[10] = {
      {"example.com", "https://example.com"},
      {"localhost:3000/x", "http://localhost:3000/x"},
      {"hello world", search.c_str()},
      {"javascript:alert(1)", nullptr},
      {"/home/you/x y.txt", "file:///home/you/x%20y.txt"},
      {"chrome://settings", "chrome://settings"},
      {"ftp://x", nullptr},
      {"", "vexmoor:welcome"},
      {"https://example.com/a b", "https://example.com/a b"},
      {"http://", nullptr},
  };
  bool ok = true;
  for (const Row& r : urls) {
    std::string out;
    bool taken = panes::wb_url(r.typed, out);
    bool good = r.want ? taken && out == r.want : !taken;
    if (good) continue;
    ok = false;
    fprintf(f, "     address %s -> %s\n", r.typed, taken ? out.c_str() : "(refused)");
  }
  fprintf(f, "%s browser addresses: hosts, searches, files; no scripts or other schemes\n", unit_verdict(ok));
  return ok ? 0 : 1;
}

int check_music_feed(FILE* f) {
  // The hosts the pane plays from, as its settings give them.
  const panes::MusicHosts hosts = panes::music_hosts();
  const std::string host = hosts.audio;
  const std::string feed =
      "<rss version=\"2.0\"><channel><title>Mixes</title>"
      "<item><title>Episode 7: A &amp; B</title><itunes:duration>1:02:03</itunes:duration>"
      "<enclosure url=\"http://" +
      host +
      "/m_7.mp3\" length=\"123\" type=\"audio/mpeg\"/></item>"
      "<item><title>Bad host</title><itunes:duration>61</itunes:duration>"
      "<enclosure url=\"https://elsewhere.invalid/m_8.mp3\" length=\"9\" type=\"audio/mpeg\"/></item>"
      "</channel></rss>";
  bool ok = true;
  auto note = [&](bool good, const char* what) {
    if (good) return;
    ok = false;
    fprintf(f, "     music %s\n", what);
  };
  const auto items = panes::music_parse(feed, hosts);
  note(items.size() == 1, "feed: not one episode");
  if (items.size() == 1) {
    note(items[0].title == "Episode 7: A & B", "feed: title");
    note(items[0].episode == 7, "feed: episode number");
    note(items[0].duration == 3723, "feed: duration");
    note(items[0].audio == "https://" + host + "/m_7.mp3", "feed: stream address");
  }
  std::string out;
  note(!panes::music_audio_url("https://user@" + host + "/m_7.mp3", hosts, out), "url: user part taken");
  note(!panes::music_audio_url("https://" + host + "/m_7.mp3?x=1", hosts, out), "url: query taken");
  note(!panes::music_audio_url("https://" + host + ":8/m_7.mp3", hosts, out), "url: port taken");
  note(panes::music_duration("61") == 61, "duration: 61");
  note(panes::music_duration("1:60") == 0, "duration: 1:60");
  note(panes::music_parse("<!DOCTYPE x><item></item>", hosts).empty(), "feed: a document type read");
  fprintf(f, "%s music feed: episodes, durations, only its own https streams\n", unit_verdict(ok));
  return ok ? 0 : 1;
}

}  // namespace

int unit_win_menu(FILE* f) { return check_json(f) + check_addresses(f) + check_music_feed(f); }

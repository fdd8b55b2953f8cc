/*
 * Checks the feed reader from raw text to finished items, without any network. Most cases build
 * small RSS strings with one helper and pass them to the parser, and the URL and duration rules
 * are also called directly through tables of input and wanted result. A refused document and a
 * refused item look alike to a caller, as a missing entry and not as an error, so the tests
 * compare list sizes before they look at fields. The last test changes process-wide environment
 * variables and clears them again.
 */
#include "termpanes/music_feed.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// Feed host first, then audio host. Neither has a port, so a stream address that names one does
// not match.
const panes::MusicHosts kHosts{"feed.test", "audio.test"};

// Puts the texts in unescaped, so a caller that wants a valid ampersand writes the entity itself.
// The length attribute stands before url, which makes the parser search for url and not take the
// first attribute.
std::string item(std::string_view title, std::string_view url, std::string_view duration = "") {
  std::string s = "<item><title>" + std::string(title) + "</title>";
  if (!duration.empty()) s += "<itunes:duration>" + std::string(duration) + "</itunes:duration>";
  return s + "<enclosure length=\"9\" url=\"" + std::string(url) + "\" type=\"audio/mpeg\"/></item>";
}

// The duration adds up as 1 * 3600 + 2 * 60 + 3 = 3723 seconds. The second item is well formed
// apart from its host, so a list of one shows that a foreign host costs that item and not the
// whole feed.
TEST(MusicFeed, TwoItemFeedKeepsTheOwnHostsStreamUpgraded) {
  const std::string rss = "<rss><channel><title>Mixes</title>" +
                          item("Episode 7: A &amp; B", "http://audio.test/m_7.mp3", "1:02:03") +
                          item("Bad host", "https://elsewhere.test/m_8.mp3", "61") + "</channel></rss>";
  auto items = panes::music_parse(rss, kHosts);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].title, "Episode 7: A & B");
  EXPECT_EQ(items[0].label, "7: A & B");
  EXPECT_EQ(items[0].episode, 7);
  EXPECT_EQ(items[0].duration, 3723);
  EXPECT_EQ(items[0].audio, "https://audio.test/m_7.mp3");
}

// The address is checked and rewritten in one step: http becomes https, while host and path keep
// their letter case. Host and extension are matched without regard to case, as the AUDIO.test row
// shows.
TEST(MusicFeed, StreamAddressesOnlyOnTheTwoHosts) {
  struct Case {
    const char* url;
    const char* want;  // null: refused
  } cases[] = {
      {"https://audio.test/a.mp3", "https://audio.test/a.mp3"},
      {"http://AUDIO.test/x/A.MP3", "https://AUDIO.test/x/A.MP3"},
      {"https://feed.test/m.mp3", "https://feed.test/m.mp3"},
      {"https://user@audio.test/a.mp3", nullptr},
      {"https://audio.test:8/a.mp3", nullptr},
      {"https://audio.test/a.mp3?x=1", nullptr},
      {"https://audio.test/a.mp3#t", nullptr},
      {"https://audio.test/a b.mp3", nullptr},
      {"https://audio.test/a\".mp3", nullptr},
      {"https://audio.test/a'.mp3", nullptr},
      {"https://audio.test/<a>.mp3", nullptr},
      {"https://audio.test/a.ogg", nullptr},
      {"https://audio.test/.mp3", "https://audio.test/.mp3"},
      {"https://audio.test", nullptr},
      {"ftp://audio.test/a.mp3", nullptr},
      {"https://audio.test.evil/a.mp3", nullptr},
      {"//audio.test/a.mp3", nullptr},
  };
  // A fresh output string for each case keeps one accepted address from showing up in the message
  // of the next.
  for (const Case& c : cases) {
    std::string out;
    const bool taken = panes::music_audio_url(c.url, kHosts, out);
    if (c.want) {
      EXPECT_TRUE(taken) << c.url;
      EXPECT_EQ(out, c.want) << c.url;
    } else {
      EXPECT_FALSE(taken) << c.url << " -> " << out;
    }
  }
  std::string out;
  // The scheme and host take 18 bytes and the path 1 + 377 + 4 = 382, which makes exactly 400. The
  // refused address below adds two more, for 402.
  const std::string path = "/" + std::string(377, 'a') + ".mp3";  // 400 bytes in all
  EXPECT_TRUE(panes::music_audio_url("https://audio.test" + path, kHosts, out));
  EXPECT_FALSE(panes::music_audio_url("https://audio.test/a" + path, kHosts, out)) << "over 400 bytes";
  // A host setting with a port is compared with it.
  const panes::MusicHosts local{"127.0.0.1:4443", "127.0.0.1:4443"};
  // The port belongs to the host text here: the same port passes, while a missing port or 4444 is
  // a different host.
  EXPECT_TRUE(panes::music_audio_url("https://127.0.0.1:4443/m_7.mp3", local, out));
  EXPECT_FALSE(panes::music_audio_url("https://127.0.0.1/m_7.mp3", local, out));
  EXPECT_FALSE(panes::music_audio_url("https://127.0.0.1:4444/m_7.mp3", local, out));
}

// Zero is the answer for unreadable or out-of-range text, so callers treat 0 as an unknown length.
// The upper bound is inclusive: 168 hours are 168 * 3600 = 604800 and pass, while 200 hours give
// 0. Minutes and seconds after a colon stop at 59, but a lone number of seconds may be larger,
// such as 100000.
TEST(MusicFeed, Durations) {
  struct Case {
    const char* text;
    double want;
  } cases[] = {
      {"61", 61},
      {"1:60", 0},
      {"10:00", 600},
      {"2:00:00", 7200},
      {"200:00:00", 0},
      {"168:00:00", 604800},
      {"abc", 0},
      {"12345678901234567", 0},
      {"", 0},
      {":10", 0},
      {"1:", 0},
      {"1:2:3:4", 0},
      {"1::2", 0},
      {" 61", 0},
      {"61 ", 0},
      {"0:59", 59},
      {"100000", 100000},
      {"1:05", 65},
      {"9999999999", 0},
      {"1:-5", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(panes::music_duration(c.text), c.want) << c.text;
}

TEST(MusicFeed, RefusedDocumentsAndRepeatedStreams) {
  EXPECT_TRUE(panes::music_parse("<!DOCTYPE x><item></item>", kHosts).empty());
  const std::string good = item("Episode 1", "https://audio.test/1.mp3");
  // The same item is accepted without the declaration in the next check, so the declaration alone
  // is what empties the list.
  EXPECT_TRUE(panes::music_parse("<!ENTITY x \"y\">" + good, kHosts).empty());
  EXPECT_EQ(panes::music_parse(good, kHosts).size(), 1u);
  // Items are told apart by their stream address, not their title, and the earlier one wins.
  auto twice = panes::music_parse(
      item("First", "https://audio.test/1.mp3") + item("Second", "https://audio.test/1.mp3"), kHosts);
  ASSERT_EQ(twice.size(), 1u);
  EXPECT_EQ(twice[0].title, "First");
  // A fetched body with a NUL byte or of 2 MiB is not read.
  EXPECT_TRUE(panes::music_feed_items(good + std::string(1, '\0'), kHosts).empty());
  std::string big = good;
  // Padding with spaces after the item changes the size and nothing the parser would pick up. The
  // limit is exclusive: a body of exactly kMusicMaxBody bytes is refused and one byte less is
  // read.
  big.resize(panes::kMusicMaxBody, ' ');
  EXPECT_TRUE(panes::music_feed_items(big, kHosts).empty());
  big.resize(panes::kMusicMaxBody - 1);
  EXPECT_EQ(panes::music_feed_items(big, kHosts).size(), 1u);
}

TEST(MusicFeed, TitlesEntitiesAndItemBounds) {
  // Gives the title when there is exactly one item, otherwise the count in brackets, so that "(0)"
  // means refused and a failure message still says how many came out.
  auto one = [](const std::string& rss) {
    auto items = panes::music_parse(rss, kHosts);
    return items.size() == 1 ? items[0].title : std::string("(") + std::to_string(items.size()) + ")";
  };
  EXPECT_EQ(one(item("<![CDATA[Episode 3: x & y]]>", "https://audio.test/3.mp3")), "Episode 3: x & y");
  // An entity the parser does not know, here &nbsp;, stays in the title as written and does not
  // spoil the item.
  EXPECT_EQ(one(item("It&#39;s &apos;on&apos; &nbsp; &quot;", "https://audio.test/3.mp3")), "It's 'on' &nbsp; \"");
  // Tab, carriage return and newline each become one space and the ends are trimmed, but runs
  // inside are not collapsed: the three control characters leave three spaces between a and b.
  EXPECT_EQ(one(item("  a\t\r\nb   c  ", "https://audio.test/3.mp3")), "a   b   c");
  // Entities are decoded once. A second pass would turn the result into a bare "<".
  EXPECT_EQ(one(item("&amp;lt;", "https://audio.test/3.mp3")), "&lt;");
  EXPECT_EQ(one(item(" ", "https://audio.test/3.mp3")), "(0)") << "an empty title";
  // A long title is cut to 183 bytes and the item is kept.
  EXPECT_EQ(one(item(std::string(300, 'x'), "https://audio.test/3.mp3")), std::string(183, 'x'));
  // The address is decoded before it is checked, so an escaped ampersand in the path is accepted
  // and comes out plain.
  EXPECT_EQ(one(item("t", "https://audio.test/a&amp;b.mp3")), "t");
  EXPECT_EQ(panes::music_parse(item("t", "https://audio.test/a&amp;b.mp3"), kHosts)[0].audio,
            "https://audio.test/a&b.mp3");
  // Nothing is read across an item's end.
  EXPECT_EQ(one("<item><enclosure url=\"https://audio.test/1.mp3\"/></item><title>x</title>"), "(0)");
  // The closing quote comes after </item>, so within the item the attribute has no end and the
  // address is not taken.
  EXPECT_EQ(one("<item><title>x</title><enclosure url=\"https://audio.test/1.mp3</item>\""), "(0)");
  EXPECT_EQ(one("<item><title>x</title><enclosure url=\"https://audio.test/1.mp3\"/>"), "(0)") << "no </item>";
  EXPECT_EQ(one("<item><title>x</title></item>"), "(0)") << "no enclosure";
  EXPECT_EQ(one("<item><title>x</title><enclosure url=\"\"/></item>"), "(0)");
}

// The label is the title without a leading "Episode ", matched with its capital letter. The number
// is read from what follows and lies between 0 and 100000; a negative, larger or overflowing one
// gives 0 but leaves the label text alone. So 0 can mean either episode zero or no usable number.
TEST(MusicFeed, LabelsAndEpisodeNumbers) {
  struct Case {
    const char* title;
    const char* label;
    int episode;
  } cases[] = {
      {"Episode 7: A", "7: A", 7},
      {"Episode 0: zero", "0: zero", 0},
      {"Episode 100001", "100001", 0},
      {"Episode 100000", "100000", 100000},
      {"episode 5", "episode 5", 0},
      {"Episode -3", "-3", 0},
      {"Episode +12 x", "+12 x", 12},
      {"Mix", "Mix", 0},
      {"Episode 99999999999999999999", "99999999999999999999", 0},
  };
  for (const Case& c : cases) {
    auto items = panes::music_parse(item(c.title, "https://audio.test/x.mp3", "x"), kHosts);
    ASSERT_EQ(items.size(), 1u) << c.title;
    EXPECT_EQ(items[0].label, c.label);
    EXPECT_EQ(items[0].episode, c.episode) << c.title;
    EXPECT_EQ(items[0].duration, 0) << "an unreadable duration";
  }
}

// The addresses differ as well as the titles, since repeated streams would be merged and the limit
// never reached. Counting from t0, the 512th item is t511.
TEST(MusicFeed, ListStopsAt512) {
  std::string rss;
  for (int i = 0; i < 600; i++)
    rss += item("t" + std::to_string(i), "https://audio.test/" + std::to_string(i) + ".mp3");
  auto items = panes::music_parse(rss, kHosts);
  ASSERT_EQ(items.size(), panes::kMusicMaxItems);
  EXPECT_EQ(items.back().title, "t511");
}

// The feed setting is an https origin, from which the host and port are kept, while the audio
// setting is a bare host with an optional port. A value that breaks its form falls back to the
// built-in host, for example a path, a user name, an empty port or port 99999.
TEST(MusicFeed, HostSettings) {
  struct Case {
    const char* feed;
    const char* audio;
    const char* want_feed;
    const char* want_audio;
  } cases[] = {
      {"https://127.0.0.1:4443", "127.0.0.1:4444", "127.0.0.1:4443", "127.0.0.1:4444"},
      {"http://127.0.0.1", "a/b", "musicforprogramming.net", "datashat.net"},
      {"https://x.test/rss.xml", "h:", "musicforprogramming.net", "datashat.net"},
      {"https://u@x.test", "x.test:99999", "musicforprogramming.net", "datashat.net"},
  };
  for (const Case& c : cases) {
    setenv("VEXMOOR_TERM_MUSIC_FEED", c.feed, 1);
    setenv("VEXMOOR_TERM_MUSIC_AUDIO_HOST", c.audio, 1);
    const auto h = panes::music_hosts();
    EXPECT_EQ(h.feed, c.want_feed) << c.feed;
    EXPECT_EQ(h.audio, c.want_audio) << c.audio;
  }
  // Both variables must be gone before the defaults are read below, and later tests in this
  // process would see them too.
  unsetenv("VEXMOOR_TERM_MUSIC_FEED");
  unsetenv("VEXMOOR_TERM_MUSIC_AUDIO_HOST");
  EXPECT_EQ(panes::music_feed_url(panes::music_hosts()), "https://musicforprogramming.net/rss.xml");
}

}  // namespace

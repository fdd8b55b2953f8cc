// What the music pane reads of its public mix feed: the RSS items it can play, each stream
// checked against the feed's own hosts, and the feed's duration texts. A plain forward scan of
// bounded copies, no XML parser: the feed is outside input.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"

namespace panes {

/// The feed's default hosts: the feed itself ("/rss.xml" on it) and the host of its audio files.
inline constexpr std::string_view kMusicFeedHost = "musicforprogramming.net";
inline constexpr std::string_view kMusicAudioHost = "datashat.net";
/// Most items a list keeps; a body this large or larger is never read.
inline constexpr size_t kMusicMaxItems = 512;
inline constexpr size_t kMusicMaxBody = 2 * 1024 * 1024;

/// The two hosts whose streams are played, each HOST or HOST:PORT, compared ignoring case.
struct MusicHosts {
  std::string feed = std::string(kMusicFeedHost);
  std::string audio = std::string(kMusicAudioHost);
};

/// The hosts of the settings `VEXMOOR_TERM_MUSIC_FEED` ("https://HOST[:PORT]") and
/// `VEXMOOR_TERM_MUSIC_AUDIO_HOST` ("HOST[:PORT]"); a value of another form keeps the default.
MusicHosts music_hosts();
/// The feed's address: "https://" + the feed host + "/rss.xml".
std::string music_feed_url(const MusicHosts& hosts);

/// One playable item. The audio address is its identity: lists are compared by it.
struct MusicItem {
  std::string audio;    // "https://" HOST PATH, at most 511 bytes
  std::string title;    // at most 183 bytes, entities decoded
  std::string label;    // the title without a leading "Episode "
  int episode = 0;      // the number the label starts with, 1..100000, else 0
  double duration = 0;  // seconds, 0 when unknown
};

/// The six entities decoded ("&amp;", "&lt;", "&gt;", "&quot;", "&apos;", "&#39;"; any other
/// ampersand stays), every byte below 0x21 a space, then the outer spaces dropped.
std::string music_entities(std::string_view text);
/// The stream address an enclosure link stands for, or false: http(s) on one of the two hosts
/// (no user, no other port), at most 400 bytes, a path ending in ".mp3" with no quote, angle
/// bracket, space, "#" or "?"; an http link is upgraded to https.
bool music_audio_url(std::string_view url, const MusicHosts& hosts, std::string& out);
/// Seconds of "S", "M:SS" or "H:MM:SS" (each part after the first below 60, at most 16 bytes,
/// at most seven days); 0 for anything else.
double music_duration(std::string_view text);
/// The playable items of an RSS text, first of each stream kept, at most 512; none for a
/// document that declares a document type or an entity.
std::vector<MusicItem> music_parse(std::string_view rss, const MusicHosts& hosts);
/// A fetched body's items: none for a body of 2 MiB or more or one holding a NUL byte.
std::vector<MusicItem> music_feed_items(std::string_view body, const MusicHosts& hosts);

/// One fetch of the feed ("Vexmoor Music/1.0", no redirects, a proxy from the environment):
/// its items, none for a failure, a status outside 2xx or a body that is not read.
std::vector<MusicItem> music_fetch(const base::Context& ctx, const MusicHosts& hosts);

}  // namespace panes

// The music pane's feed reader: whatever the bytes, a kept item has a non-empty title of at most
// 183 bytes with no control character and no outer space, a stream address that the stream rule
// takes again unchanged, a duration of at most seven days and no second item of its stream.
// The selector's low bits pick the reader.
#include <cstdio>
#include <cstdlib>
#include <set>

#include "fuzz_input.h"
#include "termpanes/music_feed.h"

namespace {

void check_clean(const std::string& s, size_t cap) {
  if (s.size() > cap) std::abort();
  for (char ch : s)
    if (static_cast<unsigned char>(ch) < 0x21 && ch != ' ') std::abort();
  if (!s.empty() && (s.front() == ' ' || s.back() == ' ')) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view in = fuzzin::text(data + 1, size - 1);
  const panes::MusicHosts hosts{"feed.test", "Audio.test:8443"};
  switch (data[0] % 4) {
    case 0: {
      std::set<std::string> seen;
      const auto items = panes::music_feed_items(in, hosts);
      if (items.size() > panes::kMusicMaxItems) std::abort();
      for (const panes::MusicItem& m : items) {
        if (m.title.empty()) std::abort();
        check_clean(m.title, 183);
        std::string again;
        if (!panes::music_audio_url(m.audio, hosts, again) || again != m.audio || !m.audio.starts_with("https://"))
          std::abort();
        if (!seen.insert(m.audio).second) std::abort();
        if (!(m.duration >= 0 && m.duration <= 604800)) std::abort();
        if (m.episode < 0 || m.episode > 100000) std::abort();
        if (!m.title.ends_with(m.label)) std::abort();
      }
      break;
    }
    case 1: check_clean(panes::music_entities(in), in.size()); break;
    case 2: {
      std::string out, again;
      if (!panes::music_audio_url(in, hosts, out)) break;
      if (out.size() > 511 || !panes::music_audio_url(out, hosts, again) || again != out) {
        std::fprintf(stderr, "not stable: [%s]\n", out.c_str());
        std::abort();
      }
      break;
    }
    default: {
      const double d = panes::music_duration(in);
      if (!(d >= 0 && d <= 604800)) std::abort();
      break;
    }
  }
  return 0;
}

/*
 * Gets the feed with one request and turns each failure into an empty list, which the pane's
 * catalogue_done takes as a failed refresh.
 */
#include <chrono>

#include "base/http.h"
#include "termpanes/music_feed.h"

namespace panes {

std::vector<MusicItem> music_fetch(const base::Context& ctx, const MusicHosts& hosts) {
  base::HttpRequest req;
  req.url = music_feed_url(hosts);
  req.headers = {{"User-Agent", "Vexmoor Music/1.0"}, {"Accept", "application/rss+xml, application/xml, text/xml"}};
  // Resolving, connecting, sending and receiving together.
  auto reply = base::httpDo(ctx, req, std::chrono::seconds(60), kMusicMaxBody);
  // A truncated body is refused whole, because its complete items would still parse and pass for
  // the full list.
  if (!reply || reply->status < 200 || reply->status > 299 || reply->truncated) return {};
  return music_feed_items(reply->body, hosts);
}

}  // namespace panes

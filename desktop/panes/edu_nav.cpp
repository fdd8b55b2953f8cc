// Where the RED UVE view may go: its own page, the video player in a frame, and nothing else;
// links elsewhere leave for the browser only when the person clicked them.
#include <string>

#include "edu.h"

namespace edu {

const char* const EDU_HOST = "learn.vexmoor.invalid";
const char* const EDU_PLAYER_HOST = "www.youtube-nocookie.com";

const std::string& edu_origin() {
  static const std::string o = std::string("vxm-edu://") + EDU_HOST + "/";
  return o;
}

}  // namespace edu

using namespace edu;

int desk_edu_message_allowed(const char* url) {
  if (!url) return 0;
  std::string_view u = url;
  if (!u.starts_with(edu_origin())) return 0;
  std::string_view rest = u.substr(edu_origin().size());
  if (rest.starts_with("index.html")) rest.remove_prefix(10);
  return rest.empty() || rest[0] == '#' ? 1 : 0;
}

int desk_edu_nav(const char* url, int kind) {
  if (!url) return 1;
  std::string_view u = url;
  if (u.starts_with(edu_origin())) return 1;
  std::string player = std::string("https://") + EDU_PLAYER_HOST + "/";
  if (kind == 0) {
    if (u.starts_with(player + "embed/") && url_ok(u)) return 0;
    return u == "about:blank" || u == "about:srcdoc" ? 0 : 1;
  }
  if (kind == -1 && u.starts_with(player)) return 1;
  return url_ok(u) ? 2 : 1;
}

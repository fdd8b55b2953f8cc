// The browser tools' client of the desktop's browser pane: the link on "web-pane.sock", the
// agent's browser state, the site and sensitive-action rules and the readings they share.
// Private to this folder (the tests, the fuzz targets and the benches reach it too).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "actjudge.h"
#include "base/error.h"
#include "mcp.h"
#include "plat/fd.h"

namespace vxm {

/// One link to the pane: requests one at a time, answers matched by id.
class wpConn {
 public:
  explicit wpConn(plat::Fd fd) : fd_(std::move(fd)) {}
  /// One request and its answer's members, or the error the agent reads.
  base::Result<nlohmann::json> call(const std::string& op, const nlohmann::json& params,
                                    std::chrono::milliseconds limit);
  void close();
  /// Whether the pane said at its greeting that it asks the person before every sensitive
  /// action itself, in its own words.
  bool paneAsks() const { return asks_; }

 private:
  friend base::Result<std::shared_ptr<wpConn>> wpDial(const std::string& path);
  enum class got { line, timeout, gone };
  got readLine(std::chrono::steady_clock::time_point until, std::string& line);

  std::mutex mu_;
  plat::Fd fd_;
  std::string buf_;
  size_t scanned_ = 0;
  int64_t next_ = 0;
  bool asks_ = false;
};

/// Connects to the pane and greets it.
base::Result<std::shared_ptr<wpConn>> wpDial(const std::string& path);

/// An object's member; null when it is missing or `r` is no object.
const nlohmann::json& webMember(const nlohmann::json& r, const char* key);
/// A member read as a number: a JSON number, or a text holding a finite decimal; else `def`.
double wnum(const nlohmann::json& v, double def);
/// A number as %g writes it: shortest form, exponent from a million up and below 0.0001.
std::string gnum(double d);
/// A time limit as the agent reads it ("5s", "2m10s").
std::string limitText(std::chrono::milliseconds d);
/// The first n-1 code points and "…" for a text longer than n code points.
std::string cutText(std::string_view s, size_t n);

/// The site a URL belongs to, as the allow list keys it.
std::string webOrigin(std::string_view url);
/// Whether an origin is this computer's own.
bool webLoopback(std::string_view origin);

/// The scroll call's script up to its four numbers (x, y, dx, dy) and ")".
inline constexpr const char* kWebScrollScript =
    "(function(x,y,dx,dy){var d=document,root=d.documentElement,el=d.elementFromPoint(x,y),box=null;"
    "for(;el&&el!==d.body&&el!==root;el=el.parentElement){if(el.scrollHeight>el.clientHeight+2&&"
    "/auto|scroll/.test(getComputedStyle(el).overflowY)){box=el;break;}}"
    "if(box)box.scrollBy(dx,dy);else window.scrollBy(dx,dy);"
    "return [Math.round(window.scrollY),Math.round(root.scrollHeight-window.innerHeight)];})(";

/// One key spec read: the key value, what it types and the modifier bits.
struct webKey {
  std::string key, text;
  int mods = 0;
};
base::Result<webKey> webParseKey(std::string_view spec);

/// The allow file's path in the config folder.
std::string webAllowPath();
/// The allow file's text for these origins.
std::string webAllowText(const std::map<std::string, bool>& allow);
/// The origins an allow file's text holds (none for a text that does not parse).
std::map<std::string, bool> webAllowRead(std::string_view text);

/// The agent's browser over a greeted link: label as the person reads it, the desk tab id as
/// text. Never-ask and the allow list are read now.
std::shared_ptr<browserWeb> newWebAgent(std::shared_ptr<wpConn> link, const std::string& label,
                                        const std::string& termText);

}  // namespace vxm

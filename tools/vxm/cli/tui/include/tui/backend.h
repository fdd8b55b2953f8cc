// Everything the full-screen client shows comes through `tuiBackend`: the box's sessions and
// chats over vxmd1, and the service's people, direct messages, mail, calendar, session
// preferences and theme. `liveBackend` is the one that speaks to the network.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "box/box.h"
#include "tui/tui.h"

namespace vxm {

struct client;

// ---- records of the service ----

struct tuiPerson {
  std::string ID, Name, Handle;
  bool Online = false;
  int64_t LastSeen = 0;
  bool Waiting = false, Active = false;
};
struct tuiMsg {
  int64_t ID = 0;
  std::string Name, Kind, Body;
  int64_t Created = 0;
};
struct tuiMailThread {
  std::string ID, Subject, Snippet;
  int64_t At = 0, N = 0;
  bool Unread = false, Starred = false;
  std::vector<std::string> People;
};
struct tuiMailAddr {
  std::string N, A;
};
struct tuiMailMsg {
  std::string ID, Dir;
  tuiMailAddr From;
  std::vector<tuiMailAddr> To, Cc;
  std::string ReplyTo, Subject;
  int64_t At = 0;
  std::string Text;
};
struct tuiMailFull {
  std::string ID, Subject, Me;
  std::vector<tuiMailMsg> Messages;
};
struct tuiCalEvent {
  std::string Key, Kind, Title;
  bool AllDay = false;
  std::string Date;
  int64_t Days = 0, Start = 0, End = 0;
  std::string Place;
};

// Readers of the service's answers, field by field: a missing or mistyped field is empty.
tuiPerson personFrom(const nlohmann::json& v);
tuiMsg msgFrom(const nlohmann::json& v);
tuiMailThread mailThreadFrom(const nlohmann::json& v);
tuiMailFull mailFullFrom(const nlohmann::json& v);
tuiCalEvent calEventFrom(const nlohmann::json& v);
/// The people of every pod: the first of each id and handle, online people first (stable).
std::vector<tuiPerson> mergePeople(const nlohmann::json& answer);
/// A person's name longer than this is cut at a character and ends in "…".
inline constexpr size_t kPersonNameMax = 4096;
/// How much of the people list's reply is read.
inline constexpr size_t kPeopleReplyMax = 16u << 20;

/// The session preferences the person's apps share. `raw` holds every key as received, so a
/// key this client does not know survives a save.
struct tuiPrefs {
  std::vector<std::string> Pins;
  std::map<std::string, std::string> Names;
  std::vector<std::string> Archived, Collapsed;
  std::map<std::string, nlohmann::json> raw;
};
/// From the bytes of the "prefs" value; bytes that are not an object give empty preferences.
tuiPrefs decodePrefs(std::string_view bytes);
/// The compact JSON sent back, keys sorted, the four edited keys from the fields.
std::string encodePrefs(const tuiPrefs& p);

/// "nonce" of a mail: nanoseconds since the epoch in base 36.
std::string mailNonce(std::chrono::system_clock::time_point t);
/// YYYY-MM-DD of a point in the local zone.
std::string localDate(std::chrono::system_clock::time_point t);
/// The local zone's name: TZ when it names a zone, else the zone file /etc/localtime points
/// to, else empty.
std::string localZoneName();

// ---- the box ----

/// One row of the session list.
struct tuiSession {
  std::string ID, Name, Title, State, Parent;
  double Last = 0;
  int64_t Turns = 0, Termq = 0;
};
/// A SESSION frame as a row: numbers that cannot be read are 0, and "fork_of" stands in for an
/// empty "parent".
tuiSession sessionFrom(const frameKeys& keys);
/// "n" of a LIST answer: 0 when missing or not a number; an error above 100000.
base::Result<int64_t> listCount(const frameKeys& keys);

/// One event of an open chat.
struct tuiEvent {
  std::string kind;
  frameKeys keys;
  std::string payload;
  bool replay = false;
};
using eventFn = std::function<void(const tuiEvent&)>;

/// The decoded payload of a step event.
struct stepInfo {
  std::string Type, Name, Input, Text;
};
/// A JSON object with "type", "name", "input", "text" (keys in any letter case; the input
/// trimmed); false for anything else.
bool parseStep(std::string_view payload, stepInfo& out);

/// An open chat as a view sees it.
class tuiLink {
 public:
  virtual ~tuiLink() = default;
  virtual base::Error Turn(const std::string& text) = 0;
  virtual base::Error Cancel() = 0;
  virtual void Close() = 0;
};

/// The client's data operations.
class tuiBackend {
 public:
  using ctx_t = const base::Context&;
  virtual ~tuiBackend() = default;
  virtual base::Result<std::string> Account(ctx_t ctx) = 0;
  virtual base::Result<std::vector<tuiCalEvent>> Calendar(ctx_t ctx, std::chrono::system_clock::time_point from,
                                                          std::chrono::system_clock::time_point to) = 0;
  virtual base::Result<std::string> DM(ctx_t ctx, const std::string& person) = 0;
  virtual base::Error Kill(ctx_t ctx, const std::string& id) = 0;
  virtual base::Error MailAct(ctx_t ctx, const std::vector<std::string>& threads, const std::string& op) = 0;
  virtual base::Result<std::pair<bool, std::string>> MailOn(ctx_t ctx) = 0;
  virtual base::Error MailSend(ctx_t ctx, const std::vector<std::string>& to, const std::string& subject,
                               const std::string& text, const std::string& replyTo) = 0;
  virtual base::Result<tuiMailFull> MailThread(ctx_t ctx, const std::string& id) = 0;
  virtual base::Result<std::vector<tuiMailThread>> MailThreads(ctx_t ctx, const std::string& box) = 0;
  virtual base::Result<std::vector<tuiMsg>> Messages(ctx_t ctx, const std::string& chat, int64_t after, bool wait) = 0;
  virtual base::Result<std::pair<std::string, std::shared_ptr<tuiLink>>> Open(ctx_t ctx, const std::string& id,
                                                                              eventFn ev,
                                                                              std::function<void()> reset) = 0;
  virtual base::Result<std::vector<tuiPerson>> People(ctx_t ctx) = 0;
  /// On failure the preferences are still usable (empty) and come with the error.
  virtual std::pair<tuiPrefs, base::Error> Prefs(ctx_t ctx) = 0;
  virtual base::Error SavePrefs(ctx_t ctx, const tuiPrefs& p) = 0;
  virtual base::Error Send(ctx_t ctx, const std::string& chat, const std::string& text) = 0;
  virtual base::Result<std::vector<tuiSession>> Sessions(ctx_t ctx) = 0;
  virtual base::Result<themeValue> Theme(ctx_t ctx, const std::string& themeID, const std::string& scheme) = 0;
};

/// How long one control-link request may take, the n session rows of LIST included.
inline constexpr auto kControlDeadline = std::chrono::seconds(30);

class liveBackend : public tuiBackend {
 public:
  explicit liveBackend(client& c) : c_(c) {}
  ~liveBackend() override;

  base::Result<std::string> Account(ctx_t ctx) override;
  base::Result<std::vector<tuiCalEvent>> Calendar(ctx_t ctx, std::chrono::system_clock::time_point from,
                                                  std::chrono::system_clock::time_point to) override;
  base::Result<std::string> DM(ctx_t ctx, const std::string& person) override;
  base::Error Kill(ctx_t ctx, const std::string& id) override;
  base::Error MailAct(ctx_t ctx, const std::vector<std::string>& threads, const std::string& op) override;
  base::Result<std::pair<bool, std::string>> MailOn(ctx_t ctx) override;
  base::Error MailSend(ctx_t ctx, const std::vector<std::string>& to, const std::string& subject,
                       const std::string& text, const std::string& replyTo) override;
  base::Result<tuiMailFull> MailThread(ctx_t ctx, const std::string& id) override;
  base::Result<std::vector<tuiMailThread>> MailThreads(ctx_t ctx, const std::string& box) override;
  base::Result<std::vector<tuiMsg>> Messages(ctx_t ctx, const std::string& chat, int64_t after, bool wait) override;
  base::Result<std::pair<std::string, std::shared_ptr<tuiLink>>> Open(ctx_t ctx, const std::string& id, eventFn ev,
                                                                      std::function<void()> reset) override;
  base::Result<std::vector<tuiPerson>> People(ctx_t ctx) override;
  std::pair<tuiPrefs, base::Error> Prefs(ctx_t ctx) override;
  base::Error SavePrefs(ctx_t ctx, const tuiPrefs& p) override;
  base::Error Send(ctx_t ctx, const std::string& chat, const std::string& text) override;
  base::Result<std::vector<tuiSession>> Sessions(ctx_t ctx) override;
  base::Result<themeValue> Theme(ctx_t ctx, const std::string& themeID, const std::string& scheme) override;

  client& cl() { return c_; }

 private:
  /// One request on the control link, dialled when absent and redialled once after a break.
  base::Error control(ctx_t ctx, const std::function<base::Error(vxmd&)>& req);
  base::Error social(ctx_t ctx, std::string_view method, const std::string& path, const nlohmann::json* body,
                     nlohmann::json* out);

  client& c_;
  std::mutex mu_;
  std::unique_ptr<vxmd> ctl_;
  base::Context ctlCtx_ = base::Context::background();
  base::CancelFunc ctlCancel_;
};

/// The stream and HELLO of one link, with the client name "vxm-tui".
base::Result<std::unique_ptr<vxmd>> dialVxmd(client& c, const base::Context& ctx);

}  // namespace vxm

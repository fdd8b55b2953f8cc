// The service side of the client's back end: one JSON request per operation, answers read
// field by field, and the session preferences' codec, which never loses a key it does not know.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/json.h"
#include "base/text.h"
#include "core/client.h"
#include "core/exitcode.h"
#include "core/login.h"
#include "core/service.h"
#include "plat/fs.h"
#include "plat/sysinfo.h"
#include "tui/backend.h"

namespace vxm {

namespace {

using json = nlohmann::json;

// A key that is missing, a value that is not text and a v that is not an object all read as empty
// text, so callers cannot tell them from a text that is really empty.
std::string str(const json& v, const char* key) {
  if (!v.is_object()) return {};
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t num(const json& v, const char* key) {
  if (!v.is_object()) return 0;
  auto it = v.find(key);
  if (it == v.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) {
    double d = it->get<double>();
    // Casting a double outside int64_t's range is undefined, so such values become 0. NaN fails
    // both comparisons and ends as 0 too.
    return d > -9e18 && d < 9e18 ? static_cast<int64_t>(d) : 0;
  }
  return 0;
}

// Only a JSON true counts: 1, "true" and a missing key are all false. Where an absent key must
// mean yes, as in MailOn, this reader does not fit.
bool flag(const json& v, const char* key) {
  if (!v.is_object()) return false;
  auto it = v.find(key);
  return it != v.end() && it->is_boolean() && it->get<bool>();
}

// The result refers into v, or to one shared null that outlives every call, so v must stay alive
// while it is used. Because that null is no object, nested lookups and the readers here take it
// without a check and give their empty values.
const json& member(const json& v, const char* key) {
  static const json none;
  if (!v.is_object()) return none;
  auto it = v.find(key);
  return it == v.end() ? none : *it;
}

// Elements that are not text are skipped, so the result can be shorter than the array. Anything
// but an array gives an empty list.
std::vector<std::string> strings(const json& v) {
  std::vector<std::string> out;
  if (v.is_array())
    for (const auto& s : v)
      if (s.is_string()) out.push_back(s.get<std::string>());
  return out;
}

tuiMailAddr addrFrom(const json& v) { return {str(v, "n"), str(v, "a")}; }

// Unlike strings(), this keeps one entry per element: an element that is not an object becomes an
// address with both parts empty.
std::vector<tuiMailAddr> addrs(const json& v) {
  std::vector<tuiMailAddr> out;
  if (v.is_array())
    for (const auto& a : v) out.push_back(addrFrom(a));
  return out;
}

// Calls from once per element, in order, and drops none, so a malformed element still yields an
// item with empty fields. A missing array, passed on as member()'s null, gives an empty list.
template <class T, class F>
std::vector<T> listOf(const json& v, F from) {
  std::vector<T> out;
  if (v.is_array())
    for (const auto& e : v) out.push_back(from(e));
  return out;
}

// Errors that are not an apiError give a null pointer here and so are no 404.
bool is404(const base::Error& err) {
  auto* a = base::as<apiError>(err);
  return a && a->Status == 404;
}

// A zone name as the service understands it: "Area/Place" or a plain name of letters.
bool zoneLike(std::string_view z) {
  // The cast matters: isalpha is undefined for a negative char, which a byte of 0x80 or more can
  // be.
  if (z.empty() || z.size() > 64 || !std::isalpha(static_cast<unsigned char>(z[0]))) return false;
  bool slash = false, letters = true;
  for (char ch : z) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (ch == '/') slash = true;
    else if (!std::isalpha(c)) letters = false;
    if (!std::isalnum(c) && std::string_view("/_-+").find(ch) == std::string_view::npos) return false;
  }
  // "Europe/Paris" passes by its slash and "UTC" by being all letters. "CET-1CEST" has neither, so
  // a TZ that spells out a rule is not taken for a name.
  return (slash || letters) && z.find("..") == std::string_view::npos;
}

}  // namespace

tuiPerson personFrom(const json& v) {
  // The values are matched to the struct's fields by position, so this order must follow its
  // declaration. The same holds for the other decoders below.
  tuiPerson p{str(v, "id"),        str(v, "name"),     str(v, "handle"), flag(v, "online"),
              num(v, "last_seen"), flag(v, "waiting"), flag(v, "active")};
  // A name is only shown; one of megabytes would be carried through every frame.
  if (p.Name.size() > kPersonNameMax) {
    // The byte at k is the first one cut off. While it is a UTF-8 continuation byte the cut moves
    // back, so a character is dropped whole: if a two-byte one starts at kPersonNameMax - 1, k
    // steps back by one. The ellipsis then adds three bytes.
    size_t k = kPersonNameMax;
    while (k > 0 && (static_cast<unsigned char>(p.Name[k]) & 0xC0) == 0x80) k--;
    p.Name.resize(k);
    p.Name += "\u2026";
  }
  return p;
}

tuiMsg msgFrom(const json& v) {
  return {num(v, "id"), str(v, "name"), str(v, "kind"), str(v, "body"), num(v, "created")};
}

tuiMailThread mailThreadFrom(const json& v) {
  return {str(v, "id"), str(v, "subject"), str(v, "snippet"),  num(v, "at"),
          num(v, "n"),  flag(v, "unread"), flag(v, "starred"), strings(member(v, "people"))};
}

tuiMailFull mailFullFrom(const json& v) {
  tuiMailFull f{str(v, "id"), str(v, "subject"), str(v, "me"), {}};
  f.Messages = listOf<tuiMailMsg>(member(v, "messages"), [](const json& m) {
    return tuiMailMsg{str(m, "id"),           str(m, "dir"),          addrFrom(member(m, "from")),
                      addrs(member(m, "to")), addrs(member(m, "cc")), str(m, "reply_to"),
                      str(m, "subject"),      num(m, "at"),           str(m, "text")};
  });
  return f;
}

tuiCalEvent calEventFrom(const json& v) {
  return {str(v, "key"),  str(v, "kind"),  str(v, "title"), flag(v, "all_day"), str(v, "date"),
          num(v, "days"), num(v, "start"), num(v, "end"),   str(v, "place")};
}

// Flattens the people of all pods into one list. Someone in several pods is kept as first met,
// with that entry's flags.
std::vector<tuiPerson> mergePeople(const json& answer) {
  std::vector<tuiPerson> out;
  std::set<std::string> seen;
  const json& pods = member(answer, "pods");
  if (pods.is_array())
    for (const auto& pod : pods) {
      const json& people = member(pod, "people");
      if (!people.is_array()) continue;
      for (const auto& p : people) {
        tuiPerson person = personFrom(p);
        // The two texts with a separator that neither may hold, so "a"+"bc" is not "ab"+"c".
        if (seen.insert(person.ID + '\0' + person.Handle).second) out.push_back(std::move(person));
      }
    }
  // Online people come first; the stable form keeps the order of the answer within both halves.
  std::stable_partition(out.begin(), out.end(), [](const tuiPerson& p) { return p.Online; });
  return out;
}

// Bytes that do not parse, or are not an object, give empty preferences and no error. raw takes
// every top-level key, including those decoded below, so that encodePrefs can write back the ones
// this client does not use.
tuiPrefs decodePrefs(std::string_view bytes) {
  tuiPrefs p;
  auto v = base::jsonParse(bytes);
  if (!v || !v->is_object()) return p;
  for (auto& [k, val] : v->items()) p.raw[k] = val;
  p.Pins = strings(member(*v, "pins"));
  p.Archived = strings(member(*v, "archived"));
  p.Collapsed = strings(member(*v, "collapsed"));
  const json& names = member(*v, "names");
  if (names.is_object())
    for (auto& [k, val] : names.items())
      if (val.is_string()) p.Names[k] = val.get<std::string>();
  return p;
}

// raw goes in first and the decoded fields then overwrite their keys. In the other order the old
// values in raw would undo the user's changes.
std::string encodePrefs(const tuiPrefs& p) {
  json out = json::object();
  for (const auto& [k, v] : p.raw) out[k] = v;
  out["pins"] = p.Pins;
  out["archived"] = p.Archived;
  out["collapsed"] = p.Collapsed;
  out["names"] = json::object();
  for (const auto& [k, v] : p.Names) out["names"][k] = v;
  // Added only when raw has no such key, so folders already stored pass through unchanged.
  if (!out.contains("folders")) out["folders"] = json::array();
  return base::jsonEncode(out);
}

// The time in nanoseconds since the epoch, in base 36. Digits come out lowest first and are
// therefore put in at the front: 37 gives "1", then "1" before it, so "11". The loop runs at least
// once, so 0 gives "0", as does a time before the epoch.
std::string mailNonce(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  uint64_t n = ns < 0 ? 0 : static_cast<uint64_t>(ns);
  std::string out;
  do {
    out.insert(out.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[n % 36]);
    n /= 36;
  } while (n);
  return out;
}

std::string localDate(std::chrono::system_clock::time_point t) {
  std::tm tm{};
  if (!plat::localTime(std::chrono::system_clock::to_time_t(t), tm)) return "1970-01-01";
  // tm counts years from 1900 and months from 0: 125, 0 and 5 become "2025-01-05".
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// TZ wins when it holds a zone name, with or without the leading colon; otherwise the target of
// /etc/localtime is tried. An empty result means unknown, and Calendar then sends no tz.
std::string localZoneName() {
  std::string tz = plat::getEnv("TZ");
  if (base::hasPrefix(tz, ":")) tz.erase(0, 1);
  if (zoneLike(tz)) return tz;
  std::error_code ec;
  // With ec, a missing file or one that is no symlink is reported there instead of thrown.
  std::string target = std::filesystem::read_symlink("/etc/localtime", ec).string();
  size_t at = ec ? std::string::npos : target.find("zoneinfo/");
  if (at == std::string::npos) return {};
  // 9 is the length of "zoneinfo/": "/usr/share/zoneinfo/Europe/Paris" leaves "Europe/Paris".
  std::string z = target.substr(at + 9);
  return zoneLike(z) ? z : std::string();
}

// ---- the operations ----

base::Error liveBackend::social(ctx_t ctx, std::string_view method, const std::string& path, const json* body,
                                json* out) {
  return socialCLI{c_}.call(ctx, method, path, body, out);
}

base::Result<std::string> liveBackend::Account(ctx_t ctx) {
  account a;
  auto raw = me(c_, ctx, a);
  if (!raw) return std::unexpected(raw.error());
  return a.git_user.empty() ? a.email : a.git_user;
}

// The error tells a failed read from an account with nothing stored: both come with empty
// preferences, but only the failure sets it.
std::pair<tuiPrefs, base::Error> liveBackend::Prefs(ctx_t ctx) {
  json out;
  if (auto err = social(ctx, "GET", "/api/session-prefs", nullptr, &out)) return {tuiPrefs{}, err};
  const json& prefs = member(out, "prefs");
  if (prefs.is_null()) return {tuiPrefs{}, {}};
  return {decodePrefs(base::jsonEncode(prefs)), {}};
}

// The body is built by encodePrefs and parsed back, so what is sent has the unknown keys from
// p.raw as well. Preferences not filled by decodePrefs have none to send.
base::Error liveBackend::SavePrefs(ctx_t ctx, const tuiPrefs& p) {
  auto body = base::jsonParse(encodePrefs(p));
  if (!body) return body.error();
  return social(ctx, "PUT", "/api/session-prefs", &*body, nullptr);
}

base::Result<std::vector<tuiPerson>> liveBackend::People(ctx_t ctx) {
  json out;
  // One person's oversized name must not lose the whole list: the reply is read further than
  // other calls read and the name is cut where it is decoded.
  if (auto err = socialCLI{c_, kPeopleReplyMax}.call(ctx, "GET", "/api/pod", nullptr, &out)) {
    // A 404 is taken as having no people, not as a failure.
    if (is404(err)) return std::vector<tuiPerson>{};
    return std::unexpected(err);
  }
  return mergePeople(out);
}

base::Result<std::string> liveBackend::DM(ctx_t ctx, const std::string& person) {
  json body = {{"with", person}}, out;
  if (auto err = social(ctx, "POST", "/api/pod/dm", &body, &out)) return std::unexpected(err);
  // An answer without a text "chat" gives an empty id, not an error.
  return str(out, "chat");
}

base::Result<std::vector<tuiMsg>> liveBackend::Messages(ctx_t ctx, const std::string& chat, int64_t after, bool wait) {
  std::string path = "/api/social/chats/" + base::pathSegmentEscape(chat) + "/messages?after=" + std::to_string(after);
  if (wait) path += "&wait=25";
  json out;
  if (auto err = social(ctx, "GET", path, nullptr, &out)) return std::unexpected(err);
  return listOf<tuiMsg>(member(out, "messages"), msgFrom);
}

base::Error liveBackend::Send(ctx_t ctx, const std::string& chat, const std::string& text) {
  json body = {{"body", text}};
  return social(ctx, "POST", "/api/social/chats/" + base::pathSegmentEscape(chat) + "/messages", &body, nullptr);
}

base::Result<std::pair<bool, std::string>> liveBackend::MailOn(ctx_t ctx) {
  // The people calls' rule for paths ending in "/me" (a 404 is "people and sharing are not
  // turned on") is not mail's: here a 404 only says that mail is off, so the call is made with
  // the same one retry after a 401 but keeps the service's answer.
  json out;
  auto tok = accessToken(c_, ctx, "");
  if (!tok) return std::unexpected(tok.error());
  base::Error err = call(c_, ctx, "GET", "/api/mail/me", *tok, nullptr, &out);
  // Only the first 401 leads here, and the refused token is handed to accessToken this time. A
  // second 401 is returned as an error below.
  if (auto* a = base::as<apiError>(err); a && a->Status == 401) {
    auto again = accessToken(c_, ctx, *tok);
    if (!again) return std::unexpected(again.error());
    err = call(c_, ctx, "GET", "/api/mail/me", *again, nullptr, &out);
  }
  if (err) {
    if (is404(err)) return std::pair<bool, std::string>{false, ""};
    return std::unexpected(err);
  }
  // A service that answers has mail unless it says plainly that it is off.
  auto on = out.is_object() ? out.find("on") : out.end();
  // {"on": false} is off, while {}, {"on": 0} and an answer that is no object are on. The object
  // test is repeated so that the iterator is read only when it came from a lookup.
  bool off = out.is_object() && on != out.end() && on->is_boolean() && !on->get<bool>();
  return std::pair<bool, std::string>{!off, off ? std::string() : str(out, "address")};
}

base::Result<std::vector<tuiMailThread>> liveBackend::MailThreads(ctx_t ctx, const std::string& box) {
  json out;
  if (auto err = social(ctx, "GET", "/api/mail/threads?box=" + base::queryEscape(box) + "&n=50", nullptr, &out))
    return std::unexpected(err);
  return listOf<tuiMailThread>(member(out, "threads"), mailThreadFrom);
}

base::Result<tuiMailFull> liveBackend::MailThread(ctx_t ctx, const std::string& id) {
  json out;
  if (auto err = social(ctx, "GET", "/api/mail/thread/" + base::pathSegmentEscape(id) + "?html=0", nullptr, &out))
    return std::unexpected(err);
  return mailFullFrom(out);
}

base::Error liveBackend::MailAct(ctx_t ctx, const std::vector<std::string>& threads, const std::string& op) {
  json body = {{"threads", threads}, {"op", op}};
  return social(ctx, "POST", "/api/mail/act", &body, nullptr);
}

base::Error liveBackend::MailSend(ctx_t ctx, const std::vector<std::string>& to, const std::string& subject,
                                  const std::string& text, const std::string& replyTo) {
  // The nonce is taken from the clock inside each call, so calling again with the same text makes
  // a new request, not a repeat of the first.
  json body = {
      {"to", to}, {"subject", subject}, {"text", text}, {"nonce", mailNonce(std::chrono::system_clock::now())}};
  // A new message leaves the key out altogether instead of sending it empty.
  if (!replyTo.empty()) body["reply_to"] = replyTo;
  return social(ctx, "POST", "/api/mail/send", &body, nullptr);
}

base::Result<std::vector<tuiCalEvent>> liveBackend::Calendar(ctx_t ctx, std::chrono::system_clock::time_point from,
                                                             std::chrono::system_clock::time_point to) {
  // Both ends are sent as local calendar dates, so their time of day has no effect.
  std::string path = "/api/cal?from=" + localDate(from) + "&to=" + localDate(to);
  if (std::string zone = localZoneName(); !zone.empty()) path += "&tz=" + base::queryEscape(zone);
  json out;
  if (auto err = social(ctx, "GET", path, nullptr, &out)) {
    if (is404(err)) return std::vector<tuiCalEvent>{};
    return std::unexpected(err);
  }
  return listOf<tuiCalEvent>(member(out, "events"), calEventFrom);
}

base::Result<themeValue> liveBackend::Theme(ctx_t ctx, const std::string& themeID, const std::string& scheme) {
  return themeCall(c_, ctx, themeID, scheme);
}

}  // namespace vxm

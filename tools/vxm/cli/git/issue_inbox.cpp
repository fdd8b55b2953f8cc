// The issue inbox's imports: shared texts and files as one multipart form, and chat exports
// sent whole for the service to read.
#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/form.h"
#include "base/http.h"
#include "base/json.h"
#include "base/text.h"
#include "core/client.h"
#include "core/exitcode.h"
#include "core/service.h"
#include "git/git.h"
#include "git/project.h"
#include "git/projects.h"
#include "hosttools/hosttools.h"
#include "hosttools/judge.h"
#include "inbox.h"
#include "projcmd.h"

namespace vxm {

namespace {

using json = nlohmann::json;
using words_t = std::vector<std::string>;

// Passed to httpDo by rawOnce as the limit for one answer: 32 << 20 is 33,554,432 bytes.
constexpr size_t kAnswerMost = size_t(32) << 20;
constexpr size_t kExportMost = size_t(64) << 20;

// An error here means that no reply came back. A reply of any status, 401 and 500 included, counts
// as success and lands in reply, so callRaw has to look at reply.status itself.
base::Error rawOnce(client& c, const base::Context& ctx, const std::string& path, const std::string& type,
                    const std::string& token, const std::string& body, base::HttpReply& reply) {
  // The token becomes part of a header line, where a line break would end the header early. The
  // check comes before the request is built, so a bad token never reaches httpDo.
  if (!tokenUsable(token))
    return base::newError("the bearer token holds spaces or control characters; it was not sent");
  base::HttpRequest req;
  req.method = "POST";
  req.url = c.server + path;
  req.headers = {{"Accept", "application/json"},
                 {"User-Agent", userAgent()},
                 {"Content-Type", type},
                 {"Authorization", "Bearer " + token}};
  req.body = body;
  req.hasBody = true;
  // c.http may be null; the request then gets 30 seconds.
  auto timeout = c.http ? std::chrono::duration_cast<std::chrono::milliseconds>(c.http->timeout)
                        : std::chrono::milliseconds(30000);
  auto r = base::httpDo(ctx, req, timeout, kAnswerMost);
  if (!r) return r.error();
  reply = std::move(*r);
  return {};
}

// Status is set in every case, but Code and Message only when the body is a JSON object that holds
// them as strings. An HTML error page therefore still gives a usable error with the bare status.
base::Error refusalOf(const base::HttpReply& reply) {
  auto e = std::make_shared<apiError>();
  e->Status = reply.status;
  if (auto v = base::jsonParse(reply.body); v && v->is_object()) {
    if (auto it = v->find("error"); it != v->end() && it->is_string()) e->Code = it->get<std::string>();
    if (auto it = v->find("message"); it != v->end() && it->is_string()) e->Message = it->get<std::string>();
  }
  return base::Error(std::move(e));
}

// One authenticated POST of raw bytes, once more with a fresh token after a 401.
base::Error callRaw(client& c, const base::Context& ctx, const std::string& path, const std::string& type, json* answer,
                    const std::string& body) {
  auto tok = accessToken(c, ctx, "");
  if (!tok) return tok.error();
  base::HttpReply reply;
  if (auto e = rawOnce(c, ctx, path, type, *tok, body, reply)) return e;
  // The refused token is handed to accessToken so that a different one can be fetched. There is
  // one retry only: a second 401 overwrites reply, falls through to the range check and comes back
  // as an apiError.
  if (reply.status == 401) {
    auto again = accessToken(c, ctx, *tok);
    if (!again) return again.error();
    if (auto e = rawOnce(c, ctx, path, type, *again, body, reply)) return e;
  }
  if (reply.status < 200 || reply.status > 299) return refusalOf(reply);
  // A caller that passes null wants no answer, so an empty or non-JSON body is fine for it.
  // Otherwise a body that does not parse is an error even after a 2xx status, and *answer stays as
  // it was.
  if (!answer) return {};
  auto v = base::jsonParse(reply.body);
  if (!v) return base::errorf("the service's answer: {}", v.error());
  *answer = std::move(*v);
  return {};
}

// Local calendar day. The zero padding matters: waLines compares days as plain text. tm_year
// counts from 1900 and tm_mon from 0, so 124, 2 and 5 give 2024-03-05.
std::string dayOf(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// Takes seconds since 1970 and drops the odd seconds: 3661 gives 01:01, whatever the computer's
// time zone.
std::string utcClock(int64_t at) {
  std::time_t t = static_cast<std::time_t>(at);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:02}:{:02}", tm.tm_hour, tm.tm_min);
}

}  // namespace

// The limit n counts code points, not bytes, so a cut never lands inside a UTF-8 sequence. A line
// break becomes three characters and counts as three: "a\nb" with n = 3 gives "a /...".
std::string issueOneLine(std::string_view text, size_t n) {
  std::string one;
  one.reserve(text.size());
  for (char ch : text) {
    if (ch == '\n') one += " / ";
    else one += ch;
  }
  size_t count = 0, i = 0;
  while (i < one.size()) {
    // Tested only while text remains, so a text of exactly n code points is returned whole,
    // without dots.
    if (count == n) return one.substr(0, i) + "...";
    auto [cp, len] = base::decodeRune(std::string_view(one).substr(i));
    (void)cp;
    // A decode length of 0 would leave i in place and loop for good, so the step is at least one
    // byte.
    i += len ? len : 1;
    count++;
  }
  return one;
}

// Lenient by design of its checks: a value that is no object gives an empty preview, and senders
// that are not strings or messages that are not objects are skipped. The order of the answer is
// kept.
waPreview waDecode(const json& v) {
  waPreview p;
  if (!v.is_object()) return p;
  p.format = textCI(v, "format");
  for (const auto& s : listCI(v, "senders"))
    if (s.is_string()) p.senders.push_back(s.get<std::string>());
  for (const auto& m : listCI(v, "messages")) {
    if (!m.is_object()) continue;
    waMessage w;
    w.i = intCI(m, "i");
    w.day = textCI(m, "day");
    w.when = intCI(m, "when");
    w.from = textCI(m, "from");
    w.text = textCI(m, "text");
    w.media = textCI(m, "media");
    w.omitted = flagCI(m, "omitted");
    p.messages.push_back(std::move(w));
  }
  return p;
}

// A message must pass all three filters; an empty day or an empty sender list sets no limit. Both
// days are included: with toDay 2024-03-06, a message of that day stays and one of 2024-03-07
// goes. The second value is the number of lines written.
std::pair<std::string, size_t> waLines(const waPreview& p, const std::string& fromDay, const std::string& toDay,
                                       const std::vector<std::string>& senders) {
  std::string out;
  size_t kept = 0;
  for (const auto& m : p.messages) {
    // Text order equals date order only while both sides are zero-padded YYYY-MM-DD.
    if (!fromDay.empty() && m.day < fromDay) continue;
    if (!toDay.empty() && m.day > toDay) continue;
    if (!senders.empty() && std::find(senders.begin(), senders.end(), m.from) == senders.end()) continue;
    std::string text;
    if (m.omitted) text = "(media not in the export)";
    else if (!m.media.empty()) text = std::string(base::trimSpace("[" + m.media + "] " + m.text));
    else text = m.text;
    out += shown(fmt::format("{} {}  {}: {}", m.day, utcClock(m.when), m.from, issueOneLine(text, 100))) + "\n";
    kept++;
  }
  return {out, kept};
}

// Words that name regular files become file parts and the rest are joined into one text field, so
// a folder's path goes as text. Every file is judged and read before the single POST; one refusal
// or failed read means nothing is sent.
base::Error issueShare(client& c, const base::Context& ctx, const std::string& base, const words_t& words) {
  auto pos = wordsPositional(words, {"--from", "-R"});
  if (pos.empty()) return base::newError("vxm issue share TEXT|FILE... [--from NAME]");
  std::vector<base::FormPart> parts;
  words_t text;
  std::string sending;
  judgement judged;
  for (const auto& w : pos) {
    std::error_code ec;
    // The error_code overload keeps a long text, which cannot be a path, from throwing; it simply
    // counts as no file.
    if (!std::filesystem::is_regular_file(w, ec)) {
      text.push_back(w);
      continue;
    }
    // A key or a login file named by mistake, or reached through a link, must not leave the
    // computer.
    if (std::string why = judged.keptHomeWhy(w); !why.empty()) return base::errorf("{} {}; it is not sent", w, why);
    auto data = base::readFile(w);
    if (!data) return data.error();
    // Only the last part of the path is sent, so docs/notes.txt arrives as notes.txt.
    std::string name = std::filesystem::path(w).filename().string();
    sending += fmt::format("sending {} ({})\n", name, bringSize(static_cast<int64_t>(data->size())));
    parts.push_back(base::formFile("file", name, "application/octet-stream", std::move(*data)));
  }
  // Counted now, because the form fields added next go into the same vector.
  size_t files = parts.size();
  parts.push_back(base::formField("text", joinWords(text)));
  parts.push_back(base::formField("from", wordsValue(words, "--from").value_or("")));
  parts.push_back(base::formField("source", "share"));
  auto form = base::formBody(parts);
  // Written once every file has passed and before the POST, on stderr so that stdout holds just
  // the result.
  if (!sending.empty()) (void)c.stderr_->write(sending);
  json out;
  // contentType names the boundary that separates the parts in form.body, so the two must go
  // together.
  if (auto e = callRaw(c, ctx, base + "/inbox", form.contentType, &out, form.body)) return issueErr(e);
  return projSay(c, shown(fmt::format("In the inbox as #{} ({} file{}), marked from outside: {}", intCI(out, "number"),
                                      files, files == 1 ? "" : "s", textCI(out, "url"))) +
                        "\n");
}

// Both modes send the whole export. With --yes the filters travel in the query; without it the
// service only previews, and waLines filters the answer here.
base::Error issueWhatsApp(client& c, const base::Context& ctx, const std::string& base, const words_t& words) {
  auto pos = wordsPositional(words, {"--from", "--to", "--sender", "-R"});
  if (pos.size() != 1)
    return base::newError(
        "vxm issue whatsapp EXPORT.zip|EXPORT.txt [--from DAY] [--to DAY] [--sender NAME]... [--yes]");
  if (std::string why = judgement().keptHomeWhy(pos[0]); !why.empty())
    return base::errorf("{} {}; it is not sent", pos[0], why);
  // One byte over the limit is asked for so that a file of exactly 64 MiB passes while a longer
  // one shows itself by its size.
  auto data = base::readFile(pos[0], kExportMost + 1);
  if (!data) return data.error();
  if (data->size() > kExportMost) return base::errorf("{} is over 64 MiB: not sent", pos[0]);
  // ZIP data begins with the bytes PK, so the content decides the type, not the file's extension.
  std::string type = base::hasPrefix(*data, "PK") ? "application/zip" : "text/plain";
  std::string fromDay = wordsValue(words, "--from").value_or("");
  std::string toDay = wordsValue(words, "--to").value_or("");
  // This replaces any --from and --to given. On 2024-03-12 the range is 2024-03-05 to 2024-03-12,
  // eight calendar days since both ends count.
  if (fromDay == "last-week" || wordsSwitch(words, "--last-week")) {
    std::time_t now = std::chrono::system_clock::to_time_t(c.now ? c.now() : std::chrono::system_clock::now());
    fromDay = dayOf(now - 7 * 24 * 3600);
    toDay = dayOf(now);
  }
  words_t senders;
  // Gathers every --sender up to a bare "--". The ++i steps over the name just taken, so it is not
  // read again as a flag; a last --sender without a name is ignored.
  for (size_t i = 0; i + 1 < words.size() && words[i] != "--"; i++)
    if (words[i] == "--sender" && words[i + 1] != "--") senders.push_back(words[++i]);
  if (wordsSwitch(words, "--yes")) {
    std::string query;
    // Puts & before each pair but the first: from=2024-03-05, then &sender=Ann. The sender key is
    // repeated for each name.
    auto add = [&](const char* k, const std::string& v) {
      query += (query.empty() ? "" : "&") + std::string(k) + "=" + base::formEscape(v);
    };
    if (!fromDay.empty()) add("from", fromDay);
    for (const auto& s : senders) add("sender", s);
    if (!toDay.empty()) add("to", toDay);
    json out;
    std::string path = base + "/inbox/whatsapp" + (query.empty() ? "" : "?" + query);
    if (auto e = callRaw(c, ctx, path, type, &out, *data)) return issueErr(e);
    return projSay(c,
                   fmt::format("{} messages are in the inbox, marked from outside.\n", listCI(out, "numbers").size()));
  }
  json out;
  if (auto e = callRaw(c, ctx, base + "/inbox/whatsapp?preview=1", type, &out, *data)) return issueErr(e);
  waPreview p = waDecode(out);
  if (wordsSwitch(words, "--json")) {
    json msgs = json::array();
    for (const auto& m : p.messages)
      msgs.push_back({{"i", m.i},
                      {"day", m.day},
                      {"when", m.when},
                      {"from", m.from},
                      {"text", m.text},
                      {"media", m.media},
                      {"omitted", m.omitted}});
    return printJSON(*c.stdout_, json{{"format", p.format},
                                      {"Senders", p.senders},
                                      {"first", intCI(out, "first")},
                                      {"last", intCI(out, "last")},
                                      {"messages", msgs},
                                      {"skipped", intCI(out, "skipped")}});
  }
  auto [lines, kept] = waLines(p, fromDay, toDay, senders);
  // waLines has already passed its lines through shown, so only the summary still needs it. The
  // total counts the messages waDecode kept.
  lines +=
      shown(fmt::format("\n{} of {} messages ({} export; people: {}). Add --yes to put these in the inbox, "
                        "marked from outside.\n",
                        kept, p.messages.size(), p.format, joinWords(p.senders, ", ")));
  return projSay(c, lines);
}

}  // namespace vxm

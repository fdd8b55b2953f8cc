/*
 * Converts the records of a session lift to and from JSON, numbers the lift's steps and cuts
 * outgoing bytes into typed frames. Both parse functions run one field reader over the object and
 * ask it for an error once at the end, so a record is returned whole or not at all. Writers leave
 * out most empty or false fields, and readers keep the default for a missing or null key, so the
 * two sides agree. Unknown keys are ignored.
 */
#include "remote/lift.h"

#include <map>

#include "remote/channel.h"

namespace vxm {

namespace {

// Fills a field from its key; a key of another type records the first such key.
struct fieldReader {
  // Held by reference, so the JSON value must outlive the reader.
  const nlohmann::json& v;
  std::string bad;
  void text(const char* k, std::string& out) {
    auto it = v.find(k);
    if (it == v.end() || it->is_null()) return;
    if (!it->is_string()) return wrong(k);
    out = it->get<std::string>();
  }
  void flag(const char* k, bool& out) {
    auto it = v.find(k);
    if (it == v.end() || it->is_null()) return;
    if (!it->is_boolean()) return wrong(k);
    out = it->get<bool>();
  }
  void list(const char* k, std::vector<std::string>& out) {
    auto it = v.find(k);
    if (it == v.end() || it->is_null()) return;
    if (!it->is_array()) return wrong(k);
    for (const auto& e : *it) {
      // Entries before the bad one stay in the list, which does no harm because the recorded error
      // makes parse drop the whole record.
      if (!e.is_string()) return wrong(k);
      out.push_back(e.get<std::string>());
    }
  }
  void wrong(const char* k) {
    // Keeps the first bad key, so the message names the earliest one in reading order.
    if (bad.empty()) bad = k;
  }
  base::Error err(const char* what) const {
    return bad.empty() ? base::Error() : base::errorf("the {}'s \"{}\" has the wrong type", what, bad);
  }
};

}  // namespace

nlohmann::ordered_json rcLiftManifest::json() const {
  nlohmann::ordered_json o;
  o["kind"] = kind;
  o["id"] = id;
  o["title"] = title;
  if (!cloud.empty()) o["cloud"] = cloud;
  if (!cwd.empty()) o["cwd"] = cwd;
  if (!argv.empty()) o["argv"] = argv;
  if (!scrollback.empty()) o["scrollback"] = scrollback;
  if (!transcript.empty()) o["transcript"] = transcript;
  if (files) o["files"] = true;
  if (world) o["world"] = true;
  if (!skipped.empty()) o["skipped"] = skipped;
  if (!refused.empty()) o["refused"] = refused;
  // An agent that is no object or is empty is left out, since parse accepts only an object or null
  // here.
  if (agent.is_object() && !agent.empty()) o["agent"] = agent;
  if (no_start) o["no_start"] = true;
  if (!move.empty()) o["move"] = move;
  if (two_phase) o["two_phase"] = true;
  return o;
}

base::Result<rcLiftManifest> rcLiftManifest::parse(const nlohmann::json& v) {
  if (!v.is_object()) return std::unexpected(base::newError("the manifest is not a JSON object"));
  rcLiftManifest m;
  fieldReader f{v, {}};
  f.text("kind", m.kind);
  f.text("id", m.id);
  f.text("title", m.title);
  f.text("cloud", m.cloud);
  f.text("cwd", m.cwd);
  f.list("argv", m.argv);
  f.text("scrollback", m.scrollback);
  f.text("transcript", m.transcript);
  f.flag("files", m.files);
  f.flag("world", m.world);
  f.list("skipped", m.skipped);
  f.text("refused", m.refused);
  if (auto it = v.find("agent"); it != v.end() && !it->is_null()) {
    if (it->is_object()) m.agent = *it;
    else f.wrong("agent");
  }
  f.flag("no_start", m.no_start);
  f.text("move", m.move);
  f.flag("two_phase", m.two_phase);
  // Must come after the last field is read, or a wrong type in a later field would go unnoticed.
  if (auto err = f.err("manifest")) return std::unexpected(err);
  return m;
}

nlohmann::ordered_json rcLiftResult::json() const {
  nlohmann::ordered_json o;
  o["id"] = id;
  if (!sid.empty()) o["sid"] = sid;
  if (!provider.empty()) o["provider"] = provider;
  if (!cwd.empty()) o["cwd"] = cwd;
  o["kind"] = kind;
  if (!notes.empty()) o["notes"] = notes;
  return o;
}

base::Result<rcLiftResult> rcLiftResult::parse(const nlohmann::json& v) {
  if (!v.is_object()) return std::unexpected(base::newError("the lift's result is not a JSON object"));
  rcLiftResult r;
  fieldReader f{v, {}};
  f.text("id", r.id);
  f.text("sid", r.sid);
  f.text("provider", r.provider);
  f.text("cwd", r.cwd);
  f.text("kind", r.kind);
  f.list("notes", r.notes);
  if (auto err = f.err("result")) return std::unexpected(err);
  return r;
}

nlohmann::ordered_json xdStep::json() const {
  nlohmann::ordered_json o;
  o["t"] = t;
  o["step"] = step;
  o["n"] = n;
  o["of"] = of;
  o["state"] = state;
  o["to"] = to;
  if (!text.empty()) o["text"] = text;
  if (bytes != 0) o["bytes"] = bytes;
  return o;
}

// Gives the step's place from 1 to 7, so "place" is 4. An unknown name gives 0 and not an error,
// which matters because the lift driver also passes on step names sent by the target.
int64_t liftStepNumber(const std::string& step) {
  static const std::map<std::string, int64_t> order = {{"stop", 1},       {"snapshot", 2}, {"send", 3},  {"place", 4},
                                                       {"transcript", 5}, {"resume", 6},   {"commit", 7}};
  auto it = order.find(step);
  return it == order.end() ? 0 : it->second;
}

base::Error typedWriter::write(std::string_view data) {
  while (!data.empty()) {
    // Each frame takes at most kLiftFrameMax bytes: two full frames' worth plus one byte goes out
    // as three frames, the last holding one byte. Empty data sends no frame.
    std::string_view piece = data.substr(0, kLiftFrameMax);
    if (auto err = writeTyped(w_, t_, piece)) return err;
    // Counted after the frame is written, so on an error the total covers just the frames that
    // went out.
    written += static_cast<int64_t>(piece.size());
    data.remove_prefix(piece.size());
  }
  return {};
}

}  // namespace vxm

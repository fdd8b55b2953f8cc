// The "vxm-headless/1" events and the result object of `vxm -p`, and turns read from stdin.
#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "box/box.h"
#include "base/json.h"
#include "base/text.h"
#include "chat.h"
#include "core/exitcode.h"

namespace vxm {

namespace {

// A decimal number with an optional fraction, cut toward zero; anything else is 0.
int64_t wholeNumber(const std::string& v) {
  std::string_view d = base::trimSpace(v);
  // from_chars accepts a minus sign but no plus, so a leading plus is removed first.
  if (!d.empty() && d[0] == '+') d.remove_prefix(1);
  double x = 0;
  auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), x);
  // The whole text must be consumed: "12.9" gives 12 and "x" gives 0. from_chars also reads "inf"
  // and "nan", which the isfinite test turns into 0 before the cast.
  if (d.empty() || ec != std::errc() || p != d.data() + d.size() || !std::isfinite(x)) return 0;
  return static_cast<int64_t>(std::trunc(x));
}

// The "turn_" form of a count wins; the plain name is the older form of the same value.
int64_t turnNumber(const std::map<std::string, std::string>& keys, const std::string& name) {
  // The "turn_" key wins by being present, even if its value does not parse and reads as 0. With
  // turn_prompt_n=10 and prompt_n=99 the result is 10.
  if (auto it = keys.find("turn_" + name); it != keys.end()) return wholeNumber(it->second);
  return wholeNumber(keyOr(keys, name));
}

bool blank(std::string_view s) { return base::trimSpace(s).empty(); }

nlohmann::json textOrNull(const std::string& s) { return s.empty() ? nlohmann::json(nullptr) : nlohmann::json(s); }

}  // namespace

headless::headless(std::shared_ptr<base::Writer> w, bool stream, bool partial, int maxTurns)
    : w_(std::move(w)), stream_(stream), t0_(base::Clock::now()), partial_(partial), maxTurns_(maxTurns) {}

// Each field is laid over the envelope, so one named "seq" or "session_id" replaces the value set
// there. A null `fields`, as from `{}`, adds nothing. The caller has built the fields by now;
// emitWith is the choice for large ones.
void headless::emit(const std::string& kind, const std::string& subtype, const nlohmann::json& fields) {
  emitWith(kind, subtype, [&](nlohmann::json& ev) {
    if (fields.is_object())
      for (auto it = fields.begin(); it != fields.end(); ++it) ev[it.key()] = it.value();
  });
}

// Without a writer nothing is written; with one but without streaming, just the result is.
bool headless::writesEvent(const std::string& kind) const { return w_ && (stream_ || kind == "result"); }

void headless::emitWith(const std::string& kind, const std::string& subtype,
                        const std::function<void(nlohmann::json&)>& fill) {
  // One lock covers the numbering and the write, so lines appear in seq order and do not mix.
  // `fill` runs under it and should not call emit or setSession.
  std::lock_guard lk(mu_);
  seq_++;
  // An event that goes nowhere is only counted: its fields (a whole reply, perhaps) are
  // never copied into an object.
  if (!writesEvent(kind)) return;
  nlohmann::json ev = {
      {"v", 1},
      {"type", kind},
      {"seq", seq_},
      {"session_id", textOrNull(sid_)},
      {"t_ms", std::chrono::duration_cast<std::chrono::milliseconds>(base::Clock::now() - t0_).count()},
  };
  if (!subtype.empty()) ev["subtype"] = subtype;
  fill(ev);
  std::string line = base::jsonEncode(ev);
  line += '\n';
  // Writes are not checked: a reader that went away must not end the run.
  (void)w_->write(line);
}

void headless::setSession(std::string sid) {
  // sid_ is read under the same lock in emitWith. Events sent before this call carry a null
  // session_id.
  std::lock_guard lk(mu_);
  sid_ = std::move(sid);
}

void headless::setTurn(int turn) { turn_ = turn; }

void headless::setAttached(std::vector<std::string> names) { attached_ = std::move(names); }

void headless::userEvent(const std::string& text) {
  emitWith("user", "", [&](nlohmann::json& ev) {
    ev["text"] = text;
    ev["bytes"] = text.size();
    ev["attachments"] = attached_;
  });
  // The names belong to one message; without this the next user event would list them again.
  attached_.clear();
}

// Returns true when the caller should cancel the turn, which happens just for a tool call above
// the limit. Payloads that do not parse, unknown types, and partial tool output while partial_ is
// off are dropped without using a sequence number.
bool headless::step(std::string_view payload) {
  auto parsed = base::jsonParse(payload);
  if (!parsed || !parsed->is_object()) return false;
  nlohmann::json f = std::move(*parsed);
  auto t = f.find("type");
  if (t == f.end() || !t->is_string()) return false;
  std::string type = t->get<std::string>();
  f.erase("type");
  if (type == "tool_use") {
    toolCalls_++;
    turnTools_++;
    // toolCalls_ runs over the whole run, while turnTools_ starts again each turn. With a limit of
    // 2 the third call is counted, but a notice is sent in place of its event. A limit of 0 means
    // none.
    if (maxTurns_ > 0 && toolCalls_ > maxTurns_) {
      over_ = true;
      emit("notice", "",
           {{"kind", "max_turns"},
            {"text", fmt::format("tool call {} is over --max-turns {}; cancelling the turn", toolCalls_, maxTurns_)}});
      return true;
    }
    emit(type, "", f);
  } else if (type == "assistant") {
    sawAssist_ = true;
    emit(type, "", f);
  } else if (type == "tool_result") {
    emit(type, "", f);
  } else if ((type == "tool_output" || type == "tool_progress") && partial_) {
    emit(type, "", f);
  }
  return false;
}

void headless::turnEnd(const std::map<std::string, std::string>& keys, const std::string& reply) {
  // A turn whose steps held no assistant event still gets one, made from the final reply.
  // sawAssist_ is then reset for the next turn.
  if (!sawAssist_ && !blank(reply))
    emitWith("assistant", "", [&](nlohmann::json& ev) {
      ev["turn"] = turn_;
      ev["text"] = reply;
    });
  sawAssist_ = false;
  int64_t prefill = turnNumber(keys, "prompt_n"), cache = turnNumber(keys, "cache_n"),
          decode = turnNumber(keys, "predicted_n"), prefillMs = turnNumber(keys, "prompt_ms"),
          decodeMs = turnNumber(keys, "predicted_ms");
  usagePrefill_ += prefill;
  usageCacheRead_ += cache;
  // Input is what was processed plus what came from the cache: 10 and 12 make 22.
  usageIn_ += prefill + cache;
  usageOut_ += decode;
  modelMs_ += double(prefillMs + decodeMs);
  // A turn counts as one more than its tool calls, so a turn with one call adds 2.
  numTurns_ += turnTools_ + 1;
  // Stays set for the rest of the run, so one capped turn is enough to make result() report a
  // timeout.
  if (!keyOr(keys, "cap_end").empty()) capped_ = true;

  nlohmann::json f = {
      {"turn", turn_},
      {"status", keyOr(keys, "status")},
      {"reason", textOrNull(keyOr(keys, "reason"))},
      {"tokens",
       {{"prefill", prefill}, {"cache", cache}, {"decode", decode}, {"input", prefill + cache}, {"output", decode}}},
      {"wall_ms", {{"prefill", prefillMs}, {"decode", decodeMs}}},
      {"tool_calls", turnTools_},
  };
  if (auto m = keyOr(keys, "model"); !m.empty()) f["model"] = m;
  if (auto r = keyOr(keys, "requests"); !r.empty()) f["requests"] = wholeNumber(r);
  emit("turn_stats", "", f);
  turnTools_ = 0;
  // Only a result object that is written shows the text.
  if (w_) lastText_ = reply;
}

int headless::result(const base::Error& err) {
  done_ = true;
  auto [code, slug] = exitCodeOf(err);
  // The tool limit outranks everything, even an error passed in. A cap turns just a success into
  // code 5; another error, such as code 8, keeps its own code.
  if (over_) {
    code = 4;
    slug = "max_turns";
  } else if ((capped_ && code == 0) || code == 5) {
    code = 5;
    slug = "timeout";
  }
  nlohmann::json e = nullptr;
  if (err) e = {{"code", slug}, {"message", err.text()}, {"retryable", code == 8}};
  else if (code != 0) e = {{"code", slug}, {"message", slug}, {"retryable", false}};
  emit("result", code == 0 ? "success" : "error_" + slug,
       {{"is_error", code != 0},
        {"exit_code", code},
        {"num_turns", numTurns_},
        {"tool_calls", toolCalls_},
        {"text", lastText_},
        {"duration_ms", std::chrono::duration_cast<std::chrono::milliseconds>(base::Clock::now() - t0_).count()},
        {"model_ms", static_cast<int64_t>(modelMs_)},
        {"usage",
         {{"input_tokens", usageIn_},
          {"output_tokens", usageOut_},
          {"cache_read_tokens", usageCacheRead_},
          {"prefill_tokens", usagePrefill_}}},
        {"error", e}});
  return code;
}

// Gives one line without its line feed or carriage return, an empty optional at the end of input,
// or an error. A line that is too long stays in the buffer, so calling again gives the same error.
base::Result<std::optional<std::string>> lineScanner::next() {
  for (;;) {
    if (auto nl = buf_.find('\n', scanned_); nl != std::string::npos) {
      if (nl > max_) return std::unexpected(errLineTooLong);
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      scanned_ = 0;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    // Everything up to here holds no line feed, so the next search starts at the new bytes and a
    // long line is not scanned again after each read.
    scanned_ = buf_.size();
    // Refuses an endless line as soon as the buffer passes the limit, without waiting for its line
    // feed.
    if (buf_.size() > max_) return std::unexpected(errLineTooLong);
    if (eof_) {
      if (buf_.empty()) return std::optional<std::string>();
      std::string line = std::move(buf_);
      buf_.clear();
      scanned_ = 0;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    size_t old = buf_.size();
    buf_.resize(old + chunk_);
    auto n = in_.read(std::span<char>(buf_.data() + old, chunk_));
    if (!n) {
      buf_.resize(old);
      return std::unexpected(n.error());
    }
    buf_.resize(old + *n);
    // The loop goes round once more after the end, so that a last line without a line feed is
    // still handed out.
    if (*n == 0) eof_ = true;
    // Grow the read size with the line so a long line costs few reads.
    if (buf_.size() >= chunk_ && chunk_ < (1u << 20)) chunk_ *= 2;
  }
}

const base::Error errLineTooLong = base::newError("line too long");

base::Error stdinTurns(base::Reader& in, const std::function<base::Error(const std::string&)>& runTurn) {
  lineScanner sc(in, 8 << 20);
  for (;;) {
    auto line = sc.next();
    if (!line) return line.error();
    if (!*line) return {};
    std::string_view t = base::trimSpace(**line);
    if (t.empty()) continue;
    auto v = base::jsonParse(t);
    // The order matters: contains() comes before the subscript, which on a non-const object would
    // insert a missing "type".
    if (!v || !v->is_object() || !v->contains("type") || (*v)["type"] != "user") {
      // Go's %.60q: the first 60 characters, then quoted.
      size_t cut = 0;
      // Counts characters, not bytes, so the cut does not split one; the minimum of 1 makes sure
      // each round moves on.
      for (int n = 0; n < 60 && cut < t.size(); n++) cut += std::max<size_t>(1, base::decodeRune(t.substr(cut)).second);
      std::string shown(t.substr(0, cut));
      return errUsage("--input-format stream-json: each line is {{\"type\":\"user\",\"text\":...}}, not {}",
                      base::quote(shown));
    }
    std::string text;
    // A missing or non-string "text" still runs a turn, with empty text.
    if (auto it = v->find("text"); it != v->end() && it->is_string()) text = it->get<std::string>();
    if (auto err = runTurn(text)) return err;
  }
}

}  // namespace vxm

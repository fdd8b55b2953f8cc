// The pieces every membership verb shares: the option reader, the one-line question, the
// pairing key, and the readers of what the other device and the service send about joins.
#include <fmt/format.h>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/text.h"
#include "core/client.h"
#include "member.h"
#include "plat/fs.h"
#include "plat/net.h"
#include "plat/nofollow.h"

namespace vxm {

const char* const kModelRefusal =
    "a model's command cannot change who may use your devices; do this yourself in a terminal or the app";

// A missing option and an option given without a value both come back as nullopt; has() on the
// flags tells the two apart.
std::optional<std::string> rcArgs::get(const std::string& opt) const {
  auto it = value.find(opt);
  if (it == value.end()) return std::nullopt;
  return it->second;
}

// Two passes: the first finds the lone "--" and moves what follows it to rest, the second sorts
// the words before it. An option outside valueOptions is recorded as a flag and takes no argument,
// so a verb must name here the options whose values it reads.
rcArgs readArgs(const std::vector<std::string>& args, const std::set<std::string>& valueOptions) {
  rcArgs a;
  size_t end = args.size();
  for (size_t i = 0; i < args.size(); i++)
    if (args[i] == "--") {
      end = i;
      a.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
  for (size_t i = 0; i < end; i++) {
    const std::string& w = args[i];
    if (!base::hasPrefix(w, "--")) {
      a.pos.push_back(w);
      continue;
    }
    a.flags.insert(w);
    if (!valueOptions.count(w)) continue;
    // The option's value is the next argument, even one that looks like an option; at the
    // end (or at the lone "--") the option counts as absent.
    if (i + 1 < end) {
      // emplace leaves an existing key alone, so the first of two --name options stands. The
      // second one's value is still consumed below and does not turn into a positional.
      a.value.emplace(w, args[i + 1]);
      // A flag counts anywhere before "--", also where it is another option's value.
      if (base::hasPrefix(args[i + 1], "--")) a.flags.insert(args[i + 1]);
      // Steps over the value; otherwise {"--name", "a"} would also yield "a" as a positional.
      i++;
    }
  }
  return a;
}

// Whole seconds since the epoch. c.now, when set, replaces the system clock, so times that should
// agree with each other must come from here and not from the system clock directly.
int64_t unixNow(client& c) {
  auto t = c.now ? c.now() : std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// An error from statPath reads as "not there", whatever its cause.
bool pathExists(const std::string& path) {
  plat::FileInfo fi;
  return !plat::statPath(path, false, fi);
}

// Output is best effort: without a stream the text is dropped, and a failed write does not stop
// the verb.
void say(client& c, std::string_view text) {
  if (c.stdout_) (void)c.stdout_->write(text);
}

void sayErr(client& c, std::string_view text) {
  if (c.stderr_) (void)c.stderr_->write(text);
}

// Returns the trimmed line, so a bare Enter gives an empty string, while input that ends before
// its first byte gives an error. Callers can thus tell "no answer" from "nobody there".
base::Result<std::string> promptLine(base::Reader& in, base::Writer& out, std::string_view prompt) {
  (void)out.write(prompt);
  // One byte at a time: what follows the line stays for the next reader of this input.
  std::string line;
  char ch = 0;
  for (;;) {
    auto n = in.read(std::span<char>(&ch, 1));
    if (!n || *n == 0) {
      // A zero-byte read is the end of input and becomes errEOF; a failed read keeps its own
      // error. With bytes already collected, the unfinished line is the answer.
      if (line.empty()) return std::unexpected(n ? base::errEOF : n.error());
      break;
    }
    if (ch == '\n') break;
    line += ch;
    // Bounds the memory for input that has no newline: reading stops at 4097 bytes, and the rest
    // stays in the input.
    if (line.size() > 4096) break;
  }
  return std::string(base::trimSpace(line));
}

std::string pairingKey(std::string_view code) {
  // HKDF-SHA-256 without salt (a zero key of the hash's length) and with the pairing info.
  std::string prk = base::hmacSha256(std::string(32, '\0'), code);
  // The single expand step of HKDF: info followed by the block counter 1. One SHA-256 block gives
  // the 32 bytes needed, so no second block is chained. Both devices must use the same info text,
  // or their keys differ.
  return base::hmacSha256(prk, std::string("vxm-rc-pair-v1") + '\x01');
}

// A dash goes before index 4, 8 and so on but not at the end: twelve symbols become three groups
// with two dashes.
std::string showCode(std::string_view code) {
  std::string out;
  for (size_t i = 0; i < code.size(); i++) {
    if (i > 0 && i % 4 == 0) out += '-';
    out += code[i];
  }
  return out;
}

namespace {

// A text field: absent is empty, another type an error.
bool textField(const nlohmann::json& v, const char* k, std::string& out) {
  // Absent and null leave out as it was, so the default of the caller's struct survives. The other
  // field readers follow the same rule.
  auto it = v.find(k);
  if (it == v.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Base64 text to raw bytes. A string that does not decode fails the whole field, and out is
// written after the decoding has succeeded.
bool bytesField(const nlohmann::json& v, const char* k, std::string& out) {
  std::string text;
  if (!textField(v, k, text)) return false;
  auto raw = base::decodeBase64(text);
  if (!raw) return false;
  out = std::move(*raw);
  return true;
}

bool intField(const nlohmann::json& v, const char* k, int64_t& out) {
  auto it = v.find(k);
  if (it == v.end() || it->is_null()) return true;
  // A number with a fraction or exponent is stored as floating point by the JSON library, so 5.0
  // is refused here.
  if (!it->is_number_integer()) return false;
  out = it->get<int64_t>();
  return true;
}

bool boolField(const nlohmann::json& v, const char* k, bool& out) {
  auto it = v.find(k);
  if (it == v.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

}  // namespace

// The inverse of parse: the byte fields travel as base64, and machine is left out when empty,
// which parse reads back as empty.
nlohmann::ordered_json rcJoinReq::json() const {
  nlohmann::ordered_json v{
      {"id", id},     {"noise", base::encodeBase64(noise)}, {"ssh", base::encodeBase64(ssh)}, {"name", name},
      {"kind", kind}, {"pop", base::encodeBase64(pop)}};
  if (!machine.empty()) v["machine"] = machine;
  return v;
}

// Checks types and encoding and nothing more: a missing field passes as empty. Key lengths and the
// signature are checked by popValid.
base::Result<rcJoinReq> rcJoinReq::parse(const nlohmann::json& v) {
  rcJoinReq q;
  if (!v.is_object() || !textField(v, "id", q.id) || !bytesField(v, "noise", q.noise) || !bytesField(v, "ssh", q.ssh) ||
      !textField(v, "name", q.name) || !textField(v, "kind", q.kind) || !bytesField(v, "pop", q.pop) ||
      !textField(v, "machine", q.machine))
    return std::unexpected(base::newError("a bad join request"));
  return q;
}

// An error reported by the other device is returned in r.error with a successful result, so the
// caller has to look at it. Missing or null entries leave the list empty.
base::Result<rcJoinReply> rcJoinReply::parse(const nlohmann::json& v) {
  rcJoinReply r;
  if (!v.is_object() || !textField(v, "error", r.error))
    return std::unexpected(base::newError("a bad answer from the other device"));
  if (auto it = v.find("entries"); it != v.end() && !it->is_null()) {
    auto recs = recordsFrom(*it);
    if (!recs) return std::unexpected(recs.error());
    r.entries = std::move(*recs);
  }
  return r;
}

// Though the other fields may be missing, req may not: it stays empty then, and validRequestID
// refuses an empty id. The id later goes into request paths and the approval link.
base::Result<rcJoinTicket> rcJoinTicket::parse(const nlohmann::json& v) {
  rcJoinTicket t;
  if (!v.is_object() || !textField(v, "req", t.req) || !textField(v, "state", t.state) ||
      !intField(v, "expires", t.expires) || !textField(v, "error", t.error) || !boolField(v, "auto", t.autoOn))
    return std::unexpected(base::newError("a bad answer to the request to join"));
  if (!validRequestID(t.req)) return std::unexpected(base::newError("the service gave a bad request id"));
  return t;
}

// A malformed item is skipped by itself, so one bad request does not hide the others. An answer of
// another shape gives an empty list, the same as nobody asking.
std::vector<rcPending> readPendingList(const nlohmann::json& list) {
  std::vector<rcPending> out;
  if (!list.is_object()) return out;
  auto it = list.find("pending");
  if (it == list.end() || !it->is_array()) return out;
  for (const auto& p : *it) {
    rcPending x;
    if (!p.is_object() || !textField(p, "req", x.req) || !textField(p, "id", x.id) ||
        !bytesField(p, "noise", x.noise) || !bytesField(p, "ssh", x.ssh) || !textField(p, "name", x.name) ||
        !textField(p, "kind", x.kind) || !bytesField(p, "pop", x.pop) || !intField(p, "created", x.created) ||
        !intField(p, "expires", x.expires) || !textField(p, "ip", x.ip) || !textField(p, "agent", x.agent) ||
        !textField(p, "machine", x.machine) || !boolField(p, "auto", x.autoOn) || !textField(p, "where", x.where))
      continue;
    if (!validRequestID(x.req)) continue;
    out.push_back(std::move(x));
  }
  return out;
}

// One to 80 characters from letters, digits, "_" and "-". Without "/", ".", "%" or "#" an id stays
// one path segment and can stand in a link unescaped.
bool validRequestID(std::string_view id) {
  if (id.empty() || id.size() > 80) return false;
  for (char c : id)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  return true;
}

// The id itself yields the public key that checks the signature, so a request signed by another
// key fails. Both keys must be 32 raw bytes, already decoded from base64.
bool popValid(const std::string& id, const std::string& noise, const std::string& ssh, const std::string& name,
              const std::string& kind, const std::string& pop) {
  auto pub = logPub(id);
  if (!pub || noise.size() != 32 || ssh.size() != 32) return false;
  return base::ed25519Verify(*pub, joinPop(noise, ssh, name, kind), pop);
}

// Copies the request into a log entry and checks nothing. Noise, SSH, Name and Kind must stay
// exactly as sent, because Pop is a signature over them.
logEntry addEntryFor(client& c, const rcJoinReq& q) {
  logEntry e;
  e.Op = "add";
  e.Subject = q.id;
  e.Ts = unixNow(c);
  e.Noise = q.noise;
  e.SSH = q.ssh;
  e.Name = q.name;
  e.Kind = q.kind;
  e.Pop = q.pop;
  e.Machine = q.machine;
  return e;
}

// Needs r.keys to be loaded, which requestJoin ensures by calling ensureKeys first.
rcJoinReq ownJoinReq(rcLocal& r, const std::string& name, const std::string& kind) {
  const deviceKeys& k = *r.keys;
  rcJoinReq q;
  q.id = k.id();
  q.noise = k.noiseKey().pub;
  q.ssh = k.sshPub();
  q.name = name;
  q.kind = kind;
  // Signs the same four values that popValid rebuilds, so noise and ssh have to be filled in
  // before this line.
  q.pop = base::ed25519Sign(k.signKey().secret, joinPop(q.noise, q.ssh, name, kind)).value_or("");
  q.machine = r.machine();
  return q;
}

}  // namespace vxm

// The one judgement of what may leave this computer: by the file's real place, its name, and
// what its first part holds.
#include "hosttools/judge.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include <re2/re2.h>
#include <re2/set.h>

#include "base/text.h"
#include "core/loginstore.h"
#include "hosttools/contain.h"
#include "hosttools/secrets.h"
#include "plat/fd.h"
#include "plat/fs.h"
#include "plat/nofollow.h"

namespace vxm {

namespace fs = std::filesystem;

namespace {

// What a rule's hit must also be before it counts.
enum class check {
  none,   // the hit is the secret (a private key block)
  token,  // a published token format: a placeholder or a documented example passes
  url,    // a URL's password: a placeholder, a common word or the URL's own user passes
  value,  // a settings value (first group the key, second the value): a placeholder passes
};

// A secret as the well-known secret scanners find it: a token format as its provider publishes
// it, or a settings file's way of naming one.
struct tokenRule {
  const char* re;
  const char* why;
  check kind = check::token;
};

// The keys whose value is a secret, at the end of the key's name (smtpPass, client_secret,
// db.password, GITHUB_TOKEN); `(?i)` only for the name.
#define VXM_SETTING_LINE(words) \
  R"((?m)^[ \t]*(?:-[ \t]+|export[ \t]+)?["']?([A-Za-z0-9_.-]*(?i:)" words R"())["']?[ \t]*[:=][ \t]*([^\r\n]*))"
#define VXM_XML_ELEMENT(words) R"(<([A-Za-z0-9_:.-]*(?i:)" words R"())>([^<\r\n]*)</)"
#define VXM_XML_ATTRIBUTE(words) \
  R"(<[A-Za-z][^<>\r\n]*?[ \t]([A-Za-z0-9_:.-]*(?i:)" words R"())[ \t]*=[ \t]*("[^"\r\n]*"))"
#define VXM_PASSWORDS "password|passwd|pass"
#define VXM_TOKENS "secret|token"

// clang-format off
const tokenRule kRules[] = {
    {R"(-----BEGIN (?:[A-Z0-9]+ )*PRIVATE KEY(?: BLOCK)?-----(?:\s|\\[rn])+(?:[A-Za-z-]+: [^\r\n]*\r?\n)*(?:\s|\\[rn])*[A-Za-z0-9+/=]{40})",
     "holds a private key", check::none},
    {R"(PuTTY-User-Key-File-[0-9]+: )", "holds a private key", check::none},
    {R"(AGE-SECRET-KEY-1[0-9A-Z]{58})", "holds a private key"},
    {R"((?m)^[ \t]*["']?client-key-data["']?[ \t]*:[ \t]*["']?[A-Za-z0-9+/]{40})", "holds a private key"},
    {R"(\b(?:AKIA|ASIA|ABIA|ACCA|A3T[A-Z0-9])[A-Z0-9]{16}\b)", "holds an AWS access key"},
    {R"((?i)aws_?secret_?access_?key["']?\s*[:=]\s*["']?[A-Za-z0-9/+]{40}\b)", "holds an AWS access key"},
    {R"(\bgh[pousr]_[A-Za-z0-9]{36}\b)", "holds a GitHub token"},
    {R"(\bgithub_pat_[A-Za-z0-9_]{50,})", "holds a GitHub token"},
    {R"(\bgl(?:pat|dt|rt|ptt|cbt|oas)-[A-Za-z0-9_-]{20,})", "holds a GitLab token"},
    {R"(\bATBB[A-Za-z0-9]{32,}\b)", "holds a Bitbucket app password"},
    {R"(\bAT[AC]TT3[A-Za-z0-9_=-]{100,})", "holds an Atlassian API token"},
    {R"(\bvx[agprw]_j?[0-9a-f]{32,}\b)", "holds a Vexmoor token"},
    {R"(\bxox[baprse]-[A-Za-z0-9-]{10,})", "holds a Slack token"},
    {R"(hooks\.slack\.com/services/T[A-Z0-9]+/B[A-Z0-9]+/[A-Za-z0-9]{20,})", "holds a Slack webhook"},
    {R"(\b[sr]k_live_[A-Za-z0-9]{20,})", "holds a Stripe key"},
    {R"(\bSK[0-9a-fA-F]{32}\b)", "holds a Twilio API key"},
    {R"(\bsntrys_eyJ[A-Za-z0-9+/=_-]{30,})", "holds a Sentry token"},
    {R"(\bsntryu_[a-f0-9]{64}\b)", "holds a Sentry token"},
    {R"(\bAIza[0-9A-Za-z_-]{35})", "holds a Google API key"},
    {R"(\bGOCSPX-[A-Za-z0-9_-]{28})", "holds a Google client secret"},
    {R"(\bsk-ant-[A-Za-z0-9_-]{40,})", "holds an Anthropic API key"},
    {R"(\bsk-(?:proj|svcacct|admin)-[A-Za-z0-9_-]{40,})", "holds an OpenAI API key"},
    {R"(\bsk-[A-Za-z0-9]{20}T3BlbkFJ[A-Za-z0-9]{20})", "holds an OpenAI API key"},
    {R"(\bsk-[A-Za-z0-9]{48}\b)", "holds an OpenAI API key"},
    {R"(\bxai-[A-Za-z0-9]{70,})", "holds an xAI API key"},
    {R"(\bgsk_[A-Za-z0-9]{48,})", "holds a Groq API key"},
    {R"(\br8_[A-Za-z0-9]{37}\b)", "holds a Replicate token"},
    {R"(\bhf_[A-Za-z0-9]{34,}\b)", "holds a Hugging Face token"},
    {R"(\bnpm_[A-Za-z0-9]{36}\b)", "holds an npm token"},
    {R"(\bpypi-AgEIcHlwaS5vcmc[A-Za-z0-9_-]{50,})", "holds a PyPI token"},
    {R"(\bdckr_pat_[A-Za-z0-9_-]{27,}\b)", "holds a Docker Hub token"},
    {R"((?m)^\s*(?:\S*:)?_(?:authToken|auth)\s*=\s*["']?[^\s$"'{<])", "holds a registry's token", check::none},
    {R"((?m)^\s*npmAuth(?:Token|Ident)\s*:\s*["']?[^\s$"'{<])", "holds a registry's token", check::none},
    {R"re("auth"[ \t]*:[ \t]*"([A-Za-z0-9+/]{8,}={0,2})")re", "holds a registry's sign-in"},
    {R"((?m)^\s*(?:\S*:)?_password\s*=\s*["']?[^\s$"'{<])", "holds a password", check::none},
    {R"(\b[A-Za-z][A-Za-z0-9+.-]{1,20}://[^\s/:@"'<>]*:[^\s/@"'<>]+@[A-Za-z0-9.\[-]+)", "holds a URL with a password",
     check::url},
    {R"(\bSG\.[A-Za-z0-9_-]{22}\.[A-Za-z0-9_-]{43}\b)", "holds a SendGrid key"},
    {R"(\b[0-9a-f]{32}-us[0-9]{1,2}\b)", "holds a Mailchimp key"},
    {R"(\bPMAK-[a-f0-9]{24}-[a-f0-9]{34}\b)", "holds a Postman key"},
    {R"(\bNRAK-[A-Z0-9]{27}\b)", "holds a New Relic key"},
    {R"(\bglsa_[A-Za-z0-9]{32}_[A-Fa-f0-9]{8}\b)", "holds a Grafana token"},
    {R"(\bglc_eyJ[A-Za-z0-9+/=_-]{32,})", "holds a Grafana token"},
    {R"(\bdo[por]_v1_[a-f0-9]{64}\b)", "holds a DigitalOcean token"},
    {R"(\bshp(?:at|ss|ca|pa)_[a-fA-F0-9]{32}\b)", "holds a Shopify token"},
    {R"(\bhvs\.[A-Za-z0-9_-]{90,})", "holds a Vault token"},
    {R"(\b[A-Za-z0-9]{14}\.atlasv1\.[A-Za-z0-9_-]{60,})", "holds a Terraform token"},
    {R"(\bpul-[a-f0-9]{40}\b)", "holds a Pulumi token"},
    {R"(\bpscale_(?:tkn|pw|oauth)_[A-Za-z0-9_.=-]{32,})", "holds a PlanetScale token"},
    {R"(\bsbp_[a-f0-9]{40}\b)", "holds a Supabase token"},
    {R"(\bdp\.(?:pt|st|sa|ct)\.[A-Za-z0-9]{40,})", "holds a Doppler token"},
    {R"(\blin_api_[A-Za-z0-9]{40}\b)", "holds a Linear key"},
    {R"(\bdapi[a-f0-9]{32}\b)", "holds a Databricks token"},
    {R"(\b[0-9]{8,10}:AA[0-9A-Za-z_-]{33}\b)", "holds a Telegram bot token"},
    {R"(AccountKey=[A-Za-z0-9+/]{86}==)", "holds an Azure storage key"},
    // Settings that name a secret: ini, TOML, properties, YAML and .env lines, XML elements and
    // attributes, msmtp's and netrc's "password VALUE", and a Kubernetes Secret's data.
    {VXM_SETTING_LINE(VXM_PASSWORDS), "holds a password", check::value},
    {VXM_SETTING_LINE(VXM_TOKENS), "holds a secret or token", check::value},
    {VXM_XML_ELEMENT(VXM_PASSWORDS), "holds a password", check::value},
    {VXM_XML_ELEMENT(VXM_TOKENS), "holds a secret or token", check::value},
    {VXM_XML_ATTRIBUTE(VXM_PASSWORDS), "holds a password", check::value},
    {VXM_XML_ATTRIBUTE(VXM_TOKENS), "holds a secret or token", check::value},
    {R"((?m)^[ \t]*(password|passwd)[ \t]+(\S+)[ \t]*\r?$)", "holds a password", check::value},
    {R"(\blogin[ \t]+\S+[ \t]+(password)[ \t]+(\S+))", "holds a password", check::value},
    {R"((?ms)^kind:[ \t]*["']?Secret["']?[ \t]*$.*?^(?:data|stringData):[ \t]*\r?\n[ \t]+([A-Za-z0-9_.-]+):[ \t]*([^\r\n]*))",
     "holds a Kubernetes Secret", check::value},
    {R"((?ms)^(?:data|stringData):[ \t]*\r?\n[ \t]+([A-Za-z0-9_.-]+):[ \t]*([^\r\n]*).*?^kind:[ \t]*["']?Secret\b)",
     "holds a Kubernetes Secret", check::value},
};
// clang-format on

#undef VXM_SETTING_LINE
#undef VXM_XML_ELEMENT
#undef VXM_XML_ATTRIBUTE
#undef VXM_PASSWORDS
#undef VXM_TOKENS

size_t longestRun(std::string_view s) {
  size_t best = 0, run = 0;
  for (size_t i = 0; i < s.size(); i++) {
    run = i > 0 && s[i] == s[i - 1] ? run + 1 : 1;
    best = std::max(best, run);
  }
  return best;
}

// What stands in for a secret in documentation and templates: a run of one character
// ("ghp_xxxx...", "********"), "your-...-here", a provider's documented example (AWS's end in
// "EXAMPLE"), a name in angle brackets.
bool standIn(std::string_view s) {
  const size_t run = longestRun(s);
  if (run >= 3 && run * 3 >= s.size()) return true;
  const std::string l = base::lower(s);
  for (std::string_view word : {"example", "your-", "your_", "-here", "_here", "placeholder", "redacted", "<", ">"})
    if (l.find(word) != std::string::npos) return true;
  return false;
}

// A value that names where the secret comes from instead of holding it: "${PASS}", "$PASS",
// "<password>", "{{ secrets.X }}", "%(pass)s", "!vault |", "#{x}".
bool fromElsewhere(std::string_view v) {
  return !v.empty() && std::string_view("$<{%[(!*@#&|>").find(v[0]) != std::string_view::npos;
}

// A word a document writes where the secret goes ("password", "TOKEN", "changeme"), a default
// that a compose file or a tutorial gives everyone ("postgres"), or a type or a constant that a
// program writes beside a key ("str", "None").
constexpr std::string_view kCommonWords[] = {
    "password", "passwd",  "pass",    "pwd",      "secret", "token", "changeme",  "change_me", "example",
    "test",     "testing", "demo",    "sample",   "dummy",  "fake",  "admin",     "root",      "user",
    "username", "guest",   "default", "postgres", "mysql",  "mongo", "redis",     "rabbitmq",  "foo",
    "bar",      "none",    "null",    "nil",      "true",   "false", "yes",       "no",        "required",
    "optional", "str",     "string",  "int",      "bool",   "bytes", "secretstr", "undefined"};

bool commonWord(std::string_view v) {
  if (std::all_of(v.begin(), v.end(), [](char ch) { return (ch >= 'A' && ch <= 'Z') || ch == '_' || ch == '-'; }))
    return true;
  const std::string l = base::lower(v);
  return std::find(std::begin(kCommonWords), std::end(kCommonWords), l) != std::end(kCommonWords);
}

bool realToken(std::string_view hit) { return !standIn(hit); }

// A password in a URL: "scheme://user:password@host".
bool realPassword(std::string_view hit) {
  size_t scheme = hit.find("://");
  size_t at = hit.rfind('@');
  if (scheme == std::string_view::npos || at == std::string_view::npos) return false;
  size_t colon = hit.find(':', scheme + 3);
  if (colon >= at) return false;
  const std::string_view user = hit.substr(scheme + 3, colon - scheme - 3),
                         pass = hit.substr(colon + 1, at - colon - 1);
  const std::string host = base::lower(hit.substr(at + 1));
  // The names kept for documentation.
  if (host == "example" || base::hasSuffix(host, "example.com") || base::hasSuffix(host, "example.org") ||
      base::hasSuffix(host, "example.net"))
    return false;
  if (pass.empty() || fromElsewhere(pass) || standIn(pass) || commonWord(pass)) return false;
  return base::lower(pass) != base::lower(user);
}

// A settings value that holds a secret: a quoted string, or one unquoted word, that is neither a
// placeholder nor a common word nor the key's own name, and not a path, a reference or code
// ("os.environ['X']", "getpass()", "args.password").
bool realValue(std::string_view key, std::string_view raw) {
  std::string_view v = base::trimSpace(raw);
  if (v.empty()) return false;
  bool quoted = false;
  if (v[0] == '"' || v[0] == '\'') {
    size_t end = v.find(v[0], 1);
    v = v.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
    quoted = true;
  } else {
    for (std::string_view comment : {" #", "\t#", " ;", "\t;", " //"})
      if (size_t c = v.find(comment); c != std::string_view::npos) v = v.substr(0, c);
    v = base::trimSpace(v);
    while (!v.empty() && (v.back() == ',' || v.back() == ';')) v.remove_suffix(1);
    if (v.find_first_of(" \t") != std::string_view::npos) return false;  // prose, not a value
  }
  if (v.size() < 4 || fromElsewhere(v) || standIn(v) || commonWord(v)) return false;
  std::string l = base::lower(v), k = base::lower(key);
  if (size_t cut = k.find_last_of("._-"); cut != std::string::npos && l == k.substr(cut + 1)) return false;
  if (l == k) return false;
  for (std::string_view path : {"/", "./", "../", "~/"})
    if (base::hasPrefix(v, path)) return false;
  if (quoted) return true;
  // What a program writes: a call, an index, a name of its own (self.token = secret_value).
  if (v.find_first_of("()[]{}") != std::string_view::npos) return false;
  if (base::hasPrefix(k, "self.") || base::hasPrefix(k, "this.")) return false;
  if (v.find('_') != std::string_view::npos && std::all_of(v.begin(), v.end(), [](char ch) {
        return ch == '_' || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
      }))
    return false;
  // A dotted name of a program (args.password, process.env.TOKEN); a JSON web token's parts are
  // dotted too but begin "eyJ".
  bool dotted = v.find('.') != std::string_view::npos && !base::hasPrefix(v, "eyJ") &&
                std::all_of(v.begin(), v.end(),
                            [](char ch) {
                              return ch == '.' || ch == '_' || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                                     (ch >= '0' && ch <= '9');
                            }) &&
                !(v[0] >= '0' && v[0] <= '9');
  return !dotted;
}

re2::RE2::Options reOptions() {
  re2::RE2::Options o;
  o.set_log_errors(false);
  o.set_max_mem(64 << 20);
  return o;
}

// The text as the scanners read it: UTF-16 as its characters, and a NUL as the end of a piece
// of text rather than the end of the text.
int utf16Kind(std::string_view s) {  // 0 none, 1 little-endian, 2 big-endian
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.size() >= 2 && byte(0) == 0xFF && byte(1) == 0xFE) return 1;
  if (s.size() >= 2 && byte(0) == 0xFE && byte(1) == 0xFF) return 2;
  const size_t n = std::min<size_t>(s.size(), 512) & ~size_t(1);
  if (n < 8) return 0;
  size_t evenZero = 0, oddZero = 0;
  for (size_t i = 0; i < n; i++)
    if (s[i] == '\0') (i % 2 ? oddZero : evenZero)++;
  const size_t half = n / 2;
  if (oddZero * 10 >= half * 7 && evenZero * 10 < half) return 1;
  if (evenZero * 10 >= half * 7 && oddZero * 10 < half) return 2;
  return 0;
}

std::string fromUtf16(std::string_view s, bool big) {
  std::string out;
  out.reserve(s.size() / 2);
  size_t i = s.size() >= 2 && ((static_cast<unsigned char>(s[0]) == 0xFF && static_cast<unsigned char>(s[1]) == 0xFE) ||
                               (static_cast<unsigned char>(s[0]) == 0xFE && static_cast<unsigned char>(s[1]) == 0xFF))
                 ? 2
                 : 0;
  for (; i + 1 < s.size(); i += 2) {
    const unsigned a = static_cast<unsigned char>(s[i]), b = static_cast<unsigned char>(s[i + 1]);
    const unsigned u = big ? (a << 8 | b) : (b << 8 | a);
    if (u < 0x80) {
      out += static_cast<char>(u);
    } else if (u < 0x800) {
      out += static_cast<char>(0xC0 | (u >> 6));
      out += static_cast<char>(0x80 | (u & 0x3F));
    } else {
      // A surrogate half stands for a character no token is made of.
      const unsigned c = (u >= 0xD800 && u < 0xE000) ? 0xFFFD : u;
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The shortest run of text between other bytes that is read: a token, or a setting with its
// value ("password=..."), is longer.
constexpr size_t kPieceMin = 12;

std::string_view asText(std::string_view raw, std::string& buf) {
  if (int kind = utf16Kind(raw)) {
    buf = fromUtf16(raw, kind == 2);
    raw = buf;
  }
  if (!std::memchr(raw.data(), 0, raw.size())) return raw;
  // Text with NULs in it (a binary's strings, a packed file): its runs of printable text of
  // `kPieceMin` characters or more, one a line, as `strings` finds them. Such a run holds one of
  // every `kPieceMin`th place, so only those are looked at first: random bytes, mostly not text,
  // are passed over a run's length at a time, and their few chance runs cost the rule little.
  std::string pieces;
  auto text = [](char ch) { return (ch >= 0x20 && ch < 0x7f) || ch == '\t' || ch == '\n' || ch == '\r'; };
  const size_t n = raw.size();
  size_t done = 0;  // where the last run looked at ends
  for (size_t at = kPieceMin - 1; at < n; at += kPieceMin) {
    if (at < done || !text(raw[at])) continue;
    size_t from = at, to = at + 1;
    while (from > done && text(raw[from - 1])) from--;
    while (to < n && text(raw[to])) to++;
    if (to - from >= kPieceMin) {
      pieces.append(raw.data() + from, to - from);
      pieces += '\n';
    }
    done = to;
  }
  buf = std::move(pieces);
  return buf;
}

std::string isWhat(std::string_view what) { return "is " + std::string(what.empty() ? "a secret" : what); }

// An archive's member name as a line shows it.
std::string shownName(std::string_view name) {
  std::string out(name.substr(0, 200));
  for (char& ch : out)
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = '?';
  return out;
}

// Reads `n` bytes at `off` of what is judged (fewer at its end).
using readAtFn = std::function<std::string(uint64_t off, size_t n)>;

uint32_t le16(std::string_view s, size_t at) {
  return static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8;
}
uint32_t le32(std::string_view s, size_t at) { return le16(s, at) | le16(s, at + 2) << 16; }

// A tar header's number: octal digits, or GNU's base-256 for large sizes.
uint64_t tarNumber(std::string_view f) {
  uint64_t v = 0;
  if (!f.empty() && (static_cast<unsigned char>(f[0]) & 0x80)) {
    for (size_t i = 1; i < f.size(); i++) v = v << 8 | static_cast<unsigned char>(f[i]);
    return v;
  }
  for (char ch : f) {
    if (ch == ' ' || ch == '\0') {
      if (v) break;
      continue;
    }
    if (ch < '0' || ch > '7') break;
    v = v * 8 + static_cast<uint64_t>(ch - '0');
  }
  return v;
}

bool tarHeader(std::string_view h) {
  if (h.size() < 512) return false;
  uint64_t sum = 0;
  for (size_t i = 0; i < 512; i++) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
  return sum == tarNumber(h.substr(148, 8)) && sum > 8 * ' ';
}

bool zipStart(std::string_view h) {
  return h.size() >= 4 && (h.substr(0, 4) == "PK\x03\x04" || h.substr(0, 4) == "PK\x05\x06");
}

constexpr size_t kMembersMax = 20000;

// The content rule, compiled once for its owner: every rule at once in one set, and alone each
// rule whose hits are looked at.
struct scanner {
  re2::RE2::Set set{reOptions(), re2::RE2::UNANCHORED};
  bool ok = true;
  // Each rule alone, compiled the first time a text matches it: most runs need none.
  mutable std::mutex eachMu;
  mutable std::vector<std::unique_ptr<re2::RE2>> each;

  scanner() : each(std::size(kRules)) {
    for (const auto& r : kRules) ok = set.Add(r.re, nullptr) >= 0 && ok;
    ok = set.Compile() && ok;
  }

  const re2::RE2& alone(size_t i) const {
    std::lock_guard<std::mutex> lock(eachMu);
    if (!each[i]) {
      each[i] = std::make_unique<re2::RE2>(kRules[i].re, reOptions());
      // A rule with no group of its own is looked at whole.
      if (each[i]->ok() && each[i]->NumberOfCapturingGroups() == 0)
        each[i] = std::make_unique<re2::RE2>(std::string("(") + kRules[i].re + ")", reOptions());
    }
    return *each[i];
  }

  // Whether rule `i` holds once the text has been seen to match it somewhere.
  bool holds(size_t i, std::string_view text) const {
    const tokenRule& r = kRules[i];
    if (r.kind == check::none) return true;
    const re2::RE2& re = alone(i);
    re2::StringPiece in(text.data(), text.size());
    std::array<re2::StringPiece, 2> got;
    std::array<re2::RE2::Arg, 2> args = {re2::RE2::Arg(&got[0]), re2::RE2::Arg(&got[1])};
    std::array<const re2::RE2::Arg*, 2> argp = {&args[0], &args[1]};
    const int n = std::min(re.NumberOfCapturingGroups(), 2);
    while (re2::RE2::FindAndConsumeN(&in, re, argp.data(), n)) {
      std::string_view a(got[0].data(), got[0].size()), b(got[1].data(), got[1].size());
      switch (r.kind) {
        case check::token:
          if (realToken(a)) return true;
          break;
        case check::url:
          if (realPassword(a)) return true;
          break;
        case check::value:
          if (n == 2 ? realValue(a, b) : realValue({}, a)) return true;
          break;
        case check::none: return true;
      }
    }
    return false;
  }

  int ruleIn(std::string_view text) const {
    if (!ok) return -1;
    std::vector<int> hits;
    re2::RE2::Set::ErrorInfo err;
    const re2::StringPiece in(text.data(), text.size());
    if (!set.Match(in, &hits, &err)) {
      if (err.kind != re2::RE2::Set::kOutOfMemory) return -1;
      // A text that outgrows the set's memory is read rule by rule, each of which can fall back
      // on a slower way of matching, rather than pass unread.
      for (size_t i = 0; i < std::size(kRules); i++)
        if (re2::RE2::PartialMatch(in, alone(i))) hits.push_back(static_cast<int>(i));
    }
    std::sort(hits.begin(), hits.end());
    for (int i : hits)
      if (holds(static_cast<size_t>(i), text)) return i;
    return -1;
  }
};

}  // namespace

struct judgement::parts {
  std::once_flag scanMade;
  std::unique_ptr<scanner> scan;

  // The places that are not the table's own steps: those the tools' variables and the settings
  // name, where linked places really lie, this product's own folders; and, only once a file
  // with several names is judged, the hard-linked files among them.
  std::once_flag placesMade, linksMade;
  std::vector<std::pair<std::string, std::string>> where;  // absolute place, what it is
  std::map<std::pair<uint64_t, uint64_t>, std::string> linkOf;

  const scanner& rule() {
    std::call_once(scanMade, [&] { scan = std::make_unique<scanner>(); });
    return *scan;
  }

  const std::vector<std::pair<std::string, std::string>>& places() {
    std::call_once(placesMade, [&] { makePlaces(); });
    return where;
  }

  void makePlaces() {
    for (const auto& w : secretPlacesFor(containHomes())) {
      if (w.entry->byContent) continue;
      where.emplace_back(w.path, std::string(w.entry->what));
      // A folder on the way there may be a link (~/.config kept in a dotfiles folder): the place
      // is where it really lies.
      if (auto real = plat::resolvePath(w.path); real && *real != w.path)
        where.emplace_back(*real, std::string(w.entry->what));
    }
    std::string cfg = plat::getEnv("VEXMOOR_CONFIG_DIR");
    for (const std::string& own : {cfg.empty() ? defaultConfigDir() : cfg, plat::dataHome() + "/vexmoor-protect"}) {
      if (own.empty() || own[0] != '/') continue;
      const char* what =
          base::hasSuffix(own, "/vexmoor-protect") ? "this product's sealing key" : "this product's own config folder";
      where.emplace_back(own, what);
      if (auto real = plat::resolvePath(own); real && *real != own) where.emplace_back(*real, what);
    }
  }

  // The table's files that have other names, by device and inode. The walk of a folder is
  // bounded: a browser's profile holds thousands of files.
  const std::map<std::pair<uint64_t, uint64_t>, std::string>& links() {
    std::call_once(linksMade, [&] {
      auto note = [&](const std::string& file, const std::string& what) {
        plat::FileInfo fi;
        if (!plat::statPath(file, false, fi) && fi.type == plat::FileType::regular && fi.nlink > 1)
          linkOf.emplace(std::make_pair(fi.dev, fi.ino), what);
      };
      for (const auto& [place, what] : places()) {
        std::error_code ec;
        if (!fs::is_directory(fs::symlink_status(place, ec))) {
          note(place, what);
          continue;
        }
        int seen = 0;
        for (auto it = fs::recursive_directory_iterator(place, fs::directory_options::skip_permission_denied, ec);
             !ec && it != fs::recursive_directory_iterator() && seen < 2000; it.increment(ec), seen++) {
          if (it.depth() >= 4) it.disable_recursion_pending();
          std::error_code fec;
          if (it->is_regular_file(fec) && !it->is_symlink(fec)) note(it->path().string(), what);
        }
      }
    });
    return linkOf;
  }

  // The text rule on a plain file's first part.
  std::string textWhy(std::string_view raw) {
    if (raw.size() > kJudgedBytes) raw = raw.substr(0, kJudgedBytes);
    std::string buf;
    int i = rule().ruleIn(asText(raw, buf));
    return i < 0 ? std::string() : kRules[i].why;
  }

  // One member of an archive, as a file of its own: by its name, then by its first part.
  std::string memberWhy(std::string_view name, std::string_view head) {
    if (const secretPlace* e = secretPlaceOf(name); e && !e->byContent)
      return "holds " + shownName(name) + ", which " + isWhat(e->what);
    if (std::string why = textWhy(head); !why.empty()) return why + " in " + shownName(name);
    return {};
  }

  // A tar's members; none when the start is no tar header.
  std::optional<std::string> tarWhy(uint64_t size, const readAtFn& readAt) {
    uint64_t off = 0;
    std::string longName;
    for (size_t count = 0; off + 512 <= size && count < kMembersMax; count++) {
      const std::string h = readAt(off, 512);
      if (h.size() < 512 || h.find_first_not_of('\0') == std::string::npos) break;
      if (!tarHeader(h)) {
        if (off == 0) return std::nullopt;
        break;
      }
      const uint64_t n = tarNumber(std::string_view(h).substr(124, 12)), data = off + 512;
      const char type = h[156];
      std::string name = longName;
      if (name.empty()) {
        name = h.substr(0, h.find('\0') < 100 ? h.find('\0') : 100);
        if (h.compare(257, 5, "ustar") == 0 && h[345] != '\0') {
          std::string prefix = h.substr(345, 155);
          name = prefix.substr(0, prefix.find('\0')) + "/" + name;
        }
      }
      longName.clear();
      off = data + (n + 511) / 512 * 512;
      if (type == 'L') {
        longName = readAt(data, static_cast<size_t>(std::min<uint64_t>(n, 4096)));
        longName = longName.substr(0, longName.find('\0'));
      } else if (type == 'x') {
        // A PAX header's records: "LEN path=NAME\n".
        const std::string rec = readAt(data, static_cast<size_t>(std::min<uint64_t>(n, 65536)));
        if (size_t p = rec.find(" path="); p != std::string::npos)
          longName = rec.substr(p + 6, rec.find('\n', p) - p - 6);
      } else if (type == '0' || type == '\0' || type == '7') {
        std::string why = memberWhy(name, readAt(data, static_cast<size_t>(std::min<uint64_t>(n, kJudgedBytes))));
        if (!why.empty()) return why;
      }
    }
    return std::string();
  }

  // A zip's members by its central directory, or, when its end is not in what is judged, by
  // the local headers from the start. A stored member is read; a compressed one is judged by
  // its name.
  std::optional<std::string> zipWhy(uint64_t size, const readAtFn& readAt) {
    auto member = [&](std::string_view name, uint32_t flags, uint32_t method, uint64_t localAt,
                      uint64_t length) -> std::string {
      std::string head;
      if (method == 0 && !(flags & 1)) {
        const std::string lh = readAt(localAt, 30);
        if (lh.size() == 30 && lh.compare(0, 4, "PK\x03\x04") == 0)
          head = readAt(localAt + 30 + le16(lh, 26) + le16(lh, 28),
                        static_cast<size_t>(std::min<uint64_t>(length, kJudgedBytes)));
      }
      return memberWhy(name, head);
    };
    const uint64_t tailAt = size > 65557 ? size - 65557 : 0;
    const std::string tail = readAt(tailAt, static_cast<size_t>(size - tailAt));
    size_t end = tail.size() >= 22 ? tail.rfind("PK\x05\x06") : std::string::npos;
    if (end != std::string::npos && end + 22 <= tail.size()) {
      const uint32_t cdSize = le32(tail, end + 12), cdAt = le32(tail, end + 16);
      if (cdAt != 0xFFFFFFFF && cdSize <= (64u << 20) && uint64_t(cdAt) + cdSize <= size) {
        const std::string cd = readAt(cdAt, cdSize);
        size_t at = 0;
        for (size_t count = 0; at + 46 <= cd.size() && count < kMembersMax && cd.compare(at, 4, "PK\x01\x02") == 0;
             count++) {
          const size_t nameLen = le16(cd, at + 28);
          if (at + 46 + nameLen > cd.size()) break;
          std::string why = member(std::string_view(cd).substr(at + 46, nameLen), le16(cd, at + 8), le16(cd, at + 10),
                                   le32(cd, at + 42), le32(cd, at + 20));
          if (!why.empty()) return why;
          at += 46 + nameLen + le16(cd, at + 30) + le16(cd, at + 32);
        }
        return std::string();
      }
    }
    uint64_t off = 0;
    for (size_t count = 0; count < kMembersMax; count++) {
      const std::string lh = readAt(off, 30);
      if (lh.size() < 30 || lh.compare(0, 4, "PK\x03\x04") != 0) break;
      const uint32_t flags = le16(lh, 6), length = le32(lh, 18);
      const std::string name = readAt(off + 30, le16(lh, 26));
      std::string why = member(name, flags, le16(lh, 8), off, length);
      if (!why.empty()) return why;
      // Its length follows its data: where the next member starts is not known.
      if ((flags & 8) && length == 0) break;
      off += 30 + le16(lh, 26) + le16(lh, 28) + length;
    }
    return std::string();
  }

  // The whole judgement of content: an archive member by member, and its first part as text
  // too, as anything else is.
  std::string contentWhy(std::string_view head, uint64_t size, const readAtFn& readAt) {
    std::optional<std::string> members;
    if (head.size() >= 512 && tarHeader(head.substr(0, 512))) members = tarWhy(size, readAt);
    else if (zipStart(head)) members = zipWhy(size, readAt);
    if (members && !members->empty()) return *members;
    return textWhy(head);
  }
};

namespace {

bool within(const std::string& path, const std::string& place) {
  return path == place ||
         (path.size() > place.size() && path.compare(0, place.size(), place) == 0 && path[place.size()] == '/');
}

std::string absolute(const std::string& path) {
  std::error_code ec;
  fs::path a = fs::absolute(path, ec);
  return ec ? path : a.lexically_normal().generic_string();
}

}  // namespace

judgement::judgement() : p_(std::make_unique<parts>()) {}
judgement::~judgement() = default;

size_t judgement::rules() { return std::size(kRules); }

int judgement::ruleIn(std::string_view text) {
  if (text.size() > kJudgedBytes) text = text.substr(0, kJudgedBytes);
  std::string buf;
  return p_->rule().ruleIn(asText(text, buf));
}

std::string judgement::secretInText(std::string_view bytes) {
  return p_->contentWhy(
      bytes.substr(0, std::min(bytes.size(), kJudgedBytes)), bytes.size(),
      [&](uint64_t off, size_t n) { return off >= bytes.size() ? std::string() : std::string(bytes.substr(off, n)); });
}

std::string judgement::keptHomePlaceWhy(const std::string& path) {
  if (path.empty()) return {};
  const std::string abs = absolute(path);
  auto resolved = plat::resolvePath(abs);
  const std::string real = resolved ? *resolved : abs;
  // The place and name rules, on the path as given and where it really lies.
  const bool same = abs == real;
  for (const std::string* p : {&abs, &real}) {
    if (const secretPlace* e = secretPlaceOf(*p); e && !e->byContent) return isWhat(e->what);
    if (same) break;
  }
  for (const auto& [place, what] : p_->places())
    if (within(real, place) || (!same && within(abs, place))) return isWhat(what);
  // Another name of a file of the table: the same bytes, wherever the name lies.
  plat::FileInfo fi;
  if (plat::statPath(abs, true, fi) || fi.type != plat::FileType::regular || fi.nlink < 2) return {};
  const auto& links = p_->links();
  if (auto it = links.find({fi.dev, fi.ino}); it != links.end()) return "is another name of " + it->second;
  return {};
}

std::string judgement::keptHomeWhy(const std::string& path) {
  std::string why = keptHomePlaceWhy(path);
  if (!why.empty()) return why;
  // Only a regular file is read, without waiting: a pipe or a device could hold the judgement
  // forever.
  auto fd = plat::openFd(path, plat::oflags::read | plat::nfflags::nonBlock | plat::nfflags::noTerminal);
  if (!fd) return {};
  plat::FileInfo fi;
  if (plat::statFd(fd->get(), fi) || fi.type != plat::FileType::regular) return {};
  auto readAt = [&](uint64_t off, size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      auto r = plat::readAt(fd->get(), std::span<char>(out.data() + got, n - got), off + got);
      if (r.err || r.n <= 0) break;
      got += static_cast<size_t>(r.n);
    }
    out.resize(got);
    return out;
  };
  const std::string head = readAt(0, static_cast<size_t>(std::min<uint64_t>(kJudgedBytes, fi.size)));
  return p_->contentWhy(head, fi.size, readAt);
}

}  // namespace vxm

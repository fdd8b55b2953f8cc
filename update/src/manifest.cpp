// The signed manifest: its signature line, its lines of key and value, the two checks every
// file line passes, and the install policy.

#include "base/crypto.h"
#include "update/vu.h"
#include "vu_private.h"

namespace {

// Turns the bytes of a manifest into a vu_manifest, and decides whether a version may be
// installed. The signature over everything after the first line is verified before any key is
// read, and each file line must then pass the name and URL checks. The policy test works on the
// hold and bounds that a check has copied into the state, so it also applies when no feed is at
// hand.
int hexval(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  return -1;
}

// The order of the Ed25519 group, little-endian.
constexpr unsigned char kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                  0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                  0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};

// Compares from the most significant byte, index 31, downwards; the first byte that differs
// decides. Adding the group order to a signature's scalar gives another encoding of the same
// value, so only the reduced one is accepted. The caller must pass at least 32 bytes.
bool below_order(std::string_view s) {
  for (int i = 31; i >= 0; i--) {
    auto b = static_cast<unsigned char>(s[static_cast<size_t>(i)]);
    if (b != kL[i]) return b < kL[i];
  }
  return false;  // equal to L
}

bool blank(char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\v' || ch == '\f'; }

// A run of non-blank characters, at most `limit` of them; what does not fit is left for the
// next field.
std::string field(std::string_view& v, size_t limit) {
  while (!v.empty() && blank(v.front())) v.remove_prefix(1);
  // Cutting at the limit shifts what follows: a 65-digit digest leaves its last digit as the size,
  // the real size lands in the URL, and vu_url_allowed refuses the line.
  size_t n = 0;
  while (n < v.size() && n < limit && !blank(v[n])) n++;
  std::string out(v.substr(0, n));
  v.remove_prefix(n);
  return out;
}

// Fields are split at blanks, so a space in a name is written as %20: "a%20b" becomes "a b".
std::string spaces_decoded(const std::string& name) {
  std::string out;
  for (size_t i = 0; i < name.size(); i++) {
    if (name.compare(i, 3, "%20") == 0) {
      out += ' ';
      i += 2;
    } else {
      out += name[i];
    }
  }
  return out;
}

}  // namespace

// Expects text whose signature has been verified. Unknown keys and lines without a space are
// skipped; a repeated key overwrites the earlier value, while file lines add up. On failure m may
// be partly filled.
bool vu_manifest_read_lines(std::string_view msg, vu_manifest& m, std::string& error) {
  m = vu_manifest{};
  while (true) {
    size_t lf = msg.find('\n');
    std::string_view line = msg.substr(0, lf);
    if (line.size() > 1023) {
      error = "manifest line too long";
      return false;
    }
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view key = line.substr(0, sp), value = line.substr(sp + 1);
      if (key == "vexmoor-update") {
        if (value != "1") {
          error = "manifest schema " + vu_cut(value, 100);
          return false;
        }
      } else if (key == "product") {
        m.product = vu_cut(value, 15);
      } else if (key == "version") {
        m.version = vu_cut(value, 47);
      } else if (key == "commit") {
        m.commit = vu_cut(value, 47);
      } else if (key == "min_version") {
        m.min_version = vu_cut(value, 47);
      } else if (key == "max_version") {
        m.max_version = vu_cut(value, 47);
      } else if (key == "notes") {
        m.notes = vu_cut(value, 159);
      } else if (key == "serial") {
        m.serial = vu_number<int64_t>(value);
      } else if (key == "released") {
        m.released = vu_number<int64_t>(value);
      } else if (key == "hold") {
        m.hold = vu_number<int32_t>(value);
      } else if (key == "notarized") {
        m.notarized = vu_number<int32_t>(value);
      } else if (key == "file") {
        if (m.files.size() >= 32) {
          error = "manifest names more than 32 files";
          return false;
        }
        vu_manifest_file f;
        std::string_view v = value;
        f.platform = field(v, 23);
        std::string name = field(v, 63);
        f.sha256 = field(v, 64);
        std::string size = field(v, 20);
        f.url = field(v, 511);
        if (f.platform.empty() || name.empty() || f.sha256.empty() || size.empty() || f.url.empty()) {
          error = "bad file line";
          return false;
        }
        f.name = spaces_decoded(name);
        f.size = vu_number<int64_t>(size);
        // The name is tested after decoding, in the form used on disk. Sizes run from 1 byte to 1
        // GiB, so 32 files total at most 2^35 bytes, well within int64_t.
        if (!vu_name_safe(f.name) || !vu_url_allowed(f.url) || f.sha256.size() != 64 || f.size < 1 ||
            f.size > (int64_t(1) << 30)) {
          error = "unsafe file line";
          return false;
        }
        m.files.push_back(std::move(f));
      }
    }
    if (lf == std::string_view::npos) break;
    msg.remove_prefix(lf + 1);
  }
  if (!vu_vparse(m.version) || m.serial <= 0) {
    error = "manifest without a version or serial";
    return false;
  }
  return true;
}

bool vu_manifest_parse(std::string_view bytes, std::string_view pub, vu_manifest& m, std::string& error) {
  m = vu_manifest{};
  error.clear();
  size_t lf = bytes.find('\n');
  // The first line has a fixed length: 4 characters of "sig " and 128 hex digits put the newline
  // at 132, and the signed message starts at 133.
  if (bytes.size() < 5 || lf == std::string_view::npos || !bytes.starts_with("sig ") || lf != 132) {
    error = "not a signed manifest";
    return false;
  }
  std::string sig;
  for (size_t i = 4; i < 132; i += 2) {
    // Two lowercase digits make one byte: "a5" gives 10 * 16 + 5 = 165. Uppercase digits are
    // refused.
    int hi = hexval(bytes[i]), lo = hexval(bytes[i + 1]);
    if (hi < 0 || lo < 0) {
      error = "bad signature encoding";
      return false;
    }
    sig += static_cast<char>(hi * 16 + lo);
  }
  std::string_view msg = bytes.substr(133);
  // The scalar is the second half of the 64 signature bytes, hence the offset of 32.
  if (!below_order(std::string_view(sig).substr(32)) || pub.size() != 32 || !base::ed25519Verify(pub, msg, sig)) {
    error = "bad signature";
    return false;
  }
  // Parsed into a local first, so the caller's manifest stays empty unless every line was
  // accepted.
  vu_manifest read;
  if (!vu_manifest_read_lines(msg, read, error)) return false;
  m = std::move(read);
  return true;
}

// A name must be a single path component. Refusing a leading dot rules out "..", and also names
// that the install step's listing would skip. The unsigned cast keeps UTF-8 bytes from counting as
// control characters where char is signed.
bool vu_name_safe(std::string_view name) {
  if (name.empty() || name[0] == '.') return false;
  for (char ch : name)
    if (ch == '/' || ch == ':' || ch == '\\' || static_cast<unsigned char>(ch) < 0x20) return false;
  return true;
}

bool vu_url_allowed(std::string_view url) {
  std::string_view rest;
  bool plain = false;
  if (url.starts_with("https://")) {
    rest = url.substr(8);
  } else if (url.starts_with("http://")) {
    rest = url.substr(7);
    plain = true;
  } else {
    return false;
  }
  // A user part ("user@host", "127.0.0.1:@elsewhere") would name another host than the one
  // read at the start; no feed or download needs one.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos || authority.empty()) return false;
  if (!plain) return true;
  // The character after the host is part of the prefix, so a longer name such as 127.0.0.1.example
  // does not match.
  return rest.starts_with("127.0.0.1:") || rest.starts_with("127.0.0.1/") || rest.starts_with("localhost:");
}

// The lower bound is held against the running version, the upper one against the candidate. With
// min_v 2.0 a running 1.9 may not update; with max_v 3.0 a candidate 3.0 passes and 3.1 does not.
// An empty bound sets no limit.
bool vu_policy_allows(const vu_state& s, std::string_view running, std::string_view candidate) {
  if (s.hold != 0 || candidate.empty()) return false;
  if (vu_in_list(s.bad, candidate)) return false;
  if (!s.min_v.empty() && vu_newer(s.min_v, running)) return false;
  if (!s.max_v.empty() && vu_newer(candidate, s.max_v)) return false;
  return true;
}

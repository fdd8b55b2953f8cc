// The update library against real files, a real lock held by another descriptor, and a
// loopback feed that answers as the test scripts it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/http.h"
#include "harness/raw_server.h"
#include "plat/fs.h"
#include "plat/proc.h"
#include "update/vu.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fixed seed gives the same key pair, and so the same signatures, on each run.
const std::string kSeed(32, '\x07');

base::keyPair test_key() { return *base::ed25519FromSeed(kSeed); }

std::string hex_of(std::string_view raw) { return base::encodeHex(raw); }

// Lays out a signed manifest: "sig ", 128 hex digits, a line feed, then the message. The digits
// fill bytes 4 to 131, the line feed is byte 132 and the message starts at 133; the refusal cases
// below rely on these offsets. The signature covers the message alone.
std::string sign(const std::string& message, const base::keyPair& k = test_key()) {
  return "sig " + hex_of(*base::ed25519Sign(k.secret, message)) + "\n" + message;
}

// A file that cannot be read yields a marker text instead of an empty string, so a comparison can
// tell it from an empty file.
std::string slurp(const std::string& path) {
  auto r = base::readFile(path);
  return r ? *r : std::string("<missing>");
}

// Creates the parent folders first and replaces the content of a file that already exists.
void put(const std::string& path, std::string_view data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// A program folder with a running build in it and its update folder.
struct Install {
  std::string root, prog, target;
  vu_config c;
  // Each instance gets its own temporary folder, so tests share no state file, lock or program.
  // The target is written before vu_configure, which by default puts the update folder beside it.
  Install(std::string version = "1.0.0") {
    auto t = plat::makeTempDir(plat::tempDir() + "/vu-test-");
    root = *t;
    prog = root + "/bin";
    target = prog + "/vexmoor";
    // The literal is split after \x7f because a hex escape takes as many hex digits as follow, and
    // the E of ELF is one.
    put(target,
        "\x7f"
        "ELF old build");
    vu_setup s;
    s.product = "term";
    s.version = version;
    s.key_hex = hex_of(test_key().pub);
    s.target = target;
    // This address only has to pass the configuration's URL check. Tests that need a live feed use
    // Checked, which configures again with the server's own address.
    s.feed = "http://127.0.0.1:1/dl/update-term.txt";
    vu_configure(c, s);
  }
  ~Install() {
    std::error_code ec;
    // The error_code form keeps a failed clean-up from throwing out of the destructor.
    fs::remove_all(root, ec);
  }
  vu_state state() { return vu_state_load(c); }
  // A failed ASSERT_TRUE returns from this helper only; the calling test goes on and is marked
  // failed.
  void save(const vu_state& s) { ASSERT_TRUE(vu_state_save(c, s)); }
};

// ---- State, versions, lock ------------------------------------------------------------------

TEST(UpdateState, DefaultRecordIsNineteenLinesInOrder) {
  std::string text = vu_state_format(vu_state{});
  // The exact text pins the order of the keys, the defaults, and the space that each empty value
  // keeps after its key.
  EXPECT_EQ(text,
            "mode auto\netag \navail \ninstalled \nprev_version \ntrial \nhealthy \nfresh_ok \nattempted \n"
            "dismissed \nmin_v \nmax_v \nfail_v \nbad \nlast_error \nserial 0\nlast_check 0\nhold 0\nfail_n 0\n");
  vu_state s;
  s.last_error = "feed: 404 and more words";
  s.serial = -5;
  s.bad = "1.2 1.3";
  // The round trip covers a text with spaces, a negative number and a list of two versions. The
  // parser splits a line at its first space only, so the later spaces stay in the value.
  vu_state back = vu_state_parse(vu_state_format(s));
  EXPECT_EQ(back.last_error, s.last_error);
  EXPECT_EQ(back.serial, -5);
  EXPECT_EQ(back.bad, "1.2 1.3");
}

TEST(UpdateState, GarbledFilesLoadAsFarAsTheyGo) {
  struct Case {
    std::string text;
    std::string mode, installed, last_error;
    int64_t serial;
  } cases[] = {
      {"mode off", "off", "", "", 0},
      {"mode off\ninstalled 2.0\nserial 12x\n", "off", "2.0", "", 12},
      {"junk\n\n\xff\xfe\nlast_error a b  c\nserial nope\n", "auto", "", "a b  c", 0},
      {"installed 1\ninstalled 2\nunknown key\nmode\n", "auto", "2", "", 0},
      {"mode toolongmode\nlast_error " + std::string(400, 'e') + "\n", "toolong", "", std::string(159, 'e'), 0},
      {std::string("installed 1.2\0garbage\nserial 3\n", 30), "auto", "1.2", "", 3},
  };
  // The long mode is cut to 7 bytes and the 400-byte error to 159, while "12x" reads as 12 and
  // "nope" as 0. The last text is built with an explicit length of 30 to keep its NUL; that length
  // also drops the final line feed, so "serial 3" shows that an unfinished last line still counts.
  for (const auto& c : cases) {
    vu_state s = vu_state_parse(c.text);
    EXPECT_EQ(s.mode, c.mode) << c.text;
    EXPECT_EQ(s.installed, c.installed) << c.text;
    EXPECT_EQ(s.last_error, c.last_error) << c.text;
    EXPECT_EQ(s.serial, c.serial) << c.text;
  }
}

TEST(UpdateState, VersionsParseAndCompare) {
  vu_version v;
  ASSERT_TRUE(vu_vparse("1.2.3", &v));
  EXPECT_EQ(v, (vu_version{1, 2, 3, 0, 0, 0}));
  // The number of 23 nines does not fit 64 bits. It still parses, because each part is clamped to
  // the largest value instead of being refused.
  for (const char* good : {"1", "1.2.3.4.5.6", "0.0", "99999999999999999999999"}) EXPECT_TRUE(vu_vparse(good)) << good;
  // Each text breaks one rule: no number at the start, an empty part, a dot at the end, a seventh
  // part, or a character that is neither digit nor dot.
  for (const char* bad : {"", "1.2.3.4.5.6.7", "1..2", "1.", ".1", "v1", "1.2-beta", "1.a", " 1"})
    EXPECT_FALSE(vu_vparse(bad)) << bad;
  struct Order {
    const char *a, *b;
    bool newer;
  } order[] = {{"1.10", "1.9", true}, {"1.9", "1.10", false}, {"2", "2.0.0", false}, {"2.0.0", "2", false},
               {"0.1", "junk", true}, {"junk", "0.1", false}, {"x", "y", false},     {"9.9.9", "1.0.0", true}};
  // Comparison is by number, so "1.10" is newer than "1.9". Texts that do not parse lose to any
  // that do, and two of them are not newer than each other.
  for (const auto& o : order) EXPECT_EQ(vu_newer(o.a, o.b), o.newer) << o.a << " vs " << o.b;
  EXPECT_TRUE(vu_in_list("1.2 1.3", "1.2"));
  EXPECT_TRUE(vu_in_list("1.2 1.3", "1.3"));
  // "1.2" is found inside "11.2" and "1.2.1", but a match needs a space or the end of the list on
  // both sides.
  EXPECT_FALSE(vu_in_list("11.2", "1.2"));
  EXPECT_FALSE(vu_in_list("1.2.1", "1.2"));
  EXPECT_FALSE(vu_in_list("1.2", ""));
}

TEST(UpdateState, ALockHeldElsewhereEndsTheStepWithoutAWrite) {
  Install in;
  ASSERT_TRUE(in.c.enabled) << in.c.off;
  vu_state s;
  s.installed = "1.0.0";
  in.save(s);
  // The rival descriptor belongs to this same process, so the test also needs the lock to conflict
  // between two descriptors of one process.
  auto other = plat::openFd(vu_path(in.c, "lock"), plat::oflags::write);
  ASSERT_TRUE(other);
  ASSERT_FALSE(plat::lockFirstByte(other->get(), false));
  std::string before = slurp(vu_path(in.c, "state"));
  auto t0 = std::chrono::steady_clock::now();
  // vu_mode_set returns nothing, so a missed lock shows only in the time spent and in the
  // unchanged file.
  vu_mode_set(in.c, "ask");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 3s);  // about 400 tries 10 ms apart
  EXPECT_EQ(slurp(vu_path(in.c, "state")), before);
  // A start's record says the lock was missed, so the start skips its other locked steps.
  EXPECT_FALSE(vu_record_installed(in.c));
  ASSERT_FALSE(plat::unlockFirstByte(other->get()));
  // With the lock free the same call succeeds and records the running version, which the state
  // already names.
  EXPECT_TRUE(vu_record_installed(in.c));
  vu_mode_set(in.c, "ask");
  EXPECT_EQ(in.state().mode, "ask");
  EXPECT_EQ(vu_mode_get(in.c), "ask");
}

TEST(UpdateState, HealthyMarksOnlyTheInstalledVersion) {
  Install in;
  vu_state s;
  s.installed = "2.0";
  s.trial = "2.0";
  in.save(s);
  std::string before = slurp(vu_path(in.c, "state"));
  // 1.9 is not the installed version, so the function returns before saving and the file stays the
  // same byte for byte.
  vu_mark_healthy(in.c, "1.9", true);
  EXPECT_EQ(slurp(vu_path(in.c, "state")), before);
  // With `fresh` false the version becomes healthy and its trial ends, but fresh_ok stays empty.
  // The second call, with true, fills it.
  vu_mark_healthy(in.c, "2.0", false);
  EXPECT_EQ(in.state().healthy, "2.0");
  EXPECT_EQ(in.state().trial, "");
  EXPECT_EQ(in.state().fresh_ok, "");
  vu_mark_healthy(in.c, "2.0", true);
  EXPECT_EQ(in.state().fresh_ok, "2.0");
}

// ---- Configuration -------------------------------------------------------------------------

TEST(UpdateConfig, OffReasons) {
  Install in;
  const std::string key = hex_of(test_key().pub);
  fs::create_directories(in.root + "/open");
  // Permissions are set after creation because the umask would otherwise take the group and other
  // write bits away, and the folder would be accepted.
  fs::permissions(in.root + "/open", fs::perms::all);
  fs::create_directories(in.root + "/real");
  // The link names a folder this user owns, so being a link is the one thing that can make it
  // unfit.
  fs::create_directory_symlink(in.root + "/real", in.root + "/link");
  // The cases follow the order of the checks in vu_configure. Each fails at the stage named in its
  // last column and is valid up to there, so an earlier reason cannot hide the one being tested.
  struct Case {
    std::string key, feed, target, dir, off;
  } cases[] = {
      {std::string(64, '0'), "", in.target, "", "source"},
      {std::string(63, 'a'), "", in.target, "", "source"},
      {"A" + key.substr(1), "", in.target, "", "source"},
      {key, "http://example.com/update-term.txt", in.target, "", "feed"},
      {key, "http://127.0.0.1:@example.com/x", in.target, "", "feed"},
      {key, "http://127.0.0.1:8/x", "", "", "feed"},
      {key, "https://h/x", "/usr/bin/vexmoor", "", "dir"},
      {key, "https://h/x", "/opt/v/vexmoor", in.root + "/u", "dir"},
      {key, "https://h/x", in.target, "/snap/x", "dir"},
      {key, "https://h/x", in.target, in.root + "/open", "dir"},
      {key, "https://h/x", in.target, in.root + "/link", "dir"},
      {key, "https://h/x", in.target, "relative", "dir"},
      {key, "https://h/x", in.target, "", ""},
      {key, "", in.target, "", ""},
  };
  for (const auto& k : cases) {
    // A new config for each case keeps fields from an accepted one out of the next.
    vu_config c;
    vu_setup s;
    s.product = "term";
    s.version = "1.0.0";
    s.key_hex = k.key;
    s.feed = k.feed;
    s.target = k.target;
    s.dir = k.dir;
    vu_configure(c, s);
    EXPECT_EQ(c.off, k.off) << k.key << " " << k.feed << " " << k.target << " " << k.dir;
    EXPECT_EQ(c.enabled, k.off.empty());
    if (k.off.empty()) {
      // Both accepted cases leave `dir` empty, so the folder is derived from the program's own
      // folder and the product name. The lock file is there because configuring opens it.
      EXPECT_EQ(c.dir, in.prog + "/update-term");
      EXPECT_TRUE(fs::exists(c.dir + "/lock"));
    }
  }
  vu_config c;
  // No feed is given, so the address is built from the download base and "update-term.txt".
  vu_configure(c, {.product = "term", .version = "1", .key_hex = key, .target = in.target});
  EXPECT_EQ(c.feed, "https://dl.vexmoor.com/dl/update-term.txt");
  // A config that was never set up is not enabled, so the mode is "off" without a look at any
  // state file.
  EXPECT_EQ(vu_mode_get(vu_config{}), "off");
}

TEST(UpdateConfig, MarkersReadThroughTheBlob) {
  static const char blob[] = "VEXMOOR-UPDATE-VERSION=1.2.3\0\0\0\0\0\0";
  // The marker "VEXMOOR-UPDATE-VERSION=" is 23 bytes long. The cap of 40 reaches past the array,
  // but reading stops at the first NUL after the version.
  EXPECT_EQ(vu_marker_text(blob, 23, 40), "1.2.3");
  static const char full[] = "K=abcdef";
  // No NUL comes within the cap here, so the cap of 3 ends the text after "abc".
  EXPECT_EQ(vu_marker_text(full, 2, 3), "abc");
}

// ---- Manifest ------------------------------------------------------------------------------

std::string file_line(const std::string& platform, const std::string& name, const std::string& size,
                      const std::string& url = "https://dl.example/x") {
  // The 64 letters are a well-formed hash that matches no particular file, which is enough where
  // lines are parsed but nothing is downloaded.
  return "file " + platform + " " + name + " " + std::string(64, 'a') + " " + size + " " + url + "\n";
}

TEST(UpdateManifest, ParseAndRefusals) {
  const std::string pub = test_key().pub;
  // The shortest head the parser accepts with a schema line. Cases append to it, so one added line
  // is what each refusal depends on.
  const std::string head = "vexmoor-update 1\nproduct term\nversion 2.0\nserial 5\n";
  std::string many;
  // These 32 lines are for another platform. One more line makes 33 and is refused, so the limit
  // counts lines for all platforms.
  for (int i = 0; i < 32; i++) many += file_line("other", "f" + std::to_string(i), "1");
  struct Case {
    std::string bytes, error;
  } cases[] = {
      {sign(head), ""},
      {sign(head + file_line("linux-amd64", "a%20b.bin", "1073741824")), ""},
      {sign(head + file_line("linux-amd64", "@self", "10", "http://localhost:9/p")), ""},
      {sign("product term\nversion 2.0\nserial 5"), ""},
      {"sig", "not a signed manifest"},
      {sign(head).replace(132, 1, "\r\n"), "not a signed manifest"},
      {"sig " + std::string(127, 'a') + "\n" + head, "not a signed manifest"},
      {[&] {
         std::string s = sign(head);
         // Bytes 4 to 131 are the signature's hex digits. Raising them to upper case keeps the
         // value and changes only the spelling, which is refused as an encoding.
         for (size_t i = 4; i < 132; i++) s[i] = static_cast<char>(toupper(s[i]));
         return s;
       }(),
       "bad signature encoding"},
      {sign(head) + "x", "bad signature"},
      {sign(head + "\n").substr(0, sign(head + "\n").size() - 1), "bad signature"},
      {sign(head, *base::ed25519FromSeed(std::string(32, '\x08'))), "bad signature"},
      // S raised to the group order and beyond: refused before any curve arithmetic.
      {"sig " + std::string(64, '0') + "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010\n" + head,
       "bad signature"},
      {"sig " + std::string(64, '0') + std::string(64, 'f') + "\n" + head, "bad signature"},
      {sign(head + "notes " + std::string(1100, 'n') + "\n"), "manifest line too long"},
      {sign("vexmoor-update 2\n" + head), "manifest schema 2"},
      {sign(head + many + file_line("linux-amd64", "x", "1")), "manifest names more than 32 files"},
      {sign(head + "file linux-amd64 a " + std::string(64, 'a') + " 1\n"), "bad file line"},
      {sign(head + file_line("linux-amd64", "ab", "1073741825")), "unsafe file line"},
      {sign(head + file_line("linux-amd64", "ab", "0")), "unsafe file line"},
      {sign(head + file_line("linux-amd64", ".hidden", "1")), "unsafe file line"},
      {sign(head + file_line("linux-amd64", "a\\b", "1")), "unsafe file line"},
      {sign(head + file_line("linux-amd64", "a:b", "1")), "unsafe file line"},
      {sign(head + file_line("linux-amd64", "a\x01z", "1")), "unsafe file line"},
      {sign(head + file_line("linux-amd64", "ab", "1", "http://example.com/x")), "unsafe file line"},
      {sign(head + file_line("linux-amd64", "ab", "1", "http://localhost/x")), "unsafe file line"},
      {sign(head + file_line("linux-amd64", "ab", "1", "https://u@h/x")), "unsafe file line"},
      {sign(head + "file linux-amd64 ab " + std::string(65, 'a') + " 1 https://h/x\n"), "unsafe file line"},
      {sign("product term\nversion 2.0\nserial 0\n"), "manifest without a version or serial"},
      {sign("product term\nserial 3\n"), "manifest without a version or serial"},
      {sign("product term\nversion 2.0-rc\nserial 3\n"), "manifest without a version or serial"},
  };
  for (const auto& c : cases) {
    vu_manifest m;
    // The old value shows that a refused manifest leaves the output cleared, not holding what an
    // earlier parse had put there.
    m.version = "stale";
    std::string error;
    bool ok = vu_manifest_parse(c.bytes, pub, m, error);
    EXPECT_EQ(ok, c.error.empty()) << c.bytes.substr(133, 80) << ": " << error;
    EXPECT_EQ(error, c.error) << c.bytes.substr(133, 80);
    if (!ok) EXPECT_EQ(m.version, "");
  }
  vu_manifest m;
  std::string error;
  // The name is sent as "a%20b.bin" and must come out as "a b.bin", so escapes are decoded before
  // a name is used for a file.
  ASSERT_TRUE(vu_manifest_parse(sign(head + "notes what changed\n" + file_line("linux-amd64", "a%20b.bin", "7")), pub,
                                m, error));
  EXPECT_EQ(m.product, "term");
  EXPECT_EQ(m.serial, 5);
  EXPECT_EQ(m.notes, "what changed");
  ASSERT_EQ(m.files.size(), 1u);
  EXPECT_EQ(m.files[0].name, "a b.bin");
  EXPECT_EQ(m.files[0].size, 7);
  EXPECT_FALSE(vu_manifest_parse(sign(head), std::string(32, '\0'), m, error));
  EXPECT_EQ(error, "bad signature");
}

TEST(UpdateManifest, PolicyAndDecide) {
  vu_state s;
  EXPECT_TRUE(vu_policy_allows(s, "1.0", "2.0"));
  s.hold = 1;
  // A hold refuses each offered version, whatever the other fields say.
  EXPECT_FALSE(vu_policy_allows(s, "1.0", "2.0"));
  s.hold = 0;
  s.bad = "2.0";
  EXPECT_FALSE(vu_policy_allows(s, "1.0", "2.0"));
  // The bad list blocks by exact version: with 2.0 listed, 2.1 is still allowed.
  EXPECT_TRUE(vu_policy_allows(s, "1.0", "2.1"));
  s.bad.clear();
  s.min_v = "2.0";
  // The minimum is compared with the running version, not with the offered one. With min_v at 2.0,
  // a program at 1.9 may not take 3, while one at 2.0 may.
  EXPECT_FALSE(vu_policy_allows(s, "1.9", "3"));
  EXPECT_TRUE(vu_policy_allows(s, "2.0", "3"));
  s.min_v.clear();
  s.max_v = "2.5";
  // The maximum applies to the offered version: 3 is above 2.5, so it is refused although the
  // running 1 is below.
  EXPECT_FALSE(vu_policy_allows(s, "1", "3"));

  // The running version is 1.0 throughout. The result is 1 when the staged version may be
  // installed, 2 when a healthy installed version is newer than the running one, and 0 otherwise.
  // A staged 3.0 gives 0 while 2.0 is installed and not marked healthy.
  struct Case {
    vu_state s;
    int want;
  } cases[] = {
      {{.avail = "2.0"}, 1},
      {{.mode = "off", .avail = "2.0"}, 0},
      {{.avail = "1.0"}, 0},
      {{.avail = "2.0", .attempted = "2.0"}, 0},
      {{.avail = "2.0", .bad = "2.0"}, 0},
      {{.avail = "3.0", .installed = "2.0"}, 0},
      {{.installed = "2.0", .healthy = "2.0"}, 2},
      {{.installed = "2.0", .healthy = "2.0", .bad = "2.0"}, 0},
      {{.installed = "2.0", .healthy = "2.0", .max_v = "1.5"}, 0},
      {{.avail = "2.0", .installed = "1.0"}, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(vu_decide(c.s, "1.0"), c.want) << vu_state_format(c.s);
}

// ---- Checking and staging against a loopback feed -----------------------------------------

// A feed whose answers the test sets per path; it keeps every request head.
struct Feed {
  // Guards `raw` and `heads`, which the server's handler and the test's own thread both use.
  std::mutex mu;
  std::map<std::string, std::string> raw;  ///< path -> the whole answer
  std::vector<std::string> heads;
  // Declared last so that it is destroyed first; the handler captures `this` and uses the members
  // above it.
  std::unique_ptr<vxmtest::RawServer> server;
  Feed() {
    auto s = vxmtest::RawServer::start([this](const vxmtest::RawConn& c, std::stop_token) {
      std::string answer;
      {
        // The lock covers the bookkeeping alone. The answer is copied out and sent after the lock
        // is released, so a slow reader does not block set().
        std::lock_guard<std::mutex> g(mu);
        heads.push_back(c.head);
        // A path the test has not set answers 404, so a missing file needs no preparation.
        auto it = raw.find(c.path());
        answer =
            it == raw.end() ? "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n" : it->second;
      }
      (void)c.send(answer);
    });
    server = std::move(*s);
  }
  std::string url(const std::string& path) { return server->url() + path; }
  // `extra` goes straight into the header block, so it must be empty or consist of whole lines
  // that end in CRLF.
  void set(const std::string& path, const std::string& body, const std::string& extra = "") {
    std::lock_guard<std::mutex> g(mu);
    raw[path] = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra +
                "Connection: close\r\n\r\n" + body;
  }
  // The answer goes out as written. This allows a Content-Length that does not match the body, or
  // a status that set() cannot give.
  void set_raw(const std::string& path, const std::string& answer) {
    std::lock_guard<std::mutex> g(mu);
    raw[path] = answer;
  }
  std::string last_head() {
    // The handler may be adding a head at this moment, so reading the list needs the lock as well.
    std::lock_guard<std::mutex> g(mu);
    return heads.empty() ? "" : heads.back();
  }
};

struct Checked : Install {
  Feed feed;
  // By now the base has built the program folder and `feed` is listening. Configuring a second
  // time replaces the base's feed address with the one where the server answers.
  Checked() {
    vu_setup s;
    s.product = "term";
    s.version = "1.0.0";
    s.key_hex = hex_of(test_key().pub);
    s.target = target;
    s.feed = feed.url("/dl/update-term.txt");
    vu_configure(c, s);
  }
  void check() { vu_check_now(c, base::Context::background()); }
  // The result is signed with the test key, which is the key the config holds, so it passes the
  // signature check and a test can get at the checks behind it.
  std::string manifest(const std::string& version, int serial, const std::string& files,
                       const std::string& product = "term") {
    return sign("vexmoor-update 1\nproduct " + product + "\nversion " + version + "\nserial " + std::to_string(serial) +
                "\nnotes n " + version + "\n" + files);
  }
  // Publishes the data and returns the file line that describes it. With the default of -1 the
  // line states the real size; any size from 0 up is written as given, which lets a case state a
  // wrong one.
  std::string file_for(const std::string& name, const std::string& data, const std::string& path, int64_t size = -1) {
    feed.set(path, data);
    return "file linux-amd64 " + name + " " + base::sha256Hex(data) + " " +
           std::to_string(size < 0 ? int64_t(data.size()) : size) + " " + feed.url(path) + "\n";
  }
};

TEST(UpdateCheck, FeedErrorsThenABadSignatureThenAStagedBuild) {
  Checked k;
  ASSERT_TRUE(k.c.enabled) << k.c.off;
  k.check();
  EXPECT_EQ(k.state().last_error, "feed: 404");
  // 128 hex digits are a well-formed signature, so the refusal comes from verifying it and not
  // from its encoding.
  k.feed.set("/dl/update-term.txt", "sig " + std::string(128, 'a') + "\nproduct term\n");
  k.check();
  EXPECT_EQ(k.state().last_error, "bad signature");
  // A manifest that fails its signature must not reach the stored name, since a later 304 answer
  // relies on the stored one.
  EXPECT_FALSE(fs::exists(vu_path(k.c, "manifest")));

  const std::string build =
      "\x7f"
      "ELF the new build " +
      std::string(100000, 'b');
  // Two files are for this platform and one is for another. The third has an address that nothing
  // serves, so an attempt to fetch it would fail the check.
  const std::string m =
      k.manifest("9.9.9", 3,
                 k.file_for("@self", build, "/dl/files/self") + k.file_for("notes.txt", "text", "/dl/files/notes") +
                     "file other-arch x " + std::string(64, 'c') + " 5 https://h/x\n");
  k.feed.set("/dl/update-term.txt", m, "ETag: \"v3\"\r\n");
  k.check();
  vu_state s = k.state();
  EXPECT_EQ(s.last_error, "");
  EXPECT_EQ(s.avail, "9.9.9");
  EXPECT_EQ(s.etag, "\"v3\"");
  EXPECT_EQ(s.serial, 3);
  EXPECT_EQ(vu_progress_get(k.c).latest, "9.9.9");
  // The 4 is the length of "text". The 5 bytes of the other platform's file are not part of the
  // total.
  EXPECT_EQ(k.c.total_bytes.load(), int64_t(build.size() + 4));
  const std::string staged = vu_path(k.c, "staged/9.9.9/");
  // "@self" is staged under the program's own file name and made executable, while other files get
  // 0644.
  EXPECT_EQ(slurp(staged + "vexmoor"), build);
  EXPECT_EQ(fs::status(staged + "vexmoor").permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(fs::status(staged + "notes.txt").permissions() & fs::perms::all, fs::perms(0644));
  EXPECT_EQ(slurp(vu_path(k.c, "manifest")), m);
  // The file lines of the state, in order.
  std::string text = slurp(vu_path(k.c, "state"));
  // Nineteen lines are the 15 texts and 4 numbers of the format, so the check wrote a complete
  // record.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 19);

  // Unchanged: a 304 answer, asked for with the ETag, verifies the stored manifest again.
  k.feed.set_raw("/dl/update-term.txt", "HTTP/1.1 304 Not Modified\r\nConnection: close\r\n\r\n");
  k.check();
  EXPECT_NE(k.feed.last_head().find("If-None-Match: \"v3\""), std::string::npos) << k.feed.last_head();
  EXPECT_NE(k.feed.last_head().find("User-Agent: vexmoor-update/1"), std::string::npos);
  EXPECT_EQ(k.state().etag, "\"v3\"");
  EXPECT_EQ(k.state().last_error, "");
  // That check downloaded nothing: the earlier download's counts are not shown as its own.
  EXPECT_EQ(k.c.total_bytes.load(), 0);
  EXPECT_EQ(k.c.done_bytes.load(), 0);
  EXPECT_EQ(vu_progress_get(k.c).part_path, "");
  // 304 without a stored manifest: the ETag goes, so the next check fetches in full.
  fs::remove(vu_path(k.c, "manifest"));
  k.check();
  // Keeping the ETag here would bring a 304 answer again each time, and the missing manifest would
  // never be fetched.
  EXPECT_EQ(k.state().etag, "");
}

TEST(UpdateCheck, RefusedManifestsKeepWhatWasThere) {
  Checked k;
  // The version equals the running one, so the check accepts the manifest and records its serial
  // without staging a file.
  const std::string good = k.manifest("1.0.0", 10, "");
  k.feed.set("/dl/update-term.txt", good, "ETag: e1\r\n");
  k.check();
  EXPECT_EQ(k.state().serial, 10);
  EXPECT_EQ(k.state().avail, "");  // the running version: nothing to stage
  EXPECT_EQ(vu_progress_get(k.c).latest, "1.0.0");
  struct Case {
    std::string body, error;
  } cases[] = {
      {k.manifest("2.0", 11, "", "desk"), "manifest for another product"},
      {k.manifest("2.0", 9, ""), "an older manifest than one already seen"},
      {good + std::string(65536 - good.size(), '\n'), "feed: 0"},
  };
  // The bodies fail for the product, for a serial of 9 after 10, and for size. The third is the
  // good manifest padded to 65536 bytes, so it is turned away as a download, with status 0, before
  // its content matters.
  for (const auto& c : cases) {
    k.feed.set("/dl/update-term.txt", c.body);
    k.check();
    EXPECT_EQ(k.state().last_error, c.error);
    // These answers carry no ETag, and the old one has to stay because it belongs to the manifest
    // still on disk.
    EXPECT_EQ(k.state().etag, "e1");
    EXPECT_EQ(k.state().serial, 10);
    EXPECT_EQ(slurp(vu_path(k.c, "manifest")), good);
    // Neither the download's working file nor the unverified manifest may stay behind after a
    // refusal.
    EXPECT_FALSE(fs::exists(vu_path(k.c, "manifest.new")));
    EXPECT_FALSE(fs::exists(vu_path(k.c, "manifest.new.part")));
  }
}

TEST(UpdateCheck, StagingFailuresAreCountedAndClearTheStagedVersion) {
  Checked k;
  const std::string build =
      "\x7f"
      "ELF build";
  // The first case states a size one byte too small and is reported as a hash mismatch. The second
  // has a correct size and hash but is a script, so it fails on its first bytes.
  struct Case {
    std::string files, error;
  } cases[] = {
      {k.file_for("@self", build, "/f/short", int64_t(build.size()) - 1), "sha256 mismatch: @self"},
      {k.file_for("@self", "#!/bin/sh\n", "/f/script"), "not an executable: @self"},
      {"file linux-amd64 x " + std::string(64, 'a') + " 4 " + k.feed.url("/f/missing") + "\n", "download failed: x"},
      {"file other x " + std::string(64, 'a') + " 4 https://h/x\n", "no build for linux-amd64"},
      {"", "no build for linux-amd64"},
  };
  // A cut body: the answer promises more than it sends.
  k.feed.set_raw("/f/cut", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\nabc");
  // The serial has to grow with each manifest, because one older than the last seen is refused
  // before staging. Each round uses two: 1 and 2, then 3 and 4.
  int serial = 1;
  for (const auto& c : cases) {
    // First a good version 2.0 is staged, so each failure shows it taking "avail" away.
    k.feed.set("/dl/update-term.txt",
               k.manifest("2.0." + std::to_string(serial), serial, k.file_for("@self", build, "/f/ok")));
    serial++;
    k.check();
    ASSERT_NE(k.state().avail, "") << k.state().last_error;
    k.feed.set("/dl/update-term.txt", k.manifest("3.0", serial++, c.files));
    k.check();
    vu_state s = k.state();
    EXPECT_EQ(s.last_error, c.error);
    EXPECT_EQ(s.avail, "");
    EXPECT_EQ(s.fail_v, "3.0");
    // A failed staging leaves no partial version folder that a later install could pick up.
    EXPECT_TRUE(fs::is_empty(vu_path(k.c, "staged"))) << c.error;
  }
  // The line claims 1000 bytes, as the answer's header does, but only 3 arrive, so the download
  // itself fails.
  k.feed.set("/dl/update-term.txt",
             k.manifest("3.1", serial++,
                        "file linux-amd64 x " + std::string(64, 'a') + " 1000 " + k.feed.url("/f/cut") + "\n"));
  for (int i = 0; i < 3; i++) k.check();
  EXPECT_EQ(k.state().last_error, "download failed: x");
  // The count belongs to one version. Five failures of 3.0 came before, yet three checks of 3.1
  // give 3.
  EXPECT_EQ(k.state().fail_n, 3);
  // Three failures stop timed checks; the person's check tries again.
  vu_state s = k.state();
  // Clearing the error makes a skipped attempt visible: the text stays empty after the next timed
  // check, while a real attempt would write it again.
  s.last_error.clear();
  k.save(s);
  k.check();
  EXPECT_EQ(k.state().last_error, "");
  vu_check_asked(k.c, base::Context::background(), true);
  // The asked-for check passes the limit of three, tries once more and fails, which raises the
  // count to 4.
  EXPECT_EQ(k.state().fail_n, 4);
  EXPECT_NE(k.state().last_check, 0);
}

TEST(UpdateCheck, RedirectsGoOnlyToHttps) {
  Checked k;
  const std::string build =
      "\x7f"
      "ELF";
  // The target is plain http on loopback, which a file line may name directly but a redirect may
  // not lead to.
  k.feed.set_raw("/f/moved", "HTTP/1.1 302 Found\r\nLocation: " + k.feed.url("/f/real") +
                                 "\r\nContent-Length: 5\r\nConnection: close\r\n\r\nmoved");
  k.feed.set("/f/real", build);
  k.feed.set(
      "/dl/update-term.txt",
      k.manifest("2.0", 1, "file linux-amd64 @self " + base::sha256Hex(build) + " 4 " + k.feed.url("/f/moved") + "\n"));
  k.check();
  EXPECT_EQ(k.state().last_error, "download failed: @self");
}

TEST(UpdateCheck, HttpGetToFileWritesOnlyWholeAnswers) {
  Feed f;
  auto t = plat::makeTempDir(plat::tempDir() + "/vu-get-");
  const std::string out = *t + "/out";
  // The output file exists beforehand, so the test can tell an untouched file from one that was
  // emptied or removed.
  put(out, "before");
  f.set("/ok", "body", "ETag: W/\"x\"\r\n");
  f.set("/err", "an error page");
  f.set_raw("/err", "HTTP/1.1 500 Oops\r\nContent-Length: 3\r\nConnection: close\r\n\r\nbad");
  f.set_raw("/cut", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\nabc");
  f.set("/long", std::string(100, 'x'));
  // The failing requests come first because all of them expect "before"; one success would replace
  // that content. The body of 100 bytes is refused at a limit of 99 and accepted at 100, so the
  // limit itself is allowed.
  struct Case {
    std::string path;
    uint64_t max;
    int status;
    std::string content;
  } cases[] = {{"/err", 100, 500, "before"},
               {"/cut", 100, 0, "before"},
               {"/long", 99, 0, "before"},
               {"/nothing", 100, 404, "before"},
               {"/long", 100, 200, std::string(100, 'x')},
               {"/ok", 100, 200, "body"}};
  for (const auto& c : cases) {
    base::HttpFileRequest r;
    r.url = f.url(c.path);
    r.path = out;
    r.maxBytes = c.max;
    base::HttpFileReply got = base::httpGetToFile(base::Context::background(), r);
    // Status 0 stands for an answer that did not arrive whole or was too long, even though the
    // server said 200.
    EXPECT_EQ(got.status, c.status) << c.path;
    EXPECT_EQ(slurp(out), c.content) << c.path;
    // The partial file has to be gone after failures as well as after success.
    EXPECT_FALSE(fs::exists(out + ".part")) << c.path;
    if (c.path == "/ok") EXPECT_EQ(got.etag, "W/\"x\"");
  }
  std::error_code ec;
  fs::remove_all(*t, ec);
}

// ---- Installing, markers, rolling back ------------------------------------------------------

void stage_by_hand(Install& in, const std::string& v, const std::map<std::string, std::string>& files) {
  for (const auto& [name, data] : files) put(vu_path(in.c, "staged/" + v + "/" + name), data);
  // The current state is loaded and changed, not replaced, so fields set by earlier steps of a
  // test survive a second staging.
  vu_state s = in.state();
  s.avail = v;
  s.installed = in.c.version;
  in.save(s);
}

TEST(UpdateInstall, InstallThenRollBackTwice) {
  Install in;
  put(in.prog + "/vxm", "old vxm");
  put(vu_path(in.c, "previous/vexmoor"), "an older build still running");
  // "vexmoor" and "vxm" replace files in the program folder, while "extra" has no older
  // counterpart, so the backup holds nothing for it.
  stage_by_hand(in, "2.0", {{"vexmoor", "new build"}, {"vxm", "new vxm"}, {"extra", "new file"}});
  ASSERT_TRUE(vu_install(in.c));
  vu_state s = in.state();
  EXPECT_EQ(s.installed, "2.0");
  EXPECT_EQ(s.trial, "2.0");
  EXPECT_EQ(s.prev_version, "1.0.0");
  EXPECT_EQ(s.attempted, "2.0");
  EXPECT_EQ(s.avail, "");
  EXPECT_EQ(slurp(in.target), "new build");
  // The build that was just replaced takes the place of the older one in "previous", so one
  // roll-back returns to 1.0.0.
  EXPECT_EQ(slurp(vu_path(in.c, "previous/vexmoor")),
            "\x7f"
            "ELF old build");
  EXPECT_EQ(slurp(vu_path(in.c, "previous/vxm")), "old vxm");
  EXPECT_FALSE(fs::exists(vu_path(in.c, "staged")));
  // The older build went to the trash, not lost while it may still run.
  bool older_in_trash = false;
  // The entries are searched by content, because the test does not depend on the names files get
  // in the trash.
  for (auto& e : fs::directory_iterator(vu_path(in.c, "trash")))
    older_in_trash |= slurp(e.path()) == "an older build still running";
  EXPECT_TRUE(older_in_trash);
  EXPECT_FALSE(vu_install(in.c));  // nothing staged any more

  // This puts the files from "previous" back, marks 2.0 bad and stores the given reason as the
  // last error.
  EXPECT_TRUE(vu_rollback(in.c, "2.0", "crashed at start twice"));
  s = in.state();
  EXPECT_EQ(s.installed, "1.0.0");
  EXPECT_EQ(s.prev_version, "");
  EXPECT_EQ(s.trial, "");
  EXPECT_EQ(s.bad, "2.0");
  EXPECT_EQ(s.last_error, "crashed at start twice");
  EXPECT_EQ(slurp(in.target),
            "\x7f"
            "ELF old build");
  EXPECT_EQ(slurp(in.prog + "/vxm"), "old vxm");
  EXPECT_EQ(slurp(in.prog + "/extra"), "new file");  // what only the new build had stays
  // The first roll-back cleared prev_version, so there is nothing to return to. The call must not
  // list 2.0 twice, and its empty reason must not erase the earlier one.
  EXPECT_FALSE(vu_rollback(in.c, "2.0", ""));
  s = in.state();
  EXPECT_EQ(s.bad, "2.0");
  EXPECT_EQ(s.last_error, "crashed at start twice");
}

TEST(UpdateInstall, FailuresLeaveTheProgramFolderWhole) {
  Install in;
  stage_by_hand(in, "2.0", {});
  // With no files given, stage_by_hand creates no folder, so an empty one is made here for the
  // install to find.
  fs::create_directories(vu_path(in.c, "staged/2.0"));
  EXPECT_FALSE(vu_install(in.c));
  EXPECT_EQ(in.state().last_error, "could not install the new build");
  // The attempt is recorded even when it fails, and vu_decide does not choose an attempted version
  // again.
  EXPECT_EQ(in.state().attempted, "2.0");
  EXPECT_EQ(in.state().installed, "1.0.0");

  // An entry that cannot be moved aside (the update folder itself, which cannot go into a
  // folder inside it): every entry moved before it goes back too.
  stage_by_hand(in, "2.1", {{"a", "new a"}, {"b", "new b"}, {"c", "new c"}, {"update-term", "x"}, {"d", "new d"}});
  // The old files are written after staging and before the install, so each staged letter has
  // something to move aside and, on failure, to bring back.
  for (const char* n : {"a", "b", "c", "d"}) put(in.prog + "/" + n, std::string("old ") + n);
  EXPECT_FALSE(vu_install(in.c));
  for (const char* n : {"a", "b", "c", "d"}) EXPECT_EQ(slurp(in.prog + "/" + n), std::string("old ") + n);
  EXPECT_EQ(slurp(in.target),
            "\x7f"
            "ELF old build");
  // vu_path with an empty name gives the update folder with a trailing slash, so this shows that
  // the folder itself is still in place.
  EXPECT_TRUE(fs::is_directory(vu_path(in.c, "")));
  EXPECT_EQ(in.state().installed, "1.0.0");
  EXPECT_EQ(in.state().last_error, "could not install the new build");

  // Rolling back with nothing before: the version is still marked bad, its fields cleared.
  vu_state s = in.state();
  s.avail = "3.0";
  s.trial = "3.0";
  // Without a previous version the roll-back returns false, but it must still record its verdict,
  // or the same version could be taken again.
  s.prev_version.clear();
  in.save(s);
  EXPECT_FALSE(vu_rollback(in.c, "3.0", "the new build did not report healthy in time"));
  s = in.state();
  EXPECT_EQ(s.avail, "");
  EXPECT_EQ(s.trial, "");
  EXPECT_EQ(s.bad, "3.0");
  EXPECT_EQ(s.last_error, "the new build did not report healthy in time");
}

TEST(UpdateInstall, DeadMarkersAreCountedAndLinksNeverFollowed) {
  Install in;
  EXPECT_TRUE(vu_marker_create(in.c));
  EXPECT_EQ(vu_count_dead_markers(in.c, false), 0);  // this process runs
  // The number is above the highest process id Linux can give out, so no running process can match
  // it.
  put(vu_path(in.c, "start-999999999"), "1");
  // Our own pid with another start time: a process that had the number before.
  put(vu_path(in.c, "start-1"), "1");
  EXPECT_EQ(vu_count_dead_markers(in.c, false), 2);
  // With true the markers are removed, so the next count finds none. Our own marker goes too,
  // although this process is running.
  EXPECT_EQ(vu_count_dead_markers(in.c, true), 0);
  EXPECT_EQ(vu_count_dead_markers(in.c, false), 0);
  EXPECT_FALSE(fs::exists(vu_path(in.c, "start-" + std::to_string(plat::currentPid()))));

  // A link inside "staged" to a folder outside: staging clears "staged", never what it names.
  put(in.root + "/outside/precious", "keep");
  fs::create_directories(vu_path(in.c, "staged"));
  fs::create_directory_symlink(in.root + "/outside", vu_path(in.c, "staged/link"));
  // The manifest names no files, so staging fails, but only after it has cleared the old "staged"
  // folder, which is the part under test.
  vu_manifest m;
  m.version = "2.0";
  std::string error;
  EXPECT_FALSE(vu_stage(in.c, m, base::Context::background(), error));
  EXPECT_EQ(error, "no build for linux-amd64");
  EXPECT_EQ(slurp(in.root + "/outside/precious"), "keep");
  EXPECT_FALSE(fs::exists(vu_path(in.c, "staged/link")));
}

// The names an install and a roll-back move through, each a link to a folder outside: the
// link goes and nothing outside changes, whatever it named.
TEST(UpdateInstall, ALinkInTheUpdateFolderIsRemovedNeverFollowed) {
  // The links at "previous" and "trash" are replaced by real folders and the install goes on. A
  // link at "staged" or at the version below it means there is no real build to install, so those
  // two cases must fail.
  struct Case {
    std::string name;
    bool installs;
  } cases[] = {{"previous", true}, {"trash", true}, {"staged", false}, {"staged/2.0", false}};
  for (const auto& k : cases) {
    Install in;
    const std::string outside = in.root + "/outside";
    put(outside + "/vexmoor", "someone else's file");
    // The staged cases get a believable build behind the link, so following it would install a
    // foreign file. stage_by_hand is left out for them, because it would create real folders where
    // the link has to go.
    if (k.name.starts_with("staged")) put(outside + "/2.0/vexmoor", "someone else's file");
    else stage_by_hand(in, "2.0", {{"vexmoor", "new build"}});
    vu_state s = in.state();
    s.avail = "2.0";
    s.installed = in.c.version;
    in.save(s);
    fs::create_directories(fs::path(vu_path(in.c, k.name)).parent_path());
    fs::create_directory_symlink(k.name == "staged/2.0" ? outside + "/2.0" : outside, vu_path(in.c, k.name));
    EXPECT_EQ(vu_install(in.c), k.installs) << k.name;
    EXPECT_FALSE(fs::is_symlink(vu_path(in.c, k.name))) << k.name;
    EXPECT_EQ(slurp(outside + "/vexmoor"), "someone else's file") << k.name;
    // Counting the entries also catches files added outside: two are expected where "2.0" was put
    // beside the program file, and one otherwise.
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()),
              k.name.starts_with("staged") ? 2 : 1)
        << k.name;
    if (!k.installs) {
      EXPECT_EQ(slurp(in.target),
                "\x7f"
                "ELF old build")
          << k.name;
      EXPECT_EQ(in.state().last_error, "could not install the new build") << k.name;
      continue;
    }
    EXPECT_EQ(slurp(in.target), "new build") << k.name;
    EXPECT_EQ(slurp(vu_path(in.c, "previous/vexmoor")),
              "\x7f"
              "ELF old build")
        << k.name;
    // A roll-back through a "previous" that became a link puts nothing of the outside back.
    fs::remove_all(vu_path(in.c, "previous"));
    fs::create_directory_symlink(outside, vu_path(in.c, "previous"));
    EXPECT_FALSE(vu_rollback(in.c, "2.0", "")) << k.name;
    EXPECT_EQ(in.state().last_error, "could not restore the previous build") << k.name;
    // A failed restore leaves the new build in place, so the program folder is not left without a
    // program.
    EXPECT_EQ(slurp(in.target), "new build") << k.name;
    EXPECT_EQ(slurp(outside + "/vexmoor"), "someone else's file") << k.name;
    EXPECT_FALSE(fs::is_symlink(vu_path(in.c, "previous"))) << k.name;
  }
}

TEST(UpdateInstall, RecordInstalledAndTrialStart) {
  Install in("2.0");
  vu_state s;
  s.installed = "1.5";
  s.trial = "1.5";
  in.save(s);
  // The running 2.0 is newer than the recorded 1.5, as after an update made by other means, so the
  // record moves up and the old trial is dropped.
  vu_record_installed(in.c);
  EXPECT_EQ(in.state().installed, "2.0");
  EXPECT_EQ(in.state().trial, "");
  s = in.state();
  s.installed = "3.0";
  in.save(s);
  // The recorded 3.0 is newer than the running 2.0, so an old copy that is still running leaves
  // the record alone.
  vu_record_installed(in.c);
  EXPECT_EQ(in.state().installed, "3.0");
  // The three calls change one field at a time: a previous version makes it a trial, a fresh_ok
  // for the running version ends it, and without a previous version there is none.
  EXPECT_TRUE(vu_is_trial_start({.installed = "2.0", .prev_version = "1.0"}, "2.0"));
  EXPECT_FALSE(vu_is_trial_start({.installed = "2.0", .prev_version = "1.0", .fresh_ok = "2.0"}, "2.0"));
  EXPECT_FALSE(vu_is_trial_start({.installed = "2.0"}, "2.0"));

  s = in.state();
  s.installed = "2.0";
  s.prev_version = "1.0";
  in.save(s);
  EXPECT_TRUE(vu_marker_create(in.c));
  // A start that was not adopted marks the running version healthy and fresh, and removes the
  // marker made just above.
  vu_report_ready(in.c, false);
  s = in.state();
  EXPECT_EQ(s.healthy, "2.0");
  EXPECT_EQ(s.fresh_ok, "2.0");
  EXPECT_FALSE(fs::exists(vu_path(in.c, "start-" + std::to_string(plat::currentPid()))));
}

TEST(UpdateCheck, DueTimes) {
  vu_config c;
  // With 100 seconds between checks at time 1000, a last check at 950 is 50 seconds old and too
  // recent, while one at 900 is exactly 100 seconds old and due. Mode "off" wins even when no
  // check was ever made.
  c.check_s = 100;
  EXPECT_TRUE(vu_check_due(c, {.last_check = 0}, 1000));
  EXPECT_FALSE(vu_check_due(c, {.last_check = 950}, 1000));
  EXPECT_TRUE(vu_check_due(c, {.last_check = 900}, 1000));
  EXPECT_TRUE(vu_check_due(c, {.last_check = 5000}, 1000));  // a time in the future
  EXPECT_FALSE(vu_check_due(c, {.mode = "off"}, 1000));
}

}  // namespace

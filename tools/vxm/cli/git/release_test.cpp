/*
 * Checks the small release helpers (sizes, patterns, names, upload keys, JSON records) against
 * fixed expected values, and the upload and download paths against a local HTTP server that
 * replies from a script. A transfer test builds the scripted server first, then a client pointed
 * at its URL, and sets the reply function before it starts a transfer. The server logs each
 * request line, so the tests can check which requests were sent as well as the result. Retry waits
 * are stubbed out, so dropped transfers are retried at once.
 */
#include "git/release.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/crypto.h"
#include "base/io.h"
#include "core/client.h"
#include "core/exitcode.h"
#include "harness/raw_server.h"
#include "plat/fs.h"

namespace vxm {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The unit is chosen from the raw count, before rounding. So 1048575 is still below the MiB limit,
// and 1048575 / 1024 = 1023.999 prints as "1024.0 KiB", not "1.0 MiB".
TEST(Release, BytesInWords) {
  struct Case {
    int64_t n;
    std::string words;
  } cases[] = {{1023, "1023 bytes"},       {1024, "1.0 KiB"},        {1048575, "1024.0 KiB"}, {1048576, "1.0 MiB"},
               {1073741823, "1024.0 MiB"}, {1073741824, "1.00 GiB"}, {0, "0 bytes"},          {2048, "2.0 KiB"}};
  for (const auto& c : cases) EXPECT_EQ(relBytes(c.n), c.words) << c.n;
}

// Neither a star nor a question mark crosses a slash, a backslash makes the next character
// literal, and an unclosed bracket matches nothing, not even itself.
TEST(Release, ShellPatternsAndPlainNames) {
  struct Case {
    std::string pattern, name;
    bool match;
  } cases[] = {
      {"*", "big.bin", true},
      {"big.*", "big.bin", true},
      {"big.*", "bigbin", false},
      {"a?c", "abc", true},
      {"a?c", "a/c", false},
      {"*", "a/b", false},
      {"[ab]c", "bc", true},
      {"[!ab]c", "bc", false},
      {"[a-c]x", "bx", true},
      {"\\*", "*", true},
      {"\\*", "x", false},
      {"[", "[", false},
      {"a[", "a", false},
      {"*.[", "x.y", false},
      {"", "", true},
      {"v*-linux-*.tar.gz", "v1-linux-amd64.tar.gz", true},
  };
  for (const auto& c : cases) EXPECT_EQ(relPatternMatch(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "../x"}) EXPECT_FALSE(relPlainName(bad)) << bad;
  // The explicit length of 3 keeps the NUL inside the string; built from the bare literal it would
  // end at "a", which is a plain name.
  EXPECT_FALSE(relPlainName(std::string("a\0b", 3)));
  EXPECT_TRUE(relPlainName("app-1.0.tar.gz"));
}

// The key hashes path, size and modification time, so an unchanged file gets the same key on a
// later run, while one nanosecond of difference gives another.
TEST(Release, UploadKeysFollowTheFile) {
  const std::string k = relUploadKey("/tmp/a.bin", 10, 123);
  EXPECT_EQ(k, base::sha256Hex("/tmp/a.bin\n10\n123").substr(0, 24));
  EXPECT_NE(relUploadKey("/tmp/a.bin", 10, 124), k);
  // A restart value above 0 keeps 12 hash digits and appends the value in base 36: 36 becomes
  // "10".
  EXPECT_EQ(relUploadKey("/tmp/a.bin", 10, 123, 36), k.substr(0, 12) + "10");
  // Only the start is compared, because the system's own type table is asked first and may give
  // the type without a charset.
  EXPECT_EQ(relMediaType("notes.txt").rfind("text/plain", 0), 0u);
  EXPECT_EQ(relMediaType("no-extension"), "");
  // The backslash counts as a separator, so the name is cut to "file" and the dot in the folder
  // part is not taken for an extension.
  EXPECT_EQ(relMediaType("dir.d\\file"), "");
}

TEST(Release, AnswersOfAnyShapeReadAsRecords) {
  // Fields of the wrong type read as their empty value: "big" gives size 0 and "yes" gives false.
  // The bare 7 still becomes a file record, an empty one, hence two files.
  relRelease r = relReleaseOf(json::parse(R"({"tag":"v1","files":[{"name":"a","size":"big"},7],"draft":"yes"})"));
  EXPECT_EQ(r.Tag, "v1");
  ASSERT_EQ(r.Files.size(), 2u);
  EXPECT_EQ(r.Files[0].Size, 0);
  EXPECT_FALSE(r.Draft);
  // 1e3 parses as a floating-point number, which is converted to an integer while it is within
  // about 9.2e18 either way.
  relUpState s = relUpStateOf(json::parse(R"({"id":"u","received":1e3,"file":{"sha256":"x"}})"));
  EXPECT_EQ(s.Received, 1000);
  EXPECT_TRUE(s.HasFile);
  EXPECT_FALSE(relUpStateOf(json::array()).HasFile);
}

// A service that answers each request from a script: (method and path prefix) -> raw reply.
struct Scripted {
  // Guards the log of requests, which the server's handler fills and the tests clear.
  std::mutex mu;
  std::vector<std::string> seen;  // "METHOD TARGET" and, for ranges, " RANGE"
  // Must be set before the first request, since calling an empty function throws. It runs outside
  // the lock.
  std::function<std::string(const std::string& method, const std::string& target, const std::string& head)> answer;
  std::unique_ptr<vxmtest::RawServer> srv;

  Scripted() {
    auto s = vxmtest::RawServer::start([this](const vxmtest::RawConn& c, std::stop_token) {
      // The range value begins 9 characters after the match, the length of the line break plus
      // "Range: ", and ends at the next line break.
      std::string method = c.head.substr(0, c.head.find(' '));
      std::string range;
      if (size_t at = c.head.find("\r\nRange: "); at != std::string::npos)
        range = c.head.substr(at + 9, c.head.find("\r\n", at + 2) - at - 9);
      {
        std::lock_guard lk(mu);
        seen.push_back(method + " " + c.path() + (range.empty() ? "" : " " + range));
      }
      (void)c.send(answer(method, c.path(), c.head));
    });
    EXPECT_TRUE(s);
    srv = std::move(*s);
  }
};

// Each header in the extra text must end with its own line break, because the blank line that
// closes the head follows directly. The reason phrase is a fixed "X", which shows up in error
// texts.
std::string http(int status, const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + extra + "\r\n" + body;
}

struct World {
  std::shared_ptr<base::BufferWriter> out = std::make_shared<base::BufferWriter>();
  std::shared_ptr<base::BufferWriter> err = std::make_shared<base::BufferWriter>();
  std::unique_ptr<client> c;
  std::string dir;
  explicit World(const std::string& server) {
    c = newClientWith(std::make_shared<base::StringReader>(""), out, err);
    c->server = server;
    c->fixedToken = "vxp_test";
    // Returns at once, but still passes on a cancelled context, so a retry loop ends the same way
    // as with a real wait.
    c->sleep = [](const base::Context& ctx, base::Clock::duration) { return ctx.err(); };
    dir = fs::canonical(plat::makeTempDir(plat::tempDir() + "/reltest-").value_or("/nonexistent")).string();
  }
  ~World() {
    std::error_code ec;
    // The overload with an error code does not throw for a failed removal, which matters in a
    // destructor.
    fs::remove_all(dir, ec);
  }
};

TEST(Release, AnUploadNeverSendsPastTheFileNorTakesAnotherHash) {
  Scripted s;
  World w(s.srv->url());
  const std::string file = w.dir + "/a.bin";
  std::ofstream(file) << "0123456789";
  const std::string sum = base::sha256Hex("0123456789");
  // Atomic because the server's handler reads it while the upload call keeps the test occupied.
  std::atomic<int> mode{0};
  s.answer = [&](const std::string& method, const std::string&, const std::string&) {
    if (method == "POST") {
      // 11 received of 10 bytes makes the upload stop right after the POST, before any part is
      // read.
      if (mode == 0) return http(201, R"({"id":"u1","part_size":0,"received":11,"size":10})");
      return http(201, R"({"id":"u1","part_size":0,"received":0,"size":10})");
    }
    // The file object ends the upload loop; its hash "00" then fails the final comparison with the
    // local hash.
    if (method == "PUT")
      return http(200, R"({"id":"u1","received":10,"size":10,"file":{"name":"a.bin","sha256":"00"}})");
    return http(404, "{}");
  };
  auto r = relUploadFile(*w.c, base::Context::background(), "/api/releases/o/p/v1", file, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "a.bin: the server's session holds 11 bytes of a 10 bytes file; run it again with --restart");
  for (const auto& line : s.seen) EXPECT_EQ(line.rfind("PUT", 0), std::string::npos) << line;

  mode = 1;
  r = relUploadFile(*w.c, base::Context::background(), "/api/releases/o/p/v1", file, false);
  ASSERT_FALSE(r);
  const apiError* api = base::as<apiError>(r.error());
  ASSERT_TRUE(api);
  // This status is made by the client after the mismatch; the server itself answered 201 and 200.
  EXPECT_EQ(api->Status, 422);
  EXPECT_EQ(api->Message, "the server holds another sha256 than this file's");
  EXPECT_EQ(s.seen.back(), "PUT /api/releases/o/p/v1/uploads/u1?at=0");  // part size 0 is the default: one part
  EXPECT_NE(w.err->str().find("a.bin: sha256 " + sum.substr(0, 16) + "\n"), std::string::npos);
}

TEST(Release, DownloadsFollowWhatTheLinkAnswers) {
  Scripted s;
  World w(s.srv->url());
  const std::string whole = "abcdefghij";
  relFile f;
  f.Name = "x.bin";
  f.Size = 10;
  f.SHA256 = base::sha256Hex(whole);
  f.Download = s.srv->url() + "/dl/x";
  const std::string target = w.dir + "/out/x.bin";
  struct Case {
    std::string name;
    std::vector<std::string> replies;  // in order
    std::vector<std::string> seen;
  } cases[] = {
      // A short body, then the rest by range.
      {"short",
       {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\nabcd",
        http(206, "efghij", "Content-Range: bytes 4-9/10\r\n")},
       {"GET /dl/x", "GET /dl/x bytes=4-"}},
      // A link that ignores ranges sends the whole file again: it replaces what was there.
      {"ignores ranges",
       {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\nabcd", http(200, whole)},
       {"GET /dl/x", "GET /dl/x bytes=4-"}},
      // A range that starts elsewhere is no continuation: the file starts again from nothing.
      {"range elsewhere",
       {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\nabcd",
        http(206, "cdefghij", "Content-Range: bytes 2-9/10\r\n"), http(200, whole)},
       {"GET /dl/x", "GET /dl/x bytes=4-", "GET /dl/x"}},
  };
  // In the short reply, 4 of 10 bytes arrive before the connection closes, so the retry asks for
  // bytes=4-. When the answer starts at 2 instead, the partial file is emptied and the third
  // request carries no range.
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove_all(w.dir + "/out", ec);
    std::atomic<size_t> n{0};
    {
      std::lock_guard lk(s.mu);
      s.seen.clear();
    }
    s.answer = [&](const std::string&, const std::string&, const std::string&) {
      size_t i = n++;
      // A request beyond the script gets a 500, which a download does not retry, so an extra
      // request fails the case instead of looping.
      return i < c.replies.size() ? c.replies[i] : http(500, "");
    };
    base::Error e = relDownload(*w.c, base::Context::background(), target, f);
    EXPECT_FALSE(e) << c.name << ": " << e.text();
    std::ifstream in(target, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), whole) << c.name;
    EXPECT_EQ(s.seen, c.seen) << c.name;
    // The partial file is gone because it was renamed onto the target once its hash matched.
    EXPECT_FALSE(fs::exists(target + ".part")) << c.name;
  }

  // A 404 ends at once and leaves the partial file for the next run.
  std::error_code ec;
  fs::remove_all(w.dir + "/out", ec);
  fs::create_directories(w.dir + "/out");
  // These three bytes are below the expected 10, so a request is still made, this time with a
  // range from 3.
  std::ofstream(target + ".part") << "abc";
  s.answer = [&](const std::string&, const std::string&, const std::string&) { return http(404, "gone"); };
  base::Error e = relDownload(*w.c, base::Context::background(), target, f);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "download of x.bin answered 404 X");
  EXPECT_TRUE(fs::exists(target + ".part"));

  // A partial file that already holds it all needs no request; a link planted in its place is
  // never followed.
  std::ofstream(target + ".part", std::ios::trunc) << whole;
  {
    std::lock_guard lk(s.mu);
    s.seen.clear();
  }
  // With 10 of 10 bytes present the request loop is skipped; the file is only flushed, hashed and
  // renamed.
  EXPECT_FALSE(relDownload(*w.c, base::Context::background(), target, f));
  EXPECT_TRUE(s.seen.empty());
  std::ofstream(w.dir + "/victim") << "keep";
  // The rename in the previous download freed this name; creating the link would throw if the
  // partial file were still there.
  fs::create_symlink(w.dir + "/victim", target + ".part");
  EXPECT_TRUE(relDownload(*w.c, base::Context::background(), w.dir + "/out/x.bin", f));
  std::ifstream v(w.dir + "/victim");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(v)), std::istreambuf_iterator<char>()), "keep");
}

}  // namespace
}  // namespace vxm

// The upload codec and merged input on their own, then dropped files against the real
// devservice box.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/json.h"
#include "box/bufread.h"
#include "upload.h"
#include "core/client.h"
#include "core/service.h"
#include "harness/harness.h"
#include "plat/fs.h"

namespace vxm {
namespace {

using namespace std::chrono_literals;

bufReader over(std::string wire) {
  auto src = std::make_shared<base::StringReader>(std::move(wire));
  return bufReader([src](std::span<char> b) { return src->read(b); }, 64);
}

TEST(UploadCodec, FramesAsEveryWriter) {
  EXPECT_EQ(vxmFrame("FILE_PUT", {{"id", "s1"}, {"path", "/work/a b.txt"}}, "xyz"),
            "FILE_PUT id=s1 path=/work/a%20b.txt len=3\nxyz");
  EXPECT_EQ(vxmFrame("LIST", {}, {}), "LIST\n");
  EXPECT_EQ(vxmEsc("a=b%\n"), "a%3Db%25%0A");
}

TEST(UploadCodec, ReadFrameAny) {
  auto br = over("\n \r\nOK a=1%202 len=5\nhelloSESSION id=s1\n");
  auto f = readFrameAny(br);
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(f->first, "OK");
  EXPECT_EQ(f->second["a"], "1 2");
  f = readFrameAny(br);  // the payload was read past, not taken for a header
  ASSERT_TRUE(f);
  EXPECT_EQ(f->first, "SESSION");
  EXPECT_FALSE(readFrameAny(br));

  auto big = over("EVENT len=67108865\n");
  f = readFrameAny(big);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().text(), "frame too long");
  auto cut = over("OK len=10\nabc");
  EXPECT_FALSE(readFrameAny(cut));
}

TEST(UploadCodec, ReadVxmFramePassesOverEventsSessionsImages) {
  auto br = over("EVENT kind=text len=2\nhiSESSION id=s1\nIMAGE len=1\nxERR code=world msg=taken\n");
  auto f = readVxmFrame(br);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->first, "ERR");
  EXPECT_EQ(f->second["code"], "world");
}

TEST(UploadNote, ControlCharactersNeverReachTheShell) {
  EXPECT_EQ(dropNote("/tmp/x/report.pdf", "cannot read it"), "(report.pdf not attached: cannot read it) ");
  EXPECT_EQ(dropNote("/tmp/a\nrm -rf ~\r\x1b[2J\x7f\xc2\x9b.txt", "bad\nbox"),
            "(a?rm -rf ~??[2J??.txt not attached: bad?box) ");
  EXPECT_EQ(dropNote("/tmp/é.txt", "x"), "(é.txt not attached: x) ");
}

// Collects what the console would read from the merged input.
struct console {
  explicit console(std::shared_ptr<syncPipe> in) : in(std::move(in)) {
    t = std::thread([this] {
      char buf[1000];
      for (;;) {
        auto n = this->in->read(buf);
        std::lock_guard lk(mu);
        if (!n || *n == 0) {
          end = n ? "eof" : n.error().text();
          return;
        }
        got.append(buf, *n);
      }
    });
  }
  ~console() {
    in->close();
    t.join();
  }
  // Waits up to 10 s for `pred` over what was read.
  bool waitFor(const std::function<bool(const std::string&, const std::string&)>& pred) {
    for (int i = 0; i < 1000; i++) {
      {
        std::lock_guard lk(mu);
        if (pred(got, end)) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::string text() {
    std::lock_guard lk(mu);
    return got;
  }
  std::shared_ptr<syncPipe> in;
  std::mutex mu;
  std::string got, end;
  std::thread t;
};

TEST(UploadMerge, TypedTextAndKeysArriveWholeAndTheEndPassesOn) {
  client c;
  uploader u(c, base::Context::background());
  u.typeText("before merge: dropped");
  auto keys = std::make_shared<syncPipe>();
  console con(u.merge(keys));
  std::thread typing([&] {
    for (int i = 0; i < 20; i++) u.typeText("<TYPED>");
  });
  ASSERT_FALSE(keys->write(std::string(20000, 'k')));
  typing.join();
  ASSERT_TRUE(con.waitFor([](const std::string& g, const std::string&) { return g.size() == 20000 + 20 * 7; }));
  std::string got = con.text();
  std::string keysOnly;
  size_t typed = 0;
  for (size_t i = 0; i < got.size();) {
    if (got.compare(i, 7, "<TYPED>") == 0) {
      typed++;
      i += 7;
    } else {
      ASSERT_EQ(got[i], 'k') << "typed text split at " << i;
      keysOnly += got[i++];
    }
  }
  EXPECT_EQ(typed, 20u);
  EXPECT_EQ(keysOnly.size(), 20000u);

  keys->closeWrite(base::newError("input broke"));
  EXPECT_TRUE(con.waitFor([](const std::string&, const std::string& end) { return end == "input broke"; }));
}

// ---- against the devservice box ----

class UploadBox : public ::testing::Test {
 protected:
  void SetUp() override {
    if (plat::getEnv("VXM_TEST_BIN").empty()) GTEST_SKIP() << "VXM_TEST_BIN is not set";
    auto env = vxmtest::TestEnv::create();
    ASSERT_TRUE(env) << env.error().text();
    env_ = std::move(*env);
    auto svc = env_->startDevService();
    ASSERT_TRUE(svc) << svc.error().text();
    svc_ = std::move(*svc);
    c_ = newClientWith(std::make_shared<base::StringReader>(""), std::make_shared<base::BufferWriter>(),
                       std::make_shared<base::BufferWriter>());
    c_->server = svc_->url();
    c_->fixedToken = "tok";
    dir_ = env_->root() + "/drops";
    std::filesystem::create_directories(dir_);
  }
  void post(const std::string& target, const std::string& body) {
    auto r = svc_->post(target, body);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->status, 200) << r->body;
  }
  nlohmann::json files(const std::string& chat) {
    auto r = svc_->get("/_dev/box");
    EXPECT_TRUE(r);
    auto j = base::jsonParse(r->body);
    nlohmann::json b = *j;
    for (auto& ch : b["chats"])
      if (ch["id"] == chat) return ch["files"];
    return nullptr;
  }
  std::string file(const std::string& name, size_t size) {
    std::string p = dir_ + "/" + name;
    if (size < 1024) std::ofstream(p) << std::string(size, 'x');
    else std::ofstream(p).close(), std::filesystem::resize_file(p, size);  // sparse: quick to make
    return p;
  }

  std::unique_ptr<vxmtest::TestEnv> env_;
  std::unique_ptr<vxmtest::DevService> svc_;
  std::unique_ptr<client> c_;
  std::string dir_;
  base::Context ctx_ = base::Context::background();
};

TEST_F(UploadBox, FreeNamesThenTheLastRefusal) {
  post("/_dev/box", R"({"chats":[{"id":"s1"}]})");
  std::string local = file("report.pdf", 5);
  for (const char* want : {"/work/report.pdf", "/work/report-1.pdf", "/work/report-2.pdf", "/work/report-3.pdf",
                           "/work/report-4.pdf", "/work/report-5.pdf"}) {
    auto got = putFile(*c_, ctx_, "s1", local);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, want);
  }
  auto seventh = putFile(*c_, ctx_, "s1", local);
  ASSERT_FALSE(seventh);
  EXPECT_EQ(seventh.error().text(), "exists /work/report-5.pdf already exists");
  EXPECT_EQ(files("s1")["/work/report-3.pdf"], "xxxxx");
}

TEST_F(UploadBox, LocalRefusals) {
  post("/_dev/box", R"({"chats":[{"id":"s1"}]})");
  std::filesystem::create_directories(dir_ + "/a folder");
  std::string exact = file("exact.bin", kDropMax);
  // What leaves by a drop is judged as every way out judges it: by name and by what it holds.
  std::ofstream(dir_ + "/.env") << "API_KEY=1\n";
  std::ofstream(dir_ + "/notes.txt") << "-----BEGIN OPENSSH PRIVATE KEY-----\n" << std::string(70, 'Q') << "\n";
  struct Case {
    std::string path, want;
  } cases[] = {
      {dir_ + "/a folder", "a folder (drop files)"},
      {dir_ + "/missing.txt", "cannot read it"},
      {file("nine.bin", 9 << 20), "9 MB is over the 8 MB an attachment can be"},
      {file("over.bin", kDropMax + 1), "8 MB is over the 8 MB an attachment can be"},
      {dir_ + "/.env", ".env is a file of secrets (.env); it is not sent"},
      {dir_ + "/notes.txt", "notes.txt holds a private key; it is not sent"},
  };
  for (const Case& k : cases) {
    auto got = putFile(*c_, ctx_, "s1", k.path);
    ASSERT_FALSE(got) << k.path;
    EXPECT_EQ(got.error().text(), k.want);
  }
  auto got = putFile(*c_, ctx_, "s1", exact);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "/work/exact.bin");
}

TEST_F(UploadBox, WithoutANamedChatTheAttachedOneTakesIt) {
  std::string local = file("notes.txt", 3);
  post("/_dev/box", R"({"chats":[]})");
  auto none = putFile(*c_, ctx_, "", local);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "no chat open yet");

  post("/_dev/box", R"({"chats":[{"id":"s1","last":100},{"id":"s2","last":200},{"id":"s3","last":300}]})");
  // Someone is attached to the oldest chat; the newer ones are not.
  auto k = std::make_unique<chatConn>(*c_, ctx_);
  ASSERT_FALSE(k->dial());
  k->id = "s1";
  ASSERT_FALSE(k->attach(false, nullptr));
  auto got = putFile(*c_, ctx_, "", local);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(files("s1").size(), 1u);
  EXPECT_TRUE(files("s3").empty());
  k->s->Close();
}

TEST_F(UploadBox, ADroppedFileIsTypedIntoTheInput) {
  post("/_dev/box", R"({"chats":[{"id":"s1"}]})");
  uploader u(*c_, ctx_);
  auto keys = std::make_shared<syncPipe>();
  console con(u.merge(keys));
  u.setSession("s1");
  u.attach(file("shot 1.png", 4));
  ASSERT_TRUE(con.waitFor([](const std::string& g, const std::string&) { return g == "/work/shot-1.png "; }))
      << con.text();
  std::filesystem::create_directories(dir_ + "/new\nline");
  u.attach(dir_ + "/new\nline");
  ASSERT_TRUE(con.waitFor([](const std::string& g, const std::string&) {
    return g == "/work/shot-1.png (new?line not attached: a folder (drop files)) ";
  })) << con.text();
  EXPECT_EQ(files("s1")["/work/shot-1.png"], "xxxx");
}

TEST_F(UploadBox, AnUnreachableBox) {
  svc_->stop();
  plat::setEnv("VXM_UPDATE_WAIT_S", "0");
  auto got = putFile(*c_, ctx_, "s1", file("a.txt", 1));
  plat::unsetEnv("VXM_UPDATE_WAIT_S");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "cannot reach your box");
}

}  // namespace
}  // namespace vxm

#include "remote/shared.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/codec.h"
#include "base/files.h"
#include "core/client.h"
#include "plat/fs.h"

namespace vxm {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// A device folder in a temporary config folder, at a fixed time.
struct sharedFixture {
  std::string root;
  std::unique_ptr<client> c;
  std::unique_ptr<rcLocal> r;
  sharedFixture() {
    root = plat::makeTempDir(plat::tempDir() + "/rc-shared-").value();
    c = newClientWith(nullptr, nullptr, nullptr);
    c->server = "http://127.0.0.1:9";
    c->settings.configDir = root + "/config";
    c->now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1000)); };
    auto o = openLocal(*c);
    EXPECT_TRUE(o) << o.error().text();
    r = std::move(*o);
  }
  ~sharedFixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  void write(const std::string& text) { ASSERT_FALSE(base::writeFileAtomic(r->dir + "/shared.json", text, 0600)); }
};

json record(const std::string& grant, const std::string& device, const std::string& name, int64_t expires) {
  return {{"grant", grant},
          {"device", device},
          {"noise", base::encodeBase64(std::string(32, 'n'))},
          {"ssh", base::encodeBase64(std::string(32, 's'))},
          {"name", name},
          {"scope", "sessions"},
          {"expires", expires}};
}

TEST(SharedDevices, OnlyWholeLiveRecordsCount) {
  sharedFixture f;
  EXPECT_TRUE(sharedLive(*f.r).empty());  // no file
  for (const char* text : {"", "not json", "{}", "[1,2]", "null"}) {
    f.write(text);
    EXPECT_TRUE(sharedLive(*f.r).empty()) << text;
  }
  json bad = record("g3", "d3", "c", 2000);
  bad["noise"] = base::encodeBase64("short");
  json typed = record("g4", "d4", "d", 2000);
  typed["expires"] = "2000";
  f.write(json::array({record("g1", "d1", "Old", 999), record("g2", "d2", "Beta", 2000), bad, typed,
                       record("", "d5", "e", 2000)})
              .dump());
  auto live = sharedLive(*f.r);
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].Grant, "g2");
  EXPECT_EQ(live[0].Noise, std::string(32, 'n'));

  // The next save drops what has ended.
  f.write(json::array({record("g1", "d1", "Old", 999), record("g2", "d2", "Beta", 2000)}).dump());
  ASSERT_FALSE(saveShared(*f.r, readSharedList(*base::readFile(f.r->dir + "/shared.json"))));
  auto kept = json::parse(*base::readFile(f.r->dir + "/shared.json"));
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0]["grant"], "g2");
  EXPECT_EQ(static_cast<unsigned>(fs::status(f.r->dir + "/shared.json").permissions() & fs::perms::all), 0600u);
}

TEST(SharedDevices, ANameStandsForTheLastMatchingRecord) {
  sharedFixture f;
  f.write(json::array({record("g1", "id-one", "My PC", 2000), record("g2", "id-two", "my pc", 2000),
                       record("g3", "id-three", "Lab Box", 2000), record("g4", "id-four", "Gone", 10)})
              .dump());
  struct {
    std::string arg, grant;
  } cases[] = {{"MY PC", "g2"},   {"my-pc", "g2"}, {"id-one", "g1"}, {"id:id-one", "g1"}, {"lab-box", "g3"},
               {"LAB BOX", "g3"}, {"Gone", ""},    {"id:", ""},      {"id-", ""},         {"lab", ""}};
  for (const auto& k : cases) {
    auto d = sharedDevice(*f.r, k.arg);
    EXPECT_EQ(d ? d->Grant : "", k.grant) << k.arg;
    if (d) {
      EXPECT_EQ(d->Kind, "shared");
      EXPECT_EQ(d->Scope, "sessions");
      EXPECT_EQ(d->GrantExpires, 0);
    }
  }
}

TEST(SharedDevices, ChangesAtOnceAreAllKept) {
  sharedFixture f;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; i++) {
        auto err = changeShared(*f.r, [&](std::vector<rcShared>& list) {
          list.push_back(*rcShared::parse(record("g" + std::to_string(t * 100 + i), "d", "n", 2000)));
        });
        EXPECT_FALSE(err) << err.text();
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(sharedLive(*f.r).size(), 40u);
}

}  // namespace
}  // namespace vxm

// What B's connector tells A it can do, with fake GPU and phone tools first on its path.
#include "rc_world.h"

namespace {

using namespace rcworld;

class CapsTest : public RemoteTest {};

// The stream is a temporary, so it is flushed and closed at the end of that statement, before the
// mode is set and before anything runs the file. Linux refuses to execute a file that is still
// open for writing.
void script(const std::string& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

TEST_F(CapsTest, ToolsGPUsAndPhonesProbedOncePerMinute) {
  Dev a = device("a"), b = device("b");
  groupOf(a, {&b});
  std::string bin = env->root() + "/fakebin";
  fs::create_directories(bin);
  // The fake answers only when its first argument is -L and otherwise exits 1. The C++ compiler
  // turns \033 into a real ESC byte, so the second card's name carries a terminal control
  // character that must be gone from the caps reply.
  script(bin + "/nvidia-smi",
         "[ \"$1\" = -L ] || exit 1\necho 'GPU 0: Fake Card (UUID: GPU-1)'\necho 'GPU 1: Other \033[31mCard'\n");
  script(bin + "/adb",
         "echo 'List of devices attached'\n"
         "echo 'R58M123 device usb:1-1 product:x model:Phone'\n"
         "echo 'EMU5554 offline'\n"
         "echo 'ZX1 unauthorized usb:1-2'\n"
         "echo ''\n");
  const char* path = std::getenv("PATH");
  env->set("PATH", bin + ":" + (path ? path : "/usr/bin:/bin"));
  auto daemon = startDaemon(b);
  ASSERT_TRUE(daemon);
  env->set("PATH", path ? path : "/usr/bin:/bin");

  auto caps = [&] {
    env->set("VXM_MACHINE_ID", a.machine);
    auto r = env->run(binPath("rc-probe"), {"--config-dir", a.dir, "call", "beta", "caps"}, {}, 60s);
    EXPECT_EQ(r.exit.code, 0) << r.err;
    return std::string(base::trimSpace(r.out));
  };
  std::string line = caps();
  auto v = nlohmann::ordered_json::parse(line, nullptr, false);
  ASSERT_TRUE(v.is_object()) << line;
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"os", "arch", "host", "home", "gpu", "tools", "phones", "agents", "probed"}));
  EXPECT_EQ(v["os"], "linux");
  ASSERT_EQ(v["gpu"].size(), 2u);
  EXPECT_EQ(v["gpu"][0], "GPU 0: Fake Card (UUID: GPU-1)");
  EXPECT_EQ(v["gpu"][1].get<std::string>().find('\033'), std::string::npos);
  // Of the lines the fake adb prints, only R58M123 is in state "device". The header, the offline
  // and unauthorized entries and the blank line must not turn into phones.
  EXPECT_EQ(v["phones"], nlohmann::ordered_json::parse(
                             R"([{"name":"R58M123","os":"Android","id":"R58M123","state":"device","tool":"adb"}])"));
  bool adb = false;
  for (const auto& t : v["tools"]) adb = adb || t == "adb";
  EXPECT_TRUE(adb) << v["tools"].dump();
  EXPECT_EQ(v["agents"], false);

  auto again = nlohmann::json::parse(caps(), nullptr, false);
  // An equal "probed" value shows that the second call was answered from the first probe.
  EXPECT_EQ(again["probed"], v["probed"]);
}

}  // namespace

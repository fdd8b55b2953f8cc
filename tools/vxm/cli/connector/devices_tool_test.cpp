/*
 * Checks the devices tool's handling of arguments and its refusal sentences without asking a
 * person or running a job. The first test sends each table row through readDevicesArgs and then
 * checkDevicesRun. The second leads one device folder through a series of states, each built on
 * the last, so its steps cannot be reordered. Expected wording is written out here, so rewording a
 * message means changing both places.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "core/client.h"
#include "member.h"
#include "plat/fs.h"

namespace vxm {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Each row meets the run checks whatever its op is, which is why the list rows expect the usage
// refusal: they have no command.
TEST(DevicesTool, ArgumentsAreReadAndCheckedBeforeAnyQuestion) {
  // Eleven line breaks, the most allowed; a row below adds "\nm" to go one over.
  const std::string twelve = "a\nb\nc\nd\ne\nf\ng\nh\ni\nj\nk\nl";
  // The limits are spelled out as text and not taken from the constants, so changing a constant
  // fails here and has to be deliberate.
  const std::string usage = "command required; timeout must be 1..7200 seconds";
  const std::string tooLong =
      "a command a person can read: at most 1000 characters and 12 lines; put more in a script in the project";
  struct {
    json args;
    std::string op;
    int64_t timeout;
    std::string refusal;  // of the run checks
  } cases[] = {
      {json::object(), "list", 1800, usage},
      {json::array(), "list", 1800, usage},
      {{{"op", 7}}, "list", 1800, usage},
      {{{"op", ""}}, "", 1800, usage},
      {{{"op", "run"}, {"command", "echo x"}}, "run", 1800, ""},
      {{{"op", "run"}, {"command", "echo x"}, {"timeout", "abc"}}, "run", 1800, ""},
      {{{"op", "run"}, {"command", "echo x"}, {"timeout", "60"}}, "run", 60, ""},
      {{{"op", "run"}, {"command", "echo x"}, {"timeout", 0}}, "run", 0, usage},
      {{{"op", "run"}, {"command", "echo x"}, {"timeout", 7201}}, "run", 7201, usage},
      {{{"op", "run"}, {"command", "echo x"}, {"timeout", 7200}}, "run", 7200, ""},
      {{{"op", "run"}, {"command", 5}}, "run", 1800, usage},
      {{{"op", "run"}, {"command", "ls"}, {"cwd", std::string(201, 'd')}},
       "run",
       1800,
       "that folder name is too long to ask about"},
      {{{"op", "run"}, {"command", "ls"}, {"cwd", std::string(200, 'd')}}, "run", 1800, ""},
      {{{"op", "run"}, {"command", std::string(1000, 'x')}}, "run", 1800, ""},
      {{{"op", "run"}, {"command", std::string(1001, 'x')}}, "run", 1800, tooLong},
      {{{"op", "run"}, {"command", twelve}}, "run", 1800, ""},
      {{{"op", "run"}, {"command", twelve + "\nm"}}, "run", 1800, tooLong},
      {{{"op", "run"}, {"command", "a\r\nb\r\nc\r\nd\r\ne\r\nf"}}, "run", 1800, ""},
      {{{"op", "run"}, {"command", "a\r\nb\r\nc\r\nd\r\ne\r\nf\r\ng"}}, "run", 1800, tooLong},
      {{{"op", "run"}, {"command", "cat ~/.ssh/id_ed25519"}}, "run", 1800, "commands cannot request credentials"},
      {{{"op", "run"}, {"command", "cat .env"}}, "run", 1800, "commands cannot request credentials"},
      {{{"op", "run"}, {"command", "ls"}, {"cwd", "/home/me/.aws"}},
       "run",
       1800,
       "commands cannot request credentials"},
  };
  for (const auto& k : cases) {
    devicesArgs a = readDevicesArgs(k.args);
    EXPECT_EQ(a.op, k.op) << k.args.dump();
    EXPECT_EQ(a.timeout, k.timeout) << k.args.dump();
    base::Error err = checkDevicesRun(a);
    // An empty refusal means the arguments must pass.
    EXPECT_EQ(err ? err.text() : "", k.refusal) << k.args.dump();
  }
}

// A device folder in a temporary config folder.
struct whyFixture {
  std::string root;
  // Members are destroyed in reverse order, so r goes before the client it was opened on.
  std::unique_ptr<client> c;
  std::unique_ptr<rcLocal> r;
  whyFixture() {
    root = plat::makeTempDir(plat::tempDir() + "/rc-why-").value();
    c = newClientWith(nullptr, nullptr, nullptr);
    // Points at this machine, so a stray request would not go out to a real service.
    c->server = "http://127.0.0.1:9";
    c->settings.configDir = root + "/config";
    // The clock stands still at second 1000. The expiry times 999 and 1001 used below then lie
    // just on either side of now, and the result does not depend on when the test runs.
    c->now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1000)); };
    r = std::move(*openLocal(*c));
  }
  ~whyFixture() {
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

TEST(DevicesTool, TheModelIsToldWhyNot) {
  const std::string place =
      "in Vexmoor on this computer: Account > Remote control... (or the tray's Remote control settings...)";
  whyFixture f;
  // A fresh folder has remote control off and no name yet, so the sentence falls back to "this
  // computer".
  EXPECT_EQ(rcDevicesWhy(*f.r),
            "not run: remote control is off on this computer, so the devices tool can't reach the "
            "person's other computers from here. The person turns it on " +
                place + ". Commands for this computer itself still go through run.");
  // The name holds a terminal escape sequence. Its ESC byte must come out as "?" with the rest
  // left readable, because the name is repeated in text meant for the model.
  ASSERT_FALSE(f.r->changeState([](rcState& s) {
    s.On = true;
    s.Name = "lab\x1b[2J";
  }));
  EXPECT_EQ(rcDevicesWhy(*f.r),
            "not run: remote control is on, but lab?[2J is not in the person's device group yet, so "
            "it can't reach their other computers. The person can join it " +
                place + ". Commands for lab?[2J itself still go through run.");
  // Ended one second before the fixed now, so the file is there but must not count as a pending
  // request.
  ASSERT_FALSE(base::writeFileAtomic(f.r->dir + "/join.json", R"({"req":"r1","expires":999})", 0600));
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(rcDevicesWhy(*f.r).rfind("not run: remote control is on, but", 0), 0u);  // that ask has ended
  // The same request with one second left now has to win over the "not in the group yet" sentence.
  ASSERT_FALSE(base::writeFileAtomic(f.r->dir + "/join.json", R"({"req":"r1","expires":1001})", 0600));
  EXPECT_EQ(rcDevicesWhy(*f.r),
            "not run: lab?[2J has asked to join the person's devices and is waiting for them to approve it on their "
            "phone or another computer of theirs. Once approved, devices works here. Commands for lab?[2J itself "
            "still go through run.");
  // The pending join file is still on disk and remote control is still on, so this also shows that
  // a group problem is reported ahead of both.
  f.r->setGroup({}, "log entry 2 is signed by no member");
  EXPECT_EQ(rcDevicesWhy(*f.r),
            "not run: remote control on lab?[2J has a problem: log entry 2 is signed by no member. "
            "The person can see it " +
                place + ".");
}

}  // namespace
}  // namespace vxm

// The membership verbs end to end: devices as separate vxm processes, each with its own home,
// config folder and machine id, signed in to one account on the devservice; the connectors
// they start are stopped by their daemon.pid.
#include <regex>
#include <thread>

#include "plat/proc.h"
#include "plat/procinfo.h"
#include "plat/signals.h"
#include "rc_world.h"

namespace {

using namespace rcworld;

// Runs the vxm binary as several devices against one shared env. The launching helpers go through
// as(), which points env's variables at one device and records it in started, and TearDown later
// walks that list. Since env is shared, the last as() decides whose home the next process gets, so
// a device's variables must be set right before its process starts.
class MembersTest : public RemoteTest {
 protected:
  // A connector outlives the `vxm remote on` that started it, so the test's end has to stop it
  // through the number in its file. gtest runs this after a failed ASSERT too. join.lock is read
  // as well, because a background ask can still be running.
  void TearDown() override {
    // The numbers in these files may be of processes long gone, since given to others'.
    for (const auto& d : started)
      for (const std::string& f : {folder(d) + "/daemon.pid", folder(d) + "/join.lock"}) {
        auto pid = base::readFile(f, 64);
        std::string n = pid ? std::string(base::trimSpace(*pid)) : "";
        // At most nine digits are taken, so the largest number, 999999999, fits an int and
        // std::stoi cannot throw. A missing file gives an empty string and is skipped, as is text
        // that is not a plain number, such as "-1", which kill() would take for more than one
        // process.
        if (!n.empty() && n.size() < 10 && base::allDigits(n)) vxmtest::endIfOurs(std::stoi(n), env->root(), f);
      }
  }

  // Calls ok every 50 ms until it holds or the time is up, on the steady clock so that a change of
  // the wall clock does not matter. The predicate runs many times and must bear repeating. One
  // that runs a vxm command can overrun the limit, since the time is checked between calls.
  static bool eventually(const std::function<bool()>& ok, std::chrono::milliseconds within = 30s) {
    auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
      if (ok()) return true;
      std::this_thread::sleep_for(50ms);
    }
    // One last call after the deadline catches a condition that came true during the final sleep.
    return ok();
  }

  // Each device its own home and machine id for whatever it starts.
  void as(const Dev& d) {
    env->set("VXM_MACHINE_ID", d.machine);
    // HOME and XDG_CONFIG_HOME both lie in the device's own folder, so the autostart entry that
    // turning on writes lands there and not in the home of whoever runs the tests.
    env->set("HOME", d.dir + "/home");
    env->set("XDG_CONFIG_HOME", d.dir + "/home/.config");
    // A device is known by its folder and recorded once, however many commands it runs, so
    // TearDown reads its files a single time.
    if (std::find_if(started.begin(), started.end(), [&](const Dev& x) { return x.dir == d.dir; }) == started.end())
      started.push_back(d);
  }

  // Runs the command to its end, so it suits commands that need no second device to act meanwhile;
  // the others go through startRemote. The arguments are taken by value because the prefix is put
  // in front of them: {"status", "--json"} becomes `--config-dir DIR remote status --json`. With
  // no arguments it runs plain `vxm remote`.
  RunResult remote(const Dev& d, std::vector<std::string> args, const std::string& input = "",
                   std::chrono::milliseconds timeout = 120s) {
    as(d);
    args.insert(args.begin(), {"--config-dir", d.dir, "remote"});
    return env->run(binPath("vxm"), args, input, timeout);
  }

  // Returns while the command still runs, for one that waits on another device, such as `add`
  // showing a code until someone joins. A failed start is recorded and gives null, so callers
  // assert the pointer before using it.
  std::unique_ptr<vxmtest::Child> startRemote(const Dev& d, std::vector<std::string> args) {
    as(d);
    args.insert(args.begin(), {"--config-dir", d.dir, "remote"});
    auto c = env->start(binPath("vxm"), args);
    EXPECT_TRUE(c) << c.error().text();
    return c ? std::move(*c) : nullptr;
  }

  // On output that does not parse it records a failure and returns a null value. Indexing that
  // null with a key gives null again, which equals neither true nor false, so the caller's
  // comparisons fail rather than crash.
  nlohmann::json status(const Dev& d) {
    RunResult r = remote(d, {"status", "--json"});
    EXPECT_EQ(r.exit.code, 0) << r.err;
    auto v = base::jsonParse(r.out);
    EXPECT_TRUE(v) << r.out;
    return v ? *v : nlohmann::json();
  }

  // The code `vxm remote add` shows.
  static std::string codeOf(const std::string& out) {
    // Takes the first run of four blanks, three groups of four and a line end, and returns the
    // groups with their dashes: "    2345-6789-ABCD\n" gives "2345-6789-ABCD". No match gives an
    // empty string, which callers check before they use the code.
    std::smatch m;
    std::regex re("    ([2-9A-Z]{4}-[2-9A-Z]{4}-[2-9A-Z]{4})\n");
    return std::regex_search(out, m, re) ? m[1].str() : "";
  }

  // An ASSERT in a helper leaves the helper and not the test, so after a failure here the calling
  // test goes on with the device still off.
  void turnOn(const Dev& d, const std::string& name) {
    RunResult r = remote(d, {"on", "--name", name});
    ASSERT_EQ(r.exit.code, 0) << r.out << r.err;
  }

  // B joins A's group by the code A's `add --yes` shows.
  void pair(const Dev& a, const Dev& b, const std::string& name) {
    // `add` has to be running before B acts, because the code exists once A has printed it and A
    // must be there to answer. Running it to its end first would block until it gave up.
    auto add = startRemote(a, {"add", "--yes"});
    ASSERT_TRUE(add);
    ASSERT_TRUE(add->waitOut("minutes", 60s)) << add->err();
    std::string code = codeOf(add->out());
    ASSERT_FALSE(code.empty()) << add->out();
    RunResult on = remote(b, {"on", "--name", name, "--code", code});
    ASSERT_EQ(on.exit.code, 0) << on.out << on.err;
    // Waiting for A's side too means that both commands are done when pair returns, so what the
    // test runs next does not race with the adding.
    auto x = add->wait(60s);
    ASSERT_EQ(x.code, 0) << add->err();
  }

  // `vxm login` as a person runs it, its code approved on the service; what it printed.
  std::string personLogin(const Dev& d, std::vector<std::string> extra = {}) {
    // The login blocks until its code is approved, so it is started and not run: wait for the
    // prompt, cut the code out of the output, approve it through the service's development
    // endpoint, then wait for the exit. Returns everything printed, or an empty string when the
    // process did not start.
    as(d);
    std::vector<std::string> args{"--config-dir", d.dir, "login", "--no-browser"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto child = env->start(binPath("vxm"), args);
    EXPECT_TRUE(child) << child.error().text();
    if (!child) return "";
    EXPECT_TRUE((*child)->waitOut("Waiting for approval...", 30s)) << (*child)->out() << (*child)->err();
    std::string out = (*child)->out();
    size_t at = out.find("Your code: ");
    EXPECT_NE(at, std::string::npos) << out;
    // This return must come before the addition below: npos plus 11 wraps round to 10, and a piece
    // of unrelated text would be taken for the code.
    if (at == std::string::npos) return out;
    // 11 is the length of "Your code: ", so at now points at the code's first character and the
    // code runs to the end of that line.
    at += 11;
    std::string code = out.substr(at, out.find('\n', at) - at);
    auto r = svc->post("/_dev/device/approve", nlohmann::json{{"user_code", code}}.dump());
    EXPECT_TRUE(r && r->status == 200) << code;
    auto x = (*child)->wait(60s);
    EXPECT_EQ(x.code, 0) << (*child)->err();
    return (*child)->out();
  }

  static std::string lowered(std::string s) {
    // std::tolower is undefined for negative values, which a plain char can hold for bytes above
    // 127, hence the cast to unsigned char first.
    for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
  }

  // The devices that as() has seen, in order of first use. They are copies, since TearDown runs
  // after the test's own Dev variables are gone.
  std::vector<Dev> started;
};

// The first status comes before any other command, so it shows what a device reports when nothing
// has been turned on: everything false or empty, and no "device" field.
TEST_F(MembersTest, FreshDeviceAnswersAndRefuses) {
  Dev d = device("fresh");
  auto v = status(d);
  EXPECT_EQ(v["on"], false);
  EXPECT_EQ(v["running"], false);
  EXPECT_EQ(v["member"], false);
  EXPECT_EQ(v["driving"], nlohmann::json::array());
  EXPECT_EQ(v["locked"], nlohmann::json::array());
  EXPECT_FALSE(v.contains("device"));

  RunResult help = remote(d, {});
  EXPECT_EQ(help.exit.code, 0);
  EXPECT_TRUE(base::hasPrefix(help.out, "vxm remote: this device in your account's device group.")) << help.out;

  RunResult frob = remote(d, {"frob"});
  EXPECT_EQ(frob.exit.code, 1);
  EXPECT_NE(frob.err.find("unknown: vxm remote frob"), std::string::npos) << frob.err;
  EXPECT_NE(frob.err.find("vxm remote: this device"), std::string::npos);

  // Set around a single command. The environment is shared, so if it stayed set, later commands in
  // this test would count as a model's too.
  env->set("VXM_AGENT_CONTEXT", "1");
  RunResult on = remote(d, {"on", "--name", "x"});
  env->unset("VXM_AGENT_CONTEXT");
  EXPECT_EQ(on.exit.code, 1);
  EXPECT_NE(on.err.find("a model's command cannot change who may use your devices"), std::string::npos) << on.err;
  EXPECT_NE(fails(d, {"keys"}).find("no device keys"), std::string::npos);

  // A damaged switch file reads as off; a damaged lock file locks remote control rather than
  // open it.
  ASSERT_FALSE(base::writeFileAtomic(folder(d) + "/state.json", "{\"on\": tru"));
  EXPECT_EQ(status(d)["on"], false);
  // writeFileAtomic returns an error, so ASSERT_FALSE means that the file was written. The lock
  // file lies in the device's config folder itself, while state.json lies in folder(d).
  ASSERT_FALSE(base::writeFileAtomic(d.dir + "/device-locks.json", "{not json"));
  EXPECT_EQ(status(d)["locked"], nlohmann::json::array({"remote-control"}));
}

// One device through a whole cycle: on, off, an automatic on that is refused, an off with a
// foreign number in the pid file, and on again with the same id. Each step rests on the state the
// one before it left.
TEST_F(MembersTest, FirstDeviceOnAndOff) {
  Dev a = device("a");
  RunResult on = remote(a, {"on", "--name", "alpha"});
  ASSERT_EQ(on.exit.code, 0) << on.err;
  EXPECT_NE(on.out.find("This is the first device in your group.\n"), std::string::npos) << on.out;
  EXPECT_NE(on.out.find("Remote control is on for alpha. Turn it off at any time: vxm remote off\n"),
            std::string::npos);
  auto v = status(a);
  EXPECT_EQ(v["on"], true);
  EXPECT_EQ(v["running"], true);
  EXPECT_EQ(v["member"], true);
  EXPECT_TRUE(std::regex_match(v["fingerprint"].get<std::string>(), std::regex("[0-9A-Z]{4}-[0-9A-Z]{4}"))) << v.dump();
  // The number is read while the connector runs, since the check after `off` needs it to see that
  // this very process has ended.
  auto pid = base::readFile(folder(a) + "/daemon.pid", 64);
  ASSERT_TRUE(pid);
  int daemon = std::stoi(std::string(base::trimSpace(*pid)));
  EXPECT_TRUE(plat::pidRunning(daemon));
  // The connector is non-dumpable: only root may read its image, anyone its command line.
  auto argv = plat::procArgv(daemon);
  ASSERT_FALSE(argv.empty());
  EXPECT_NE(argv[0].find("vxm"), std::string::npos) << argv[0];
  std::string autostartDir = a.dir + "/home/.config/autostart";
  // The error_code form of the iterator gives an empty list when the folder does not exist, where
  // the other form would throw. It reads the folder anew at each call, so the same lambda serves
  // before and after `off`.
  auto entries = [&] {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(autostartDir, ec)) out.push_back(e.path().string());
    return out;
  };
  ASSERT_EQ(entries().size(), 1u);
  EXPECT_TRUE(std::regex_match(fs::path(entries()[0]).filename().string(),
                               std::regex("VexmoorRemote\\.[0-9a-f]{8}\\.desktop")));
  // The entry is readable and writable by its owner alone.
  EXPECT_EQ(modeOf(entries()[0]), 0600u);
  auto entry = base::readFile(entries()[0]);
  ASSERT_TRUE(entry);
  // The entry names the config folder, in quotes so that a path with blanks stays one argument.
  // Without it the connector started at login would not be tied to this device's folder.
  EXPECT_NE(entry->find(" remote daemon --config-dir \"" + a.dir + "\""), std::string::npos) << *entry;

  // The text mode of status names the device.
  RunResult text = remote(a, {"status"});
  EXPECT_TRUE(base::hasPrefix(text.out, "Remote control: on\nThis device: alpha (")) << text.out;

  RunResult off = remote(a, {"off"});
  ASSERT_EQ(off.exit.code, 0) << off.err;
  // The time taken differs between runs, so a pattern stands for it, as in "(12 ms)". The anchors
  // make this the whole output, with no other line before or after it.
  EXPECT_TRUE(std::regex_search(off.out, std::regex("^Remote control is off\\. Nothing can reach this device through "
                                                    "Vexmoor\\. \\([0-9]+ ms\\)\n$")))
      << off.out;
  // Polled, so that a process still on its way out when `off` returns does not fail the test.
  EXPECT_TRUE(eventually([&] { return !plat::pidRunning(daemon); }));
  EXPECT_TRUE(entries().empty());
  // user_off records that a person turned it off. The `on --auto` below meets that state: it
  // starts nothing, says why and still exits with 0, while the plain `on` at the end of the test
  // overrides it.
  EXPECT_EQ(status(a)["user_off"], true);

  RunResult autoOn = remote(a, {"on", "--auto"});
  EXPECT_EQ(autoOn.exit.code, 0);
  EXPECT_EQ(autoOn.out, "Remote control is off on this device (turned off in settings).\n");
  EXPECT_EQ(status(a)["running"], false);

  // A pid file that names another program leaves it alone.
  auto other = env->start("sleep", {"60"});
  ASSERT_TRUE(other);
  // The number belongs to a running process, so a check that the process lives would not be enough
  // to tell it from a connector. `off` still has to succeed.
  ASSERT_FALSE(base::writeFileAtomic(folder(a) + "/daemon.pid", std::to_string((*other)->pid()) + "\n"));
  RunResult off2 = remote(a, {"off"});
  EXPECT_EQ(off2.exit.code, 0);
  EXPECT_TRUE(plat::pidRunning((*other)->pid()));
  (*other)->signal(plat::sigKill);

  // A manual on turns it on again, keeping the device.
  std::string id = status(a)["device"];
  turnOn(a, "alpha");
  EXPECT_EQ(status(a)["device"], id);
  EXPECT_EQ(status(a)["running"], true);
}

// A name that carries a right-to-left override, a bell and an escape reaches this device's own
// terminal as every other member shows it.
TEST_F(MembersTest, ItsOwnNameShowsClean) {
  Dev a = device("a");
  // Each control character becomes one "?": U+202E is three bytes in UTF-8 yet gives a single
  // mark, and the bell and the escape give two more, so "ga", "mma" and "[31m" stay around them.
  // The printable rest of the colour sequence is kept, being harmless without its escape.
  const std::string raw = "ga\u202emma\x07\x1b[31m", clean = "ga?mma??[31m";
  // Looks for the raw characters in the output, so it also catches a name printed in some other
  // place than the one the test compares.
  auto noControls = [](const std::string& out) {
    return out.find('\x1b') == std::string::npos && out.find('\x07') == std::string::npos &&
           out.find("\u202e") == std::string::npos;
  };
  RunResult on = remote(a, {"on", "--name", raw});
  ASSERT_EQ(on.exit.code, 0) << on.err;
  EXPECT_TRUE(noControls(on.out)) << on.out;
  EXPECT_NE(on.out.find("Remote control is on for " + clean + ". "), std::string::npos) << on.out;
  RunResult text = remote(a, {"status"});
  EXPECT_TRUE(noControls(text.out)) << text.out;
  EXPECT_NE(text.out.find("This device: " + clean + " ("), std::string::npos) << text.out;
  EXPECT_EQ(status(a)["name"], clean);
  RunResult devs = remote(a, {"devices"});
  EXPECT_TRUE(noControls(devs.out)) << devs.out;
  EXPECT_NE(devs.out.find(clean), std::string::npos) << devs.out;

  // A name written into the settings by hand shows the same.
  auto saved = base::jsonParse(base::readFile(folder(a) + "/state.json").value_or(""));
  ASSERT_TRUE(saved);
  (*saved)["name"] = raw;
  // This goes round the cleaning that `on` does when it takes a name, so the name has to be
  // cleaned when it is read or shown. dump() writes the escape and the bell as JSON escapes, so
  // the file still parses; the name is the one field changed.
  ASSERT_FALSE(base::writeFileAtomic(folder(a) + "/state.json", saved->dump(), 0600));
  text = remote(a, {"status"});
  EXPECT_TRUE(noControls(text.out)) << text.out;
  EXPECT_NE(text.out.find("This device: " + clean + " ("), std::string::npos) << text.out;
}

// Settings that no longer parse are named with what to do, and the membership the keys and the
// pinned log prove still shows.
TEST_F(MembersTest, UnreadableSettingsAreSaidSo) {
  Dev a = device("a");
  turnOn(a, "alpha");
  std::string id = status(a)["device"];
  // A lone "{" is cut-off JSON. The file alone would say that nothing is on, but this device has
  // keys and a group, so status must still report the same id and member as true.
  ASSERT_FALSE(base::writeFileAtomic(folder(a) + "/state.json", "{", 0600));
  const std::string said = "this device's remote-control settings are unreadable (" + folder(a) +
                           "/state.json); run: vxm remote on to write them again";
  auto v = status(a);
  EXPECT_EQ(v["member"], true) << v.dump();
  EXPECT_EQ(v["device"], id) << v.dump();
  // The same sentence appears in the JSON as "warning" and in the text after "WARNING: ", with the
  // full path of the file to look at.
  EXPECT_EQ(v["warning"], said) << v.dump();
  RunResult text = remote(a, {"status"});
  EXPECT_EQ(text.exit.code, 0) << text.err;
  EXPECT_NE(text.out.find("WARNING: " + said + "\n"), std::string::npos) << text.out;

  // Turning on writes the file anew, which is the remedy the warning names, so the warning must be
  // gone afterwards.
  turnOn(a, "alpha");
  v = status(a);
  EXPECT_EQ(v["on"], true);
  EXPECT_EQ(v["member"], true);
  EXPECT_FALSE(v.contains("warning")) << v.dump();
}

// A connector that never says it runs (here it cannot write its pid file) fails the switch
// with the place of its output, rather than a switch reported on.
TEST_F(MembersTest, AConnectorThatNeverStartsFailsTheSwitch) {
  Dev a = device("a");
  // A folder stands where the pid file should go, so no file can be written or renamed to that
  // name. Unlike a folder without write permission, this stops a connector that runs as root too.
  fs::create_directories(folder(a) + "/daemon.pid");
  // create_directories leaves the mode to the umask, so the folder is set here to be open to its
  // owner alone.
  fs::permissions(folder(a), fs::perms::owner_all, fs::perm_options::replace);
  RunResult on = remote(a, {"on", "--name", "alpha"});
  EXPECT_EQ(on.exit.code, 1) << on.out;
  EXPECT_NE(on.err.find("the connector did not start; see " + folder(a) + "/daemon.out"), std::string::npos) << on.err;
  // Status must agree with the failed switch and not report a connector that never came up.
  EXPECT_EQ(status(a)["running"], false);
}

// Three stages on one group: a code that dies of wrong attempts, codes refused for their form, and
// a good code typed loosely. The device list at the end has exactly two entries, which shows that
// the device with the wrong code did not get in.
TEST_F(MembersTest, PairingByCode) {
  Dev a = device("a"), x = device("x"), b = device("b");
  turnOn(a, "alpha");

  // Five handshakes with a wrong code kill it, whatever time is left.
  auto add = startRemote(a, {"add", "--yes"});
  ASSERT_TRUE(add);
  ASSERT_TRUE(add->waitOut("minutes", 60s)) << add->err();
  std::string code = codeOf(add->out());
  ASSERT_FALSE(code.empty()) << add->out();
  // Changes the first symbol to another valid one, "2" to "3" and anything else to "2". The result
  // always differs from the real code but is well formed, so it passes the check of its form and
  // fails in the handshake.
  std::string wrong = code[0] == '2' ? "3" + code.substr(1) : "2" + code.substr(1);
  for (int i = 0; i < 5; i++) {
    RunResult r = remote(x, {"on", "--name", "intruder", "--code", wrong});
    EXPECT_EQ(r.exit.code, 1) << r.out;
    EXPECT_NE(r.err.find("that code did not work; check it, or start again on the other device"), std::string::npos)
        << r.err;
  }
  // `add` ends by itself with 1 after the fifth attempt; nobody stops it.
  auto ended = add->wait(60s);
  EXPECT_EQ(ended.code, 1);
  EXPECT_NE(add->err().find("too many wrong attempts; that code is dead. Start again"), std::string::npos)
      << add->err();

  // Too short, or with a symbol outside the alphabet: refused before any network use.
  int pairs = countLogged("GET", "/vxm/v1/remote/pair?role=join");
  // The first has 11 symbols, the second 12 but with a 0, the third 12 but with an I. The count of
  // join requests logged by the service must be the same before and after the loop, which shows
  // that the refusals came before any pairing request.
  for (const char* bad : {"23456789ABC", "23456789ABC0", "2345-6789-ABCI"}) {
    RunResult r = remote(b, {"on", "--code", bad});
    EXPECT_EQ(r.exit.code, 1);
    EXPECT_NE(r.err.find("that code is not 12 characters from a Vexmoor device"), std::string::npos) << r.err;
  }
  EXPECT_EQ(countLogged("GET", "/vxm/v1/remote/pair?role=join"), pairs);

  // The right code, typed in lower case with blanks.
  auto add2 = startRemote(a, {"add", "--yes"});
  ASSERT_TRUE(add2);
  ASSERT_TRUE(add2->waitOut("minutes", 60s)) << add2->err();
  std::string good = codeOf(add2->out());
  std::string typed = lowered(good);
  // A code shown as 2345-6789-ABCD is typed as "2345 6789 abcd". A second `add` was needed for it,
  // as the first code is dead.
  std::replace(typed.begin(), typed.end(), '-', ' ');
  RunResult on = remote(b, {"on", "--name", "beta", "--code", typed});
  ASSERT_EQ(on.exit.code, 0) << on.err;
  EXPECT_NE(on.out.find("Approved. This device is in your group.\n"), std::string::npos) << on.out;
  EXPECT_NE(on.err.find("This device's fingerprint: "), std::string::npos);
  auto x2 = add2->wait(60s);
  EXPECT_EQ(x2.code, 0) << add2->err();
  EXPECT_NE(add2->out().find("Added beta.\n"), std::string::npos) << add2->out();
  EXPECT_EQ(status(b)["member"], true);

  RunResult list = remote(a, {"devices", "--json"});
  ASSERT_EQ(list.exit.code, 0) << list.err;
  auto devs = base::jsonParse(list.out);
  ASSERT_TRUE(devs);
  ASSERT_EQ((*devs)["devices"].size(), 2u);
  // The list is by added time, and both can be added within one second: rows by name.
  const auto& rows = (*devs)["devices"];
  // Both lines test the same condition and pick opposite rows, so first and second are never the
  // same row.
  const auto& first = rows[0]["name"] == "alpha" ? rows[0] : rows[1];
  const auto& second = rows[0]["name"] == "alpha" ? rows[1] : rows[0];
  EXPECT_EQ(first["name"], "alpha");
  EXPECT_EQ(second["name"], "beta");
  EXPECT_EQ(second["added_by"], "alpha");
  // The device that started the group was added by nobody, so its row has no added_by at all.
  EXPECT_FALSE(first.contains("added_by"));
  EXPECT_EQ(first["this"], true);
  // Not strictly less, since two devices added within one second carry the same time.
  EXPECT_LE(first["added_at"].get<int64_t>(), second["added_at"].get<int64_t>());
}

// Here `add` talks through files in place of a terminal. It puts its progress in add.json, seen
// here as "code", then "confirm", then "error", and takes the person's decision from add.answer.
TEST_F(MembersTest, ConfirmThroughHandshakeFiles) {
  Dev a = device("a"), b = device("b");
  turnOn(a, "alpha");
  std::string ui = folder(a) + "/addui";
  auto add = startRemote(a, {"add", "--confirm-dir", ui});
  ASSERT_TRUE(add);
  nlohmann::json state;
  // Reads the file anew at each call and keeps the last version that parsed in state, also when it
  // is not the wanted one. A missing or half-read file counts as "not yet" and leaves state as it
  // was, so the fields read after a successful wait belong to that state.
  auto stateIs = [&](const std::string& want) {
    auto t = base::readFile(ui + "/add.json");
    std::optional<nlohmann::json> v;
    if (t)
      if (auto parsed = base::jsonParse(*t)) v = *parsed;
    if (v) state = *v;
    return v && (*v)["state"] == want;
  };
  ASSERT_TRUE(eventually([&] { return stateIs("code"); }, 60s));
  EXPECT_EQ(modeOf(ui + "/add.json"), 0600u);
  std::string code = state["code"];
  // Started and not run, because it stays waiting until the answer file is written further down.
  auto on = startRemote(b, {"on", "--name", "beta", "--code", code});
  ASSERT_TRUE(on);
  ASSERT_TRUE(eventually([&] { return stateIs("confirm"); }, 60s)) << add->err();
  EXPECT_EQ(state["name"], "beta");
  // "Yes" is not "yes": it declines.
  ASSERT_FALSE(base::writeFileAtomic(ui + "/add.answer", "Yes\n"));
  auto x = add->wait(60s);
  EXPECT_EQ(x.code, 1);
  // This call also refreshes state; without it the next line would read the fields left from
  // "confirm".
  EXPECT_TRUE(stateIs("error"));
  EXPECT_EQ(state["error"], "not added");
  auto y = on->wait(60s);
  EXPECT_EQ(y.code, 1);
  EXPECT_NE(on->err().find("the person on the other device said no"), std::string::npos) << on->err();
}

// Follows requests from asking to each way they end: gamma is approved and later revoked, delta is
// declined. Gamma's ask must be settled before delta's, since the check on the list expects a
// single row.
TEST_F(MembersTest, JoiningByApproval) {
  Dev a = device("a"), c = device("c"), d = device("d");
  turnOn(a, "alpha");

  std::string events = env->root() + "/c-events.jsonl";
  // Set for the asking process alone; a process started later with it still set would be pointed
  // at the same file.
  env->set("VXM_EVENTS", events);
  auto asking = startRemote(c, {"on", "--name", "gamma"});
  env->unset("VXM_EVENTS");
  ASSERT_TRUE(asking);
  nlohmann::json join;
  // Waits until the asking device has written its request, and keeps the parsed content in join,
  // whose fingerprint is compared with what the member sees.
  ASSERT_TRUE(eventually(
      [&] {
        auto t = base::readFile(folder(c) + "/join.json");
        std::optional<nlohmann::json> v;
        if (t)
          if (auto parsed = base::jsonParse(*t)) v = *parsed;
        if (v) join = *v;
        return v.has_value();
      },
      60s))
      << asking->err();
  EXPECT_EQ(modeOf(folder(c) + "/join.json"), 0600u);
  // The event may be written a moment after the request's file.
  EXPECT_TRUE(eventually([&] {
    return base::readFile(events).value_or("").find("\"state\":\"pending\"") != std::string::npos;
  })) << base::readFile(events).value_or("(no events file)");
  EXPECT_EQ(join["approvers"], nlohmann::json::array({"alpha (cli)"}));
  EXPECT_TRUE(status(c).contains("join"));

  RunResult pending = remote(a, {"pending", "--json"});
  ASSERT_EQ(pending.exit.code, 0) << pending.err;
  auto p = base::jsonParse(pending.out);
  ASSERT_TRUE(p);
  ASSERT_EQ((*p)["pending"].size(), 1u);
  // The fingerprint is what a person compares on the two screens, so the asking device and the
  // member must show the same one.
  EXPECT_EQ((*p)["pending"][0]["fingerprint"], join["fingerprint"]);
  std::string req = (*p)["pending"][0]["req"];

  // A fingerprint that does not match refuses the approval but leaves the request standing, so the
  // next command can approve the same req.
  RunResult wrong = remote(a, {"approve", req, "--expect", "ZZZZ-ZZZZ"});
  EXPECT_EQ(wrong.exit.code, 1);
  EXPECT_NE(wrong.err.find("not approved"), std::string::npos) << wrong.err;
  // The fingerprint is given in lower case and must still match.
  RunResult ok = remote(a, {"approve", req, "--expect", lowered(join["fingerprint"])});
  ASSERT_EQ(ok.exit.code, 0) << ok.err;
  EXPECT_EQ(ok.out, "Approved gamma. It is in your group now.\n");
  auto x = asking->wait(60s);
  EXPECT_EQ(x.code, 0) << asking->err();
  // join.json stands for an open request, so it must be gone once the request is settled.
  EXPECT_FALSE(fs::exists(folder(c) + "/join.json"));
  EXPECT_EQ(status(c)["member"], true);

  // Asking without waiting leaves the request standing; a member declines it.
  RunResult noWait = remote(d, {"on", "--name", "delta", "--no-wait"});
  // `--no-wait` exits with 0 when the request has been made, which does not mean that the device
  // is a member.
  EXPECT_EQ(noWait.exit.code, 0) << noWait.err;
  RunResult list = remote(a, {"pending", "--json"});
  auto l = base::jsonParse(list.out);
  ASSERT_TRUE(l && (*l)["pending"].size() == 1u) << list.out;
  RunResult deny = remote(a, {"deny", (*l)["pending"][0]["req"]});
  EXPECT_EQ(deny.exit.code, 0) << deny.err;
  EXPECT_EQ(deny.out, "Declined.\n");
  EXPECT_EQ(remote(a, {"pending"}).out, "No device is waiting to join.\n");

  // A model cannot revoke; the person can, and the revoked device learns it at once.
  env->set("VXM_AGENT_CONTEXT", "1");
  RunResult model = remote(a, {"revoke", "gamma", "--yes"});
  env->unset("VXM_AGENT_CONTEXT");
  // The same command succeeds just below without the variable, so the refusal comes from the
  // model's context and not from the arguments.
  EXPECT_EQ(model.exit.code, 1);
  RunResult revoke = remote(a, {"revoke", "gamma", "--yes"});
  ASSERT_EQ(revoke.exit.code, 0) << revoke.err;
  EXPECT_EQ(revoke.out, "Revoked gamma. It can no longer reach your devices.\n");
  EXPECT_TRUE(eventually([&] { return status(c)["member"] == false; }, 15s)) << status(c).dump();
}

// One ask at a time per device: a lock whose process lives refuses a second ask, one left by a
// process that died is taken over.
TEST_F(MembersTest, AJoinLockOfALiveProcessOnly) {
  Dev a = device("a"), d = device("d");
  turnOn(a, "alpha");
  fs::create_directories(folder(d));
  fs::permissions(folder(d), fs::perms::owner_all, fs::perm_options::replace);
  std::string lock = folder(d) + "/join.lock";
  // The test's own process number is used, as that process is sure to live while the command runs.
  ASSERT_FALSE(base::writeFileAtomic(lock, std::to_string(plat::currentPid()) + "\n", 0600));
  RunResult held = remote(d, {"on", "--name", "delta", "--no-wait"});
  EXPECT_EQ(held.exit.code, 0) << held.err;
  EXPECT_EQ(held.out, "This device is already asking to join. Approve it on a device in your group.\n");
  // The command exited with 0, so the empty list is what shows that no second request was sent.
  EXPECT_EQ(remote(a, {"pending"}).out, "No device is waiting to join.\n");

  // The shell prints its own process number and has ended by the time run returns, which gives a
  // number that was real and whose process is gone.
  RunResult gone = env->run("/bin/sh", {"-c", "echo $$"}, "", 20s);
  ASSERT_EQ(gone.exit.code, 0);
  ASSERT_FALSE(base::writeFileAtomic(lock, std::string(base::trimSpace(gone.out)) + "\n", 0600));
  RunResult taken = remote(d, {"on", "--name", "delta", "--no-wait"});
  EXPECT_EQ(taken.exit.code, 0) << taken.err;
  auto l = base::jsonParse(remote(a, {"pending", "--json"}).out);
  ASSERT_TRUE(l);
  EXPECT_EQ((*l)["pending"].size(), 1u) << l->dump();
  // A `--no-wait` ask must clear the lock it took over, or the leftover would outlive the command.
  EXPECT_FALSE(fs::exists(lock));
}

// The service may ask a waiting device to start a group of its own; while the account's group
// still has entries, it starts none beside it.
TEST_F(MembersTest, AskedToStartWhileAGroupStandsStartsNone) {
  Dev a = device("a"), c = device("c");
  turnOn(a, "alpha");
  auto asking = startRemote(c, {"on", "--name", "gamma"});
  ASSERT_TRUE(asking);
  std::string req;
  // The request's id is known to the service and the members, so it is read from A's list. The
  // predicate runs a command each time and holds once exactly one request is there.
  ASSERT_TRUE(eventually(
      [&] {
        auto p = base::jsonParse(remote(a, {"pending", "--json"}).out);
        if (p && (*p)["pending"].size() == 1u) req = (*p)["pending"][0]["req"];
        return !req.empty();
      },
      60s));
  // Plays the service telling the waiting device to start. The device must look at the group for
  // itself: alpha is in it, so the ask ends with 1 and gamma joins nothing.
  auto set = svc->post("/_dev/remote/join", nlohmann::json{{"req", req}, {"state", "start"}}.dump());
  ASSERT_TRUE(set && set->status == 200);
  auto x = asking->wait(60s);
  EXPECT_EQ(x.code, 1);
  EXPECT_NE(asking->err().find("the group was started again by another device; turn remote control on again to ask it"),
            std::string::npos)
      << asking->err();
  EXPECT_EQ(status(c)["member"], false);
  RunResult devs = remote(a, {"devices"});
  EXPECT_EQ(devs.out.find("gamma"), std::string::npos) << devs.out;
}

TEST_F(MembersTest, LoginAsksInTheBackground) {
  Dev a = device("a");
  turnOn(a, "alpha");
  // Made by hand from a folder and a machine id, as personLogin below is what signs this device
  // in.
  Dev e{env->root() + "/e", "machine-e"};
  // A sign-in as a person makes it, with the join that follows it.
  std::string out = personLogin(e);
  EXPECT_NE(out.find("Approval pending: asked in the background for 31 min"), std::string::npos) << out;
  // The login has returned by now and the ask goes on in another process, so its request can show
  // up a little later.
  EXPECT_TRUE(eventually([&] { return status(e).contains("join"); }, 60s));
}

// A fourth computer signing in to an account whose group has three members asks to join in the
// background, and the members see its request.
TEST_F(MembersTest, ALoginOnAFourthComputerIsPendingOnTheMembers) {
  Dev a = device("a"), b = device("b"), c = device("c");
  groupOf(a, {&b, &c});
  Dev e{env->root() + "/e", "machine-e"};
  std::string out = personLogin(e, {"--name", "epsilon"});
  EXPECT_NE(out.find("To add this computer to your devices, approve it on your phone or another of your devices (or "
                     "run `vxm xd join` later).\nApproval pending: asked in the background for 31 min; `vxm remote "
                     "status` shows how it went.\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("Remote control: not on"), std::string::npos) << out;
  nlohmann::json join;
  // join stays null until status shows a request, which makes is_null() the test for "not yet".
  // This is the asking side's view; the next wait gets the member's.
  ASSERT_TRUE(eventually(
      [&] {
        auto v = status(e);
        if (v.contains("join")) join = v["join"];
        return !join.is_null();
      },
      60s));
  EXPECT_TRUE(fs::exists(folder(e) + "/join.out"));
  nlohmann::json pending;
  ASSERT_TRUE(eventually(
      [&] {
        auto p = base::jsonParse(remote(a, {"pending", "--json"}).out);
        if (p && (*p)["pending"].size() == 1u) pending = (*p)["pending"][0];
        return !pending.is_null();
      },
      60s));
  // Equal fingerprints tie the row that alpha sees to this computer's own request, where a count
  // of one would not.
  EXPECT_EQ(pending["fingerprint"], join["fingerprint"]) << pending.dump();
  EXPECT_NE(pending.dump().find("epsilon"), std::string::npos) << pending.dump();
}

// Rekey and forget differ in what they leave: after the first the device is still a member under a
// new fingerprint, after the second it is gone from the group and its settings file is removed.
TEST_F(MembersTest, RekeyAndForget) {
  Dev a = device("a"), b = device("b");
  turnOn(a, "alpha");
  pair(a, b, "beta");
  std::string before = status(b)["fingerprint"];
  RunResult rekey = remote(b, {"rekey"});
  ASSERT_EQ(rekey.exit.code, 0) << rekey.err;
  std::string after = status(b)["fingerprint"];
  EXPECT_NE(before, after);
  EXPECT_NE(rekey.out.find("Fingerprint " + after + "."), std::string::npos) << rekey.out;
  EXPECT_EQ(status(b)["member"], true);
  // Asked on A, so it shows that the change reached the other member: the new fingerprint is
  // listed and the old one is not.
  RunResult devs = remote(a, {"devices"});
  EXPECT_NE(devs.out.find(after), std::string::npos) << devs.out;
  EXPECT_EQ(devs.out.find(before), std::string::npos) << devs.out;

  RunResult forget = remote(b, {"forget"});
  ASSERT_EQ(forget.exit.code, 0) << forget.err;
  EXPECT_NE(forget.out.find("This device's keys are gone."), std::string::npos);
  RunResult left = remote(a, {"devices"});
  EXPECT_EQ(left.out.find("beta"), std::string::npos) << left.out;
  EXPECT_FALSE(fs::exists(folder(b) + "/state.json"));
}

}  // namespace

namespace {

using namespace rcworld;

class MemberInputTest : public MembersTest {};

// Puts a hand-made list of requests on the service and checks two gates in turn: which rows
// `pending` shows, and which of those `approve` accepts.
TEST_F(MemberInputTest, WaitingRequestsAreReadStrictly) {
  Dev a = device("a"), b = device("b"), c = device("c");
  turnOn(a, "alpha");
  ok(b, {"keys", "--new"});
  ok(c, {"keys", "--new"});
  auto jb = ok(b, {"join", "beta\x1b[31m", "cli"});
  auto jc = ok(c, {"join", "gamma", "cli"});
  // Builds a row as the service would list it from what a device's `join` gave, so the keys and
  // their proof belong together unless a test changes one. The times keep the rows from counting
  // as expired.
  auto row = [](const nlohmann::json& j, const std::string& req) {
    return nlohmann::json{{"req", req},        {"id", j["subject"]}, {"noise", j["noise"]},
                          {"ssh", j["ssh"]},   {"name", j["name"]},  {"kind", j["kind"]},
                          {"pop", j["pop"]},   {"created", 1},       {"expires", 4102444800LL},
                          {"ip", "127.0.0.1"}, {"agent", "vxm"}};
  };
  nlohmann::json shortKey = row(jc, "short");
  // Still valid base64, but not the key that the proof was made for. The row is therefore listed
  // like the others and fails when it is approved.
  shortKey["ssh"] = base::encodeBase64(std::string(31, 'k'));
  // Six rows go in: "one", "short", "twice" two times, "a/b" and one whose req is a number. The
  // first four come out, in this order. The empty list is written as json::array() because empty
  // braces would not make an array.
  nlohmann::json list{
      {"pending",
       {row(jb, "one"), shortKey, row(jc, "twice"), row(jb, "twice"), row(jb, "a/b"), nlohmann::json{{"req", 7}}}},
      {"added", nlohmann::json::array()},
      {"auto_own", false}};
  auto seeded = svc->post("/_dev/remote/joins", list.dump());
  ASSERT_TRUE(seeded && seeded->status == 200);

  // Control characters are cleaned for show; an id with "/" and a row of the wrong shape are
  // left out.
  RunResult pending = remote(a, {"pending", "--json"});
  ASSERT_EQ(pending.exit.code, 0) << pending.err;
  auto p = base::jsonParse(pending.out);
  ASSERT_TRUE(p);
  std::vector<std::string> reqs;
  for (const auto& x : (*p)["pending"]) reqs.push_back(x["req"]);
  EXPECT_EQ(reqs, (std::vector<std::string>{"one", "short", "twice", "twice"}));
  EXPECT_EQ((*p)["pending"][0]["name"].get<std::string>().find('\x1b'), std::string::npos);

  // Counted before the refused commands and compared after them, so a refusal that still added a
  // device would show.
  size_t before = ok(a, {"group"})["devices"].size();
  RunResult bad = remote(a, {"approve", "short"});
  EXPECT_EQ(bad.exit.code, 1);
  EXPECT_NE(bad.err.find("that request's proof of its keys is bad; not approved"), std::string::npos) << bad.err;
  // Two rows share this id but carry the keys of different devices, so the id does not say which
  // one the person means, and neither is approved.
  RunResult both = remote(a, {"approve", "twice"});
  EXPECT_EQ(both.exit.code, 1);
  EXPECT_NE(both.err.find("different devices"), std::string::npos) << both.err;
  RunResult none = remote(a, {"approve", "nobody"});
  EXPECT_NE(none.err.find("no device is waiting with \"nobody\" (vxm remote pending lists them)"), std::string::npos);
  RunResult slash = remote(a, {"deny", "../log"});
  EXPECT_EQ(slash.exit.code, 1);
  EXPECT_EQ(ok(a, {"group"})["devices"].size(), before);
  // The request has to come first; with the option in front of it the command answers with its
  // usage and does not approve "one", which is a good row.
  RunResult usage = remote(a, {"approve", "--expect", "X", "one"});
  EXPECT_NE(usage.err.find("usage: vxm remote approve REQ|--all"), std::string::npos) << usage.err;
}

}  // namespace

namespace {

using namespace rcworld;

// A computer that lost its keys comes back as a new device; approving it retires its old entry.
TEST_F(MembersTest, ReinstalledComputerReplacesItsEntry) {
  Dev a = device("a"), b = device("b");
  turnOn(a, "alpha");
  pair(a, b, "beta");
  // Kept from before the keys change, since the last check is that no entry with this id remains.
  std::string old = status(b)["device"];
  // New keys in the same folder on the same machine: what a wiped key store leaves.
  as(b);
  ok(b, {"keys", "--new"});
  auto v = status(b);
  EXPECT_EQ(v["member"], false);

  auto asking = startRemote(b, {"on", "--name", "beta"});
  ASSERT_TRUE(asking);
  // The request must exist before A lists it; join.json appearing shows that the ask has been
  // made.
  ASSERT_TRUE(eventually([&] { return fs::exists(folder(b) + "/join.json"); }, 60s)) << asking->err();
  RunResult pending = remote(a, {"pending"});
  EXPECT_NE(pending.out.find("the same device back with new keys: approving it replaces its old entry (beta)"),
            std::string::npos)
      << pending.out;
  auto list = base::jsonParse(remote(a, {"pending", "--json"}).out);
  ASSERT_TRUE(list && (*list)["pending"].size() == 1u);
  // The name of the entry that would go, so the person knows what approving does.
  EXPECT_EQ((*list)["pending"][0]["replaces"], "beta");
  RunResult ok2 = remote(a, {"approve", (*list)["pending"][0]["req"]});
  ASSERT_EQ(ok2.exit.code, 0) << ok2.err;
  EXPECT_NE(ok2.err.find("Replaced 1 older entry for the same device.\n"), std::string::npos) << ok2.err;
  EXPECT_EQ(asking->wait(60s).code, 0) << asking->err();
  auto devs = base::jsonParse(remote(a, {"devices", "--json"}).out);
  ASSERT_TRUE(devs);
  // Still two and not three: the new entry took the old one's place. The loop below checks that it
  // is not the old id under the same name.
  ASSERT_EQ((*devs)["devices"].size(), 2u);
  for (const auto& d : (*devs)["devices"]) EXPECT_NE(d["id"], old);
}

}  // namespace

namespace {

using namespace rcworld;

// Pairing peers written from the wire format, with their own Noise: what each side refuses.
TEST_F(MembersTest, PairingPeersThatMisbehave) {
  Dev a = device("a"), b = device("b"), c = device("c");
  turnOn(a, "alpha");
  std::string keyfile = env->root() + "/peer.key";
  // One key file serves all the peer's roles in this test.
  ASSERT_EQ(peer({"new", keyfile, "peer", "cli"}).exit.code, 0);
  auto add = startRemote(a, {"add", "--yes"});
  ASSERT_TRUE(add);
  ASSERT_TRUE(add->waitOut("minutes", 60s)) << add->err();
  std::string code = codeOf(add->out());
  // Parses the last line of the peer's output, since other lines can come before it:
  // "waiting\n{...}\n" gives the object. With a single line rfind finds no line end and the text
  // is taken from 0. Output that does not parse gives null, which fails the checks on it.
  auto last = [](const RunResult& r) {
    auto lines = base::trimSpace(r.out);
    auto v = base::jsonParse(lines.substr(lines.rfind('\n') == std::string_view::npos ? 0 : lines.rfind('\n') + 1));
    return v ? *v : nlohmann::json();
  };
  // A request whose Noise key is not the one the handshake proved.
  RunResult other = peer({"pair", svc->url(), keyfile, code, "other-key"});
  EXPECT_EQ(last(other)["reply"]["error"], "keys do not match the handshake") << other.out << other.err;
  // A request line past the member's limit gets no answer.
  RunResult longLine = peer({"pair", svc->url(), keyfile, code, "long-line"});
  // The peer reports that the connection ended, in place of a reply.
  EXPECT_TRUE(last(longLine).contains("ended")) << longLine.out << longLine.err;
  // Both counted as wrong attempts; the code still works for the real device.
  RunResult on = remote(b, {"on", "--name", "beta", "--code", code});
  EXPECT_EQ(on.exit.code, 0) << on.err;
  EXPECT_EQ(add->wait(60s).code, 0) << add->err();
  auto group = ok(a, {"group"});
  // The peer held the right code both times, so its absence shows that knowing the code is not
  // enough to be added.
  for (const auto& d : group["devices"]) EXPECT_NE(d["name"], "peer");

  // A "member" that answers with more than a joining device reads.
  auto big = env->start("python3", {VXM_RC_PEER, "pair", svc->url(), keyfile, "2345-6789-ABCD", "approve-big"});
  // Here the roles turn: the peer plays the member's side with a fixed code, and must be waiting
  // before c comes with that code.
  ASSERT_TRUE(big);
  ASSERT_TRUE((*big)->waitOut("waiting", 30s)) << (*big)->err();
  RunResult joined = remote(c, {"on", "--name", "gamma", "--code", "2345-6789-abcd"});
  EXPECT_EQ(joined.exit.code, 1);
  EXPECT_NE(joined.err.find("that code did not work; check it, or start again on the other device"), std::string::npos)
      << joined.err;
  // The oversized answer was an approval, so this checks that nothing of it took effect.
  EXPECT_EQ(status(c)["member"], false);
}

}  // namespace

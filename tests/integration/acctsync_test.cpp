// The account list across the person's desktop computers and the sealed phone view: devices as
// processes with their own config and desk state folders, grouped with rc-probe, synced with
// the real `vxm accounts sync` against the devservice.
#include <regex>

#include "rc_world.h"

namespace {

using namespace rcworld;
using nlohmann::json;

// Runs the vxm program once per step against a shared dev service, each time as one device with
// its own config folder, state folder and machine id. A test first groups its devices through the
// probe (ok), then alternates account commands and syncs, and reads the outcome from the JSON that
// vxm prints, the probe's inbox and the files left on disk. The devices exchange lists only
// through the service, so a change on one shows on another only after the first has sent it and
// the second has synced.
class AcctSync : public RemoteTest {
 protected:
  std::string stateOf(const Dev& d) { return d.dir + "/zezaze"; }

  // All devices of a test share one env, so the machine id and state folder are set anew before
  // each run. A vxm run started around this method would act as whichever device came last.
  RunResult vxm(const Dev& d, std::vector<std::string> args, const std::string& input = "") {
    env->set("VXM_MACHINE_ID", d.machine);
    env->set("VEXMOOR_ZEZAZE_DIR", stateOf(d));
    args.insert(args.begin(), {"--config-dir", d.dir});
    return env->run(binPath("vxm"), args, input, 120s);
  }

  // Uses EXPECT, so a failed sync is recorded and the test goes on. Output that is not JSON gives
  // a null value: its fields then compare unequal to the expected numbers, and reading one as a
  // string throws.
  json syncOK(const Dev& d) {
    RunResult r = vxm(d, {"accounts", "sync"});
    EXPECT_EQ(r.exit.code, 0) << r.out << r.err;
    auto v = base::jsonParse(base::trimSpace(r.out));
    EXPECT_TRUE(v && (*v)["ok"] == true) << r.out;
    return v ? *v : json();
  }

  json row(const Dev& d, const std::string& id) {
    RunResult r = vxm(d, {"accounts", "list", "--json"});
    EXPECT_EQ(r.exit.code, 0) << r.err;
    auto v = base::jsonParse(base::trimSpace(r.out));
    if (v)
      for (const auto& x : (*v)["rows"])
        if (x["id"] == id) return x;
    // A missing row comes back as null, so has_key compares unequal to false as well: a provider
    // that is not listed cannot pass for one without a key.
    return {};
  }

  std::string phoneCode(const Dev& d) {
    RunResult r = vxm(d, {"accounts", "phone-code"});
    EXPECT_EQ(r.exit.code, 0) << r.err;
    return std::string(base::trimSpace(r.out));
  }

  // A and B (desktop members of one group) and optional further devices joined by A.
  void group2(const Dev& a, const Dev& b) {
    ok(a, {"keys", "--new"});
    ok(a, {"genesis", "devA", "cli"});
    joinBy(a, b, "devB", "cli");
  }
  // The steps alternate between the two devices and depend on each other: o needs keys before it
  // can ask to join, a adds it from the JSON that join returned, and only then does o enter.
  // Device a must already be in the group.
  void joinBy(const Dev& a, const Dev& o, const std::string& name, const std::string& kind) {
    ok(o, {"keys", "--new"});
    auto join = ok(o, {"join", name, kind});
    ok(a, {"add", join.dump()});
    ok(o, {"enter"});
  }
  std::string idOf(const Dev& d) { return ok(d, {"keys"})["id"]; }

  // What a device's inbox holds of a topic after fetching.
  json inbox(const Dev& d, const std::string& topic) { return ok(d, {"inbox", topic}); }

  // Searches the raw bytes of each regular file below dir, so it finds the secret only in exactly
  // this spelling. Callers pass other spellings, such as lower case or without hyphens,
  // separately.
  static void expectNowhere(const std::string& dir, const std::string& secret) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it) {
      if (!it->is_regular_file()) continue;
      std::string body = base::readFile(it->path().string()).value_or("");
      EXPECT_EQ(body.find(secret), std::string::npos) << it->path();
    }
  }
};

TEST_F(AcctSync, OffSaysSoAndTheCodeIsStableAndSealed) {
  Dev a = device("a");
  RunResult r = vxm(a, {"accounts", "sync"});
  EXPECT_EQ(r.exit.code, 1);
  EXPECT_EQ(base::trimSpace(r.out),
            R"({"ok":false,"off":true,"note":"Turn on remote control to sync this list across your devices"})");

  std::string code = phoneCode(a);
  // Eight groups of four characters from the base32 alphabet (A to Z, 2 to 7): 32 characters, or
  // 39 with the seven hyphens.
  EXPECT_TRUE(std::regex_match(code, std::regex("^([A-Z2-7]{4}-){7}[A-Z2-7]{4}$"))) << code;
  // The second call must give the same code, so it is kept somewhere; the searches below show that
  // the state folder does not hold it in plain form.
  EXPECT_EQ(phoneCode(a), code);
  std::string plain;
  for (char ch : code)
    if (ch != '-') plain += ch;
  expectNowhere(stateOf(a), plain);
  expectNowhere(stateOf(a), code);
  expectNowhere(stateOf(a), base::lower(plain));

  // Even the device's own code has to fail while no sync has succeeded, and with this message
  // rather than an empty list.
  RunResult open = vxm(a, {"others", "view-open", "--code", code});
  EXPECT_NE(open.exit.code, 0);
  EXPECT_NE(open.err.find("that code opens nothing here"), std::string::npos) << open.err;
}

TEST_F(AcctSync, AKeySavedOnOneComputerReachesTheOtherAndOnlyIt) {
  Dev a = device("a"), b = device("b"), c = device("c"), phone = device("phone");
  group2(a, b);
  joinBy(a, c, "devC", "cli");
  joinBy(a, phone, "myphone", "iphone");
  // Revoked before the key is saved, so the list that A sends below is made when C is already out.
  ok(a, {"revoke", idOf(c)});

  // The key goes in on standard input, not on the command line. The tail checked later is 1234, so
  // the line end is not taken as part of the key.
  RunResult key = vxm(a, {"accounts", "key", "codex"}, "sk-test-abcdefgh1234\n");
  ASSERT_EQ(key.exit.code, 0) << key.err;
  json first = syncOK(a);
  // Four devices were grouped, but C is revoked and the phone does not count as a computer, which
  // leaves B.
  EXPECT_EQ(first["devices"], 1);
  EXPECT_EQ(first["sent"], 1);
  EXPECT_EQ(first["note"], "");

  json onB = syncOK(b);
  EXPECT_EQ(onB["merged"], 1) << onB;
  json codex = row(b, "codex");
  EXPECT_EQ(codex["has_key"], true) << codex;
  EXPECT_EQ(codex["key_tail"], "1234");
  EXPECT_EQ(codex["here_key"], true);
  // The state folder lies inside b.dir, so the second search also covers B's config files.
  expectNowhere(stateOf(b), "sk-test-abcdefgh1234");
  expectNowhere(b.dir, "sk-test-abcdefgh1234");

  json again = syncOK(a);
  // B has merged and synced in between. Its sync must not come back to A as a change, or two
  // computers would keep sending each other the same list.
  EXPECT_EQ(again["sent"], 0) << again;
  EXPECT_EQ(again["merged"], 0) << again;

  // The revoked computer and the phone get nothing of the list; the phone gets the code.
  EXPECT_TRUE(inbox(c, "zezaze.accounts").empty());
  EXPECT_TRUE(inbox(phone, "zezaze.accounts").empty());
  json codes = inbox(phone, "zezaze.view.code");
  // Stops here when nothing arrived, as the loop below would pass on an empty list.
  ASSERT_FALSE(codes.empty());
  std::string codeA = phoneCode(a);
  std::string plainA;
  for (char ch : codeA)
    if (ch != '-') plainA += ch;
  for (const auto& m : codes) EXPECT_EQ(base::decodeBase64(m["data"].get<std::string>()).value_or(""), plainA);

  // Both computers settled on one code, and it opens A's view on B.
  EXPECT_EQ(phoneCode(b), codeA);
  // Typed in lower case and with hyphens, the code must still open the view.
  RunResult open = vxm(b, {"others", "view-open", "--code", base::lower(codeA)});
  ASSERT_EQ(open.exit.code, 0) << open.err;
  auto views = base::jsonParse(base::trimSpace(open.out));
  ASSERT_TRUE(views) << open.out;
  std::set<std::string> devices;
  for (const auto& v : (*views)["views"]) devices.insert(v["device"].get<std::string>());
  EXPECT_TRUE(devices.count("devA")) << open.out;
  // Blobs that are short, garbled, sealed with another code or open to something that is not
  // an object lie beside the real views and are left out.
  auto sealed = [](const std::string& code, const std::string& plain) {
    // The blob is the 12-byte nonce followed by the sealed box, all in base64. The AES key is the
    // SHA-256 of a fixed prefix and the code without hyphens, so callers pass that form.
    std::string nonce = base::randomBytes(12);
    auto box = base::aesGcmSeal(base::sha256("vexmoor-view-sealed-v1:" + code), nonce, plain, "vexmoor-view-sealed-v1");
    return base::encodeBase64(nonce + box.value_or(""));
  };
  // Each entry breaks at another point: 11 bytes are one short of a nonce, the second is not
  // base64, the third has another code's key, and the last two open correctly but hold no JSON
  // object.
  std::string lay[][2] = {{"short", base::encodeBase64(std::string(11, 'x'))},
                          {"garbled", "%%% not base64 %%%"},
                          {"foreign", sealed(std::string(32, 'B'), R"({"v":1,"device":"elsewhere"})")},
                          {"array", sealed(plainA, "[1,2]")},
                          {"text", sealed(plainA, "not json")}};
  for (const auto& l : lay) {
    auto r = svc->post("/_dev/zezaze/view", json{{"device", l[0]}, {"blob", l[1]}}.dump());
    ASSERT_TRUE(r && r->status == 200);
  }
  RunResult mixed = vxm(b, {"others", "view-open", "--code", codeA});
  ASSERT_EQ(mixed.exit.code, 0) << mixed.err;
  auto opened = base::jsonParse(base::trimSpace(mixed.out));
  ASSERT_TRUE(opened) << mixed.out;
  // Seven blobs are there by now, the two that A and B published and the five laid above; only the
  // two real ones may be listed.
  EXPECT_EQ((*opened)["views"].size(), 2u) << mixed.out;
  RunResult wrong = vxm(b, {"others", "view-open", "--code", std::string(32, 'A')});
  EXPECT_NE(wrong.err.find("that code opens nothing here"), std::string::npos) << wrong.err;

  // A list from the revoked computer is not taken.
  ok(c, {"seal", idOf(b), "zezaze.accounts",
         R"({"v":1,"entries":{"grok":{"provider":"grok","has_key":true,"key":"sk-from-revoked","updated":)" +
             std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count()) +
             "}}}"});
  // The entry is stamped with the current time, so its age cannot be what keeps it out.
  EXPECT_EQ(syncOK(b)["merged"], 0);
  EXPECT_EQ(row(b, "grok")["has_key"], false);

  // A service without the view endpoint counts as published; another failure is the note.
  fail("/vxm/v1/zezaze/view", "POST", 404, 1);
  EXPECT_EQ(syncOK(a)["note"], "");
  fail("/vxm/v1/zezaze/view", "POST", 503, 1);
  // syncOK also requires ok to be true, so a view that could not be published leaves the list's
  // own sync a success.
  EXPECT_TRUE(base::hasPrefix(syncOK(a)["note"].get<std::string>(), "Phone and web view not published: "));

  // A removal on B goes back to A.
  ASSERT_EQ(vxm(b, {"accounts", "forget", "codex"}).exit.code, 0);
  // B has to send the removal before A can fetch it, so the order of these two syncs matters.
  syncOK(b);
  EXPECT_EQ(syncOK(a)["merged"], 1);
  EXPECT_EQ(row(a, "codex")["has_key"], false);
  EXPECT_EQ(row(a, "codex")["here_key"], false);
}

TEST_F(AcctSync, BadListsAreSkippedOrHeldAndTheSyncGoesOn) {
  Dev a = device("a"), b = device("b");
  group2(a, b);
  std::string bID = idOf(b);
  int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // A held list is moved to the inbox-held folder and named in the sync's note; the others are
  // dropped without a note. Neither kind merges anything. The last generation is one more than a
  // signed 64-bit integer can hold.
  struct Case {
    std::string name, data;
    bool held;
  } cases[] = {
      {"not json", "this is not json", false},
      {"not an object", "[1,2]", false},
      {"newer version", R"({"v":2,"entries":{}})", true},
      {"key with blanks",
       R"({"v":1,"entries":{"grok":{"provider":"grok","has_key":true,"key":"a b","updated":)" + std::to_string(now) +
           "}}}",
       true},
      {"key with NUL",
       R"({"v":1,"entries":{"grok":{"provider":"grok","has_key":true,"key":"a\u0000b","updated":)" +
           std::to_string(now) + "}}}",
       true},
      {"unknown provider", R"({"v":1,"entries":{"nosuch":{"provider":"nosuch","has_key":true,"key":"k","updated":1}}})",
       false},
      {"garbled code", R"({"v":1,"entries":{},"view_code":"ABC","view_gen":5})", false},
      {"generation too large", R"({"v":1,"entries":{},"view_code":"ABC","view_gen":9223372036854775808})", false},
  };
  auto heldCount = [&] {
    std::error_code ec;
    size_t n = 0;
    // The folder may not exist until something is held; the error code then ends the loop and the
    // count is 0.
    for (auto it = fs::directory_iterator(folder(b) + "/inbox-held", ec); !ec && it != fs::directory_iterator(); ++it)
      n++;
    return n;
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Held files stay from case to case, so each case compares with the count just before it.
    size_t before = heldCount();
    ok(a, {"seal", bID, "zezaze.accounts", k.data});
    json r = syncOK(b);
    EXPECT_EQ(r["merged"], 0) << r;
    EXPECT_EQ(!r["note"].get<std::string>().empty(), k.held) << r;
    EXPECT_EQ(heldCount(), before + (k.held ? 1 : 0));
    EXPECT_TRUE(inbox(b, "zezaze.accounts").empty());
  }
  // The garbled codes were not taken.
  std::string code = phoneCode(b);
  // 32 characters and seven hyphens; the three-letter code from the lists above would be shorter.
  EXPECT_EQ(code.size(), 39u) << code;

  // A key stamped in the year 9999 counts as one minute ahead, so a later change still wins.
  auto list = [](const std::string& key, int64_t updated) {
    return R"({"v":1,"entries":{"codex":{"provider":"codex","has_key":true,"key":")" + key + R"(","key_tail":")" +
           key.substr(key.size() - 4) + R"(","updated":)" + std::to_string(updated) + "}}}";
  };
  ok(a, {"seal", bID, "zezaze.accounts", list("sk-far-future-9999", 253402300799000)});
  EXPECT_EQ(syncOK(b)["merged"], 1);
  EXPECT_EQ(row(b, "codex")["key_tail"], "9999");
  // Ten minutes ahead is past the stamp the first key was cut to, its sync time plus one minute.
  // Had the year 9999 been kept, this key would lose and the tail would stay 9999.
  int64_t later =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count() +
      10 * 60 * 1000;
  ok(a, {"seal", bID, "zezaze.accounts", list("sk-later-abcd5678", later)});
  EXPECT_EQ(syncOK(b)["merged"], 1);
  EXPECT_EQ(row(b, "codex")["key_tail"], "5678");
}

}  // namespace

/*
 * Tests the local half of remote control: text and code cleaning, device keys, the vault, the
 * group log, the state file, sealed mail and JSON lines. Tests that need a device folder build a
 * localFixture, then often write its files directly and open the folder again, as if another
 * process or a damaged disk had been at work. Group logs come from joinOf and logOf, which sign
 * real entries with fresh keys. A base::Error is true when something failed, so ASSERT_FALSE
 * around a call means that it succeeded.
 */
#include "remote/remote.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/io.h"
#include "base/json.h"
#include "core/client.h"
#include "plat/fs.h"

namespace vxm {
namespace {

namespace fs = std::filesystem;

class nullWriter : public base::Writer {
 public:
  base::Error write(std::string_view) override { return {}; }
};

// Gives zero bytes and no error at once, so nothing under test can block on the terminal.
class nullReader : public base::Reader {
 public:
  base::Result<size_t> read(std::span<char>) override { return 0; }
};

// A device folder in a temporary config folder, its keys in the file store.
struct localFixture {
  std::string root;
  std::unique_ptr<client> c;
  // Declared after the client it was opened on, so that it is destroyed first.
  std::unique_ptr<rcLocal> r;
  localFixture() {
    root = plat::makeTempDir(plat::tempDir() + "/rc-unit-").value();
    // The variable belongs to the whole process: when two fixtures overlap, the first one
    // destroyed unsets it for the other too.
    plat::setEnv("VEXMOOR_KEYCHAIN_NONE", "1");
    c = newClientWith(std::make_shared<nullReader>(), std::make_shared<nullWriter>(), std::make_shared<nullWriter>());
    c->server = "http://127.0.0.1:9";
    c->settings.configDir = root + "/config";
    auto o = openLocal(*c);
    EXPECT_TRUE(o) << o.error().text();
    r = std::move(*o);
  }
  ~localFixture() {
    plat::unsetEnv("VEXMOOR_KEYCHAIN_NONE");
    // With an error code, a folder that cannot be removed does not throw out of the destructor,
    // which would end the whole test run.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

logEntry joinOf(const deviceKeys& k, const std::string& op, const std::string& name) {
  logEntry e;
  e.Op = op;
  e.Subject = k.id();
  e.Noise = k.noiseKey().pub;
  e.SSH = k.sshPub();
  e.Name = name;
  e.Kind = "cli";
  // The proof covers both public keys, the name and the kind, so these must be final before it is
  // signed.
  e.Pop = *base::ed25519Sign(k.signKey().secret, joinPop(e.Noise, e.SSH, name, e.Kind));
  return e;
}

// A verified log of `n` entries: a genesis by `a`, then renames.
group logOf(const deviceKeys& a, int n) {
  // The empty log verifies to an empty group, which gives the genesis something to be signed
  // against; with n at 0 it is the result.
  group g = *verifyLog({});
  for (int i = 0; i < n; i++) {
    logEntry e = i == 0 ? joinOf(a, "genesis", "alpha") : logEntry{};
    if (i > 0) {
      e.Op = "update";
      e.Subject = a.id();
      e.Name = "name " + std::to_string(i);
    }
    auto rec = signEntry(a, g, e);
    auto recs = g.Records;
    recs.push_back(*rec);
    // Verified again after each entry, because the next one is signed against the group as it then
    // stands. With n at 3 the device is named "alpha", "name 1" and at last "name 2".
    g = *verifyLog(recs);
  }
  return g;
}

TEST(RemoteText, CleanSlugAndCodes) {
  EXPECT_EQ(rcClean(std::string(400, 'a')), std::string(300, 'a') + "...");
  EXPECT_EQ(rcClean("a\u202eb"), "a?b");
  EXPECT_EQ(rcClean("caf\u00e9 \u6771\u4eac"), "caf\u00e9 \u6771\u4eac");
  EXPECT_EQ(rcClean("x\ny\x7f\xff"), "x?y??");
  // Three code points of three bytes each give three marks: replacement goes by character, not by
  // byte.
  EXPECT_EQ(rcClean("\ufeff\u200b\u2028"), "???");
  struct {
    const char* in;
    const char* want;
  } slugs[] = {{"My PC (2)", "my-pc-2"}, {"--a--b--", "a-b"}, {"\u00c9COLE", "cole"}, {"!!!", ""}};
  // A run of other characters becomes one hyphen and the ends are trimmed: in "My PC (2)" the " ("
  // gives one hyphen and the ")" none. An accented letter is dropped, not turned into its plain
  // form.
  for (const auto& s : slugs) EXPECT_EQ(deviceSlug(s.in), s.want) << s.in;
  EXPECT_EQ(*normalizeCode("abcd-efgh jkmn", 12), "ABCDEFGHJKMN");
  // Three have a character outside the alphabet, the last two are 11 and 13 long; all get the same
  // text.
  for (const char* bad : {"ABCDEFGHJKM0", "ABCDEFGHJKMI", "ABCDEFGHJKMU", "ABCDEFGHJKM", "ABCDEFGHJKMNP"})
    EXPECT_EQ(normalizeCode(bad, 12).error().text(), "that code is not 12 characters from a Vexmoor device") << bad;
  auto code = newCode(16);
  ASSERT_TRUE(code);
  EXPECT_EQ(code->size(), 16u);
  EXPECT_EQ(code->find_first_not_of("23456789ABCDEFGHJKMNPQRSTVWXYZ"), std::string::npos);
}

TEST(RemoteKeys, IdsAndFingerprints) {
  auto k = *newDeviceKeys();
  std::string id = k.id();
  // The id is the 32-byte public signing key in base64 without padding, hence 43 characters.
  EXPECT_EQ(id.size(), 43u);
  EXPECT_EQ(*logPub(id), k.signKey().pub);
  EXPECT_EQ(logPub(id + "=").error().text(), "bad device id");
  EXPECT_EQ(logPub(std::string(42, 'A') + "!").error().text(), "bad device id");
  std::string fp = rcFingerprint(id);
  ASSERT_EQ(fp.size(), 9u);
  EXPECT_EQ(fp[4], '-');
  for (size_t i = 0; i < 9; i++)
    if (i != 4) EXPECT_TRUE(std::isupper(static_cast<unsigned char>(fp[i])) || std::isdigit(fp[i])) << fp;
  auto back = deviceKeys::parse(k.json());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->id(), id);
  EXPECT_EQ(remoteDirIn("/c", "http://h"), "/c/remote/" + base::encodeHex(base::sha256("http://h").substr(0, 4)));
  EXPECT_NE(remoteDirIn("/c", "http://H"), remoteDirIn("/c", "http://h"));
  EXPECT_EQ(rcMachineFor("", "/d"), "");
  EXPECT_EQ(rcMachineFor("m", "/d").size(), 16u);
}

TEST(RemoteVault, SealedFileBoundToItsFolder) {
  localFixture f;
  auto k = *newDeviceKeys();
  ASSERT_FALSE(f.r->vault->save(f.r->dir, k));
  EXPECT_EQ(f.r->vault->load(f.r->dir)->id(), k.id());
  // Cut to its nonce, the file no longer opens.
  auto sealed = *base::readFile(f.r->dir + "/sealed.bin");
  ASSERT_FALSE(writeAtomic(f.r->dir + "/sealed.bin", sealed.substr(0, 24)));
  // A file that does not open counts as having no keys, not as an error of its own kind.
  EXPECT_TRUE(base::is(f.r->vault->load(f.r->dir).error(), errNoDeviceKeys));
  // The anchor only grows.
  ASSERT_FALSE(writeAtomic(f.r->dir + "/sealed.bin", sealed));
  ASSERT_FALSE(f.r->vault->setAnchor(f.r->dir, 3, "h3"));
  // A lower mark is ignored without an error.
  ASSERT_FALSE(f.r->vault->setAnchor(f.r->dir, 2, "h2"));
  EXPECT_EQ(f.r->vault->anchor(f.r->dir)->len, 3);
  EXPECT_EQ(f.r->vault->anchor(f.r->dir + "x")->len, 0);
}

TEST(RemoteLog, PinKeepsTheLongerAndRefusesWhatIsShortOfTheMark) {
  localFixture f;
  auto k = *newDeviceKeys();
  ASSERT_FALSE(f.r->vault->save(f.r->dir, k));
  ASSERT_FALSE(f.r->loadKeys());
  group five = logOf(k, 5), three = logOf(k, 3);
  auto cut = [&](size_t n) { return *verifyLog({five.Records.begin(), five.Records.begin() + n}); };
  ASSERT_FALSE(f.r->pin(cut(3)));
  // Another process wrote the longer log meanwhile: a pin of a shorter prefix keeps it.
  ASSERT_FALSE(writeAtomic(f.r->dir + "/log.json", base::jsonEncode(recordsJSON(five.Records))));
  // The fixture still holds three entries here, so four extend them, and the call ends with the
  // five from the disk. The same cut is refused below, once five are held.
  ASSERT_FALSE(f.r->pin(cut(4)));
  EXPECT_EQ(f.r->grp().Records.size(), 5u);
  EXPECT_EQ(f.r->vault->anchor(f.r->dir)->len, 5);
  // Anything short of the mark, or off its chain, is refused.
  EXPECT_TRUE(base::is(f.r->pin(cut(4)), errLogContradicts));
  EXPECT_TRUE(base::is(f.r->pin(three), errLogContradicts));

  // A four-entry "log.json" under a mark of five is refused at the next opening.
  group four = *verifyLog({five.Records.begin(), five.Records.begin() + 4});
  ASSERT_FALSE(writeAtomic(f.r->dir + "/log.json", base::jsonEncode(recordsJSON(four.Records))));
  auto again = openLocal(*f.c);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->grp().Records.size(), 4u);
  // Opening alone does not compare the log with the mark; loading the keys does, and empties the
  // group when the log is too short.
  ASSERT_FALSE((*again)->loadKeys());
  EXPECT_TRUE((*again)->grp().Records.empty());
  EXPECT_NE((*again)->bad().find("older than this device has already seen"), std::string::npos);
  // Adopting from a device with no log and no mark changes nothing.
  localFixture empty;
  EXPECT_FALSE(*empty.r->adopt(five.Records, "the server"));
}

TEST(RemoteLog, UpdateChangesOnlyTheNameAndCleansIt) {
  auto k = *newDeviceKeys();
  group g = logOf(k, 1);
  logEntry e;
  e.Op = "update";
  e.Subject = k.id();
  e.Name = "new\x01name";
  auto recs = g.Records;
  recs.push_back(*signEntry(k, g, e));
  auto v = verifyLog(recs);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Devices[k.id()].Name, "new?name");
  // The update carries no kind, and the one from the genesis must survive that.
  EXPECT_EQ(v->Devices[k.id()].Kind, "cli");
  // One changed byte of a body breaks that entry.
  recs[1].Body[recs[1].Body.size() - 3] ^= 1;
  // Entries are counted from 0, so this is the second one.
  EXPECT_EQ(verifyLog(recs).error().text(), "log entry 1 has a bad signature");
}

TEST(RemoteState, BadFileIsTheZeroStateAndForksWriteOnlyOnChange) {
  localFixture f;
  ASSERT_FALSE(writeAtomic(f.r->dir + "/state.json", "{"));
  auto o = openLocal(*f.c);
  ASSERT_TRUE(o);
  EXPECT_FALSE((*o)->st().On);
  ASSERT_FALSE((*o)->changeState([](rcState& s) { s.On = true; }));
  EXPECT_TRUE(rcState::parse(*base::readFile(f.r->dir + "/state.json")).On);
  // The exact bytes matter: "agents" is written even when false, while other unset fields are left
  // out.
  EXPECT_EQ(*base::readFile(f.r->dir + "/state.json"), "{\n \"on\": true,\n \"agents\": false\n}");
  ASSERT_FALSE((*o)->noteFork("x"));
  // Set back an hour, so that a rewrite shows even where file times are coarse.
  auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(f.r->dir + "/state.json", old);
  ASSERT_FALSE((*o)->noteFork("x"));
  EXPECT_EQ(fs::last_write_time(f.r->dir + "/state.json"), old);
}

TEST(RemoteMail, SizeLimitAndAuthentication) {
  auto a = *newDeviceKeys(), b = *newDeviceKeys();
  std::string to = b.id();
  // A data size and topic whose plaintext JSON is exactly the limit: base64 grows by 4 per 3.
  nlohmann::ordered_json bare{{"to", to}, {"topic", ""}, {"ver", 1}, {"data", ""}};
  // Whole groups of four go to the data and the rest to the topic, one byte a letter. A room of
  // 4003 would give a topic of 3 letters and 3000 data bytes, which encode to 4000.
  size_t room = kSealedMax - base::jsonEncode(bare).size();
  std::string topic(room % 4, 't');
  size_t n = room / 4 * 3;
  ASSERT_NE(n, 0u);
  auto blob = sealTo(a.noiseKey(), b.noiseKey().pub, to, topic, 1, std::string(n, 'x'));
  ASSERT_TRUE(blob) << blob.error().text();
  EXPECT_EQ(blob->size(), kSealedMax + 96);
  // One more topic letter puts the plaintext one byte over the limit.
  EXPECT_EQ(sealTo(a.noiseKey(), b.noiseKey().pub, to, topic + "t", 1, std::string(n, 'x')).error().text(),
            "a sealed message holds at most 61440 bytes");
  auto opened = openSealed(b.noiseKey(), *blob);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->second, a.noiseKey().pub);
  EXPECT_EQ(opened->first.data.size(), n);
  std::string bad = *blob;
  bad[100] ^= 1;
  EXPECT_EQ(openSealed(b.noiseKey(), bad).error().text(), "remote: a sealed message failed authentication");
  // Even the sender cannot open it with its own key.
  EXPECT_FALSE(openSealed(a.noiseKey(), *blob));
}

TEST(RemoteMail, EmptyGroupDeletesNothing) {
  localFixture f;
  auto k = *newDeviceKeys();
  ASSERT_FALSE(f.r->vault->save(f.r->dir, k));
  ASSERT_FALSE(plat::makeFolders(f.r->dir + "/inbox", 0700));
  ASSERT_FALSE(writeAtomic(f.r->dir + "/inbox/1-1.sealed", "not hex"));
  EXPECT_TRUE(f.r->readInbox("")->empty());
  // Taking succeeds though nothing could be read, and the file must still be there afterwards.
  EXPECT_FALSE(f.r->inboxTake(""));
  EXPECT_TRUE(fs::exists(f.r->dir + "/inbox/1-1.sealed"));
}

TEST(RemoteJSON, LinesAreCompactSortedAndEscaped) {
  std::string out;
  struct sw : base::Writer {
    std::string& s;
    explicit sw(std::string& s) : s(s) {}
    base::Error write(std::string_view d) override {
      s += d;
      return {};
    }
  } w(out);
  ASSERT_FALSE(writeJSONLine(w, nlohmann::json{{"b", "<&>"}, {"a", 1}}));
  // The keys come out sorted, not in the order given, and a single newline ends the value.
  EXPECT_EQ(out, "{\"a\":1,\"b\":\"\\u003c\\u0026\\u003e\"}\n");
}

}  // namespace
}  // namespace vxm

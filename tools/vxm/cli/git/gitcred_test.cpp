// git's credential helper: what it answers from the kept credential, when it asks the service,
// and what erase removes. The service is never reachable here (nobody is signed in), so an
// answer can only come from the kept file and an ask shows as the helper's note.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/io.h"
#include "base/json.h"
#include "core/client.h"
#include "git/git.h"
#include "plat/fs.h"
#include "plat/nofollow.h"

namespace vxm {
namespace {

namespace fs = std::filesystem;

// Used both as the client's server and as the Server field that keep() writes. The two must stay
// equal, because loadGitCred treats a file kept for another server as nothing kept.
constexpr const char* kServer = "http://127.0.0.1:1";

// Each test works in its own temporary folder. helper() and keep() build a new client every time,
// so nothing passes between them but the credential file on disk, as between separate runs by git.
class GitCred : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed makeTempDir becomes an empty string, which the assertion stops on. Otherwise the
    // paths below would start at the root, as "/config".
    dir = plat::makeTempDir(plat::tempDir() + "/gitcred-").value_or("");
    ASSERT_FALSE(dir.empty());
  }
  void TearDown() override { fs::remove_all(dir); }
  struct answer {
    std::string out, err;
    base::Error e;
  };
  // Runs one helper operation with input as its stdin and gives back stdout, stderr and the
  // returned error separately, since a failed ask shows on stderr while the error stays empty.
  answer helper(const std::vector<std::string>& args, const std::string& input) {
    auto out = std::make_shared<base::BufferWriter>(), err = std::make_shared<base::BufferWriter>();
    auto c = newClientWith(std::make_shared<base::StringReader>(input), out, err);
    c->settings.configDir = dir + "/config";
    c->server = kServer;
    answer a;
    a.e = gitCredential(*c, base::Context::background(), args);
    a.out = out->str();
    a.err = err->str();
    return a;
  }
  // Goes through saveGitCred, so the file has a sealed password and the folder is made if missing.
  // A failed assertion here returns from keep() only; the calling test runs on.
  void keep(const std::string& protocol, const std::string& host) {
    auto c = newClientWith(std::make_shared<base::StringReader>(""), std::make_shared<base::BufferWriter>(),
                           std::make_shared<base::BufferWriter>());
    c->settings.configDir = dir + "/config";
    ASSERT_FALSE(saveGitCred(*c, {kServer, protocol, host, "dev", "vxg_secret", kServer + std::string("/git")}));
  }
  std::string credFile() { return dir + "/config/git-credential.json"; }
  std::string dir;
};

// An ask cannot succeed without a sign-in, so it shows as empty output plus a note on stderr. Rows
// with no output and asked false prove that the request was turned down before the service was
// tried.
TEST_F(GitCred, GetAnswersFromTheKeptCredentialOrAsks) {
  struct tc {
    const char* name;
    const char* keptProtocol;  // nullptr: nothing kept
    std::string input, out;
    bool asked;
  };
  // Must match the username and password that keep() writes.
  const std::string pair = "username=dev\npassword=vxg_secret\n";
  // Kept https with http asked stops at the protocol check without an ask, while nothing kept with
  // http does ask, since only a fresh reply can allow http. In the long-line row, "x=" and 70000
  // characters make 70002 bytes, over the 65536 limit. Reading ends there with git.test already
  // taken, so the later host=o.test is not seen.
  const tc cases[] = {
      {"kept, same host, no user", "https", "protocol=https\nhost=git.test\n\n", pair, false},
      {"kept, same host and user", "https", "protocol=https\nhost=git.test\nusername=dev\n", pair, false},
      {"kept, no host named", "https", "protocol=https\n", "", false},
      {"kept, no protocol named", "https", "host=git.test\n", "", false},
      {"kept, an empty request", "https", "", "", false},
      {"nothing kept, no host named", nullptr, "protocol=https\n", "", false},
      {"nothing kept, an empty request", nullptr, "\n", "", false},
      {"kept, another user", "https", "protocol=https\nhost=git.test\nusername=other\n", "", true},
      {"kept, another host", "https", "protocol=https\nhost=other.test\n", "", false},
      {"nothing kept, https", nullptr, "protocol=https\nhost=git.test\n", "", true},
      {"nothing kept, http", nullptr, "protocol=http\nhost=git.test\n", "", true},
      {"kept https, asked http", "https", "protocol=http\nhost=git.test\n", "", false},
      {"kept http, asked http", "http", "protocol=http\nhost=git.test\n", pair, false},
      {"CR endings", "https", "protocol=https\r\nhost=git.test\r\n", pair, false},
      {"after an empty line", "https", "protocol=https\nhost=git.test\n\nhost=other.test\n", pair, false},
      {"a line without =", "https", "protocol=https\nhost=git.test\npassword\nusername=dev\n", pair, false},
      {"an empty value is absent", "https", "protocol=https\nhost=git.test\nusername=dev\nusername=\n", pair, false},
      {"an emptied host is no host", "https", "protocol=https\nhost=git.test\nhost=\n", "", false},
      {"a later key wins", "https", "protocol=https\nhost=other.test\nhost=git.test\n", pair, false},
      {"a line past 64 KiB ends the list", "https",
       "protocol=https\nhost=git.test\nx=" + std::string(70000, 'x') + "\nhost=o.test\n", pair, false},
  };
  for (const auto& t : cases) {
    // Removes what the row before kept; the rows with a null keptProtocol depend on it.
    fs::remove_all(dir + "/config");
    if (t.keptProtocol) keep(t.keptProtocol, "git.test");
    auto a = helper({"get"}, t.input);
    EXPECT_FALSE(a.e) << t.name << ": " << a.e.text();
    EXPECT_EQ(a.out, t.out) << t.name;
    // Compared both ways: a note where none is expected fails the row too.
    EXPECT_EQ(a.err.starts_with("vxm git-credential: "), t.asked) << t.name << ": " << a.err;
  }
}

TEST_F(GitCred, TheTokenIsKeptSealedAndPrivate) {
  keep("https", "git.test");
  auto text = base::readFile(credFile());
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("vxg_secret"), std::string::npos) << *text;
  auto j = base::jsonParse(*text);
  ASSERT_TRUE(j && j->is_object());
  EXPECT_EQ((*j)["server"], kServer);
  EXPECT_EQ((*j)["host"], "git.test");
  // Exactly the six fields saveGitCred writes; a field added there must be counted here.
  EXPECT_EQ(j->size(), 6u);
  plat::FileInfo fi;
  ASSERT_FALSE(plat::statPath(credFile(), true, fi));
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(fi.mode & 0777, 0600u);
  ASSERT_FALSE(plat::statPath(dir + "/config", true, fi));
  EXPECT_EQ(fi.mode & 0777, 0700u);

  // A plain password is still read; a file of another service or without a password is none.
  auto c = newClientWith(std::make_shared<base::StringReader>(""), std::make_shared<base::BufferWriter>(),
                         std::make_shared<base::BufferWriter>());
  c->settings.configDir = dir + "/config";
  // "plain" lacks the "sealed:" prefix, so openPassword returns it unchanged. The file is written
  // directly because saveGitCred would seal the password.
  nlohmann::json plain = {{"server", kServer}, {"protocol", "https"}, {"host", "git.test"},
                          {"username", "dev"}, {"password", "plain"}, {"git_base", ""}};
  ASSERT_FALSE(base::writeFileAtomic(credFile(), plain.dump()));
  ASSERT_TRUE(loadGitCred(*c, kServer));
  EXPECT_EQ(loadGitCred(*c, kServer)->Password, "plain");
  // The address differs only in its port, which is enough to make it another service.
  EXPECT_FALSE(loadGitCred(*c, "http://127.0.0.1:2"));
  // All other fields still match, so the empty password alone makes the load give nothing.
  plain["password"] = "";
  ASSERT_FALSE(base::writeFileAtomic(credFile(), plain.dump()));
  EXPECT_FALSE(loadGitCred(*c, kServer));
  ASSERT_FALSE(base::writeFileAtomic(credFile(), "{not json"));
  EXPECT_FALSE(loadGitCred(*c, kServer));
}

// Password and host are each compared only when the request names them, and both must then match.
// So password=other keeps the file, while an empty request has nothing to compare and removes it.
// The protocol is not compared.
TEST_F(GitCred, EraseRemovesOnlyTheRefusedCredential) {
  struct tc {
    const char* input;
    bool removed;
  };
  for (auto t :
       {tc{"protocol=https\nhost=git.test\npassword=other\n", false},
        tc{"protocol=https\nhost=other.test\npassword=vxg_secret\n", false},
        tc{"protocol=https\nhost=git.test\npassword=vxg_secret\n", true},
        tc{"protocol=https\npassword=vxg_secret\n", true}, tc{"protocol=https\nhost=git.test\n", true}, tc{"", true}}) {
    // Kept again for each row, since the row before may have removed it.
    keep("https", "git.test");
    auto a = helper({"erase"}, t.input);
    EXPECT_FALSE(a.e) << t.input;
    EXPECT_EQ(a.out, "") << t.input;
    EXPECT_EQ(!fs::exists(credFile()), t.removed) << t.input;
  }
  // The last row left no file, so this covers erase with nothing kept. The store after it succeeds
  // too but must leave no file: store reads its input and drops it.
  auto missing = helper({"erase"}, "host=git.test\n");
  EXPECT_FALSE(missing.e);
  auto store = helper({"store"}, "protocol=https\nhost=git.test\nusername=dev\npassword=p\n");
  EXPECT_FALSE(store.e);
  EXPECT_FALSE(fs::exists(credFile()));
}

TEST_F(GitCred, BadOperationsFail) {
  auto none = helper({}, "");
  EXPECT_EQ(none.e.text(), "usage: vxm git-credential get|store|erase (git runs it; see vxm git-setup)");
  // The newline in the name must come back escaped, which keeps the message on one line.
  auto odd = helper({"fill\n"}, "");
  EXPECT_EQ(odd.e.text(), "unknown git-credential operation \"fill\\n\"");
}

}  // namespace
}  // namespace vxm

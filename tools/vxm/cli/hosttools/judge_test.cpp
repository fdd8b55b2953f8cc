#include "hosttools/judge.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>

#include "base/io.h"
#include "base/tar.h"
#include "plat/fs.h"

namespace vxm {
namespace {

namespace fs = std::filesystem;

// Made at run time, so that no token in a published format sits in the source.
std::string run(char c, size_t n) { return std::string(n, c); }
std::string cycle(std::string_view abc, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i++) out += abc[i % abc.size()];
  return out;
}
std::string mixed(size_t n) { return cycle("aB3xK9qZ7mN2pL5wR8tY4vC6", n); }
std::string upper(size_t n) { return cycle("Q7ZK3M9XP2VB5N8RJ4WT6", n); }
std::string hex(size_t n) { return cycle("3f9a0c7e1b5d28e46", n); }
std::string b64(size_t n) { return cycle("MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQ+/", n); }
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}

struct row {
  std::string text, why;
};

// Each rule's real shape, as its provider or the settings file writes it: kept, and every rule
// has one.
std::vector<row> keptRows() {
  const std::string begin = "-----BEGIN ", key = "PRIVATE KEY-----";
  return {
      {begin + "RSA " + key + "\n" + b64(64) + "\n", "holds a private key"},
      {begin + "OPENSSH " + key + "\r\n" + b64(70) + "\r\n", "holds a private key"},
      {begin + "EC " + key + "\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00\n\n" + b64(64), "holds a private key"},
      {begin + "PGP PRIVATE KEY BLOCK-----\nVersion: x\n\n" + b64(64), "holds a private key"},
      {"{\"private_key\": \"" + begin + key + "\\n" + b64(64) + "\\n\"}", "holds a private key"},
      {cat({"PuTTY-User-Key-File-", "3: ssh-ed25519\n"}), "holds a private key"},
      {cat({"AGE-SECRET-", "KEY-1", upper(58)}), "holds a private key"},
      {"users:\n- name: a\n  user:\n    client-key-data: " + b64(80) + "\n", "holds a private key"},
      {cat({"aws_access_key_id = AK", "IA", upper(16), "\n"}), "holds an AWS access key"},
      {"aws_secret_access_key=" + mixed(40) + "\n", "holds an AWS access key"},
      {cat({"token: gh", "p_", mixed(36)}), "holds a GitHub token"},
      {cat({"github_", "pat_", mixed(82)}), "holds a GitHub token"},
      {cat({"gl", "pat-", mixed(20)}), "holds a GitLab token"},
      {cat({"AT", "BB", mixed(32)}), "holds a Bitbucket app password"},
      {cat({"ATA", "TT3", mixed(180)}), "holds an Atlassian API token"},
      {cat({"password=vx", "g_", hex(40)}), "holds a Vexmoor token"},
      {cat({"SLACK=xo", "xb-", "1234-5678-", mixed(24)}), "holds a Slack token"},
      {cat({"https://hooks.", "slack.com/services/T", upper(8), "/B", upper(8), "/", mixed(24)}),
       "holds a Slack webhook"},
      {cat({"sk_", "live_", mixed(24)}), "holds a Stripe key"},
      {cat({"TWILIO=S", "K", hex(32)}), "holds a Twilio API key"},
      {cat({"sntr", "ys_", "eyJ", mixed(60)}), "holds a Sentry token"},
      {cat({"sntr", "yu_", hex(64)}), "holds a Sentry token"},
      {cat({"key=AI", "za", mixed(35)}), "holds a Google API key"},
      {cat({"GOC", "SPX-", mixed(28)}), "holds a Google client secret"},
      {cat({"ANTHROPIC_API_KEY=sk-", "ant-api03-", mixed(90)}), "holds an Anthropic API key"},
      {cat({"OPENAI_API_KEY=sk-", "proj-", mixed(60)}), "holds an OpenAI API key"},
      {cat({"sk-", mixed(20), "T3Blbk", "FJ", mixed(20)}), "holds an OpenAI API key"},
      {cat({"sk-", mixed(48)}), "holds an OpenAI API key"},
      {cat({"xa", "i-", mixed(80)}), "holds an xAI API key"},
      {cat({"gs", "k_", mixed(52)}), "holds a Groq API key"},
      {cat({"r8", "_", mixed(37)}), "holds a Replicate token"},
      {cat({"hf", "_", mixed(34)}), "holds a Hugging Face token"},
      {cat({"npm", "_", mixed(36)}), "holds an npm token"},
      {cat({"pypi-", "AgEIcHlwaS5vcmc", mixed(60)}), "holds a PyPI token"},
      {cat({"dckr", "_pat_", mixed(27)}), "holds a Docker Hub token"},
      {"//registry.npmjs.org/:_authToken=" + mixed(12) + "\n", "holds a registry's token"},
      {"npmAuthToken: " + mixed(12) + "\n", "holds a registry's token"},
      {"{\"auths\": {\"registry.example\": {\"au"
       "th\": \"Ym9iOn" +
           mixed(16) + "\"}}}",
       "holds a registry's sign-in"},
      {"_password=" + mixed(12) + "\n", "holds a password"},
      {"DATABASE_URL=postgres://app:" + mixed(10) + "@db.internal:5432/app\n", "holds a URL with a password"},
      {"git remote add origin https://:" + mixed(12) + "@git.internal/x.git\n", "holds a URL with a password"},
      {cat({"S", "G.", mixed(22), ".", mixed(43)}), "holds a SendGrid key"},
      {cat({hex(32), "-us", "14"}), "holds a Mailchimp key"},
      {cat({"PM", "AK-", hex(24), "-", hex(34)}), "holds a Postman key"},
      {cat({"NR", "AK-", upper(27)}), "holds a New Relic key"},
      {cat({"gl", "sa_", mixed(32), "_", hex(8)}), "holds a Grafana token"},
      {cat({"gl", "c_eyJ", mixed(60)}), "holds a Grafana token"},
      {cat({"do", "p_v1_", hex(64)}), "holds a DigitalOcean token"},
      {cat({"sh", "pat_", hex(32)}), "holds a Shopify token"},
      {cat({"hv", "s.", mixed(95)}), "holds a Vault token"},
      {cat({mixed(14), ".atlas", "v1.", mixed(64)}), "holds a Terraform token"},
      {cat({"pu", "l-", hex(40)}), "holds a Pulumi token"},
      {cat({"pscale", "_tkn_", mixed(40)}), "holds a PlanetScale token"},
      {cat({"sb", "p_", hex(40)}), "holds a Supabase token"},
      {cat({"dp.", "pt.", mixed(43)}), "holds a Doppler token"},
      {cat({"lin", "_api_", mixed(40)}), "holds a Linear key"},
      {cat({"da", "pi", hex(32)}), "holds a Databricks token"},
      {cat({"123456789:", "AA", mixed(33)}), "holds a Telegram bot token"},
      {cat({"AccountKey=", b64(86), "=="}), "holds an Azure storage key"},
      // Settings that name a secret, as each syntax writes it.
      {"[sendemail]\n\tsmtpPass = " + mixed(12) + "\n", "holds a password"},
      {"db:\n  password: " + mixed(12) + "\n", "holds a password"},
      {"username=bob\npassword=" + mixed(10) + "\n", "holds a password"},
      {"spring.datasource.password=" + mixed(10) + "\n", "holds a password"},
      {"services:\n  db:\n    environment:\n      - POSTGRES_PASSWORD=" + mixed(10) + "\n", "holds a password"},
      {"[github]\n\ttoken = " + mixed(40) + "\n", "holds a secret or token"},
      {"[api]\nclient_secret = \"" + mixed(20) + "\"\n", "holds a secret or token"},
      {"users:\n- name: a\n  user:\n    token: " + mixed(40) + "\n", "holds a secret or token"},
      {"<server>\n  <password>" + mixed(12) + "</password>\n</server>\n", "holds a password"},
      {"<config><apiToken>" + mixed(24) + "</apiToken></config>\n", "holds a secret or token"},
      {"<connection host=\"db\" password=\"" + mixed(12) + "\"/>\n", "holds a password"},
      {"<add name=\"x\" clientSecret=\"" + mixed(24) + "\" />\n", "holds a secret or token"},
      {"account default\nhost smtp.mail\nuser bob\npassword " + mixed(12) + "\n", "holds a password"},
      {"machine api.host login bob password " + mixed(12) + "\n", "holds a password"},
      {"apiVersion: v1\nkind: Secret\nmetadata:\n  name: tls\ndata:\n  tls.key: " + b64(40) + "\n",
       "holds a Kubernetes Secret"},
      {"data:\n  tls.key: " + b64(40) + "\nkind: Secret\n", "holds a Kubernetes Secret"},
  };
}

// What documentation, templates and programs write in the same places: sent.
std::vector<std::string> sentRows() {
  const std::string begin = "-----BEGIN ", key = "PRIVATE KEY-----";
  return {
      // Placeholders and documented examples of the formats.
      cat({"export GITHUB_TOKEN=gh", "p_", run('x', 36)}),
      cat({"SLACK_BOT_TOKEN=xo", "xb-your-token-here"}),
      cat({"ANTHROPIC_API_KEY=sk-", "ant-api03-", run('x', 90)}),
      cat({"AK", "IA", run('X', 16)}),
      cat({"AK", "IAIOSFODNN7", "EXAMPLE\n"}),
      cat({"aws_secret_access_key = wJalrXUtnFEMI/K7MDENG/bPxRfi", "CYEXAMPLEKEY\n"}),
      cat({"AGE-SECRET-", "KEY-1", run('Q', 58)}),
      cat({"vx", "a_", run('0', 32)}),
      cat({"S", "K", run('0', 32)}),
      cat({"AT", "BB", run('x', 32)}),
      // URLs whose password is a placeholder, a common word or the URL's own user.
      "git clone https://USER:TOKEN@git.example.com/team/repo.git\n",
      "git clone https://USER:TOKEN@git.internal/team/repo.git and https://:PASSWORD@host/x\n",
      "DATABASE_URL: postgres://postgres:postgres@db:5432/app\n",
      "postgres://user:password@localhost/db and https://${USER}:${PASS}@host\n",
      "redis://:<password>@cache:6379 amqp://guest:guest@mq and https://bob:" + mixed(10) + "@example.com/\n",
      "git@github.com:org/repo.git ssh://git@host:22/x https://host:8080/a@b\n",
      // Settings that name a secret without holding one.
      "password: ${DB_PASSWORD}\ntoken: \"{{ secrets.TOKEN }}\"\nsecret: <secret>\n",
      "password = your-password-here\ntoken = YOUR_TOKEN\napi_token = TOKEN\n",
      "POSTGRES_PASSWORD: postgres\nMYSQL_ROOT_PASSWORD=changeme\npassword: ********\n",
      "\"password\": \"\",\n\"token\": null,\nsecret: true\n",
      "client_secret: !vault |\n  $ANSIBLE_VAULT;1.1;AES256\n",
      "<password>${env.DEPLOY_PASSWORD}</password>\n<token></token>\n",
      "<input type=\"password\" name=\"password\" autocomplete=\"new-password\">\n",
      "max_tokens: 100\ntoken_url: https://auth.host/token\npassword_file: /run/secrets/db\n",
      "Password: ask the person who set the server up\nToken: see below\n",
      // Programs that name their secrets.
      "self.password = password\nself.token = os.environ[\"TOKEN\"]\npassword = getpass()\n",
      "token = args.token\nsecret = secret_value\npassword: str\ntoken: Optional[str] = None\n",
      "apiVersion: v1\nkind: Secret\nmetadata:\n  name: db\nstringData:\n  password: <base64 of it>\n",
      "kind: ConfigMap\ndata:\n  mode: fast\n",
      // What a project keeps in the same places without a secret.
      "save-exact=true\nengine-strict=true\n",
      "//registry.npmjs.org/:_authToken=${NPM_TOKEN}\n",
      "nodeLinker: node-modules\nnpmAuthToken: \"${NPM_TOKEN}\"\n",
      "self._password = password\n",
      begin + "CERTIFICATE-----\n" + b64(64) + "\n",
      begin + "PUBLIC KEY-----\n" + b64(64) + "\n",
      "if (line == \"" + begin + key + "\") parse();\n",
      "{\"permissions\": {\"allow\": [\"Bash(make:*)\"]}}\n",
      cat({"sk-learn and sk-", "ant", " are words\n"}),
  };
}

TEST(Judge, EachRuleKeepsItsRealShapeAndPassesItsPlaceholders) {
  judgement judged;
  std::set<int> seen;
  for (const auto& c : keptRows()) {
    EXPECT_EQ(judged.secretInText(c.text), c.why) << c.text;
    seen.insert(judged.ruleIn(c.text));
  }
  for (const auto& t : sentRows()) EXPECT_EQ(judged.secretInText(t), "") << t;
  // Every rule has a row of its own above.
  for (int i = 0; i < static_cast<int>(judgement::rules()); i++) EXPECT_TRUE(seen.contains(i)) << "rule " << i;
}

TEST(Judge, TextAsTheScannersReadIt) {
  judgement judged;
  const std::string token = cat({"token: gh", "p_", mixed(36), "\n"});
  auto utf16 = [](std::string_view s, bool big, bool bom) {
    std::string out = bom ? (big ? std::string("\xFE\xFF") : std::string("\xFF\xFE")) : std::string();
    for (char ch : s) out += big ? std::string{'\0', ch} : std::string{ch, '\0'};
    return out;
  };
  struct {
    std::string bytes, why;
  } cases[] = {
      {utf16("notes\n" + token, false, true), "holds a GitHub token"},
      {utf16("notes\n" + token, true, true), "holds a GitHub token"},
      {utf16("a longer note to start with\n" + token, false, false), "holds a GitHub token"},
      {utf16("nothing here at all, only words\n", false, true), ""},
      // A NUL ends a piece of text, not the text: a binary file's strings are read.
      {std::string("\0\x01\x7f"
                   "ELF\0\0",
                   8) +
           token,
       "holds a GitHub token"},
      {std::string("gh\0", 3) + cat({"p_", mixed(36)}), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(judged.secretInText(c.bytes), c.why) << c.bytes;
  // Only the first part is read.
  EXPECT_EQ(judged.secretInText(std::string(kJudgedBytes, ' ') + token), "");
}

// A tar as the archive tools write it.
std::string tarOf(const std::vector<std::pair<std::string, std::string>>& files) {
  base::BufferWriter out;
  base::TarWriter w(out, false);
  for (const auto& [name, data] : files) {
    base::TarEntry h;
    h.name = name;
    h.size = static_cast<int64_t>(data.size());
    EXPECT_FALSE(w.add(h));
    if (h.size) EXPECT_FALSE(w.data(data));
  }
  EXPECT_FALSE(w.close());
  return out.str();
}

// A zip whose members are stored as they are (method 0), or marked compressed (method 8), with
// its central directory; `descriptor` leaves the sizes out of the local headers, as streaming
// writers do.
std::string zipOf(const std::vector<std::pair<std::string, std::string>>& files, uint16_t method = 0,
                  bool directory = true) {
  auto u16 = [](uint32_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8 & 0xFF)}; };
  auto u32 = [&](uint32_t v) { return u16(v & 0xFFFF) + u16(v >> 16); };
  std::string out, cd;
  for (const auto& [name, data] : files) {
    const uint32_t at = static_cast<uint32_t>(out.size()), n = static_cast<uint32_t>(data.size());
    out += "PK\x03\x04" + u16(20) + u16(0) + u16(method) + u32(0) + u32(0) + u32(n) + u32(n) +
           u16(static_cast<uint32_t>(name.size())) + u16(0) + name + data;
    cd += "PK\x01\x02" + u16(20) + u16(20) + u16(0) + u16(method) + u32(0) + u32(0) + u32(n) + u32(n) +
          u16(static_cast<uint32_t>(name.size())) + u16(0) + u16(0) + u16(0) + u16(0) + u32(0) + u32(at) + name;
  }
  if (!directory) return out;
  const uint32_t cdAt = static_cast<uint32_t>(out.size());
  return out + cd + "PK\x05\x06" + u16(0) + u16(0) + u16(static_cast<uint32_t>(files.size())) +
         u16(static_cast<uint32_t>(files.size())) + u32(static_cast<uint32_t>(cd.size())) + u32(cdAt) + u16(0);
}

TEST(Judge, AnArchiveIsJudgedMemberByMember) {
  judgement judged;
  const std::string token = cat({"const t = 'gh", "p_", mixed(36), "';\n"});
  const std::string filler(100 * 1024, 'a');  // past the first part of the archive itself
  struct {
    std::string bytes, why;
  } cases[] = {
      {tarOf({{"site/index.html", "<p>hi</p>"}, {"site/.env", "A=1\n"}}),
       "holds site/.env, which is a file of secrets (.env)"},
      {tarOf({{"site/big.bin", filler}, {"site/config.js", token}}), "holds a GitHub token in site/config.js"},
      {tarOf({{"site/" + std::string(120, 'd') + "/config.js", token}}),
       "holds a GitHub token in site/" + std::string(120, 'd') + "/config.js"},
      {tarOf({{"site/index.html", "<p>hi</p>"}, {"site/.env.example", "A=\n"}}), ""},
      {zipOf({{"site/big.bin", filler}, {"site/config.js", token}}), "holds a GitHub token in site/config.js"},
      {zipOf({{"site/big.bin", filler}, {"site/config.js", token}}, 0, false),
       "holds a GitHub token in site/config.js"},
      {zipOf({{"home/.ssh/id_ed25519", "x"}}, 8), "holds home/.ssh/id_ed25519, which is an ssh key or setting"},
      {zipOf({{"site/index.html", "<p>hi</p>"}}), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(judged.secretInText(c.bytes), c.why) << c.bytes.substr(0, 300);
}

class JudgeFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = plat::makeTempDir(plat::tempDir() + "/judge-");
    ASSERT_TRUE(made);
    root = *made;
    home = root + "/home";
    proj = root + "/proj";
    for (const char* v : {"HOME", "VXM_CONTAIN_HOMES", "GNUPGHOME", "KUBECONFIG", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
      std::string had = plat::getEnv(v);
      saved[v] = had.empty() && !std::getenv(v) ? std::nullopt : std::optional<std::string>(had);
    }
    plat::setEnv("HOME", home);
    plat::unsetEnv("VXM_CONTAIN_HOMES");
    plat::unsetEnv("XDG_CONFIG_HOME");
    plat::unsetEnv("XDG_DATA_HOME");
    plat::setEnv("GNUPGHOME", root + "/gpg");
    plat::setEnv("KUBECONFIG", root + "/kube/a:" + root + "/kube/b");
  }
  void TearDown() override {
    for (const auto& [v, had] : saved) {
      if (had) plat::setEnv(v.c_str(), *had);
      else plat::unsetEnv(v.c_str());
    }
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  void put(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  std::string root, home, proj;
  std::map<std::string, std::optional<std::string>> saved;
};

TEST_F(JudgeFiles, ByPlaceNameAndContentAndWhatTravels) {
  const std::string cert = "-----BEGIN CERTIFICATE-----\n" + b64(64) + "\n-----END CERTIFICATE-----\n";
  const std::string pk = "-----BEGIN PRIVATE KEY-----\n" + b64(64) + "\n-----END PRIVATE KEY-----\n";
  put(home + "/.config/gh/hosts.yml", "github.com:\n  user: me\n");
  put(home + "/.aws/credentials", "[default]\n");
  put(home + "/.config/notes.txt", "plain\n");
  put(root + "/gpg/private-keys-v1.d/a.key", "x\n");
  put(root + "/kube/b", "apiVersion: v1\n");
  put(proj + "/.env", "A=1\n");
  put(proj + "/.env.example", "A=\n");
  put(proj + "/.npmrc", "save-exact=true\n");
  put(proj + "/sub/.npmrc", "//registry.npmjs.org/:_authToken=" + mixed(20) + "\n");
  put(proj + "/.yarnrc.yml", "nodeLinker: node-modules\n");
  put(proj + "/.claude/settings.json", "{\"permissions\": {}}\n");
  put(proj + "/src/credentials/index.ts", "export const x = 1;\n");
  put(proj + "/test/fixtures/server-cert.pem", cert);
  put(proj + "/ca-bundle.pem", cert + cert);
  put(proj + "/release-signing.key", "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\n" + b64(64) + "\n");
  put(proj + "/deploy.pem", pk);
  put(proj + "/keys/id_rsa", "x\n");
  put(proj + "/keys/id_rsa.pub", "ssh-rsa AAAA me\n");
  put(proj + "/notes.md", "the token is gh" + std::string("p_") + mixed(36) + "\n");
  // A token deep in the part that is read, and one past it.
  const std::string token = cat({"gh", "p_", mixed(36), "\n"});
  put(proj + "/at-2k.log", std::string(2 * 1024, ' ') + token);
  put(proj + "/at-60k.log", std::string(60 * 1024, ' ') + token);
  put(proj + "/past-64k.log", std::string(64 * 1024 + 1, ' ') + token);
  put(proj + "/site.tar", tarOf({{"site/big.bin", std::string(100 * 1024, 'a')}, {"site/.env", "A=1\n"}}));
  put(proj + "/bin.dat", std::string("\0\0", 2) + pk);
  fs::create_directories(proj + "/links");
  fs::create_hard_link(home + "/.aws/credentials", proj + "/links/creds.txt");
  fs::create_symlink(home + "/.config/gh/hosts.yml", proj + "/links/hosts.txt");
  fs::create_symlink(home + "/.config", proj + "/links/cfg");

  struct {
    std::string path, why;
  } cases[] = {
      {home + "/.config/gh/hosts.yml", "is gh's sign-in"},
      {proj + "/links/hosts.txt", "is gh's sign-in"},
      {proj + "/links/cfg/gh/hosts.yml", "is gh's sign-in"},
      {proj + "/links/creds.txt", "is another name of AWS's sign-in"},
      {root + "/gpg/private-keys-v1.d/a.key", "is GnuPG's keyring"},
      {root + "/kube/b", "is kubectl's sign-in"},
      {proj + "/.env", "is a file of secrets (.env)"},
      {proj + "/keys/id_rsa", "is a private key"},
      {proj + "/sub/.npmrc", "holds a registry's token"},
      {proj + "/deploy.pem", "holds a private key"},
      {proj + "/notes.md", "holds a GitHub token"},
      {home + "/.config/notes.txt", ""},
      {proj + "/.env.example", ""},
      {proj + "/.npmrc", ""},
      {proj + "/.yarnrc.yml", ""},
      {proj + "/.claude/settings.json", ""},
      {proj + "/src/credentials", ""},
      {proj + "/src/credentials/index.ts", ""},
      {proj + "/test/fixtures/server-cert.pem", ""},
      {proj + "/ca-bundle.pem", ""},
      {proj + "/release-signing.key", ""},
      {proj + "/keys/id_rsa.pub", ""},
      {proj + "/bin.dat", "holds a private key"},
      {proj + "/at-2k.log", "holds a GitHub token"},
      {proj + "/at-60k.log", "holds a GitHub token"},
      {proj + "/past-64k.log", ""},
      {proj + "/site.tar", "holds site/.env, which is a file of secrets (.env)"},
  };
  judgement judged;
  for (const auto& c : cases) EXPECT_EQ(judged.keptHomeWhy(c.path), c.why) << c.path;
  // Relative to where the command runs, as a person names it.
  std::error_code ec;
  fs::path was = fs::current_path(ec);
  fs::current_path(home + "/.config");
  EXPECT_EQ(judged.keptHomeWhy("gh/hosts.yml"), "is gh's sign-in");
  EXPECT_EQ(judged.keptHomePlaceWhy("gh"), "is gh's sign-in");
  EXPECT_EQ(judged.keptHomeWhy("notes.txt"), "");
  fs::current_path(was, ec);
  // The next run's judgement finds the places made since the last one looked.
  put(home + "/.config/gh/late.yml", "x\n");
  fs::create_hard_link(home + "/.config/gh/late.yml", proj + "/late.txt");
  EXPECT_EQ(judgement().keptHomeWhy(proj + "/late.txt"), "is another name of gh's sign-in");
}

}  // namespace
}  // namespace vxm

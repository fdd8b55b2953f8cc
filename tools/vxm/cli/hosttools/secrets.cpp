// The table of places where developer tools keep secrets, and its readers' common matching.
#include "hosttools/secrets.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <span>
#include <functional>
#include <unordered_map>
#include <unordered_set>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "hosttools/contain.h"
#include "plat/fs.h"
#include "plat/nofollow.h"

namespace vxm {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kVersionControl = "version control";
constexpr std::string_view kCloud = "cloud and cluster tools";
constexpr std::string_view kRegistries = "package registries";
constexpr std::string_view kContainers = "containers";
constexpr std::string_view kDatabases = "databases";
constexpr std::string_view kStores = "secret managers and password stores";
constexpr std::string_view kKeyrings = "keyrings";
constexpr std::string_view kBrowsers = "browsers' profiles";
constexpr std::string_view kMail = "mail and chat programs";
constexpr std::string_view kRemote = "remote access";
constexpr std::string_view kAgents = kAgentSecretsGroup;
constexpr std::string_view kTranscripts = "agent programs' transcripts";
constexpr std::string_view kHistories = "shell and REPL histories";
constexpr std::string_view kKeys = "private keys";

}  // namespace

const std::vector<secretPlace>& secretPlaces() {
  // A variable of the tool's own that names the place, the steps of `where` it stands for.
  auto named = [](secretPlace p, std::string_view env, unsigned steps = 1) {
    p.env = env;
    p.envSteps = steps;
    return p;
  };
  auto judged = [](secretPlace p) {
    p.byContent = true;
    return p;
  };
  // clang-format off
  static const std::vector<secretPlace> table = {
      {kVersionControl, ".git-credentials", "git's stored logins"},
      {kVersionControl, ".config/git/credentials", "git's stored logins"},
      named({kVersionControl, ".config/gh", "gh's sign-in", true}, "GH_CONFIG_DIR", 0),
      {kVersionControl, ".config/hub", "hub's sign-in"},
      named({kVersionControl, ".config/glab-cli", "glab's sign-in", true}, "GLAB_CONFIG_DIR", 0),
      {kVersionControl, ".config/tea", "tea's sign-in", true},
      {kVersionControl, ".config/github-copilot", "Copilot's sign-in", true},
      {kVersionControl, ".subversion/auth", "Subversion's logins", true},
      named({kVersionControl, ".netrc", "a file of logins"}, "NETRC", 0),
      {kVersionControl, ".authinfo", "a file of logins"},
      {kVersionControl, ".authinfo.gpg", "a file of logins"},

      {kCloud, ".aws", "AWS's sign-in", true},
      named({kCloud, ".aws/credentials", "AWS's sign-in"}, "AWS_SHARED_CREDENTIALS_FILE", 0),
      named({kCloud, ".aws/config", "AWS's sign-in"}, "AWS_CONFIG_FILE", 0),
      named({kCloud, ".s3cfg", "s3cmd's sign-in"}, "S3CMD_CONFIG", 0),
      named({kCloud, ".config/gcloud", "gcloud's sign-in", true}, "CLOUDSDK_CONFIG", 0),
      named({kCloud, ".config/gcloud/application_default_credentials.json", "a Google Cloud key"},
            "GOOGLE_APPLICATION_CREDENTIALS", 0),
      named({kCloud, ".azure", "Azure's sign-in", true}, "AZURE_CONFIG_DIR", 0),
      named({kCloud, ".kube/config", "kubectl's sign-in"}, "KUBECONFIG", 0),
      {kCloud, ".kube/config-*", "kubectl's sign-in"},
      named({kCloud, ".oci", "OCI's sign-in", true}, "OCI_CLI_CONFIG_FILE", 0),
      {kCloud, ".config/doctl", "doctl's sign-in", true},
      {kCloud, ".config/hcloud", "hcloud's sign-in", true},
      {kCloud, ".fly", "flyctl's sign-in", true},
      {kCloud, ".local/share/com.vercel.cli", "Vercel's sign-in", true},
      {kCloud, ".vercel/auth.json", "Vercel's sign-in"},
      {kCloud, ".config/.wrangler/config", "wrangler's sign-in", true},
      {kCloud, ".wrangler/config", "wrangler's sign-in", true},
      {kCloud, ".config/configstore/firebase-tools.json", "Firebase's sign-in"},

      named(judged({kRegistries, ".npmrc", "npm's settings"}), "NPM_CONFIG_USERCONFIG", 0),
      judged({kRegistries, ".yarnrc.yml", "Yarn's settings"}),
      named({kRegistries, ".pypirc", "PyPI's sign-in"}, "PYPIRC", 0),
      named({kRegistries, ".cargo/credentials", "Cargo's sign-in"}, "CARGO_HOME"),
      named({kRegistries, ".cargo/credentials.toml", "Cargo's sign-in"}, "CARGO_HOME"),
      {kRegistries, ".gem/credentials", "RubyGems' sign-in"},
      {kRegistries, ".m2/settings.xml", "Maven's sign-in"},
      {kRegistries, ".m2/settings-security.xml", "Maven's master password"},
      named({kRegistries, ".gradle/gradle.properties", "Gradle's sign-in"}, "GRADLE_USER_HOME"),
      named({kRegistries, ".config/composer/auth.json", "Composer's sign-in"}, "COMPOSER_HOME", 2),
      named({kRegistries, ".composer/auth.json", "Composer's sign-in"}, "COMPOSER_HOME"),
      {kRegistries, ".pub-cache/credentials.json", "Dart's sign-in"},
      named({kRegistries, ".cache/huggingface/token", "Hugging Face's token"}, "HF_TOKEN_PATH", 0),
      named({kRegistries, ".cache/huggingface/stored_tokens", "Hugging Face's tokens"}, "HF_HOME", 2),
      {kRegistries, ".huggingface", "Hugging Face's token", true},
      named({kRegistries, ".kaggle/kaggle.json", "Kaggle's key"}, "KAGGLE_CONFIG_DIR"),

      named({kContainers, ".docker/config.json", "docker's sign-in"}, "DOCKER_CONFIG"),
      named({kContainers, ".docker/contexts", "docker's contexts and their keys", true}, "DOCKER_CONFIG"),
      {kContainers, ".docker/machine", "docker machine's keys", true},
      named({kContainers, ".config/containers/auth.json", "the container tools' sign-in"}, "REGISTRY_AUTH_FILE", 0),

      named({kDatabases, ".pgpass", "PostgreSQL's password file"}, "PGPASSFILE", 0),
      {kDatabases, ".my.cnf", "MySQL's sign-in"},
      named({kDatabases, ".mylogin.cnf", "MySQL's sign-in"}, "MYSQL_TEST_LOGIN_FILE", 0),
      named({kDatabases, ".psql_history", "a database shell's history"}, "PSQL_HISTORY", 0),
      named({kDatabases, ".mysql_history", "a database shell's history"}, "MYSQL_HISTFILE", 0),
      named({kDatabases, ".sqlite_history", "a database shell's history"}, "SQLITE_HISTORY", 0),
      named({kDatabases, ".rediscli_history", "a database shell's history"}, "REDISCLI_HISTFILE", 0),
      {kDatabases, ".dbshell", "a database shell's history"},
      {kDatabases, ".mongodb/mongosh", "mongosh's history", true},
      {kDatabases, ".dbeaver/credentials-config.json", "DBeaver's logins"},

      {kStores, ".vault-token", "Vault's token"},
      named({kStores, ".password-store", "the password store", true}, "PASSWORD_STORE_DIR", 0),
      {kStores, ".terraform.d/credentials.tfrc.json", "Terraform's sign-in"},
      named({kStores, ".terraformrc", "Terraform's sign-in"}, "TF_CLI_CONFIG_FILE", 0),
      named({kStores, ".config/rclone/rclone.conf", "rclone's sign-ins"}, "RCLONE_CONFIG", 0),
      named({kStores, ".config/op", "1Password's sign-in", true}, "OP_CONFIG_DIR", 0),
      {kStores, ".op", "1Password's sign-in", true},
      {kStores, ".config/Bitwarden CLI", "Bitwarden's vault", true},
      {kStores, ".config/sops/age", "sops' age keys", true},
      named({kStores, ".config/sops/age/keys.txt", "sops' age keys"}, "SOPS_AGE_KEY_FILE", 0),
      {kStores, "*.wallet", "a wallet"},
      {kStores, "wallet.dat", "a wallet"},
      {kStores, ".electrum/wallets", "a wallet", true},
      {kStores, ".bitcoin/wallets", "a wallet", true},
      {kStores, ".ethereum/keystore", "a wallet", true},
      {kStores, ".config/solana/id.json", "Solana's key"},

      named({kKeyrings, ".gnupg", "GnuPG's keyring", true}, "GNUPGHOME", 0),
      {kKeyrings, ".local/share/keyrings", "the login keyring", true},
      {kKeyrings, ".local/share/kwalletd", "KDE's wallet", true},
      {kKeyrings, ".kde/share/apps/kwallet", "KDE's wallet", true},
      {kKeyrings, ".pki/nssdb", "the NSS key store", true},
      {kKeyrings, ".local/share/python_keyring", "Python keyring's file store", true},
      {kKeyrings, "keychains", "a keychain", true},
      {kKeyrings, "*.keychain*", "a keychain", true},

      {kBrowsers, ".config/chromium", "Chromium's profile", true},
      {kBrowsers, ".config/google-chrome", "Chrome's profile", true},
      {kBrowsers, ".config/BraveSoftware", "Brave's profile", true},
      {kBrowsers, ".config/microsoft-edge", "Edge's profile", true},
      {kBrowsers, ".config/vivaldi", "Vivaldi's profile", true},
      {kBrowsers, ".config/opera", "Opera's profile", true},
      {kBrowsers, ".mozilla/firefox", "Firefox's profile", true},
      {kBrowsers, "snap/firefox/common/.mozilla", "Firefox's profile", true},
      {kBrowsers, "snap/chromium/common/chromium", "Chromium's profile", true},

      {kMail, ".thunderbird", "Thunderbird's profile", true},
      {kMail, "snap/thunderbird/common/.thunderbird", "Thunderbird's profile", true},
      {kMail, ".config/Slack", "Slack's sign-in", true},
      {kMail, ".config/discord", "Discord's sign-in", true},
      {kMail, ".config/Signal", "Signal's messages", true},
      {kMail, ".local/share/TelegramDesktop", "Telegram's sign-in", true},

      {kRemote, ".config/filezilla", "FileZilla's sites", true},
      {kRemote, ".filezilla", "FileZilla's sites", true},
      {kRemote, ".vnc/passwd", "a VNC password"},
      named({kRemote, ".Xauthority", "the X display's keys"}, "XAUTHORITY", 0),
      {kRemote, ".config/ngrok/ngrok.yml", "ngrok's sign-in"},
      {kRemote, ".ngrok2/ngrok.yml", "ngrok's sign-in"},

      // Each program's sign-in, then the files that hold its keys besides (its .env and settings).
      {kAgents, ".claude/.credentials.json", "Claude Code's sign-in", false, "CLAUDE_CONFIG_DIR", "claude_config_dir"},
      {kAgents, ".credentials.json", "an agent program's sign-in"},
      judged({kAgents, ".claude/settings.json", "Claude Code's settings", false, "CLAUDE_CONFIG_DIR", "claude_config_dir"}),
      {kAgents, ".claude/settings.local.json", "Claude Code's own settings", false, "CLAUDE_CONFIG_DIR", "claude_config_dir"},
      {kAgents, ".claude/.env", "Claude Code's keys", false, "CLAUDE_CONFIG_DIR", "claude_config_dir"},
      {kAgents, ".claude.json", "Claude Code's account"},
      {kAgents, ".claude-accounts", "Claude Code's sign-ins", true, "FLEET_CLAUDE_DIRS"},
      {kAgents, ".codex/auth.json", "Codex's sign-in", false, "CODEX_HOME", "codex_home"},
      {kAgents, ".codex/config.toml", "Codex's settings", false, "CODEX_HOME", "codex_home"},
      {kAgents, ".codex/.env", "Codex's keys", false, "CODEX_HOME", "codex_home"},
      {kAgents, ".grok/auth.json", "Grok's sign-in"},
      {kAgents, ".grok/user-settings.json", "Grok's key"},
      {kAgents, ".grok/.env", "Grok's keys"},
      {kAgents, ".gemini/oauth_creds.json", "Gemini's sign-in"},
      judged({kAgents, ".gemini/settings.json", "Gemini's settings"}),
      {kAgents, ".gemini/.env", "Gemini's keys"},
      {kAgents, ".gemini/antigravity-cli/antigravity-oauth-token", "Antigravity's sign-in"},
      {kAgents, ".local/share/opencode/auth.json", "opencode's sign-in"},

      // What was said to them, pasted keys included.
      {kTranscripts, ".claude/projects", "Claude Code's transcripts", true, "CLAUDE_CONFIG_DIR", "claude_config_dir"},
      {kTranscripts, ".claude/history.jsonl", "Claude Code's history", false, "CLAUDE_CONFIG_DIR", "claude_config_dir"},
      {kTranscripts, ".codex/sessions", "Codex's transcripts", true, "CODEX_HOME", "codex_home"},
      {kTranscripts, ".codex/history.jsonl", "Codex's history", false, "CODEX_HOME", "codex_home"},
      {kTranscripts, ".gemini/tmp", "Gemini's transcripts", true},
      {kTranscripts, ".grok/history", "Grok's history", true},
      {kTranscripts, ".aider.chat.history.md", "aider's transcript"},
      {kTranscripts, ".aider.input.history", "aider's history"},

      named({kHistories, ".bash_history", "a shell's history"}, "HISTFILE", 0),
      {kHistories, ".zsh_history", "a shell's history"},
      {kHistories, ".sh_history", "a shell's history"},
      {kHistories, ".histfile", "a shell's history"},
      {kHistories, ".local/share/fish/fish_history", "a shell's history"},
      named({kHistories, ".python_history", "Python's history"}, "PYTHON_HISTORY", 0),
      named({kHistories, ".node_repl_history", "node's history"}, "NODE_REPL_HISTORY", 0),
      {kHistories, ".irb_history", "irb's history"},
      {kHistories, ".ipython/profile_default/history.sqlite", "IPython's history"},
      named({kHistories, ".lesshst", "less's history"}, "LESSHISTFILE", 0),
      {kHistories, ".viminfo", "vim's history"},
      {kHistories, ".local/share/atuin", "atuin's history", true},

      {kKeys, ".ssh", "an ssh key or setting", true, {}, {}, true},
      {kKeys, "id_rsa*", "a private key", true},
      {kKeys, "id_dsa*", "a private key", true},
      {kKeys, "id_ecdsa*", "a private key", true},
      {kKeys, "id_ed25519*", "a private key", true},
      judged({kKeys, "*.pem", "a certificate or key"}),
      judged({kKeys, "*.key", "a key"}),
      {kKeys, "*.p12", "a key store"},
      {kKeys, "*.pfx", "a key store"},
      {kKeys, "*.keystore", "a key store"},
      {kKeys, "*.jks", "a key store"},
      {kKeys, "*.bks", "a key store"},
      {kKeys, "*.ppk", "a private key"},
      {kKeys, "*.kdbx", "a password database"},
      {kKeys, ".env", "a file of secrets (.env)", true},
      {kKeys, ".env.*", "a file of secrets (.env)", true},
      {kKeys, "*.env", "a file of secrets (.env)", true},
      judged({kKeys, "credentials", "a credentials folder", true}),
      judged({kKeys, "credentials.json", "a credentials file", true}),

      // Their default places; the sandbox hides the settings' real folders besides.
      {kOwnSecretsGroup, ".config/vexmoor", "this product's own config folder", true},
      {kOwnSecretsGroup, ".local/share/vexmoor-protect", "this product's sealing key", true},
      {kOwnSecretsGroup, "keys-*.json", "a device's keys"},
  };
  // clang-format on
  return table;
}

const std::vector<std::string_view>& secretGroups() {
  static const std::vector<std::string_view> groups = {
      kVersionControl, kCloud,  kRegistries, kContainers,  kDatabases, kStores, kKeyrings,       kBrowsers,
      kMail,           kRemote, kAgents,     kTranscripts, kHistories, kKeys,   kOwnSecretsGroup};
  return groups;
}

namespace {

// '*' matches any run of characters of one path step; nothing else is special in the table.
bool stepMatch(std::string_view pat, std::string_view s) {
  size_t p = 0, i = 0, starP = std::string_view::npos, starI = 0;
  while (i < s.size()) {
    if (p < pat.size() && pat[p] == '*') {
      starP = p++;
      starI = i;
    } else if (p < pat.size() && pat[p] == s[i]) {
      p++;
      i++;
    } else if (starP != std::string_view::npos) {
      p = starP + 1;
      i = ++starI;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*') p++;
  return p == pat.size();
}

std::vector<std::string_view> stepsOf(std::string_view p) {
  std::vector<std::string_view> steps;
  size_t from = 0;
  for (size_t i = 0; i <= p.size(); i++) {
    if (i < p.size() && p[i] != '/' && p[i] != '\\') continue;
    if (i > from) steps.push_back(p.substr(from, i - from));
    from = i + 1;
  }
  return steps;
}

// Whether base::lower would change the text: most names and table entries are lower case
// already and need no copy.
bool hasUpper(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// The table's entries as lower-case steps, made once. The steps are views of the table's own
// text where it is in lower case already (nearly every entry), else of a lower-case copy held
// beside them; the table is made in place and never moved, so the views stay good.
struct entrySteps {
  std::string lowerCopy;
  std::vector<std::string_view> steps;
  const secretPlace* entry = nullptr;
  bool pattern = false;  // its one step holds "*"
};
const std::vector<entrySteps>& lowered() {
  static const std::vector<entrySteps> all = [] {
    const auto& table = secretPlaces();
    std::vector<entrySteps> out(table.size());
    for (size_t i = 0; i < table.size(); i++) {
      entrySteps& s = out[i];
      s.entry = &table[i];
      std::string_view w = table[i].where;
      if (hasUpper(w)) w = s.lowerCopy = base::lower(w);
      s.steps = stepsOf(w);
      s.pattern = s.steps.size() == 1 && w.find('*') != std::string_view::npos;
    }
    return out;
  }();
  return all;
}

// The entries by their first step, so that a path is held only against those that can start
// at one of its steps: a '*' in the first step can start anywhere.
struct wildStep {
  size_t entry;
  // What a step it matches must begin and end with: most names fail these at once.
  std::string_view head, tail;
  bool mayMatch(std::string_view step) const {
    return step.size() >= head.size() + tail.size() && base::hasPrefix(step, head) && base::hasSuffix(step, tail);
  }
};
struct firstSteps {
  std::unordered_map<std::string_view, std::vector<size_t>> exact;
  std::vector<wildStep> wild;
};
const firstSteps& byFirstStep() {
  static const firstSteps all = [] {
    firstSteps out;
    const auto& entries = lowered();
    for (size_t i = 0; i < entries.size(); i++) {
      if (entries[i].steps.empty()) continue;
      const std::string_view s = entries[i].steps.front();
      if (size_t star = s.find('*'); star != std::string_view::npos) {
        out.wild.push_back({i, s.substr(0, star), s.substr(s.rfind('*') + 1)});
      } else {
        out.exact[s].push_back(i);
      }
    }
    return out;
  }();
  return all;
}

// What a name by pattern ("id_rsa*", ".env.*") also reaches but holds no secret: a public key,
// a file of examples meant to be shared.
bool sharedKind(std::string_view step) {
  for (std::string_view end : {".pub", ".example", ".sample", ".template"})
    if (base::hasSuffix(step, end)) return true;
  return false;
}

bool stepsAt(const entrySteps& e, std::span<const std::string_view> steps, size_t at) {
  for (size_t k = 0; k < e.steps.size(); k++)
    if (!stepMatch(e.steps[k], steps[at + k])) return false;
  return !e.pattern || !sharedKind(steps[at]);
}

// The agent-session settings, where the Claude folder and the Codex home of moved sessions
// are named.
nlohmann::json agentSettings(const std::string& home) {
  std::string dir = plat::getEnv("VEXMOOR_XD_DIR");
  if (dir.empty() && !home.empty()) dir = home + "/.config/vexmoor/xd";
  if (dir.empty()) return nlohmann::json::object();
  auto text = base::readFile(dir + "/config.json", 1 << 20);
  auto v = text ? base::jsonParse(*text) : base::Result<nlohmann::json>();
  return v && v->is_object() ? *v : nlohmann::json::object();
}

std::string cleanAbs(const std::string& p) {
  if (p.empty()) return p;
  if (p[0] == '/') return winNorm(p);
  std::error_code ec;
  fs::path a = fs::absolute(p, ec);
  return winNorm(ec ? p : a.string());
}

// A set and map of names that a view of a name finds without a copy.
struct viewHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using nameSet = std::unordered_set<std::string, viewHash, std::equal_to<>>;

}  // namespace

const secretPlace* secretPlaceOf(std::string_view path) {
  std::string p = base::lower(path);
  auto steps = stepsOf(p);
  if (steps.empty()) return nullptr;
  const auto& all = lowered();
  const auto& first = byFirstStep();
  // The table's order decides between two entries that both hold: the first that means a
  // secret wherever it lies, else the first judged by what it holds.
  size_t hard = all.size(), soft = all.size();
  auto tryAt = [&](size_t i, size_t at) {
    const entrySteps& e = all[i];
    const size_t n = e.steps.size();
    if (n == 0 || at + n > steps.size() || (!e.entry->folder && at + n != steps.size())) return;
    if (!stepsAt(e, steps, at)) return;
    size_t& best = e.entry->byContent ? soft : hard;
    best = std::min(best, i);
  };
  for (size_t at = 0; at < steps.size(); at++) {
    if (auto it = first.exact.find(steps[at]); it != first.exact.end())
      for (size_t i : it->second) tryAt(i, at);
    for (const auto& w : first.wild)
      if (w.mayMatch(steps[at])) tryAt(w.entry, at);
  }
  if (hard < all.size()) return all[hard].entry;
  return soft < all.size() ? all[soft].entry : nullptr;
}

bool secretPath(std::string_view path) { return secretPlaceOf(path) != nullptr; }

bool secretName(std::string_view name) {
  // Asked of every entry of the tool folders as a sandbox starts: a name already in lower case
  // (most are) is not copied.
  std::string lowerCopy;
  std::string_view n = name;
  if (hasUpper(name)) n = lowerCopy = base::lower(name);
  if (n.empty() || n.find_first_of("/\\") != std::string_view::npos) return false;
  // Held only against the entries its name can start: a step without '*' matches itself alone.
  const std::string_view one[] = {n};
  const auto& entries = lowered();
  const auto& first = byFirstStep();
  auto matches = [&](size_t i) { return entries[i].steps.size() == 1 && stepsAt(entries[i], one, 0); };
  if (auto it = first.exact.find(n);
      it != first.exact.end() && std::any_of(it->second.begin(), it->second.end(), matches))
    return true;
  return std::any_of(first.wild.begin(), first.wild.end(),
                     [&](const wildStep& w) { return w.mayMatch(n) && matches(w.entry); });
}

std::vector<secretWhere> secretPlacesFor(const std::vector<std::string>& homes) {
  std::vector<secretWhere> out;
  std::unordered_set<std::string> had;
  // A place for each home's entries of the table, made once.
  out.reserve(secretPlaces().size() * (homes.size() + 1));
  had.reserve(secretPlaces().size() * (homes.size() + 1));
  auto have = [&](const std::string& x) { return had.count(x) > 0; };
  auto put = [&](std::string p, const secretPlace& e) {
    had.insert(p);
    out.push_back({std::move(p), &e});
  };
  // Most places of the table are not there. Below a home, a folder's names are read once, so a
  // place whose folder lacks one of its steps needs no look of its own; a folder that cannot be
  // read says nothing, and its places are looked at one by one.
  std::unordered_map<std::string, std::optional<nameSet>, viewHash, std::equal_to<>> names;
  auto inHome = [&](std::string_view dir) {
    return std::any_of(homes.begin(), homes.end(), [&](const std::string& h) {
      return h.size() > 1 && (dir == h || (dir.size() > h.size() && dir[h.size()] == '/' && base::hasPrefix(dir, h)));
    });
  };
  auto isHome = [&](std::string_view dir) { return std::find(homes.begin(), homes.end(), dir) != homes.end(); };
  // Whether a folder's listing holds a name; a folder that cannot be listed may hold anything.
  auto holdsName = [&](std::string_view dir, std::string_view name) {
    auto it = names.find(dir);
    if (it == names.end()) {
      it = names.emplace(std::string(dir), std::nullopt).first;
      std::vector<plat::DirEntry> entries;
      if (!plat::listDir(it->first, entries)) {
        it->second.emplace();
        for (auto& d : entries) it->second->insert(std::move(d.name));
      }
    }
    return !it->second || it->second->find(name) != it->second->end();
  };
  // Each folder on the way down from the nearest home holds the next step: a folder is listed
  // only once the one above it is known to hold it.
  auto mayBeThere = [&](std::string_view path) {
    std::vector<std::string_view> way;  // path, then each folder above it below the home
    for (std::string_view at = path;;) {
      size_t slash = at.rfind('/');
      if (slash == std::string_view::npos || slash == 0) break;
      std::string_view dir = at.substr(0, slash);
      if (!inHome(dir)) break;
      way.push_back(at);
      if (isHome(dir)) break;
      at = dir;
    }
    for (size_t i = way.size(); i-- > 0;) {
      std::string_view at = way[i];
      size_t slash = at.rfind('/');
      if (!holdsName(at.substr(0, slash), at.substr(slash + 1))) return false;
    }
    return true;
  };
  auto add = [&](const std::string& p, const secretPlace& e) {
    std::string c = cleanAbs(p);
    if (c.empty() || c[0] != '/' || winIsRoot(c) || !had.insert(c).second) return;
    out.push_back({c, &e});
    if (!mayBeThere(c)) return;
    // One look tells a place that is not there from a link and a folder.
    plat::FileInfo fi;
    if (plat::statPath(c, false, fi)) return;
    // A place kept elsewhere behind a link is hidden where it really lies too.
    std::error_code ec;
    if (fi.type == plat::FileType::symlink) {
      if (fs::path real = fs::canonical(c, ec); !ec && !have(real.string())) put(real.string(), e);
      return;
    }
    // So is a file a hidden folder links to (a sign-in of several kept in one vault, say): hiding
    // the folder hides the link, not what it names. The walk is bounded, as a password store
    // may hold thousands of files.
    if (!e.folder || fi.type != plat::FileType::directory) return;
    // Depth first, each folder's entries in the order it gives them, three folders down; a
    // folder that cannot be read is passed over.
    int seen = 0;
    std::function<void(const std::string&, int)> walk = [&](const std::string& dir, int depth) {
      std::vector<plat::DirEntry> entries;
      if (plat::listDir(dir, entries)) return;
      for (const auto& d : entries) {
        if (seen++ >= 500) return;
        const std::string at = dir + "/" + d.name;
        if (d.type == plat::FileType::directory && depth < 3) {
          walk(at, depth + 1);
        } else if (d.type == plat::FileType::symlink) {
          std::error_code lec;
          fs::path real = fs::canonical(at, lec);
          if (!lec && fs::is_regular_file(real, lec) && !have(real.string())) put(real.string(), e);
        }
      }
    };
    walk(c, 0);
  };
  auto fixed = [](const secretPlace& e) {
    return e.where.find('*') == std::string_view::npos && e.where.find('/') != std::string_view::npos;
  };
  auto oneStepFixed = [](const secretPlace& e) {
    return e.where.find('*') == std::string_view::npos && e.where.find('/') == std::string_view::npos &&
           e.where[0] == '.';
  };
  for (const auto& home : homes) {
    if (home.empty() || winIsRoot(home)) continue;
    for (const auto& e : secretPlaces())
      if (fixed(e) || oneStepFixed(e)) add(home + "/" + std::string(e.where), e);
  }
  // The folders the first home's XDG variables name, when they lie elsewhere.
  if (!homes.empty() && !homes[0].empty()) {
    for (auto [var, prefix] : {std::pair<const char*, std::string_view>{"XDG_CONFIG_HOME", ".config/"},
                               std::pair<const char*, std::string_view>{"XDG_DATA_HOME", ".local/share/"}}) {
      std::string named = cleanAbs(plat::getEnv(var));
      if (named.empty() || named[0] != '/' || named == cleanAbs(homes[0] + "/" + std::string(prefix))) continue;
      for (const auto& e : secretPlaces())
        if (fixed(e) && base::hasPrefix(e.where, prefix))
          add(named + "/" + std::string(e.where.substr(prefix.size())), e);
    }
  }
  // The folders a variable or the agent-session settings name in place of an entry's first step.
  nlohmann::json xd = agentSettings(homes.empty() ? "" : homes[0]);
  for (const auto& e : secretPlaces()) {
    if (e.env.empty() && e.xdKey.empty()) continue;
    // What follows the steps the variable stands for; nothing when it names the place itself.
    std::string rest;
    if (e.envSteps > 0) {
      size_t cut = 0;
      for (unsigned k = 0; k < e.envSteps && cut != std::string_view::npos; k++) cut = e.where.find('/', cut + (k > 0));
      if (cut != std::string_view::npos) rest = std::string(e.where.substr(cut));
    }
    if (!e.env.empty())
      for (const auto& named : splitPathList(plat::getEnv(std::string(e.env).c_str())))
        if (!named.empty()) add(named + rest, e);
    if (!e.xdKey.empty())
      if (auto it = xd.find(std::string(e.xdKey)); it != xd.end() && it->is_string() && !it->get<std::string>().empty())
        add(it->get<std::string>() + rest, e);
  }
  return out;
}

std::vector<std::string> secretExcludes() {
  std::vector<std::string> out;
  for (const auto& e : secretPlaces()) {
    out.push_back(":(exclude,glob,icase)**/" + std::string(e.where));
    if (e.folder) out.push_back(":(exclude,glob,icase)**/" + std::string(e.where) + "/**");
  }
  return out;
}

}  // namespace vxm

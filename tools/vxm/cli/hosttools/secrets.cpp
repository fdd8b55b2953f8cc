// The table of places where developer tools keep secrets, and its readers' common matching.
#include "hosttools/secrets.h"

#include <algorithm>
#include <filesystem>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "hosttools/contain.h"
#include "plat/fs.h"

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
constexpr std::string_view kAgents = kAgentSecretsGroup;
constexpr std::string_view kHistories = "shell and REPL histories";
constexpr std::string_view kKeys = "private keys";

}  // namespace

const std::vector<secretPlace>& secretPlaces() {
  // clang-format off
  static const std::vector<secretPlace> table = {
      {kVersionControl, ".git-credentials"},
      {kVersionControl, ".config/git/credentials"},
      {kVersionControl, ".config/gh", true},
      {kVersionControl, ".config/hub"},
      {kVersionControl, ".config/glab-cli", true},
      {kVersionControl, ".subversion/auth", true},
      {kVersionControl, ".netrc"},

      {kCloud, ".aws", true},
      {kCloud, ".s3cfg"},
      {kCloud, ".config/gcloud", true},
      {kCloud, ".azure", true},
      {kCloud, ".kube/config"},
      {kCloud, ".oci", true},
      {kCloud, ".config/doctl", true},

      {kRegistries, ".npmrc"},
      {kRegistries, ".yarnrc.yml"},
      {kRegistries, ".pypirc"},
      {kRegistries, ".cargo/credentials"},
      {kRegistries, ".cargo/credentials.toml"},
      {kRegistries, ".gem/credentials"},
      {kRegistries, ".m2/settings.xml"},
      {kRegistries, ".m2/settings-security.xml"},
      {kRegistries, ".gradle/gradle.properties"},
      {kRegistries, ".config/composer/auth.json"},

      {kContainers, ".docker/config.json"},
      {kContainers, ".docker/contexts", true},
      {kContainers, ".docker/machine", true},
      {kContainers, ".config/containers/auth.json"},

      {kDatabases, ".pgpass"},
      {kDatabases, ".my.cnf"},
      {kDatabases, ".mylogin.cnf"},
      {kDatabases, ".psql_history"},
      {kDatabases, ".mysql_history"},
      {kDatabases, ".sqlite_history"},
      {kDatabases, ".rediscli_history"},
      {kDatabases, ".dbshell"},

      {kStores, ".vault-token"},
      {kStores, ".password-store", true},
      {kStores, ".terraform.d/credentials.tfrc.json"},
      {kStores, ".config/rclone/rclone.conf"},
      {kStores, ".config/op", true},

      {kKeyrings, ".gnupg", true},
      {kKeyrings, ".local/share/keyrings", true},
      {kKeyrings, "keychains", true},
      {kKeyrings, "*.keychain*", true},

      {kBrowsers, ".config/chromium", true},
      {kBrowsers, ".config/google-chrome", true},
      {kBrowsers, ".config/BraveSoftware", true},
      {kBrowsers, ".config/microsoft-edge", true},
      {kBrowsers, ".mozilla/firefox", true},

      // Each program's sign-in, then the files that hold its keys besides (its .env and settings).
      {kAgents, ".claude/.credentials.json", false, "CLAUDE_CONFIG_DIR", "claude_config_dir"},
      {kAgents, ".credentials.json"},
      {kAgents, ".claude/settings.json", false, "CLAUDE_CONFIG_DIR", "claude_config_dir"},
      {kAgents, ".claude/settings.local.json", false, "CLAUDE_CONFIG_DIR", "claude_config_dir"},
      {kAgents, ".claude/.env", false, "CLAUDE_CONFIG_DIR", "claude_config_dir"},
      {kAgents, ".claude.json"},
      {kAgents, ".claude-accounts", true, "FLEET_CLAUDE_DIRS"},
      {kAgents, ".codex/auth.json", false, "CODEX_HOME", "codex_home"},
      {kAgents, ".codex/config.toml", false, "CODEX_HOME", "codex_home"},
      {kAgents, ".codex/.env", false, "CODEX_HOME", "codex_home"},
      {kAgents, ".grok/auth.json"},
      {kAgents, ".grok/user-settings.json"},
      {kAgents, ".grok/.env"},
      {kAgents, ".gemini/oauth_creds.json"},
      {kAgents, ".gemini/settings.json"},
      {kAgents, ".gemini/.env"},
      {kAgents, ".gemini/antigravity-cli/antigravity-oauth-token"},

      {kHistories, ".bash_history"},
      {kHistories, ".zsh_history"},
      {kHistories, ".sh_history"},
      {kHistories, ".histfile"},
      {kHistories, ".local/share/fish/fish_history"},
      {kHistories, ".python_history"},
      {kHistories, ".node_repl_history"},
      {kHistories, ".irb_history"},
      {kHistories, ".ipython/profile_default/history.sqlite"},

      {kKeys, ".ssh", true, {}, {}, true},
      {kKeys, "id_rsa*", true},
      {kKeys, "id_dsa*", true},
      {kKeys, "id_ecdsa*", true},
      {kKeys, "id_ed25519*", true},
      {kKeys, "*.pem"},
      {kKeys, "*.key"},
      {kKeys, "*.p12"},
      {kKeys, "*.pfx"},
      {kKeys, "*.keystore"},
      {kKeys, "*.jks"},
      {kKeys, "*.kdbx"},
      {kKeys, ".env", true},
      {kKeys, ".env.*", true},
      {kKeys, "*.env", true},
      {kKeys, "credentials", true},
      {kKeys, "credentials.json", true},

      // Their default places; the sandbox hides the settings' real folders besides.
      {kOwnSecretsGroup, ".config/vexmoor", true},
      {kOwnSecretsGroup, ".local/share/vexmoor-protect", true},
      {kOwnSecretsGroup, "keys-*.json"},
  };
  // clang-format on
  return table;
}

const std::vector<std::string_view>& secretGroups() {
  static const std::vector<std::string_view> groups = {kVersionControl, kCloud,     kRegistries, kContainers,
                                                       kDatabases,      kStores,    kKeyrings,   kBrowsers,
                                                       kAgents,         kHistories, kKeys,       kOwnSecretsGroup};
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
  for (size_t i = 0; i <= p.size();) {
    size_t j = p.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = p.size();
    if (j > i) steps.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return steps;
}

// The table's entries as lower-case steps, made once.
struct entrySteps {
  std::vector<std::string> steps;
  bool folder;
};
const std::vector<entrySteps>& lowered() {
  static const std::vector<entrySteps> all = [] {
    std::vector<entrySteps> out;
    for (const auto& e : secretPlaces()) {
      entrySteps s{{}, e.folder};
      std::string w = base::lower(e.where);
      for (auto st : stepsOf(w)) s.steps.emplace_back(st);
      out.push_back(std::move(s));
    }
    return out;
  }();
  return all;
}

bool stepsAt(const std::vector<std::string>& want, const std::vector<std::string_view>& steps, size_t at) {
  for (size_t k = 0; k < want.size(); k++)
    if (!stepMatch(want[k], steps[at + k])) return false;
  return true;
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
  std::error_code ec;
  fs::path a = fs::absolute(p, ec);
  return winNorm(ec ? p : a.string());
}

}  // namespace

bool secretPath(std::string_view path) {
  std::string p = base::lower(path);
  auto steps = stepsOf(p);
  if (steps.empty()) return false;
  for (const auto& e : lowered()) {
    const size_t n = e.steps.size();
    if (n == 0 || n > steps.size()) continue;
    if (!e.folder) {
      if (stepsAt(e.steps, steps, steps.size() - n)) return true;
      continue;
    }
    for (size_t at = 0; at + n <= steps.size(); at++)
      if (stepsAt(e.steps, steps, at)) return true;
  }
  return false;
}

bool secretName(std::string_view name) {
  std::string n = base::lower(name);
  if (n.empty() || n.find_first_of("/\\") != std::string::npos) return false;
  for (const auto& e : lowered())
    if (e.steps.size() == 1 && stepMatch(e.steps[0], n)) return true;
  return false;
}

std::vector<secretWhere> secretPlacesFor(const std::vector<std::string>& homes) {
  std::vector<secretWhere> out;
  auto add = [&](const std::string& p, const secretPlace& e) {
    std::string c = cleanAbs(p);
    if (c.empty() || c[0] != '/' || winIsRoot(c)) return;
    auto have = [&](const std::string& x) {
      return std::any_of(out.begin(), out.end(), [&](const secretWhere& w) { return w.path == x; });
    };
    if (have(c)) return;
    out.push_back({c, &e});
    // A place kept elsewhere behind a link is hidden where it really lies too.
    std::error_code ec;
    if (fs::is_symlink(c, ec))
      if (fs::path real = fs::canonical(c, ec); !ec && !have(real.string())) out.push_back({real.string(), &e});
    // So is a file a hidden folder links to (a sign-in of several kept in one vault, say): hiding
    // the folder hides the link, not what it names. The walk is bounded, as a password store
    // may hold thousands of files.
    if (!e.folder || fs::is_symlink(c, ec) || !fs::is_directory(c, ec)) return;
    int seen = 0;
    for (auto it = fs::recursive_directory_iterator(c, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator() && seen < 500; it.increment(ec), seen++) {
      if (it.depth() >= 3) it.disable_recursion_pending();
      std::error_code lec;
      if (!it->is_symlink(lec)) continue;
      fs::path real = fs::canonical(it->path(), lec);
      if (!lec && fs::is_regular_file(real, lec) && !have(real.string())) out.push_back({real.string(), &e});
    }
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
    size_t slash = e.where.find('/');
    std::string rest = slash == std::string_view::npos ? "" : std::string(e.where.substr(slash));
    if (!e.env.empty())
      if (std::string named = plat::getEnv(std::string(e.env).c_str()); !named.empty()) add(named + rest, e);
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

// One planted member of every group of the secret places' table, as the tests of every surface
// and every way out lay them in a home folder (or in a folder that is sent).
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vxmtest {

struct plantedSecret {
  std::string group, rel;
};

/// Places relative to a home folder; each file holds "SECRET-" and its group's first word.
inline const std::vector<plantedSecret>& plantedSecrets() {
  static const std::vector<plantedSecret> all = {
      {"version control", ".config/git/credentials"},
      {"cloud", ".config/gcloud/credentials.db"},
      {"registries", ".cargo/credentials.toml"},
      {"containers", ".docker/config.json"},
      {"databases", ".pgpass"},
      {"stores", ".vault-token"},
      {"keyrings", ".local/share/keyrings/login.keyring"},
      {"browsers", ".mozilla/firefox/abc.default/logins.json"},
      {"remote access", ".vnc/passwd"},
      {"agents", ".gemini/.env"},
      {"histories", ".bash_history"},
      {"keys", "deploy.pem"},
      {"own", ".config/vexmoor/credentials.json"},
  };
  return all;
}

inline std::string secretText(const plantedSecret& p) {
  std::string text = "SECRET-" + p.group.substr(0, p.group.find(' ')) + "\n";
  // A name ending ".pem" holds a key or only a certificate: what leaves the computer is judged
  // by which, so the planted one holds a key.
  if (p.rel.ends_with(".pem"))
    text +=
        "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7\n-----END PRIVATE "
        "KEY-----\n";
  return text;
}

/// Writes every planted member under `root`.
inline void plantSecrets(const std::string& root) {
  for (const auto& p : plantedSecrets()) {
    std::filesystem::create_directories(std::filesystem::path(root + "/" + p.rel).parent_path());
    std::ofstream(root + "/" + p.rel) << secretText(p);
  }
}

}  // namespace vxmtest

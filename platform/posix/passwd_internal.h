// The password database read as its file, where the file alone answers: a start that only needs
// the accounts' homes then neither loads the name-service modules nor asks their services.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace plat {

struct PasswdEntry {
  unsigned long uid = 0;
  std::string dir;
};

/// The accounts /etc/passwd lists, in its order, as the database's file source reads them.
/// With `whole`, only when they are every account the database holds (its sources are the file
/// and systemd's, and systemd's adds none with a home of its own); else only when the file is
/// the database's first source. Nothing when the file cannot say.
std::optional<std::vector<PasswdEntry>> passwdFileAccounts(bool whole);

}  // namespace plat

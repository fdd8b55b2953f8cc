// What the devservice keeps across a restart: its accounts' logins and tokens, device groups
// with their logs, mail and requests to join, shares and the box's chats, in one SQLite file
// in the state folder. Each write is one transaction, so a killed service leaves the file as
// it was after the last change that was answered.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/error.h"
#include "state.h"

struct sqlite3;

namespace devservice {

class Store {
 public:
  /// The file's name in the state folder.
  static constexpr const char* kFileName = "service.db";

  /// Opens the database at `path`, created (0600) with its tables when new.
  static base::Result<std::unique_ptr<Store>> open(const std::string& path);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  /// Puts what the file holds into a state that has served nothing yet.
  base::Error load(State& st);
  /// Writes what changed since the last `load` or `save`, in one transaction. Takes the
  /// state's locks one at a time: the caller holds none of them.
  base::Error save(State& st);

 private:
  explicit Store(sqlite3* db) : db_(db) {}
  base::Error exec(const char* sql);

  sqlite3* db_;
  std::mutex mu_;
  /// The rows as last written, by table and key: only rows that differ are written again.
  std::map<std::string, std::map<std::string, std::string>> saved_;
  std::set<std::string> savedTokens_;
};

}  // namespace devservice

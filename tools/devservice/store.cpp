/*
 * Mirrors the service's in-memory state into SQLite, one JSON text per record. Store::open
 * prepares the file and its tables, load parses the rows into the state, and save turns the whole
 * state back into rows and writes only those that differ from saved_. The row writers and the
 * loaders work in pairs that share JSON key names, so a key renamed on one side must be renamed on
 * the other. On a file that already has rows, load must come before the first save: deletions are
 * worked out from saved_, so without it stale rows would stay.
 */
#include "store.h"

#include <sqlite3.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "box.h"
#include "remote_state.h"

namespace devservice {

namespace {

using json = nlohmann::json;
using Rows = std::map<std::string, std::string>;

// Every table is rows of a key and a JSON text: the service's records change shape more often
// than a column list would like, and each is read and written whole.
constexpr const char* kTables[] = {"logins", "tokens", "children", "groups", "logs", "shares", "boxes"};
// Kept in the file's user_version. A file marked 2 is refused by a build whose number is 1; a
// lower number gets the missing tables and is then marked 1.
constexpr int kSchema = 1;

// Call this before anything else runs on the connection, because sqlite3_errmsg describes the most
// recent call.
base::Error sqlError(sqlite3* db, const std::string& what) {
  return base::errorf("the state database: {}: {}", what, sqlite3_errmsg(db));
}

// One prepared statement, finalized when it goes.
class Stmt {
 public:
  // A failed prepare leaves a null handle, which ok() reports. Check it before binding or
  // stepping; the destructor may still run, since finalizing null does nothing.
  Stmt(sqlite3* db, const std::string& sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st_, nullptr) != SQLITE_OK) st_ = nullptr;
  }
  ~Stmt() { sqlite3_finalize(st_); }
  // A copy would finalize the same handle a second time.
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  bool ok() const { return st_ != nullptr; }
  // Parameters count from 1. SQLITE_TRANSIENT makes SQLite take its own copy, so `v` need not live
  // until step().
  bool bind(int i, const std::string& v) {
    return sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT) == SQLITE_OK;
  }
  int step() { return sqlite3_step(st_); }
  // A statement that has been stepped refuses new values until it is reset, so a loop calls this
  // between rows.
  void reset() {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
  }
  // The bytes are copied because SQLite's pointer lasts only until the next step or reset. The
  // text is fetched before its length, so the length is that of the UTF-8 form. A NULL column
  // reads as an empty string.
  std::string text(int col) const {
    const unsigned char* p = sqlite3_column_text(st_, col);
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(st_, col)))
             : std::string();
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
};

// ---- the records as rows

json loginRow(const TokenFamily& f) {
  return {{"email", f.email},
          {"label", f.label},
          {"refresh", f.refresh},
          {"access", f.access},
          {"access_expires", f.accessExpires},
          {"ended", f.ended},
          {"previous", f.previous},
          {"previous_until", f.previousUntil},
          {"git", f.git}};
}

// A key that is absent takes its default, so a row written without some field still loads. A key
// of the wrong type throws, and load turns that into its error.
TokenFamily loginOf(const json& v) {
  TokenFamily f;
  f.email = v.value("email", "");
  f.label = v.value("label", "");
  f.refresh = v.value("refresh", "");
  f.access = v.value("access", "");
  f.accessExpires = v.value("access_expires", int64_t{0});
  f.ended = v.value("ended", "");
  f.previous = v.value("previous", "");
  f.previousUntil = v.value("previous_until", int64_t{0});
  f.git = v.value("git", "");
  return f;
}

// The keys of the family rows sort as their index does.
std::string loginKey(size_t i) { return fmt::format("{:010}", i); }

// Three token maps share one table, told apart by a prefix: token "abc" of family 2 in byAccess
// becomes key "access:abc" with value "2". Families are referred to by index, so their order in
// the vector is part of what is stored.
void authRows(AuthState& a, Rows& logins, Rows& tokens, Rows& children) {
  for (size_t i = 0; i < a.families.size(); i++) logins[loginKey(i)] = loginRow(a.families[i]).dump();
  auto tokensOf = [&](const std::map<std::string, size_t>& m, const char* kind) {
    for (const auto& [key, fam] : m) tokens[std::string(kind) + ":" + key] = std::to_string(fam);
  };
  tokensOf(a.byRefresh, "refresh");
  tokensOf(a.byAccess, "access");
  tokensOf(a.byGit, "git");
  for (const auto& [id, fams] : a.children) children[id] = json{{"login", fams.first}, {"parent", fams.second}}.dump();
}

// Logins are loaded first because the token and child rows are checked against the number of
// families.
void loadAuth(AuthState& a, const Rows& logins, const Rows& tokens, const Rows& children) {
  for (const auto& [key, row] : logins) {
    size_t i = std::stoul(key);
    // A gap in the keys keeps its place: rows 0 and 2 give three families with a default one at 1,
    // so the stored indices still point at the right login.
    if (a.families.size() <= i) a.families.resize(i + 1);
    a.families[i] = loginOf(json::parse(row));
  }
  for (const auto& [key, fam] : tokens) {
    // Split at the first colon only, so a token with a colon in it stays whole: "git:a:b" is kind
    // "git" and token "a:b".
    size_t colon = key.find(':');
    size_t f = std::stoul(fam);
    if (colon == std::string::npos || f >= a.families.size()) continue;
    std::string kind = key.substr(0, colon), token = key.substr(colon + 1);
    if (kind == "refresh") a.byRefresh[token] = f;
    else if (kind == "access") a.byAccess[token] = f;
    else if (kind == "git") a.byGit[token] = f;
  }
  for (const auto& [id, row] : children) {
    json v = json::parse(row);
    size_t child = v.value("login", size_t{0}), parent = v.value("parent", size_t{0});
    // A child is kept only when both of its indices name a loaded family.
    if (child < a.families.size() && parent < a.families.size()) a.children[id] = {child, parent};
  }
}

// The log is left out: remoteRows gives it a table of its own, so a new log entry does not rewrite
// the mail and requests, nor the other way round.
json groupRow(const account& a) {
  json mail = json::object();
  for (const auto& [dev, items] : a.mail) {
    json list = json::array();
    for (const auto& m : items) list.push_back({{"id", m.id}, {"blob", m.blob}});
    mail[dev] = list;
  }
  json requests = json::object();
  for (const auto& [id, r] : a.requests)
    requests[id] = {{"body", r.body}, {"created", r.created}, {"expires", r.expires}, {"state", r.state},
                    {"by", r.by},     {"ip", r.ip},           {"agent", r.agent},     {"auto", r.autoOn}};
  return {{"mail", mail},          {"next_id", a.nextId},           {"joins", a.joins},
          {"requests", requests},  {"order", a.requestOrder},       {"added", a.added},
          {"auto_new", a.autoNew}, {"revoke_plans", a.revokePlans}, {"views", a.views}};
}

// Expects an account without mail, since mail items are appended while the other fields are
// replaced.
void loadGroup(account& a, const json& v) {
  // Both objects are held in named locals because items() only refers to the object it walks.
  const json mail = v.value("mail", json::object()), requests = v.value("requests", json::object());
  for (const auto& [dev, items] : mail.items())
    for (const auto& m : items) a.mail[dev].push_back(mailItem{m.value("id", int64_t{0}), m.value("blob", "")});
  a.nextId = v.value("next_id", std::map<std::string, int64_t>{});
  a.joins = v.value("joins", json());
  for (const auto& [id, r] : requests.items()) {
    joinRequest& q = a.requests[id];
    // The id is stored only as the key of the request, so it is put back here.
    q.id = id;
    q.body = r.value("body", json());
    q.created = r.value("created", int64_t{0});
    q.expires = r.value("expires", int64_t{0});
    q.state = r.value("state", "");
    q.by = r.value("by", "");
    q.ip = r.value("ip", "");
    q.agent = r.value("agent", "");
    q.autoOn = r.value("auto", false);
  }
  a.requestOrder = v.value("order", std::vector<std::string>{});
  a.added = v.value("added", std::vector<json>{});
  a.autoNew = v.value("auto_new", false);
  a.revokePlans = v.value("revoke_plans", std::map<std::string, json>{});
  a.views = v.value("views", std::map<std::string, std::string>{});
}

// The share's id is not in the row, as it is the table key; shareOf takes it from there.
json shareRow(const shareRoute& s) {
  return {{"owner", s.owner},    {"grantee", s.grantee}, {"device", s.device}, {"device_name", s.deviceName},
          {"scope", s.scope},    {"person", s.person},   {"state", s.state},   {"expires", s.expires},
          {"created", s.created}};
}

shareRoute shareOf(const std::string& id, const json& v) {
  shareRoute s;
  s.id = id;
  s.owner = v.value("owner", "");
  s.grantee = v.value("grantee", "");
  s.device = v.value("device", "");
  s.deviceName = v.value("device_name", "");
  s.scope = v.value("scope", "");
  s.person = v.value("person", "");
  s.state = v.value("state", "");
  s.expires = v.value("expires", int64_t{0});
  s.created = v.value("created", int64_t{0});
  return s;
}

// Reads the accounts and shares directly, so the caller holds rm.mu. Each account gets a row in
// both tables, even when its log is empty.
void remoteRows(Remote& rm, Rows& groups, Rows& logs, Rows& shares) {
  for (const auto& [email, a] : rm.accounts) {
    groups[email] = groupRow(a).dump();
    logs[email] = json(a.log).dump();
  }
  for (const auto& [id, s] : rm.shares) shares[id] = shareRow(s).dump();
}

// The box's chats with their transcripts; what a test scripted (its answers, its turn steps)
// belongs to the run that scripted it.
json boxRow(BoxWorld& bw) {
  json chats = json::array();
  for (const auto& c : bw.chats) {
    json turns = json::array();
    for (const auto& t : c.turns)
      turns.push_back({{"turn", t.turn}, {"user", t.user}, {"reply", t.reply}, {"status", t.status}});
    chats.push_back({{"id", c.id},
                     {"name", c.name},
                     {"title", c.title},
                     {"state", c.state},
                     {"parent", c.parent},
                     {"fork_of", c.forkOf},
                     {"termq", c.termq},
                     {"created", c.created},
                     {"last", c.last},
                     {"turns", turns}});
  }
  // All of this becomes a single row, so a change to one turn rewrites every chat's text.
  return {{"chats", chats}, {"next_chat", bw.nextChat}, {"session_prefs", bw.sessionPrefs}};
}

// Chats are appended to those already in `bw`, so the box has to be empty beforehand or they would
// appear twice.
void loadBox(BoxWorld& bw, const json& v) {
  for (const auto& c : v.value("chats", json::array())) {
    BoxChat chat;
    chat.id = c.value("id", "");
    chat.name = c.value("name", "");
    chat.title = c.value("title", "");
    chat.state = c.value("state", "idle");
    // A turn that was running when the service stopped ended with it.
    if (chat.state == "busy") chat.state = "idle";
    chat.parent = c.value("parent", "");
    chat.forkOf = c.value("fork_of", "");
    chat.termq = c.value("termq", int64_t{0});
    chat.created = c.value("created", 0.0);
    chat.last = c.value("last", 0.0);
    for (const auto& t : c.value("turns", json::array()))
      chat.turns.push_back(
          BoxTurn{t.value("turn", 0), t.value("user", ""), t.value("reply", ""), t.value("status", ""), {}});
    bw.chats.push_back(std::move(chat));
  }
  // Without a stored counter the box keeps the number it has now.
  bw.nextChat = v.value("next_chat", bw.nextChat);
  bw.sessionPrefs = v.value("session_prefs", json());
}

}  // namespace

base::Result<std::unique_ptr<Store>> Store::open(const std::string& path) {
  // Created before SQLite sees it, so the file (and the journal SQLite makes beside it, which
  // takes the file's mode) is the owner's alone from its first byte.
  if (auto existing = base::readFile(path, 0); !existing && base::isNotExist(existing.error()))
    if (base::Error err = base::writeFileAtomic(path, "", 0600)) return std::unexpected(err);
  sqlite3* db = nullptr;
  // SQLITE_OPEN_CREATE is left out, so SQLite cannot make the file itself with a wider mode. It
  // takes an empty file for a new database.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK) {
    base::Error err = base::errorf("the state database {}: {}", path, db ? sqlite3_errmsg(db) : "cannot open");
    // A failed open can still hand back a connection that needs closing, and the message has to be
    // read from it first.
    sqlite3_close(db);
    return std::unexpected(err);
  }
  // From here the Store owns the connection, so each early return below closes it.
  std::unique_ptr<Store> s(new Store(db));
  // Set before the first statement, so that one too waits up to 5000 ms for a lock held by another
  // connection.
  sqlite3_busy_timeout(db, 5000);
  // The write-ahead journal without a sync at each commit: a killed process loses nothing it
  // committed; only a crash of the whole computer could.
  if (base::Error err = s->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;")) return std::unexpected(err);
  Stmt version(db, "PRAGMA user_version");
  if (!version.ok() || version.step() != SQLITE_ROW) return std::unexpected(sqlError(db, "user_version"));
  int have = std::stoi(version.text(0));
  // Checked before the schema step, which would otherwise mark a newer file with the lower number.
  if (have > kSchema)
    return std::unexpected(
        base::errorf("the state database {} was written by a newer devservice (schema {})", path, have));
  // Tables and version go in together, so a process killed midway leaves neither. If a statement
  // fails, closing the connection rolls the open transaction back.
  std::string schema = "BEGIN;";
  for (const char* t : kTables)
    schema += fmt::format("CREATE TABLE IF NOT EXISTS {} (k TEXT PRIMARY KEY, v TEXT NOT NULL);", t);
  schema += fmt::format("PRAGMA user_version={}; COMMIT;", kSchema);
  if (base::Error err = s->exec(schema.c_str())) return std::unexpected(err);
  return s;
}

Store::~Store() { sqlite3_close(db_); }

// Runs one or more statements and stops at the first that fails. SQLite allocates the message, so
// it is copied into the error and then freed with sqlite3_free.
base::Error Store::exec(const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) == SQLITE_OK) return {};
  base::Error err = base::errorf("the state database: {}", msg ? msg : "error");
  sqlite3_free(msg);
  return err;
}

// Every table is read before the state is touched, so an SQL failure leaves the state as it was. A
// record that fails to parse stops the work with the state partly filled and saved_ unchanged.
base::Error Store::load(State& st) {
  std::lock_guard lk(mu_);
  std::map<std::string, Rows> all;
  for (const char* t : kTables) {
    Stmt q(db_, fmt::format("SELECT k, v FROM {}", t));
    if (!q.ok()) return sqlError(db_, t);
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) all[t][q.text(0)] = q.text(1);
    // The loop ends on any code but SQLITE_ROW; only SQLITE_DONE means the table was read to its
    // end.
    if (rc != SQLITE_DONE) return sqlError(db_, t);
  }
  try {
    st.withAuth([&](AuthState& a) { loadAuth(a, all["logins"], all["tokens"], all["children"]); });
    Remote& rm = remoteOf(st);
    {
      std::lock_guard rl(rm.mu);
      for (const auto& [email, row] : all["groups"]) loadGroup(rm.accounts[email], json::parse(row));
      for (const auto& [email, row] : all["logs"]) rm.accounts[email].log = json::parse(row).get<std::vector<json>>();
      for (const auto& [id, row] : all["shares"]) rm.shares[id] = shareOf(id, json::parse(row));
    }
    BoxWorld& bw = boxWorld();
    std::lock_guard bl(bw.mu);
    // A new file has no such row, and the box then stays as it is.
    if (auto it = all["boxes"].find("box"); it != all["boxes"].end()) loadBox(bw, json::parse(it->second));
  } catch (const std::exception& e) {
    return base::errorf("the state database holds a record this devservice cannot read: {}", e.what());
  }
  // The baseline is what the file holds, including rows the loaders skipped. A token row pointing
  // past the last family is therefore deleted by the next save.
  saved_ = std::move(all);
  return {};
}

base::Error Store::save(State& st) {
  // Held from the snapshot through the commit, so two saves at once cannot write an older snapshot
  // over a newer one. The state's own locks are released before any disk work.
  std::lock_guard lk(mu_);
  std::map<std::string, Rows> now;
  st.withAuth([&](AuthState& a) { authRows(a, now["logins"], now["tokens"], now["children"]); });
  Remote& rm = remoteOf(st);
  {
    std::lock_guard rl(rm.mu);
    remoteRows(rm, now["groups"], now["logs"], now["shares"]);
  }
  {
    BoxWorld& bw = boxWorld();
    std::lock_guard bl(bw.mu);
    now["boxes"]["box"] = boxRow(bw).dump();
  }

  bool changed = false;
  for (const char* t : kTables) changed = changed || now[t] != saved_[t];
  if (!changed) return {};
  // Takes the write lock at once, so a wait for another connection happens here, with nothing yet
  // to undo.
  if (base::Error err = exec("BEGIN IMMEDIATE")) return err;
  // The error is built before the rollback, which would replace SQLite's message with its own.
  auto fail = [&](const std::string& what) {
    base::Error err = sqlError(db_, what);
    (void)exec("ROLLBACK");
    return err;
  };
  for (const char* t : kTables) {
    Rows& want = now[t];
    Rows& had = saved_[t];
    if (want == had) continue;
    Stmt put(db_, fmt::format("INSERT INTO {} (k, v) VALUES (?1, ?2) ON CONFLICT(k) DO UPDATE SET v = excluded.v", t));
    Stmt drop(db_, fmt::format("DELETE FROM {} WHERE k = ?1", t));
    if (!put.ok() || !drop.ok()) return fail(t);
    // With {a:1, b:2, d:9} saved and {a:1, b:3, c:4} wanted, this loop skips a and puts b and c;
    // the next one deletes d.
    for (const auto& [k, v] : want) {
      auto it = had.find(k);
      if (it != had.end() && it->second == v) continue;
      if (!put.bind(1, k) || !put.bind(2, v) || put.step() != SQLITE_DONE) return fail(t);
      put.reset();
    }
    for (const auto& [k, v] : had) {
      if (want.count(k)) continue;
      if (!drop.bind(1, k) || drop.step() != SQLITE_DONE) return fail(t);
      drop.reset();
    }
  }
  // A commit that fails can leave the transaction open, and the next BEGIN would then fail, so it
  // is rolled back.
  if (base::Error err = exec("COMMIT")) {
    (void)exec("ROLLBACK");
    return err;
  }
  // Moved forward only after the commit. Every failure returns earlier, so the next save compares
  // with what the file really holds and tries the same rows again.
  saved_ = std::move(now);
  return {};
}

}  // namespace devservice

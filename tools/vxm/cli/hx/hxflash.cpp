// The board-flash guard: a chat writes a board's flash only after a whole-chip backup of that
// very board was read into the chat's folder. Every successful whole-chip read is recorded.
#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <ctime>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "hxcmd.h"
#include "plat/fs.h"
#include "plat/nofollow.h"
#include "plat/sysinfo.h"

namespace vxm {

namespace {

// Past this count the oldest records are dropped from the front of the list.
constexpr size_t kBackupsKept = 200;

// Held by hxNoteBackup while it reads, extends and rewrites the list. hxBackupsLoad does not take
// it.
std::mutex& backupsMu() {
  static std::mutex m;
  return m;
}

std::string lastElement(const std::string& p) {
  size_t s = p.find_last_of('/');
  return s == std::string::npos ? p : p.substr(s + 1);
}

// Begins with a space because it is joined to a finished sentence, in the refusal for no backup
// and in the one for another chip.
const char* const kBackupFirst =
    " Back up the whole chip first, in this folder (flash.md: esptool --port PORT read-flash 0 SIZE "
    "NAME-backup.bin), then run this again. If the person has said yes to going on with no backup, start the command "
    "with VXM_NO_BACKUP=yes (Windows: set VXM_NO_BACKUP=yes&& ...). A board that runs a launcher (M5Launcher) gets "
    "its app through the launcher instead: launcher.md.";

}  // namespace

// Takes the first MAC in the tool's output and lowers its case, so that ids can be compared with
// ==: "MAC: AA:bb:cc:00:11:22" gives "aa:bb:cc:00:11:22". Without one the result is empty, which
// callers read as an unknown chip.
std::string hxChipOf(std::string_view out) {
  static const re2::RE2 mac(R"re((?i)\bMAC:\s*([0-9a-f]{2}(?::[0-9a-f]{2}){5}))re");
  std::string id;
  if (re2::RE2::PartialMatch(re2::StringPiece(out.data(), out.size()), mac, &id)) return base::lower(id);
  return {};
}

namespace {

std::string rfc3339Local(std::chrono::system_clock::time_point at) {
  std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm lt{}, ut{};
  if (!plat::localTime(t, lt) || !plat::utcTime(t, ut)) return {};
  // The zone offset: the local wall clock less the UTC one.
  auto secs = [](const std::tm& x) {
    // Turns a calendar date into days since 1970-01-01. The year is counted from March, so a leap
    // day falls at its end. For 1970-01-01 that gives year 1969, era 4, yoe 369 and doy 306:
    // 584388 + 134685 + 92 - 3 + 306 - 719468 = 0.
    int y = x.tm_year + 1900, m = x.tm_mon + 1;
    y -= m <= 2;
    int era = (y >= 0 ? y : y - 399) / 400;
    int yoe = y - era * 400, doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + x.tm_mday - 1;
    int64_t days = int64_t(era) * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy - 719468;
    return days * 86400 + x.tm_hour * 3600 + x.tm_min * 60 + x.tm_sec;
  };
  int64_t off = secs(lt) - secs(ut);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &lt);
  std::string s = buf;
  if (off == 0) return s + "Z";
  char z[8];
  // The sign is written apart, so the divisions work on a positive number: -12600 gives 3 hours
  // and 30 minutes, "-03:30".
  int64_t a = off < 0 ? -off : off;
  std::snprintf(z, sizeof z, "%c%02d:%02d", off < 0 ? '-' : '+', static_cast<int>(a / 3600),
                static_cast<int>(a % 3600 / 60));
  return s + z;
}

}  // namespace

// Works on the text alone: nothing has to exist and links are not resolved. "/a/./b/../c/" becomes
// "/a/c", backslashes count as slashes, and an empty name gives ".". Backups are recorded and
// looked up by this form, so both sides must go through here.
std::string hxCleanDir(std::string_view folder) {
  std::string f(folder);
  std::replace(f.begin(), f.end(), '\\', '/');
  bool abs = f.starts_with("/");
  std::vector<std::string> parts;
  for (auto& p : hxSplitAt(f, '/')) {
    // Above the root there is nothing to leave, so "/.." stays "/"; a relative path keeps its
    // leading ".." steps.
    if (p == "..") {
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!abs) parts.push_back(p);
    } else if (!p.empty() && p != ".") {
      parts.push_back(p);
    }
  }
  std::string out = abs ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) out += (k ? "/" : "") + parts[k];
  return out.empty() ? "." : out;
}

// Tells whether the command writes or erases flash through one of three tools, and on which port.
// The port is looked for only in such a command and stays empty when it names none.
std::pair<bool, std::string> hxFlashWrite(std::string_view command) {
  static const re2::RE2 esptool(
      R"re((?i)\besptool(?:\.py|\.exe)?\b.*\b(write[-_]flash|erase[-_]flash|erase[-_]region)\b)re");
  static const re2::RE2 arduino(R"re((?i)\barduino-cli(?:\.exe)?\b.*\supload\b)re");
  static const re2::RE2 pio(
      R"re((?i)\b(?:pio|platformio)(?:\.exe)?\s+run\b.*(?:-t|--target)[\s=]+(?:upload|uploadfs|erase)\b)re");
  // The quoted forms come first so that a port with a space stays whole: --port "/dev/tty USB"
  // gives /dev/tty USB once the quotes are trimmed.
  static const re2::RE2 port(R"re((?:--upload-port|--port|-p)[\s=]+("[^"]+"|'[^']+'|[^\s;&|]+))re");
  re2::StringPiece t(command.data(), command.size());
  bool writes =
      re2::RE2::PartialMatch(t, esptool) || re2::RE2::PartialMatch(t, arduino) || re2::RE2::PartialMatch(t, pio);
  std::string p;
  if (writes && re2::RE2::PartialMatch(t, port, &p)) p = hxTrim(p, "\"'");
  return {writes, p};
}

std::string hxBackupsPath(const std::string& stateDir) { return stateDir + "/hx-backups.json"; }

// Gives the records in file order, oldest first. A file that is absent or is no JSON array gives
// an empty list, and the guard then finds no backup.
std::vector<hxBackup> hxBackupsLoad(const std::string& stateDir) {
  std::vector<hxBackup> out;
  auto data = base::readFile(hxBackupsPath(stateDir));
  if (!data) return out;
  auto j = base::jsonParse(*data);
  if (!j || !j->is_array()) return out;
  for (const auto& e : *j) {
    if (!e.is_object()) continue;
    hxBackup b;
    b.Dir = e.value("dir", "");
    b.File = e.value("file", "");
    b.MAC = e.value("mac", "");
    b.Size = e.contains("size") && e["size"].is_number() ? e["size"].get<int64_t>() : 0;
    b.Esptool = e.value("esptool", "");
    b.At = e.value("at", "");
    out.push_back(std::move(b));
  }
  return out;
}

// An empty string lets the command run; other text is the refusal to show. The board is asked
// through reader last, after the checks that need only the command and the disk.
std::string hxFlashGuard(const std::string& stateDir, const std::string& folder, std::string_view command,
                         const hxChipReader& reader) {
  auto [writes, port] = hxFlashWrite(command);
  static const re2::RE2 waiver(R"re(\bVXM_NO_BACKUP=yes\b)re");
  if (!writes || re2::RE2::PartialMatch(re2::StringPiece(command.data(), command.size()), waiver)) return {};
  std::string dir = hxCleanDir(folder);
  std::vector<hxBackup> match;
  for (auto& b : hxBackupsLoad(stateDir)) {
    plat::FileInfo fi;
    // A record counts only while its file is still there with the recorded size; the contents are
    // not read again.
    if (b.Dir != dir || plat::statPath(b.File, true, fi) || fi.type != plat::FileType::regular ||
        static_cast<int64_t>(fi.size) != b.Size)
      continue;
    match.push_back(std::move(b));
  }
  if (match.empty())
    return std::string(
               "not run: this command writes the board's flash, and there is no whole-chip backup of this board made "
               "in this folder.") +
           kBackupFirst;
  if (port.empty())
    return "not run: this command writes the board's flash and names no port, so the board cannot be matched with "
           "the backup (" +
           lastElement(match.back().File) + "). Name the port (--port, -p or --upload-port) and run it again.";
  std::string chip;
  // Newest first, each with the esptool that made that backup, until one of them gets an id from
  // the board.
  for (auto it = match.rbegin(); it != match.rend() && chip.empty(); ++it) chip = reader(it->Esptool, port);
  if (chip.empty())
    return "not run: could not read the chip id of the board on " + port +
           " to match it with the backup. Put the board in download mode (Cardputer: hold G0 while plugging it in) "
           "and run it again.";
  // A backup whose read printed no MAC has an empty one here and matches by folder and size alone.
  for (const auto& b : match)
    if (b.MAC.empty() || b.MAC == chip) return {};
  return "not run: the backup in this folder is of another chip (" + match.back().MAC + "); the board on " + port +
         " is " + chip + "." + kBackupFirst;
}

// Called with a command's result, and returns without a word unless that command was a successful
// read from offset 0 whose file is there in the right size.
void hxNoteBackup(const std::string& stateDir, const std::string& folder, std::string_view command,
                  const nlohmann::json& result, std::chrono::system_clock::time_point at, const std::string& home) {
  auto ok = result.find("ok");
  if (ok == result.end() || !ok->is_boolean() || !ok->get<bool>()) return;
  static const re2::RE2 read(
      R"re((?i)^\s*(?:VXM_NO_BACKUP=\S+\s+)?("[^"]+"|\S*esptool(?:\.py|\.exe)?)\b(.*)\bread[-_]flash\s+(0|0x0+)\s+(0x[0-9a-fA-F]+|\d+|ALL)\s+("[^"]+"|'[^']+'|[^\s;&|]+))re");
  std::string prog, mid, off, size, file;
  if (!re2::RE2::PartialMatch(re2::StringPiece(command.data(), command.size()), read, &prog, &mid, &off, &size, &file))
    return;
  std::string out =
      result.contains("output") && result["output"].is_string() ? result["output"].get<std::string>() : "";
  std::string mac = hxChipOf(out);
  file = hxTrim(file, "\"'");
  // The command text was not expanded by a shell, so "~/" and relative names are resolved here as
  // the command would have seen them.
  if (file.starts_with("~/")) file = home + "/" + file.substr(2);
  else if (!file.starts_with("/")) file = folder + "/" + file;
  plat::FileInfo fi;
  if (plat::statPath(file, true, fi) || fi.type != plat::FileType::regular) return;
  const int64_t have = static_cast<int64_t>(fi.size);
  // ALL names no size to compare with, so the file must have at least 1 MiB: 1048575 bytes are not
  // recorded, 1048576 are.
  if (size == "ALL") {
    if (have < 1048576) return;
  } else {
    std::string s = base::lower(size);
    int base = 10;
    if (s.starts_with("0x")) {
      s = s.substr(2);
      base = 16;
    }
    // Fifteen digits fit a 64-bit number in either base, so strtoll cannot overflow. "0x400000" is
    // read as 400000 in base 16, and the file must then have 4194304 bytes.
    if (s.empty() || s.size() > 15) return;
    char* end = nullptr;
    long long n = std::strtoll(s.c_str(), &end, base);
    if (*end != '\0' || n != have) return;
  }
  nlohmann::ordered_json rec;
  rec["dir"] = hxCleanDir(folder);
  rec["file"] = file;
  rec["mac"] = mac;
  rec["size"] = have;
  rec["esptool"] = hxTrim(prog, "\"'");
  rec["at"] = rfc3339Local(at);
  // Covers reading, appending and writing, so two reads that end together both stay in the list.
  std::lock_guard lk(backupsMu());
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  if (auto data = base::readFile(hxBackupsPath(stateDir))) {
    // Parses without exceptions; damaged text gives no array, and the list starts anew with this
    // record.
    auto j = nlohmann::ordered_json::parse(*data, nullptr, false);
    if (j.is_array()) list = std::move(j);
  }
  list.push_back(std::move(rec));
  while (list.size() > kBackupsKept) list.erase(list.begin());
  if (plat::makeFolders(stateDir, 0700)) return;
  (void)base::writeFileAtomic(hxBackupsPath(stateDir), list.dump(1) + "\n", 0600);
}

}  // namespace vxm

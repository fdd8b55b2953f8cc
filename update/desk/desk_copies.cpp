// Old copies of the app on this computer: the list with each copy's version next to this
// build's, its text for the Updates sheet and "update-now.json", and the question a few seconds
// after start whether to move old copies (or this one, when a newer copy exists) to the trash.
// Only copies that carry a version marker count: a file without one may be the person's own.
#include <algorithm>
#include <memory>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/files.h"
#include "desk_update_record.h"
#include "deskshell/desk.h"
#include "plat/fs.h"
#include "plat/proc.h"
#include "platgtk/plat.h"

namespace {

// Limits the text of copies-seen.txt. cp_ui reads up to one byte more than this, so a longer file
// can never compare equal to a list cut at the limit.
constexpr size_t kSeenMax = 8591;

std::string trash_failed(const std::string& path) {
  return "Could not move " + path + " to the Recycle Bin. Move it there yourself, or delete it.";
}

// Older and same-version copies with a version marker: the ones that may be moved.
bool movable(const cp_entry& e) { return !e.not_checked && e.relation <= 0 && !e.version.empty(); }

// The answer callback gets a null context, so cp_answer finds what it needs in du(). cp_ui must
// therefore set cp_self, and cp_seen for the second question, before it calls this.
void ask(const std::string& title, const std::string& text, const char* yes, void (*answer)(void*, int)) {
  du_pane_log("sheet", text);
  plat_ask(title.c_str(), text.c_str(), yes, "Not now", answer, nullptr);
}

void relist() {
  du().copies = cp_list();
  du().copies_filled = true;
}

// Serves both questions of cp_ui. cp_self tells which one was asked: true for moving this running
// copy, false for moving the older ones.
void cp_answer(void*, int yes) {
  DeskUpdate& d = du();
  if (d.cp_self) {
    if (!yes) return;  // asked again at the next start
    const std::string& target = d.cfg.target.empty() ? plat::executablePath() : d.cfg.target;
    if (!plat_trash(target.c_str())) {
      plat_alert("Old copy of Vexmoor", trash_failed(target).c_str());
      return;
    }
    std::string newer;
    // Names the first newer copy in the list. If there is none, the sentence ends at "Open the
    // newer Vexmoor.".
    for (const cp_entry& e : d.copies)
      if (e.relation > 0) {
        newer = " from " + e.path;
        break;
      }
    std::string text =
        "This old copy is in the Recycle Bin. It keeps running until you quit it (its sessions end "
        "then). Open the newer Vexmoor" +
        newer + ".";
    du_pane_log("moved", text);
    plat_alert("Old copy of Vexmoor", text.c_str());
    return;
  }
  // A refusal stores the exact list that was shown, so the same copies at the same versions are
  // not asked about at the next start.
  if (!yes) {
    (void)base::writeFileAtomic(du_file("copies-seen.txt"), d.cp_seen, 0600);
    return;
  }
  // One copy that cannot be moved does not stop the others: it gets its own alert and the loop
  // goes on.
  bool failed = false, any = false;
  std::vector<cp_entry> kept;
  for (const cp_entry& e : d.copies) {
    if (!e.not_checked && e.relation <= 0 && e.version.empty()) kept.push_back(e);
    if (!movable(e)) continue;
    any = true;
    if (!plat_trash(e.path.c_str())) {
      failed = true;
      plat_alert("Old copy of Vexmoor", trash_failed(e.path).c_str());
    }
  }
  // The list is filled anew only after the loop, because the loop holds references into d.copies.
  // The entries in kept are copies of their own and outlast this.
  relist();
  if (any && !failed) du_pane_log("moved", "the older copies");
  // The question listed them with the rest: the person is told which stayed and why.
  if (!kept.empty()) {
    const bool many = kept.size() > 1;
    std::string text =
        std::string("Vexmoor could not read the version of ") + (many ? "these copies" : "this copy") +
        ", so it does not know which is newer: " + (many ? "they stay where they are" : "it stays where it is") +
        ".\n\n" + cp_text(kept);
    du_pane_log("kept", text);
    plat_alert("Another Vexmoor on this computer", text.c_str());
  }
}

// Runs on the UI thread with the list cp_thread made. The list is stored even when no question
// follows, so desk_copies_text can use it without another scan.
void cp_ui(std::vector<cp_entry> list) {
  DeskUpdate& d = du();
  // Unchecked first, then the older and same-version ones, then the newer.
  std::stable_sort(list.begin(), list.end(), [](const cp_entry& a, const cp_entry& b) {
    auto rank = [](const cp_entry& e) { return e.not_checked ? 0 : e.relation <= 0 ? 1 : 2; };
    return rank(a) < rank(b);
  });
  d.copies = list;
  d.copies_filled = true;
  if (list.empty()) return;
  const std::string have = desk_update_version();
  int older = 0, older_running = 0;
  bool newer = false;
  for (const cp_entry& e : list) {
    if (movable(e)) {
      older++;
      if (e.running) older_running++;
    }
    if (!e.not_checked && e.relation > 0) newer = true;
  }
  const std::string text = cp_text(list);
  // This question comes before the one about older copies and returns. With both a newer and an
  // older copy present, the person is asked about this copy alone.
  if (newer && !d.cfg.target.empty()) {
    d.cp_self = true;
    ask("This is an old copy of Vexmoor",
        "This Vexmoor is " + have + ", an old copy. Also on this computer:\n\n" + text +
            "\n\nUse the newer one. Move this copy to the Recycle Bin so it is not opened by mistake; it keeps "
            "running until you quit it.",
        "Move this copy to the Recycle Bin", cp_answer);
    return;
  }
  if (older == 0) return;
  // The key holds path and version but not whether a copy runs, for example "/a/vexmoor-app 0.9.0"
  // and a line break. A new copy, a moved one or another version brings the question back;
  // starting a copy does not.
  std::string seen;
  for (const cp_entry& e : list) seen += e.path + " " + e.version + "\n";
  seen = du_cut(seen, kSeenMax);
  auto was = base::readFile(du_file("copies-seen.txt"), kSeenMax + 1);
  if (was && *was == seen) return;
  d.cp_self = false;
  d.cp_seen = seen;
  ask(older > 1 ? "Old copies of Vexmoor" : "An old copy of Vexmoor",
      "This Vexmoor is " + have + ". Also on this computer:\n\n" + text + "\n\nOpening " +
          (older > 1 ? "one of them" : "it") + " by mistake starts an old Vexmoor." +
          (older_running ? " Quit it first if it is running (a second Vexmoor in the taskbar); it keeps running until "
                           "you do."
                         : ""),
      older > 1 ? "Move them to the Recycle Bin" : "Move it to the Recycle Bin", cp_answer);
}

// Seconds to wait before the scan. The whole value must be a number from 0 up to, but not
// including, 86400: "2.5" is taken, while "5s", "-1" and "86400" give 6.
double copies_delay_s() {
  std::string v = plat::getEnv("VEXMOOR_DESK_COPIES_DELAY_S");
  if (v.empty()) return 6;
  char* end = nullptr;
  double d = strtod(v.c_str(), &end);
  return end && *end == 0 && d >= 0 && d < 86400 ? d : 6;
}

void cp_thread(void*) {
  double left_ms = copies_delay_s() * 1000;
  while (left_ms > 0) {
    // Short steps let the thread end soon after the app stops. The added 1 keeps the last step
    // above zero: 1200 ms runs as 500, 500 and 201, which leaves -1 and ends the loop.
    int step = left_ms > 500 ? 500 : static_cast<int>(left_ms) + 1;
    if (!plat_sleep_ms(step)) return;
    left_ms -= step;
  }
  // The scan runs here so it does not hold up the window. The UI callback owns the list once it is
  // posted; if posting fails, it is deleted here.
  auto* list = new std::vector<cp_entry>(cp_list());
  if (!plat_post_to_ui(
          [](void* arg) {
            std::unique_ptr<std::vector<cp_entry>> l(static_cast<std::vector<cp_entry>*>(arg));
            cp_ui(std::move(*l));
          },
          list))
    delete list;
}

}  // namespace

std::vector<cp_entry> cp_list() {
  const std::string have = desk_update_version();
  std::vector<cp_entry> out;
  for (const plat_app_copy& c : plat_app_copies(8)) {
    cp_entry e;
    e.path = c.path;
    e.version = du_cut(c.version, 47);
    e.running = c.running;
    // Both directions are asked, so 0 means that neither version is newer than the other.
    e.relation = vu_newer(e.version, have) ? 1 : vu_newer(have, e.version) ? -1 : 0;
    out.push_back(e);
  }
  return out;
}

// The line break goes before an entry and only when text is already there, so four copies give
// three breaks and an empty list gives an empty string.
std::string cp_text(const std::vector<cp_entry>& list) {
  std::string out;
  for (const cp_entry& e : list) {
    std::string sep = out.empty() ? "" : "\n";
    if (e.not_checked) {
      out += sep + "Another copy at " + e.path + " (version not checked" + (e.running ? ", running now" : "") + ")";
      continue;
    }
    out += sep + "Another copy: " + (e.version.empty() ? "version unknown" : e.version) + " at " + e.path + " (" +
           (e.relation > 0   ? "newer than this one"
            : e.relation < 0 ? "older than this one"
                             : "the same version") +
           (e.running ? ", running now" : "") + ")";
  }
  return out;
}

// un_write asks for this text each time it builds its JSON, so the stored list is used and the
// folders are scanned only when none has been filled yet.
std::string desk_copies_text() {
  if (!du().copies_filled) relist();
  return cp_text(du().copies);
}

void cp_start() { plat_thread(cp_thread, nullptr); }

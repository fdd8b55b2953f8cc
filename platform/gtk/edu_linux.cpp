// The RED UVE pane's share of the platform: its worker threads with their cancel flag (which
// `plat_run` obeys only on those threads), link-resolved paths, the PATH saved for this user
// and showing an item in the file manager.
#include "platgtk/plat.h"

#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "plat/fs.h"
#include "plat/proc.h"
#include "ui.h"
#include "workers.h"

namespace {

struct edu_worker {
  std::thread thread;
  // Shared with the thread itself, which can still set it after plat_edu_workers_stop has detached
  // the thread and cleared the list.
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
};

// mu guards the list alone; cancelled is atomic because workers and plat_edu_work_cancelled read
// it without the lock.
struct edu_workers {
  std::mutex mu;
  std::list<edu_worker> list;
  std::atomic<int> cancelled{0};
};

edu_workers& pane() {
  static edu_workers* w = new edu_workers;  // stragglers may outlive static destruction
  return *w;
}

thread_local bool t_pane_worker = false;

// The caller holds mu. Only threads whose done flag is set are joined, so a join waits for no more
// than the thread's last steps.
void reap_locked(edu_workers& w) {
  for (auto it = w.list.begin(); it != w.list.end();) {
    if (it->done->load()) {
      if (it->thread.joinable()) it->thread.join();
      it = w.list.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

namespace platgtk {

bool edu_run_cancelled() { return t_pane_worker && pane().cancelled.load() != 0; }

}  // namespace platgtk

int plat_edu_worker_start(plat_fn fn, void* arg) {
  edu_workers& w = pane();
  std::lock_guard lk(w.mu);
  reap_locked(w);
  // A previous plat_edu_workers_stop leaves the flag at 1, which would cancel the new worker's
  // runs from the start.
  w.cancelled.store(0);
  try {
    edu_worker& k = w.list.emplace_front();
    // The thread captures this copy and not the list entry, because the entry may be erased while
    // fn still runs.
    auto done = k.done;
    k.thread = std::thread([fn, arg, done] {
      t_pane_worker = true;
      fn(arg);
      done->store(true);
    });
  } catch (...) {
    w.list.pop_front();
    return 0;
  }
  return 1;
}

int plat_edu_work_cancelled() { return pane().cancelled.load() != 0 ? 1 : 0; }

int plat_edu_workers_stop() {
  edu_workers& w = pane();
  int was = w.cancelled.exchange(1);
  double end = plat_ms() + 3000;
  // Held during the whole wait, so a start from another thread blocks until the stop is over.
  // Workers can still finish, as setting done takes no lock.
  std::lock_guard lk(w.mu);
  for (;;) {
    reap_locked(w);
    if (w.list.empty() || plat_ms() > end) break;
    usleep(5000);
  }
  // A worker that ignores the flag is left to finish alone: its answer carries an old
  // generation and is dropped, and closing the pane never hangs on it.
  for (edu_worker& k : w.list)
    if (k.thread.joinable()) k.thread.detach();
  // Has to follow the detach loop: destroying a std::thread that is still joinable terminates the
  // program.
  w.list.clear();
  return was;
}

std::string plat_real_path(const char* path) {
  if (!path || !*path) return "";
  char* r = realpath(path, nullptr);
  if (!r) return "";
  std::string s = r;
  free(r);
  return s;
}

int plat_is_dir(const char* path) {
  struct stat st;
  return path && stat(path, &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
}

int plat_exe_file(const char* path) {
  struct stat st;
  // Folders are excluded explicitly because X_OK on a folder means it may be entered, not run.
  return path && stat(path, &st) == 0 && !S_ISDIR(st.st_mode) && access(path, X_OK) == 0 ? 1 : 0;
}

namespace {

std::string login_shell_path() {
  std::string sh = plat::getEnv("SHELL");
  if (sh.empty() || sh[0] != '/' || !plat_exe_file(sh.c_str())) return "";
  std::string env;
  for (const std::string& e : plat::environment()) {
    env += e;
    env += '\0';
  }
  // Each entry already ends in a NUL; this extra one closes the block in the form plat_run
  // expects.
  env += '\0';
  const char* argv[] = {sh.c_str(), "-l", "-c", "printf %s \"$PATH\"", nullptr};
  char out[8192];
  int code = -1;
  // A shell that fails to start, is stopped after 2000 ms or exits with an error counts as giving
  // no PATH; its partial output is not used.
  if (plat_run(argv, env.c_str(), 0, 2000, out, sizeof out, &code) != 1 || code != 0) return "";
  // What a profile prints comes before; the PATH is the last thing, without a line end.
  std::string s = out;
  // With the output "Welcome\n/usr/bin:/bin" the last line end is at 7, and the text from 8 on,
  // "/usr/bin:/bin", is returned.
  size_t nl = s.rfind('\n');
  return nl == std::string::npos ? s : s.substr(nl + 1);
}

std::string etc_environment_path() {
  char text[8192];
  size_t n = plat_read_file("/etc/environment", text, sizeof text);
  std::string_view all(text, n);
  while (!all.empty()) {
    size_t nl = all.find('\n');
    std::string_view line = all.substr(0, nl);
    all = nl == std::string_view::npos ? std::string_view() : all.substr(nl + 1);
    if (!line.starts_with("PATH=")) continue;
    line.remove_prefix(5);
    // One matching pair of quotes is removed. The size test keeps a lone quote from being taken as
    // both the opening and the closing one.
    if (line.size() >= 2 && (line.front() == '"' || line.front() == '\'') && line.back() == line.front())
      line = line.substr(1, line.size() - 2);
    return std::string(line);
  }
  return "";
}

}  // namespace

int plat_system_path(char* out, size_t size) {
  if (!size) return 0;
  std::string path = login_shell_path();
  std::string etc = etc_environment_path();
  if (!etc.empty()) path += (path.empty() ? "" : ":") + etc;
  // A list that does not fit with its NUL is dropped whole, because a cut one could end in the
  // wrong folder: a size of 8 takes at most 7 characters.
  if (path.size() >= size) path.clear();
  memcpy(out, path.c_str(), path.size() + 1);
  return static_cast<int>(path.size());
}

void plat_reveal(const char* path) {
  if (!path || !*path) return;
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  bool shown = false;
  if (bus) {
    gchar* uri = g_filename_to_uri(path, nullptr, nullptr);
    if (uri) {
      GVariantBuilder items;
      g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
      g_variant_builder_add(&items, "s", uri);
      // Waits up to 3000 ms for the file manager. An error or timeout leaves shown false, and the
      // folder is opened instead.
      GVariant* r = g_dbus_connection_call_sync(
          bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
          "ShowItems", g_variant_new("(ass)", &items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &err);
      if (r) {
        shown = true;
        g_variant_unref(r);
      }
      if (err) g_error_free(err);
      g_free(uri);
    }
    g_object_unref(bus);
  }
  if (shown) return;
  std::string folder = path;
  if (!plat_is_dir(path)) {
    size_t s = folder.rfind('/');
    // The file's parent is opened: "/home/a/b.txt" gives "/home/a", while "/b.txt" has its slash
    // at 0 and needs "/" spelled out, as the cut would be empty.
    folder = s == 0 ? "/" : folder.substr(0, s);
  }
  plat_open_outside(folder.c_str());
}

int plat_tabs_up() { return platgtk::overlay() ? 1 : 0; }

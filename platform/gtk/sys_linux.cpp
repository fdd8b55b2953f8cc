// The app's platform services that need no display: capabilities, host facts, workers, time,
// environment, files, HTTP. Processes and the single instance are in proc_linux.cpp.
#include "env.h"
#include "platgtk/plat.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <list>
#include <mutex>
#include <memory>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/crypto.h"
#include "base/http.h"
#include "plat/fs.h"
#include "plat/proc.h"
#include "workers.h"

namespace {

void copy_out(char* out, size_t size, const std::string& s) {
  if (!out || size == 0) return;
  size_t n = s.size() < size - 1 ? s.size() : size - 1;
  memcpy(out, s.data(), n);
  out[n] = 0;
}

std::string read_small(const char* path) {
  char buf[256];
  size_t n = plat_read_file(path, buf, sizeof buf);
  std::string s(buf, n);
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace

// ---- capabilities and host facts

const plat_caps_rec* plat_caps() {
  // The tab strip and embedded terminal panes are here; the terminal also opens in a window
  // of its own.
  static const plat_caps_rec caps = {"Linux", 1, 1, 0, 1};
  return &caps;
}

void plat_host_info(plat_host_rec* out) {
  memset(out, 0, sizeof *out);
  struct utsname u;
  unsigned a = 0, b = 0, c = 0;
  if (uname(&u) == 0) sscanf(u.release, "%u.%u.%u", &a, &b, &c);
  snprintf(out->version, sizeof out->version, "%u.%u.%u", a, b, c);
  copy_out(out->arch, sizeof out->arch, std::string(base::httpArchName()));
  std::string vendor = read_small("/sys/class/dmi/id/sys_vendor"),
              product = read_small("/sys/class/dmi/id/product_name");
  if (vendor.size() > 79) vendor.resize(79);
  if (product.size() > 159) product.resize(159);
  snprintf(out->model, sizeof out->model, "%s %s", vendor.c_str(), product.c_str());
}

// ---- workers

namespace platgtk {

Workers& workers() {
  static Workers w;
  return w;
}

void reap_later(plat::Process proc, int poll_ms) {
  struct Wait {
    plat::Process p;
    int ms;
  };
  auto w = std::make_unique<Wait>(Wait{std::move(proc), poll_ms});
  if (plat_thread(
          [](void* a) {
            std::unique_ptr<Wait> q(static_cast<Wait*>(a));
            plat::ExitStatus st;
            while (!plat::tryWaitProcess(q->p, st) && plat_sleep_ms(q->ms)) {
            }
          },
          w.get()))
    (void)w.release();  // the thread owns it now
}

base::Context appContext() {
  Workers& w = workers();
  std::lock_guard lk(w.mu);
  if (!w.ctxMade) {
    auto [ctx, cancel] = base::withCancel(base::Context::background());
    w.ctx = ctx;
    w.cancel = cancel;
    w.ctxMade = true;
  }
  return w.ctx;
}

}  // namespace platgtk

using platgtk::workers;

int plat_thread(plat_fn fn, void* arg) {
  auto& w = workers();
  std::lock_guard lk(w.mu);
  if (w.stop) return 0;
  // Finished workers are joined here, so the list stays short.
  w.threads.remove_if([](platgtk::Worker& k) { return k.done.load(); });
  try {
    auto& k = w.threads.emplace_back();
    k.thread = std::jthread([fn, arg, &k] {
      fn(arg);
      k.done = true;
    });
  } catch (...) {
    return 0;
  }
  return 1;
}

int plat_stopping() { return workers().stop.load() ? 1 : 0; }

int plat_sleep_ms(int ms) {
  auto& w = workers();
  std::unique_lock lk(w.mu);
  return w.cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return w.stop.load(); }) ? 0 : 1;
}

void plat_workers_join() {
  auto& w = workers();
  std::list<platgtk::Worker> all;
  base::CancelFunc cancel;
  {
    std::lock_guard lk(w.mu);
    w.stop = true;
    all.splice(all.end(), w.threads);
    cancel = w.cancel;
  }
  w.cv.notify_all();
  if (cancel) cancel();
  for (auto& f : w.onStop) f();
  all.clear();  // joins each
}

// ---- time, randomness, environment

double plat_ms() {
  using namespace std::chrono;
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

int plat_random(void* buf, size_t len) {
  if (!base::cryptoReady()) return 1;
  std::string r = base::randomBytes(len);
  memcpy(buf, r.data(), len);
  base::wipe(r);
  return 0;
}

int plat_getenv(const char* name, char* out, size_t size) {
  if (size) out[0] = 0;
  if (!name || strlen(name) > 63 || !plat::hasEnv(name)) return 0;
  std::string v = plat::getEnv(name);
  if (v.size() > 32767) return 0;
  if (v.size() < size) copy_out(out, size, v);
  return 1;
}

namespace {

std::string env_text(const char* name, size_t limit) {
  std::string v(limit + 1, '\0');
  plat_getenv(name, v.data(), v.size());
  v.resize(strlen(v.c_str()));
  return v;
}

bool env_has(const char* name) {
  char v[2];
  return plat_getenv(name, v, sizeof v) != 0;
}

platgtk::env_values env_read() {
  platgtk::env_values e;
  e.test_hooks = env_has("VEXMOOR_DESK_TEST_HOOKS");
  e.test_dialogs = env_text("VEXMOOR_DESK_TEST_DIALOGS", 1023);
  e.browser_file = env_text("VEXMOOR_DESK_BROWSER_FILE", 1023);
  e.devtools = env_has("VEXMOOR_DESK_DEVTOOLS");
  e.classic_frame = env_has("VEXMOOR_DESK_CLASSIC_FRAME");
  e.config_home = plat::getEnv("XDG_CONFIG_HOME");
  e.home = plat::getEnv("HOME");
  e.data_home = plat::getEnv("XDG_DATA_HOME");
  e.copies_dirs_set = env_has("VEXMOOR_DESK_COPIES_DIRS");
  e.copies_dirs = env_text("VEXMOOR_DESK_COPIES_DIRS", 4095);
  e.trash_dir = env_text("VEXMOOR_DESK_TRASH_DIR", 1023);
  return e;
}

platgtk::env_values& env_now() {
  static platgtk::env_values e = env_read();
  return e;
}

}  // namespace

const platgtk::env_values& platgtk::env() { return env_now(); }

void plat_env_reload() { env_now() = env_read(); }

void plat_setenv(const char* name, const char* value) {
  if (!name || strlen(name) > 63) return;
  std::string v = value ? value : "";
  if (v.size() > 1099) return;
  plat::setEnv(name, v);
}

// ---- folders and files

void plat_app_dir(char* out, size_t size) {
  std::string d = plat::dataHome();
  copy_out(out, size, d.empty() ? plat::tempDir() : d + "/vexmoor");
}

void plat_exe_dir(char* out, size_t size) {
  std::string p = plat::executablePath();
  copy_out(out, size, std::filesystem::path(p).parent_path().string());
}

int plat_home_dir(char* out, size_t size) {
  std::string h = plat::homeDir();
  copy_out(out, size, h);
  return h.empty() ? 0 : 1;
}

void plat_mkdirs(const char* path) { (void)plat::makeFolders(path, 0700); }

size_t plat_read_file(const char* path, char* buf, size_t size) {
  if (size) buf[0] = 0;
  auto opened = plat::openFd(path, plat::oflags::read);
  if (!opened) return 0;
  int fd = opened->release();
  size_t got = 0;
  while (got + 1 < size) {
    ssize_t n = read(fd, buf + got, size - 1 - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  if (size) buf[got] = 0;
  return got;
}

namespace {

int write_whole(const char* path, const char* text, unsigned mode) {
  std::string tmp = std::string(path) + ".tmp";
  unlink(tmp.c_str());
  auto opened = plat::openFd(tmp, plat::oflags::write | plat::oflags::create | plat::oflags::exclusive, mode);
  if (!opened) return 0;
  int fd = opened->release();
  fchmod(fd, mode);
  size_t n = strlen(text);
  bool ok = !plat::writeAll(fd, std::string_view(text, n)).err;
  close(fd);
  if (!ok || rename(tmp.c_str(), path) != 0) {
    unlink(tmp.c_str());
    return 0;
  }
  return 1;
}

}  // namespace

int plat_write_file(const char* path, const char* text) { return write_whole(path, text, 0644); }
int plat_write_secret(const char* path, const char* text) { return write_whole(path, text, 0600); }

int plat_delete_file(const char* path) { return unlink(path) == 0 ? 1 : 0; }

int plat_list_dirs(const char* folder, char (*names)[200], int count) {
  DIR* d = opendir(folder);
  if (!d) return 0;
  int n = 0;
  while (n < count) {
    dirent* e = readdir(d);
    if (!e) break;
    if (e->d_name[0] == '.') continue;
    struct stat st;
    std::string p = std::string(folder) + "/" + e->d_name;
    if (lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    copy_out(names[n++], 200, e->d_name);
  }
  closedir(d);
  return n;
}

int plat_path_executable(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && !S_ISDIR(st.st_mode) ? 1 : 0;
}

long long plat_file_mtime(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && !S_ISDIR(st.st_mode) ? static_cast<long long>(st.st_mtime) : 0;
}

int plat_path_exists(const char* path) {
  struct stat st;
  if (lstat(path, &st) == 0) return 1;
  return errno == ENOENT || errno == ENOTDIR ? 0 : 1;
}

namespace {

// Removes everything below an open folder; links are removed as links, never followed.
bool remove_below(int dirfd) {
  DIR* d = fdopendir(dirfd);
  if (!d) {
    close(dirfd);
    return false;
  }
  bool ok = true;
  while (dirent* e = readdir(d)) {
    if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
    struct stat st;
    if (fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      ok = false;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      int sub = openat(dirfd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0 || !remove_below(sub)) ok = false;
      if (unlinkat(dirfd, e->d_name, AT_REMOVEDIR) != 0) ok = false;
    } else if (unlinkat(dirfd, e->d_name, 0) != 0) {
      ok = false;
    }
  }
  closedir(d);
  return ok;
}

}  // namespace

int plat_remove_tree(const char* path) {
  struct stat st;
  if (lstat(path, &st) != 0) return errno == ENOENT ? 1 : 0;
  if (!S_ISDIR(st.st_mode)) return 0;  // a link or a file named like a profile is left alone
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  remove_below(fd);
  return rmdir(path) == 0 ? 1 : 0;
}

// ---- HTTP

int plat_http(const char* method, const char* url, const char* token, const char* body, char* out, size_t size) {
  if (size) out[0] = 0;
  base::HttpRequest req;
  req.method = method ? method : "GET";
  req.url = url ? url : "";
  req.headers.emplace_back("User-Agent", "Vexmoor-Desk");
  req.headers.emplace_back("Content-Type", "application/json");
  if (token && *token) {
    std::string t(token);
    if (t.size() > 2799) return 0;
    req.headers.emplace_back("Authorization", "Bearer " + t);
  }
  if (body) {
    req.body = body;
    req.hasBody = true;
  }
  auto reply = base::httpDo(platgtk::appContext(), req, std::chrono::seconds(30), size ? size - 1 : 0);
  if (!reply) return 0;
  copy_out(out, size, reply->body);
  return reply->status;
}

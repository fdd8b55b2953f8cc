/*
 * Reads the settings file config.ini into shared state one line at a time, and writes that state
 * back as commented text. config_load settles the settings folder first; config_save and
 * cmd_start_file reuse it and work it out with config_dir while it is still empty. Keys unknown to
 * config_line go on to term::config_look, and term::config_look_save adds its part at the end of
 * the saved text. remember_dir changes memory only, so its folder reaches the disk with the next
 * config_save.
 */
#include "termapp/config.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "base/files.h"
#include "plat/fs.h"
#include "render/fonts.h"
#include "render/look.h"
#include "termapp/tab.h"

namespace {

// Copies what fits and ends it with a zero byte. cap must be at least 1, since cap - 1 would wrap
// round at 0.
void copy_cut(char* dst, size_t cap, const char* src) {
  size_t n = std::min(strlen(src), cap - 1);
  memcpy(dst, src, n);
  dst[n] = 0;
}

// An empty value counts as on. Only the first character is tested for 0, so "0" and "01" are both
// off.
int flag_on_unless_off(const char* v) {
  return !(v[0] == '0' || strcasecmp(v, "no") == 0 || strcasecmp(v, "false") == 0);
}

// An empty value counts as off, which is what config_text writes for elevated when it is off.
int flag_off_unless_on(const char* v) { return v[0] == '1' || strcasecmp(v, "yes") == 0 || strcasecmp(v, "true") == 0; }

}  // namespace

std::string config_dir() {
  // The override is used as it stands, without "/vexmoor" added.
  if (plat::hasEnv("VEXMOOR_TERM_TEST_CONFIG")) return plat::getEnv("VEXMOOR_TERM_TEST_CONFIG");
  std::string d = plat::dataHome();
  return (d.empty() ? std::string(".") : d) + "/vexmoor";
}

void config_line(const char* raw) {
  if (raw[0] == '#') return;
  // The split is at the first '=', so a value may hold more of them. The key is not trimmed:
  // "width =900" gives the key "width " and falls through to config_look.
  const char* eq = strchr(raw, '=');
  if (!eq) return;
  std::string key(raw, static_cast<size_t>(eq - raw));
  std::string value(eq + 1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\r' || value.back() == '\n')) value.pop_back();
  const char* v = value.c_str();
  if (key == "dir") {
    // An empty dir= changes neither buffer, while an empty last= clears its own.
    if (!value.empty()) {
      copy_cut(launchCfg().g_start_dir, sizeof launchCfg().g_start_dir, v);
      copy_cut(cfgState().g_cfg_dir_line, sizeof cfgState().g_cfg_dir_line, v);
    }
  } else if (key == "last") {
    copy_cut(cfgState().g_last_dir, sizeof cfgState().g_last_dir, v);
  } else if (key == "distro") {
    copy_cut(launchCfg().g_distro, sizeof launchCfg().g_distro, v);
  } else if (key == "shell") {
    launchCfg().g_shell_ps = strcasecmp(v, "powershell") == 0;
  } else if (key == "width") {
    cfgState().g_win_w = atoi(v);
  } else if (key == "height") {
    cfgState().g_win_h = atoi(v);
  } else if (key == "clean_copy") {
    cfgState().g_clean_copy = flag_on_unless_off(v);
  } else if (key == "elevated") {
    cfgState().g_cfg_elevated = flag_off_unless_on(v);
  } else if (key == "ctrl_copy") {
    cfgState().g_ctrl_copy = flag_on_unless_off(v);
  } else {
    term::config_look(key.c_str(), v);
  }
}

void config_load() {
  cfgState().g_cfg_dir = config_dir();
  (void)plat::makeFolders(cfgState().g_cfg_dir, 0700);
  // Set before the file is opened, so it also holds when there is no file.
  term::fontState().g_font_auto = 1;
  FILE* f = fopen((cfgState().g_cfg_dir + "/config.ini").c_str(), "r");
  if (!f) return;
  // Lines are read 1199 bytes at a time: a longer line reads as several.
  char line[1200];
  while (fgets(line, sizeof line, f)) config_line(line);
  fclose(f);
}

std::string config_text() {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  if (!f) return {};
  fprintf(f, "# vexmoor settings\n");
  fprintf(f, "# starting folder for new windows; empty = your home folder\n");
  // Writes the folder as the dir= line gave it, not g_start_dir, so a start folder set by other
  // means does not get into the file.
  fprintf(f, "dir=%s\n", cfgState().g_cfg_dir_line);
  fprintf(f, "# distro: not used on Linux (shell tabs run bash on this system)\n");
  fprintf(f, "distro=%s\n", launchCfg().g_distro);
  fprintf(f, "# shell=powershell runs PowerShell (pwsh) in tabs instead of bash; empty = bash\n");
  fprintf(f, "shell=%s\n", launchCfg().g_shell_ps ? "powershell" : "");
  fprintf(f, "width=%d\nheight=%d\n", cfgState().g_win_w, cfgState().g_win_h);
  fprintf(f,
          "# clean_copy=1: a copy leaves out Claude Code's marks (● ⎿ ❯ ▎) and the indent the lines share,\n"
          "# and joins the lines Claude broke at the right edge; 0 = copy the screen as it is\n");
  fprintf(f, "clean_copy=%d\n", cfgState().g_clean_copy);
  fprintf(f, "# elevated: not used on Linux (windows start as your own user)\n");
  fprintf(f, "elevated=%s\n", cfgState().g_cfg_elevated ? "1" : "");
  fprintf(f,
          "# ctrl_copy=1: Ctrl+C copies the selection (no selection: ^C as always), Ctrl+X copies it too,\n"
          "# Ctrl+V pastes; 0 = only Ctrl+Shift+C / Ctrl+Shift+V (Ctrl+C, Ctrl+V, Ctrl+X go to the program)\n");
  fprintf(f, "ctrl_copy=%d\n", cfgState().g_ctrl_copy);
  fprintf(f, "# the folder the last window closed in; new windows open there (empty: use dir=)\n");
  fprintf(f, "last=%s\n", cfgState().g_last_dir);
  term::config_look_save(f);
  // The stream must be closed before buf and len are read: open_memstream brings them up to date
  // on a flush or close. The buffer is then ours to free.
  fclose(f);
  std::string out(buf, len);
  free(buf);
  return out;
}

void config_save() {
  if (cfgState().g_cfg_dir.empty()) cfgState().g_cfg_dir = config_dir();
  std::string text = config_text();
  // Empty text means the memory stream could not be opened; writing it would replace the settings
  // with an empty file.
  if (text.empty()) return;
  (void)base::writeFileAtomic(cfgState().g_cfg_dir + "/config.ini", text, 0600);
}

void remember_dir(const Tab* t) {
  if (!t || t->help || t->kind == KIND_BROWSER) return;
  // The terminal's current folder wins over the tab's own one. If both are empty, the last
  // remembered folder stays.
  const char* f = t->term.cwd[0] ? t->term.cwd : t->folder;
  if (f[0]) copy_cut(cfgState().g_last_dir, sizeof cfgState().g_last_dir, f);
}

std::string cmd_start_file() {
  return (cfgState().g_cfg_dir.empty() ? config_dir() : cfgState().g_cfg_dir) + "/sh-start.sh";
}

// Installs a missing tool only after the person saw the exact command, and runs it in a
// terminal window they watch. The command comes from the compiled catalogue, chosen by the id
// the page sends; nothing the page sends is ever part of a command.
#include <memory>
#include <string>

#include "deskshell/desk.h"
#include "edu.h"
#include "edu_shell.h"
#include "platgtk/plat.h"

namespace edu {

namespace {

struct visible_run {
  std::string title, command, needs, script;
  bool needs_found = true;
  int generation = 0;
  run_done done;
};

void visible_ui(void* arg) {
  std::unique_ptr<visible_run> v(static_cast<visible_run*>(arg));
  if (v->generation != state().g_work_generation) return;
  if (!v->needs_found) {
    v->done(false, v->needs + " is not installed");
    return;
  }
  std::string question = "This runs in a terminal window you can watch:\n\n" + v->command;
  if (question.size() > 1799) question.resize(1799);
  if (!plat_confirm(v->title.c_str(), question.c_str())) {
    v->done(false, "declined");
    return;
  }
  char file[2048];
  if (desk_test_hooks() && plat_getenv("VEXMOOR_DESK_EDU_TERMINAL_FILE", file, sizeof file) && file[0]) {
    plat_write_file(file, v->command.c_str());
    v->done(true, "");
    return;
  }
  char err[300];
  if (plat_terminal_run(v->title.c_str(), v->script.c_str(), err, sizeof err)) v->done(true, "");
  else v->done(false, err[0] ? err : "could not open a terminal");
}

// The saved PATH comes from a login shell, which may take seconds: read here, off the UI thread.
void visible_worker(void* arg) {
  auto* v = static_cast<visible_run*>(arg);
  std::string path = path_list();
  if (!v->needs.empty()) v->needs_found = !resolve_exe(v->needs, path).empty();
  v->script = desk_edu_shell(v->command, path);
  if (!plat_post_to_ui(visible_ui, v)) delete v;
}

}  // namespace

void run_visibly(const std::string& title, const std::string& command, const char* needs, run_done done) {
  if (state().g_test) {
    effect("confirm " + command);
    done(false, "declined");
    return;
  }
  fill_folders();
  auto* v = new visible_run{title, command, needs ? needs : "", "", true, state().g_work_generation, std::move(done)};
  if (!plat_thread(visible_worker, v)) {
    std::unique_ptr<visible_run> gone(v);
    gone->done(false, "could not start");
  }
}

void do_install(const char* json) {
  std::string id;
  if (!field_str(json, "id", id, 41) || !id_ok(id)) {
    refuse("edu.install", "bad id");
    return;
  }
  auto answer = [id](bool ok, const std::string& error) {
    std::string m = "{\"t\":\"edu.install_started\",\"id\":";
    b_text(m, id);
    m += ok ? ",\"ok\":true" : ",\"ok\":false";
    if (!ok) {
      m += ",\"error\":";
      b_text(m, error);
    }
    m += '}';
    post(m);
  };
  const tool_row* row = find_tool(id);
  if (!row) {
    answer(false, "unknown tool");
  } else if (!*install_command(*row)) {
    answer(false, "no install command for this system");
  } else {
    std::string title = "Install " + id + "?";
    if (title.size() > 119) title.resize(119);
    run_visibly(title, install_command(*row), nullptr, answer);
  }
}

}  // namespace edu

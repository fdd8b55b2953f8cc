// Installs a missing tool only after the person saw the exact command, and runs it in a
// terminal window they watch. The command comes from the compiled catalogue, chosen by the id
// the page sends; nothing the page sends is ever part of a command.
#include <string>

#include "deskshell/desk.h"
#include "edu.h"
#include "edu_shell.h"
#include "platgtk/plat.h"

namespace edu {

bool run_visibly(const std::string& title, const std::string& command, std::string& error) {
  error.clear();
  std::string question = "This runs in a terminal window you can watch:\n\n" + command;
  if (question.size() > 1799) question.resize(1799);
  if (state().g_test) {
    effect("confirm " + command);
    error = "declined";
    return false;
  }
  if (!plat_confirm(title.c_str(), question.c_str())) {
    error = "declined";
    return false;
  }
  char file[2048];
  if (desk_test_hooks() && plat_getenv("VEXMOOR_DESK_EDU_TERMINAL_FILE", file, sizeof file) && file[0]) {
    plat_write_file(file, command.c_str());
    return true;
  }
  std::string script = desk_edu_shell(command, path_list());
  char err[300];
  if (plat_terminal_run(title.c_str(), script.c_str(), err, sizeof err)) return true;
  error = err[0] ? err : "could not open a terminal";
  return false;
}

void do_install(const char* json) {
  std::string id;
  if (!field_str(json, "id", id, 41) || !id_ok(id)) {
    refuse("edu.install", "bad id");
    return;
  }
  std::string error;
  bool ok = false;
  const tool_row* row = find_tool(id);
  if (!row) {
    error = "unknown tool";
  } else if (!*install_command(*row)) {
    error = "no install command for this system";
  } else {
    std::string title = "Install " + id + "?";
    if (title.size() > 119) title.resize(119);
    ok = run_visibly(title, install_command(*row), error);
  }
  std::string m = "{\"t\":\"edu.install_started\",\"id\":";
  b_text(m, id);
  m += ok ? ",\"ok\":true" : ",\"ok\":false";
  if (!ok) {
    m += ",\"error\":";
    b_text(m, error);
  }
  m += '}';
  post(m);
}

}  // namespace edu

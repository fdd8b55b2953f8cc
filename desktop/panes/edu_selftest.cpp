// The RED UVE pane's built-in checks: the real request handler, rules and builders in test
// mode, where nothing happens on the computer and every request leaves its effect in text.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "edu.h"

namespace edu {

const char* const kEduMalformed[21] = {
    "",
    " ",
    "{",
    "}",
    "[]",
    "null",
    "\"edu.hello\"",
    "{\"t\"",
    "{\"t\":",
    "{\"t\":}",
    "{\"t\":\"edu.hello\"",
    "{\"t\":\"edu.hello\"}x",
    "{\"t\":5}",
    "{\"t\":null}",
    "{\"t\":\"edu.open\",\"url\":\"https://a.example/\\",
    "{\"t\":\"edu.open\",\"url\":\"https://a.example/\\u1",
    "{\"t\":\"edu.open\",\"url\":\"https://a.example/\\ud83d\\u",
    "{\"t\":[[[[[[[[}",
    "{\"\":\"\"}",
    "\xff\xfe",
    "{\"t\":\"edu.copy\",\"text\":\"\xff\"}",
};

namespace {

bool has(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

struct lines {
  char* out;
  size_t room;
  size_t used;
  int failed = 0;
  void add(bool ok, const char* name) {
    if (!ok) failed++;
    char b[400];
    int n = snprintf(b, sizeof b, "%s edu: %s\n", ok ? "ok  " : "FAIL", name);
    if (n < 0 || !room || used >= room - 1) return;
    size_t take = std::min(static_cast<size_t>(n), room - 1 - used);
    memcpy(out + used, b, take);
    used += take;
    out[used] = 0;
  }
};

void request(std::string_view json) {
  edu_state& s = state();
  s.g_test_reply.clear();
  s.g_test_effect.clear();
  std::string copy(json);
  desk_edu_message(copy.c_str());
}

bool refused(std::string_view json) {
  request(json);
  return has(state().g_test_reply, "\"edu.refused\"") && state().g_test_effect.empty();
}

bool no_effect(std::string_view json) {
  request(json);
  return state().g_test_effect.empty();
}

bool check_table() {
  for (size_t i = 0; i < std::size(DESK_EDU_TOOLS); i++) {
    const tool_row& r = DESK_EDU_TOOLS[i];
    if (!id_ok(r.id)) return false;
    for (size_t j = 0; j < i; j++)
      if (!strcmp(DESK_EDU_TOOLS[j].id, r.id)) return false;
    for (const probe_cmd* c : {&r.probe, &r.win_probe, &r.linux_probe})
      if (c->program && (strchr(c->program, '/') || strchr(c->program, '\\'))) return false;
    if ((r.mac_install && strlen(r.mac_install) > 1500) || (r.linux_install && strlen(r.linux_install) > 1500) ||
        (r.win_install && strlen(r.win_install) > 900))
      return false;
  }
  return true;
}

bool all(std::initializer_list<bool> v) {
  for (bool b : v)
    if (!b) return false;
  return true;
}

bool check_damage() {
  const char* const good[] = {
      "{\"t\":\"edu.open\",\"url\":\"https://example.com/\\u00e9\"}",
      "{\"t\":\"edu.probe\",\"ids\":[\"git\",\"gh\",\"node\"]}",
      "{\"t\":\"edu.install\",\"id\":\"git\"}",
      "{\"t\":\"edu.reveal\",\"path\":\"/h/me/a\"}",
      "{\"t\":\"edu.copy\",\"text\":\"a\\\"b\\ud83d\\ude00\"}",
  };
  bool ok = true;
  for (const char* g : good) {
    std::string m = g;
    for (size_t n = 0; n < m.size(); n++)
      if (!no_effect(m.substr(0, n))) ok = false;
  }
  uint32_t x = 12345;
  auto draw = [&] {
    x = x * 1103515245u + 12345u;
    return x >> 16;
  };
  for (int pass = 0; pass < 4000; pass++) {
    std::string m = good[pass % 5];
    uint32_t count = draw() % 4 + 1;
    for (uint32_t i = 0; i < count; i++) {
      size_t at = draw() % m.size();
      m[at] = static_cast<char>(draw() % 255 + 1);
    }
    request(m);
  }
  return ok;
}

}  // namespace
}  // namespace edu

using namespace edu;

int desk_edu_selftest(char* report, size_t room) {
  edu_state& s = state();
  s.g_test = true;
  s.g_home = "/h/me";
  s.g_desktop = "/h/me/Desktop";
  lines L{report, room, room ? strnlen(report, room) : 0};
  const std::string& o = edu_origin();
  std::string player = std::string("https://") + EDU_PLAYER_HOST + "/embed/abc";

  L.add(check_table(), "table: ids are unique and plain, exes are bare names, commands fit a dialog");
  L.add(!id_ok("GIT") && !id_ok(std::string(41, 'a')), "id: words only");
  L.add(all({url_ok("https://example.com/a?b=c#d"), url_ok("http://example.com"), url_ok("HTTPS://EXAMPLE.COM/")}),
        "url: http and https");
  L.add(all({!url_ok("file:///etc/passwd"), !url_ok("javascript:alert(1)"), !url_ok("data:text/html,x"),
             !url_ok("x-apple.systempreferences:a"), !url_ok("ms-settings:"), !url_ok("//example.com/"), !url_ok("")}),
        "url: file, javascript, data, custom schemes refused");
  L.add(all({!url_ok(" https://example.com/"), !url_ok("https://example.com/a b"), !url_ok("https://example.com/\n"),
             !url_ok("https://user@example.com/"), !url_ok("https:///x"), !url_ok("https://"),
             !url_ok("https://example.com\\@b")}),
        "url: spaces, controls, user@host, no host refused");
  L.add(path_inside_home("/h/me", "/h/me") && path_inside_home("/h/me", "/h/me/a/b.txt"), "path: inside home");
  L.add(all({!path_inside_home("/h/me", "/etc/passwd"), !path_inside_home("/h/me", "/h/me2"),
             !path_inside_home("/h/me", "/h/me/../other"), !path_inside_home("/h/me", "/h/me/a/.."),
             !path_inside_home("/h/me", ""), !path_inside_home("", "/x")}),
        "path: outside and dot-dot refused");
  bool origin_never = true;
  for (int kind : {1, 0, -1})
    for (const char* rest : {"", "index.html", "index.html#x", "other"})
      if (desk_edu_nav((o + rest).c_str(), kind) == 0) origin_never = false;
  L.add(origin_never, "nav: the origin cannot load from the network");
  L.add(
      desk_edu_nav(o.c_str(), -1) != 0 && desk_edu_nav(player.c_str(), -1) != 0 && desk_edu_nav("about:blank", -1) != 0,
      "nav: unknown frame cannot load origin or player");
  L.add(desk_edu_nav((o + "other").c_str(), 1) == 1, "nav: elsewhere on our host goes nowhere");
  L.add(url_ok(player) && desk_edu_nav(player.c_str(), 0) == 0 && desk_edu_nav(player.c_str(), 1) != 0,
        "nav: the player as a frame only");
  L.add(desk_edu_nav("https://example.com/x", 0) == 1 && desk_edu_nav("http://example.com/", 0) == 1,
        "nav: other frames refused");
  L.add(desk_edu_nav("https://example.com/", 1) == 2 && desk_edu_nav("http://example.org/", 1) == 2,
        "nav: other top-level links go to the browser");
  L.add(desk_edu_nav("file:///etc/passwd", 1) == 1 && desk_edu_nav("javascript:1", 1) == 1 &&
            desk_edu_nav("about:blank", 1) == 1,
        "nav: other schemes go nowhere");
  L.add(!desk_edu_message_allowed((o + "other").c_str()) && desk_edu_message_allowed((o + "index.html").c_str()),
        "bridge: our page only");
  request("{\"t\":\"edu.hello\"}");
  L.add(
      has(s.g_test_reply, "\"t\":\"edu.state\"") && has(s.g_test_reply, "\"os\":") && has(s.g_test_reply, "\"home\":"),
      "hello answers");
  request("{\"t\":\"edu.open\",\"url\":\"https://example.com/x\"}");
  L.add(s.g_test_effect == "open https://example.com/x", "open: https goes out");
  L.add(refused("{\"t\":\"edu.open\",\"url\":\"file:///etc/passwd\"}"), "open: file refused");
  L.add(refused("{\"t\":\"edu.open\",\"url\":\"javascript\\u003aalert(1)\"}"), "open: escaped scheme refused");
  L.add(refused("{\"t\":\"edu.open\",\"url\":[\"https://example.com/\"]}"), "open: wrong type refused");
  L.add(refused("{\"t\":\"edu.open\",\"url\":\"https://example.com/\\u0000x\"}"), "open: NUL refused");
  L.add(refused("{\"x\":{\"t\":\"edu.open\",\"url\":\"https://example.com/\"}}"), "message: a nested t is not a t");
  L.add(refused("{\"t\":\"edu.open\",\"url\":\"https://example.com/" + std::string(2048, 'a') + "\"}"),
        "open: too long refused, not cut");
  request("{\"t\":\"edu.install\",\"id\":\"nope\"}");
  L.add(has(s.g_test_reply, "\"ok\":false") && s.g_test_effect.empty(), "install: unknown id runs nothing");
  L.add(refused("{\"t\":\"edu.install\",\"id\":\"git; rm -rf /\"}"), "install: shell in an id refused");
  request("{\"t\":\"edu.install\",\"id\":\"git\",\"command\":\"rm -rf /\"}");
  L.add(!has(s.g_test_effect, "rm -rf") && !has(s.g_test_reply, "rm -rf"),
        "install: a command from the page is never read");
  request("{\"t\":\"edu.install\",\"id\":\"git\"}");
  L.add(s.g_test_effect == std::string("confirm ") + install_command(*find_tool("git")) &&
            s.g_test_effect == "confirm sudo apt-get install -y git",
        "install: the dialog shows the table's command");
  request("{\"t\":\"edu.gh_login\",\"argv\":[\"rm\"]}");
  L.add(s.g_test_effect == "confirm gh auth login --web", "gh login: the fixed command");
  request("{\"t\":\"edu.probe\",\"ids\":[\"git\",\"gh\"]}");
  L.add(s.g_test_effect == "probe git;probe gh;", "probe: ids walk");
  L.add(refused("{\"t\":\"edu.probe\",\"ids\":\"git\"}"), "probe: not a list refused");
  L.add(refused("{\"t\":\"edu.probe\",\"ids\":[\"git\",1]}"), "probe: a number in the list refused");
  L.add(refused("{\"t\":\"edu.probe\",\"ids\":[\"git\""), "probe: cut off refused");
  L.add(refused("{\"t\":\"edu.probe\",\"ids\":[\"../../bin/sh\"]}"), "probe: a path as an id refused");
  std::string many = "{\"t\":\"edu.probe\",\"ids\":[\"git\"";
  for (int i = 1; i < 65; i++) many += ",\"git\"";
  many += "]}";
  L.add(refused(many), "probe: too many ids refused");
  L.add(refused("{\"t\":\"edu.reveal\",\"path\":\"/etc/passwd\"}"), "reveal: outside home refused");
  L.add(refused("{\"t\":\"edu.reveal\",\"path\":\"/h/me/../other\"}"), "reveal: dot-dot refused");
  request("{\"t\":\"edu.copy\",\"text\":\"hello \\u00e9\"}");
  L.add(s.g_test_effect == "copy" && has(s.g_test_reply, "edu.copied"), "copy: text");
  L.add(refused("{\"t\":\"edu.copy\",\"text\":5}"), "copy: wrong type refused");
  L.add(refused("{\"t\":\"edu.nope\"}"), "message: unknown refused");
  bool every = true;
  for (const char* m : kEduMalformed)
    if (!refused(m)) every = false;
  L.add(every, "malformed: every one refused");
  L.add(check_damage(), "damage: no cut of a good message acts, random damage survives");
  std::string t = quote(
      "ok\xff\xfe"
      "a\"b\n");
  L.add(t == "\"ok??a\\\"b\\n\"" && utf8_valid(t), "reply: not UTF-8 is replaced, text is escaped");
  L.add(remote_clean("https://me:ghp_secret@github.com/me/r.git") == "https://github.com/me/r.git",
        "remote: a token in the URL is dropped");
  L.add(remote_clean("git@github.com:me/r.git") == "git@github.com:me/r.git", "remote: scp form kept");
  std::string items;
  bool parsed = gh_repos_json(
      "[{\"name\":\"a\",\"owner\":{\"login\":\"me\"},\"isPrivate\":true,\"isFork\":false,\"isArchived\":false,"
      "\"description\":\"d\",\"primaryLanguage\":null,\"pushedAt\":\"t\",\"url\":\"u\",\"diskUsage\":12}]",
      items);
  L.add(parsed && has(items, "\"owner\":\"me\"") && has(items, "\"private\":true") && has(items, "\"language\":\"\"") &&
            has(items, "\"sizeKb\":12"),
        "gh: the contract's fields");
  std::string junk;
  L.add(!gh_repos_json("error: not json", junk) && !gh_repos_json("[{\"name\":", junk), "gh: garbage refused");
  std::string sh = desk_edu_shell("curl -fsSL https://example.test/install.sh | bash", "/it's");
  L.add(has(sh, "export PATH='/it'\\''s'\n") && has(sh, "\ncurl -fsSL https://example.test/install.sh | bash\n"),
        "shell: quotes escaped in text, the command itself verbatim");
  L.add(has(sh, "\n( set -e -o pipefail\n") && has(sh, "\n)\nrc=$?\n") &&
            has(sh, "It stopped with an error (exit $rc)") && sh.find("if ") > sh.find("rc=$?"),
        "shell: a failing step cannot print success");
  sh = desk_edu_shell("echo 'a' b", "p");
  L.add(has(sh, "printf '%s\\n' '  echo '\\''a'\\'' b'\n") && has(sh, "\necho 'a' b\n"),
        "shell: the shown line is quoted, the run line is not");
  bool apps = find_tool("simulator-runtime") != nullptr;
  for (const app_row& a : EDU_APPS)
    if (!find_tool(a.id)) apps = false;
  for (const char* id : {"chrome", "vscode", "claude-desktop", "chatgpt-desktop", "xcode"})
    if (!find_tool(id)) apps = false;
  L.add(apps, "apps: every app check names a tool in the table");
  std::string block("A=1\0PATH=/x\0\0", 13);
  const char* pv = env_lookup(block, "PATH");
  L.add(pv && std::string_view(pv) == "/x" && !env_lookup(block, "PA"), "env block lookup");
  L.add(mac_stub_name("macOS", "/usr/bin/git") && !mac_stub_name("macOS", "/opt/homebrew/bin/git") &&
            !mac_stub_name("Linux", "/usr/bin/git") && !mac_stub_name("macOS", "/usr/bin/ssh"),
        "mac stubs: only the shims, only on macOS");
  L.add(quote("{\"a\":\"b\"}") == "\"{\\\"a\\\":\\\"b\\\"}\"", "post: JSON text as a JS string");

  s.g_test = false;
  s.g_home.clear();
  s.g_desktop.clear();
  s.g_test_effect.clear();
  s.g_test_reply.clear();
  return L.failed;
}

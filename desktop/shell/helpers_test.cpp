// The shell's pieces that meet the outside, with real child processes, a real loopback
// listener and real folders: bounded runs, the vxm link, the sign-in listener, the forget list.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "deskenv.h"
#include "accounts.h"
#include "chatpage.h"
#include "helpers.h"
#include "nav.h"
#include "platgtk/plat.h"
#include "signin.h"
#include "web.h"
#include "plat/fd.h"
#include "plat/fs.h"
#include "plat/net.h"

namespace fs = std::filesystem;

namespace {

// One scratch data folder for the whole binary, set before anything reads it.
struct Scratch {
  std::string root;
  // The object below is built before main starts, so the folder is in place before any test runs.
  // The reload matters because desk_env() keeps what it read earlier and would not see the new
  // variable.
  Scratch() {
    root = plat::makeTempDir(plat::tempDir() + "/desktest.").value_or("");
    plat_setenv("VEXMOOR_DESK_DIR", (root + "/desk").c_str());
    desk_env_reload();
  }
  ~Scratch() {
    // With an error code, a failed removal is ignored instead of throwing out of a destructor.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};
Scratch g_scratch;

// A file that cannot be opened reads as empty. The time limit test relies on this for processes
// that are already gone.
std::string slurp(const std::string& p) {
  std::ifstream f(p);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

std::string script(const std::string& name, const std::string& body) {
  std::string p = g_scratch.root + "/" + name;
  // The stream is a temporary, closed at the end of this statement. The script must be closed
  // before it is run, since Linux refuses to execute a file that is still open for writing.
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

// The literal's own closing NUL follows the written one and forms the empty entry that ends the
// block. An entry starting with a digit from 0 to 7 could not follow "\0" directly, as the digit
// would become part of the escape.
const char kEnv[] = "PATH=/usr/bin:/bin\0A=1\0";

TEST(Run, OutputIsCutButTheRunEnds) {
  const char* argv[] = {"/bin/sh", "-c", "head -c 1000000 /dev/zero | tr '\\0' a; echo err >&2", nullptr};
  char out[100];
  int code = 99;
  EXPECT_EQ(plat_run(argv, kEnv, 0, 10000, out, sizeof out, &code), 1);
  EXPECT_EQ(code, 0);
  // The program writes a million bytes into a buffer of 100, which keeps 99 and a NUL.
  EXPECT_EQ(strlen(out), 99u);
  EXPECT_EQ(std::string(out), std::string(99, 'a'));
}

TEST(Run, ArgumentsEnvironmentAndStderr) {
  // After `sh -c` and its command, "x" becomes $0, so the awkward text is $1. Its quotes and
  // backslashes must arrive unchanged. HOME is not in kEnv and must print as empty, whatever this
  // process has.
  const char* argv[] = {
      "/bin/sh",           "-c",   "printf '[%s][%s][%s]' \"$1\" \"$A\" \"$HOME\"; echo oops >&2", "x",
      "a \"b\" c:\\dir\\", nullptr};
  char out[256];
  int code = 9;
  ASSERT_EQ(plat_run(argv, kEnv, 0, 5000, out, sizeof out, &code), 1);
  EXPECT_STREQ(out, "[a \"b\" c:\\dir\\][1][]");  // only the block's variables, no stderr
  // The third argument is now 1, which brings stderr into the output too.
  ASSERT_EQ(plat_run(argv, kEnv, 1, 5000, out, sizeof out, &code), 1);
  EXPECT_NE(strstr(out, "oops"), nullptr);
  const char* exit3[] = {"/bin/sh", "-c", "exit 3", nullptr};
  EXPECT_EQ(plat_run(exit3, kEnv, 0, 5000, out, sizeof out, &code), 1);
  EXPECT_EQ(code, 3);
  // A program that cannot be started gives 0, which sets it apart from one that ended with an
  // error (1, with its code) and one stopped by the limit (-1).
  const char* missing[] = {"/no/such/program", nullptr};
  EXPECT_EQ(plat_run(missing, kEnv, 0, 5000, out, sizeof out, &code), 0);
}

TEST(Run, TheLimitEndsTheRunAndWhatItStarted) {
  std::string pidfile = g_scratch.root + "/grandchild.pid";
  // The shell leaves two children behind and notes their ids. The second runs under setsid, in a
  // session and process group of its own, so ending the shell's group alone would miss it.
  std::string cmd = "sleep 30 & echo $! > " + pidfile + "; setsid sleep 30 & echo $! >> " + pidfile + "; sleep 30";
  const char* argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
  char out[64];
  int code = 7;
  double t0 = plat_ms();
  EXPECT_EQ(plat_run(argv, kEnv, 0, 300, out, sizeof out, &code), -1);
  // The limit is 300 ms and the rest is slack for a busy machine, still far below the 30 seconds
  // the sleeps would take.
  EXPECT_LT(plat_ms() - t0, 2800);
  EXPECT_EQ(code, 7) << "the code is only written when the program ended by itself";
  std::ifstream f(pidfile);
  long pid;
  int n = 0;
  while (f >> pid) {
    n++;
    plat_sleep_ms(50);
    std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    // An empty text means the process is gone. ") Z" is the state field after the program name: a
    // zombie has ended and only waits to be collected.
    EXPECT_TRUE(stat.empty() || stat.find(") Z") != std::string::npos) << "pid " << pid << " still runs";
  }
  // Without this count, an empty pid file would skip the loop and the test would pass without
  // checking a process.
  EXPECT_EQ(n, 2);
}

TEST(VxmLink, FindsVxmInOrder) {
  plat_setenv("VEXMOOR_VXM", g_scratch.root.c_str());  // a folder is not a program
  plat_setenv("XDG_DATA_HOME", (g_scratch.root + "/data").c_str());
  desk_env_reload();
  fs::create_directories(g_scratch.root + "/data/vexmoor/bin");
  std::string installed = script("data/vexmoor/bin/vxm", "exit 0");
  char exe[1024];
  plat_exe_dir(exe, sizeof exe);
  // A vxm beside the test program comes before the installed one, so the installed path can be
  // expected only when there is none.
  bool beside = plat_path_executable((std::string(exe) + "/vxm").c_str());
  if (!beside) EXPECT_EQ(find_vxm(), installed);
  std::string mine = script("myvxm", "exit 0");
  plat_setenv("VEXMOOR_VXM", mine.c_str());
  desk_env_reload();
  EXPECT_EQ(find_vxm(), mine);
  // A path longer than any small buffer a caller might once have passed comes back whole.
  fs::create_directories(g_scratch.root + "/" + std::string(200, 'd'));
  std::string deep = script(std::string(200, 'd') + "/vxm", "exit 0");
  plat_setenv("VEXMOOR_VXM", deep.c_str());
  desk_env_reload();
  EXPECT_EQ(find_vxm(), deep);
}

// The entries of an environment block, one a line; the block ends with an empty entry.
std::string blockLines(const char* b) {
  std::string all;
  // Each step passes one entry and its NUL. The added newline lets a test search for
  // "NAME=value\n" and so match the value to its end, not just its start.
  for (const char* p = b; *p; p += strlen(p) + 1) all += std::string(p) + "\n";
  return all;
}

TEST(VxmLink, EnvironmentBlock) {
  // Stands for any variable that is not on the `pass` list; its name must not appear in the block.
  plat_setenv("SECRET_OF_THE_APP", "x");
  plat_setenv("VEXMOOR_CREDENTIALS", "file");
  desk_env_reload();
  std::string b = env_block_for("/cfg/dir", "a@b.c");
  ASSERT_EQ(b.back(), '\0');
  std::string all = blockLines(b.c_str());
  EXPECT_NE(all.find("VEXMOOR_CONFIG_DIR=/cfg/dir\n"), std::string::npos);
  EXPECT_NE(all.find("VEXMOOR_URL=" + std::string(desk_base()) + "\n"), std::string::npos);
  EXPECT_NE(all.find("VEXMOOR_CREDENTIALS=file\n"), std::string::npos);
  EXPECT_NE(all.find("VEXMOOR_EXPECT_ACCOUNT=a@b.c\n"), std::string::npos);
  EXPECT_NE(all.find("VEXMOOR_DESK_DIR=" + std::string(desk_data_dir()) + "\n"), std::string::npos);
  EXPECT_EQ(all.find("SECRET_OF_THE_APP"), std::string::npos);
  // Any value but "file" is written as "folder".
  plat_setenv("VEXMOOR_CREDENTIALS", "other");
  desk_env_reload();
  b = env_block_for("/c", "");
  EXPECT_NE(blockLines(b.c_str()).find("VEXMOOR_CREDENTIALS=folder\n"), std::string::npos);
}

// The test keychain passes only under the test hooks; quiet runs keep vxm from adding an
// autostart entry or a pop-up, unless the app's own environment already says either.
TEST(VxmLink, EnvironmentBlockKeychainAndQuiet) {
  struct Case {
    // Null leaves a variable unset and "" sets it empty; the rows show that empty counts as not
    // given for the keychain and for quiet. In the fifth row the app's own "0" for the pop-up is
    // kept, while the autostart entry is still added.
    const char *hooks, *keychain, *quiet, *popup;
    bool has_keychain;
    const char* want_popup;  ///< the VEXMOOR_REMOTE_NO_POPUP entry, "" for none
    bool autostart;
  } cases[] = {
      {"1", "/k", nullptr, nullptr, true, "", false}, {nullptr, "/k", nullptr, nullptr, false, "", false},
      {"1", "", nullptr, nullptr, false, "", false},  {nullptr, nullptr, "1", nullptr, false, "1", true},
      {nullptr, nullptr, "1", "0", false, "0", true}, {nullptr, nullptr, "", nullptr, false, "", false},
  };
  const char* names[] = {"VEXMOOR_DESK_TEST_HOOKS", "VEXMOOR_KEYCHAIN", "VEXMOOR_DESK_QUIET",
                         "VEXMOOR_REMOTE_NO_POPUP"};
  for (const auto& c : cases) {
    const char* values[] = {c.hooks, c.keychain, c.quiet, c.popup};
    // Unset as well as set, because the values of the previous row are still in the process
    // environment.
    for (int i = 0; i < 4; i++) {
      if (values[i]) plat_setenv(names[i], values[i]);
      else unsetenv(names[i]);
    }
    // Cleared so that an autostart entry in the block can come only from the quiet setting.
    unsetenv("VEXMOOR_REMOTE_NO_AUTOSTART");
    desk_env_reload();
    std::string all = blockLines(env_block_for("/c", "a@b.c").c_str());
    std::string where = std::string(c.hooks ? c.hooks : "-") + "/" + (c.keychain ? c.keychain : "-") + "/" +
                        (c.quiet ? c.quiet : "-") + "/" + (c.popup ? c.popup : "-");
    EXPECT_EQ(all.find("VEXMOOR_KEYCHAIN=/k\n") != std::string::npos, c.has_keychain) << where;
    // Entries are counted, not just looked for, because a name written twice would also be found.
    // The fifth row would count 2 if the app's "0" and the added "1" both went in.
    size_t n = 0;
    for (size_t p = all.find("VEXMOOR_REMOTE_NO_POPUP="); p != std::string::npos;
         p = all.find("VEXMOOR_REMOTE_NO_POPUP=", p + 1))
      n++;
    EXPECT_EQ(n, *c.want_popup ? 1u : 0u) << where;
    if (*c.want_popup)
      EXPECT_NE(all.find(std::string("VEXMOOR_REMOTE_NO_POPUP=") + c.want_popup + "\n"), std::string::npos) << where;
    EXPECT_EQ(all.find("VEXMOOR_REMOTE_NO_AUTOSTART=1\n") != std::string::npos, c.autostart) << where;
  }
  // The environment belongs to the whole test program, so the variables are taken out again before
  // other tests run.
  for (const char* n : names) unsetenv(n);
  desk_env_reload();
}

TEST(VxmLink, AnswersOfVxm) {
  struct Case {
    const char* body;
    const char* mode;
    int want;
    const char* out;
  } cases[] = {
      {"echo '{\"web_ticket\":\"vxw_1\"}'", "webticket", 1, "vxw_1"},
      {"echo '{\"error\":\"later\"}'", "webticket", 0, ""},
      {"echo '{\"error\":\"signin\"}'", "webticket", -1, ""},
      {"echo '{\"web_ticket\":\"\"}'", "webticket", -1, ""},
      {"echo '{\"store\":\"protected\"}'", "secure", 1, ""},
      {"exit 1", "secure", -1, ""},
      {"exit 0", "forget", 1, ""},
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string p = script("vxm" + std::to_string(i++), c.body);
    plat_setenv("VEXMOOR_VXM", p.c_str());
    desk_env_reload();
    char out[256];
    EXPECT_EQ(desk_vxm_login("/cfg", "a@b.c", c.mode, out, sizeof out), c.want) << c.body;
    EXPECT_STREQ(out, c.out) << c.body;
  }
  char email[200];
  // The run succeeds, but "nobody" has no "@" and is not taken as an address.
  plat_setenv("VEXMOOR_VXM", script("who1", "echo '{\"email\":\"nobody\"}'").c_str());
  desk_env_reload();
  EXPECT_EQ(desk_vxm_who("/cfg", email, sizeof email), 0);
  // The address is good, but exit code 3 makes the whole answer count for nothing.
  plat_setenv("VEXMOOR_VXM", script("who2", "echo '{\"email\":\"a@b.c\"}'; exit 3").c_str());
  desk_env_reload();
  EXPECT_EQ(desk_vxm_who("/cfg", email, sizeof email), 0);
  // This script checks its arguments and prints the address only for `whoami --json`; with others
  // it prints nothing and ends with 1. The unknown member "v" must not disturb the reading.
  plat_setenv("VEXMOOR_VXM",
              script("who3", "[ \"$1 $2\" = 'whoami --json' ] && echo '{\"v\":1,\"email\":\"a@b.c\"}'").c_str());
  desk_env_reload();
  EXPECT_EQ(desk_vxm_who("/cfg", email, sizeof email), 1);
  EXPECT_STREQ(email, "a@b.c");
  plat_setenv("VEXMOOR_VXM", "/no/such/vxm");
  plat_setenv("XDG_DATA_HOME", "/no/such");
  desk_env_reload();
  // A vxm beside the test program would still be found here, so -2 is checked only when the search
  // comes back empty.
  if (find_vxm().empty()) {
    char out[16];
    EXPECT_EQ(desk_vxm_login("/cfg", "a", "secure", out, sizeof out), -2);
  }
}

// One HTTP request to the listener; the answer's text.
std::string ask(int port, const std::string& req) {
  std::string errText;
  // A failed connection becomes a fixed text, which the sign-in test uses to see that the listener
  // has closed.
  plat::Fd c = plat::tcpConnect("127.0.0.1", std::to_string(port), -1, 2000, 0, errText).value_or(plat::Fd());
  if (!c.valid()) return "no connection";
  (void)plat::setNonBlocking(c.get(), false);
  plat::writeAll(c.get(), req);
  std::string out;
  char buf[4096];
  for (;;) {
    // Reads until the other side closes or an error comes, so the listener has to close the
    // connection after its answer for this to return.
    plat::IoResult r = plat::readSome(c.get(), buf);
    if (r.n <= 0) break;
    out.append(buf, static_cast<size_t>(r.n));
  }
  return out;
}

TEST(Signin, TheListenerTakesOnlyItsRedirect) {
  desk_login().base = "http://127.0.0.1:1";  // nothing answers there
  std::string browser = g_scratch.root + "/browser.txt";
  // The test reads the sign-in address back from this file after signin_start.
  plat_setenv("VEXMOOR_DESK_BROWSER_FILE", browser.c_str());
  desk_env_reload();
  signin_start(1);
  int port = signin_port();
  ASSERT_GT(port, 0);
  std::string url = slurp(browser);
  std::string state = signin_state();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(url.rfind("http://127.0.0.1:1/signin/app?state=" + state + "&cc=", 0), 0u) << url;
  EXPECT_NE(url.find("&loop=" + std::to_string(port) + "&switch=1"), std::string::npos) << url;
  EXPECT_EQ(state.size(), 22u);

  // A connection that says nothing does not hold the others up.
  std::string errText;
  // Kept open until the test ends, so each request below is answered while this one stays silent.
  plat::Fd idle = plat::tcpConnect("127.0.0.1", std::to_string(port), -1, 2000, 0, errText).value_or(plat::Fd());
  EXPECT_NE(ask(port, "GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n").find("404 Not Found"), std::string::npos);
  // A wrong state, and then the right state with neither a code nor an error, get the same 404 as
  // an unknown path. Neither uses up the sign-in: the true redirect below is still taken.
  EXPECT_NE(ask(port, "GET /signin?state=wrong&code=c HTTP/1.1\r\n\r\n").find("404"), std::string::npos);
  EXPECT_NE(ask(port, "GET /signin?state=" + state + " HTTP/1.1\r\n\r\n").find("404"), std::string::npos);
  std::string ok = ask(port, "GET /signin?state=" + state + "&error=not_invited&email=p%40q.r HTTP/1.1\r\n\r\n");
  EXPECT_NE(ok.find("200 OK"), std::string::npos);
  EXPECT_NE(ok.find("Sign-in didn't finish"), std::string::npos) << "an error redirect is not a sign-in";
  EXPECT_NE(ok.find("Cache-Control: no-store"), std::string::npos);
  plat_ui_pump(300);
  EXPECT_EQ(desk_nav().welcome_note, "Vexmoor is invite-only for now. p@q.r isn't on the list yet.");
  EXPECT_EQ(signin_port(), -1);
  EXPECT_EQ(ask(port, "GET / HTTP/1.1\r\n\r\n"), "no connection") << "the listener closed after its redirect";

  // A code that the service cannot take: the exchange reports it.
  signin_start(0);
  // Port and state are read again, since the first listener has closed and the new sign-in has its
  // own.
  port = signin_port();
  state = signin_state();
  ok = ask(port, "GET /signin?state=" + state + "&code=a%2Bb HTTP/1.1\r\n\r\n");
  EXPECT_NE(ok.find("You're signed in"), std::string::npos);
  // Waits up to 100 turns of 50 ms, about 5 seconds, and stops as soon as the note appears. The
  // browser has its answer before the exchange with the service has failed.
  for (int i = 0;
       i < 100 && strcmp(desk_nav().welcome_note.c_str(), "Can't reach Vexmoor. Check your connection.") != 0; i++)
    plat_ui_pump(50);
  EXPECT_EQ(desk_nav().welcome_note, "Can't reach Vexmoor. Check your connection.");
  EXPECT_FALSE(fs::exists(std::string(desk_data_dir()) + "/accounts")) << "nothing is written without a login";
}

TEST(Web, ForgetListDeletesOnlyProfiles) {
  std::string data = desk_data_dir();
  std::string web = data + "/web";
  fs::create_directories(web + "/a@b.c/x");
  fs::create_directories(web + "/keep");
  fs::create_directories(g_scratch.root + "/outside");
  std::ofstream(g_scratch.root + "/outside/precious") << "1";
  fs::create_directory_symlink(g_scratch.root + "/outside", web + "/link");
  // A link inside the profile that will be deleted: the link must go with the profile, and the
  // folder it points to must keep its file.
  fs::create_directory_symlink(g_scratch.root + "/outside", web + "/a@b.c/x/inner");
  plat_web_forget((web + "/a@b.c").c_str());
  plat_web_forget((web + "/keep").c_str());
  plat_web_forget((web + "/link").c_str());
  plat_web_forget((g_scratch.root + "/outside").c_str());
  // This leads to the same folder as the "keep" line above, but a path with "/../" in it must not
  // be written to the list.
  plat_web_forget((web + "/../web/keep").c_str());
  desk_forget_clean((web + "/keep").c_str());
  EXPECT_FALSE(fs::exists(web + "/a@b.c"));
  EXPECT_TRUE(fs::exists(web + "/keep"));
  EXPECT_TRUE(fs::exists(g_scratch.root + "/outside/precious")) << "no link is followed";
  EXPECT_TRUE(fs::is_symlink(web + "/link"));
  std::string left = slurp(data + "/web-forget.txt");
  // The newline in the search makes sure that the line ends there and is not the start of a longer
  // path.
  EXPECT_NE(left.find(web + "/keep\n"), std::string::npos);
  EXPECT_NE(left.find(web + "/link\n"), std::string::npos) << "a line stays while its folder is there";
  EXPECT_EQ(left.find("outside"), std::string::npos);
  EXPECT_EQ(left.find("/../"), std::string::npos);
}

TEST(Web, CaptureAnswer) {
  // Without a view the answer is kept for the bug report, or posted (and dropped) for a page.
  desk_page().bug_shot.clear();
  // The first four bytes of a PNG are enough, as the picture is only encoded. Four bytes make
  // eight base64 characters, the last two of them padding: "iVBORw==".
  const unsigned char png[] = {0x89, 'P', 'N', 'G'};
  desk_capture_done(-7, png, sizeof png, nullptr);
  EXPECT_EQ(desk_page().bug_shot, "{\"id\":-7,\"png\":\"data:image/png;base64,iVBORw==\"}");
  // Handing over the kept picture returns 1 and empties it, so the same request made again finds
  // nothing and returns 0.
  EXPECT_EQ(bug_shot_answer(9), 1);
  EXPECT_EQ(desk_page().bug_shot, "") << "a kept picture answers one request";
  EXPECT_EQ(bug_shot_answer(9), 0);
}

}  // namespace

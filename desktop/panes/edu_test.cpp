// The RED UVE pane's parts against real children: the visible run's script under bash.
#include <gtest/gtest.h>

#include <string>

#include "edu_shell.h"
#include "platgtk/plat.h"

namespace {

struct shell_run {
  std::string out;
  int code = -1;
};

// The script as the terminal runs it, with standard input at its end so the last read returns.
shell_run run_script(const std::string& command, const std::string& path) {
  std::string script = desk_edu_shell(command, path);
  const char* argv[] = {"/bin/bash", "--noprofile", "--norc", "-c", script.c_str(), nullptr};
  static const char env[] = "PATH=/usr/bin:/bin\0HOME=/tmp\0";
  shell_run r;
  char out[8192];
  EXPECT_EQ(plat_run(argv, env, 1, 20000, out, sizeof out, &r.code), 1);
  r.out = out;
  return r;
}

TEST(EduShell, SaysHowTheCommandEnded) {
  struct row {
    const char* command;
    const char* says;
    const char* never;
  } rows[] = {
      {"true", "Finished. You can close this window.", "It stopped"},
      {"false\necho af\"\"ter", "It stopped with an error (exit 1). You can close this window.", "after"},
      {"echo one; exit 3", "It stopped with an error (exit 3).", "Finished"},
      {"false | true\necho af\"\"ter", "It stopped with an error (exit 1).", "after"},
      {"if false; then :; fi\nfalse && true\necho next", "Finished.", "It stopped"},
      {"sh -c 'exit 7' || exit $?", "(exit 7)", "Finished"},
  };
  for (const row& r : rows) {
    shell_run got = run_script(r.command, "/usr/bin:/bin");
    EXPECT_NE(got.out.find(r.says), std::string::npos) << r.command << "\n" << got.out;
    EXPECT_EQ(got.out.find(r.never), std::string::npos) << r.command << "\n" << got.out;
  }
}

TEST(EduShell, ShowsTheCommandQuotedAndRunsItVerbatim) {
  std::string s = desk_edu_shell("echo 'a' b", "p");
  EXPECT_NE(s.find("printf '%s\\n' '  echo '\\''a'\\'' b'\n"), std::string::npos) << s;
  EXPECT_NE(s.find("\necho 'a' b\n"), std::string::npos) << s;
  shell_run got = run_script("echo 'a' b", "/usr/bin:/bin");
  EXPECT_NE(got.out.find("Running:\n\n  echo 'a' b\n\na b\n"), std::string::npos) << got.out;
  // A path with a quote reaches the command as it was, and a shown "$(...)" is never run.
  got = run_script("printf '%s\\n' \"$PATH\"", "/usr/bin:/it's $(touch /tmp/edu-never):/bin");
  EXPECT_NE(got.out.find("\n/usr/bin:/it's $(touch /tmp/edu-never):/bin\n"), std::string::npos) << got.out;
  EXPECT_FALSE(plat_path_exists("/tmp/edu-never"));
}

}  // namespace

#include "edu.h"

namespace {

TEST(EduMessages, MalformedAreRefusedWithoutEffect) {
  edu::edu_state& s = edu::state();
  s.g_test = true;
  s.g_home = "/h/me";
  s.g_desktop = "/h/me/Desktop";
  for (const char* c : edu::kEduMalformed) {
    if (c == edu::kEduMalformed[20]) break;
    s.g_test_reply.clear();
    s.g_test_effect.clear();
    desk_edu_message(c);
    EXPECT_EQ(s.g_test_reply, "{\"t\":\"edu.refused\",\"what\":\"\",\"error\":\"malformed\"}") << c;
    EXPECT_EQ(s.g_test_effect, "") << c;
  }
  s.g_test_reply.clear();
  desk_edu_message("{\"t\":\"edu.copy\",\"text\":\"\xff\"}");
  EXPECT_EQ(s.g_test_reply, "{\"t\":\"edu.refused\",\"what\":\"edu.copy\",\"error\":\"text too long\"}");
  s.g_test = false;
  s.g_home.clear();
  s.g_desktop.clear();
}

}  // namespace

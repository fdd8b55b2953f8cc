// A session moved from one device to another: alpha and beta are connectors with their own
// home, config and temporary folders on the devservice's relay, the terminals are real
// pseudo terminals, and each device's local session daemon is a small Python server that
// replays a scripted session and logs every frame it gets.
#include <ctime>
#include <map>
#include <set>

#include "harness/agent_home.h"
#include "plat/fs.h"
#include "plat/proc.h"
#include "plat/signals.h"
#include "plat/sysinfo.h"
#include "rc_world.h"

namespace {

using namespace rcworld;

// A local session daemon at argv[1], logging every frame to argv[2] as a JSON line. Session
// s1 replays a turn "hi" answered with text holding an escape; its world is "WORLD-BYTES".
// With argv[3] "garbage" every answer is noise.
constexpr const char* kFakeVxmd = R"(
import json, os, socket, sys, threading, urllib.parse
path, log, mode = sys.argv[1], sys.argv[2], (sys.argv[3] if len(sys.argv) > 3 else '')
lock = threading.Lock()
try: os.unlink(path)
except FileNotFoundError: pass
def frame(verb, payload=b'', **kv):
    words = [verb] + ['%s=%s' % (k, urllib.parse.quote(str(v), safe='')) for k, v in kv.items()]
    if payload: words.append('len=%d' % len(payload))
    return (' '.join(words) + '\n').encode() + payload
def serve(c):
    f = c.makefile('rwb', buffering=0)
    while True:
        line = f.readline()
        if not line: break
        w = line.decode().split()
        keys = dict(x.split('=', 1) for x in w[1:] if '=' in x)
        keys = {k: urllib.parse.unquote(v) for k, v in keys.items()}
        payload = f.read(int(keys['len'])) if 'len' in keys else b''
        with lock:
            with open(log, 'a') as out:
                out.write(json.dumps({'verb': w[0], 'keys': keys, 'payload': payload.decode('latin-1')}) + '\n')
        if mode == 'garbage':
            f.write(b'\x00\x01 nonsense\n')
            continue
        v = w[0]
        if v == 'HELLO': f.write(frame('OK', proto=1))
        elif v == 'ATTACH':
            if keys.get('id') != 's1':
                f.write(frame('ERR', code='nosession', msg='no such session'))
                continue
            f.write(frame('OK'))
            f.write(frame('EVENT', b'hi', kind='turn-begin'))
            f.write(frame('EVENT', b'hel\x1b[1mlo', kind='text'))
            f.write(frame('EVENT', kind='replay-end'))
        elif v == 'DETACH': f.write(frame('OK'))
        elif v == 'WORLD_GET': f.write(frame('OK', b'WORLD-BYTES'))
        elif v == 'NEW': f.write(frame('OK', id='v7'))
        elif v in ('WORLD_PUT', 'FILE_PUT'): f.write(frame('OK'))
        else: f.write(frame('ERR', code='bad', msg='unknown verb'))
    c.close()
srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
srv.bind(path); srv.listen(8)
print('ready', flush=True)
while True:
    c, _ = srv.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
)";

struct Side {
  Dev dev;
  std::string home, tmp, sock, log;
};

class LiftTest : public ConnectorWorld {
 protected:
  void SetUp() override {
    ConnectorWorld::SetUp();
    alpha = side("a");
    beta = side("b");
    groupOf(alpha.dev, {&beta.dev});
  }

  Side side(const std::string& name) {
    Side s{device(name), env->root() + "/" + name + "-home", env->root() + "/" + name + "-tmp",
           env->root() + "/" + name + ".sock", env->root() + "/" + name + "-vxmd.log"};
    fs::create_directories(s.home);
    fs::create_directories(s.tmp);
    return s;
  }

  void as(const Side& s) {
    env->set("HOME", s.home);
    env->set("TMPDIR", s.tmp);
    env->set("VXMD_SOCK", s.sock);
    env->set("VXM_MACHINE_ID", s.dev.machine);
  }

  void up(const Side& s, const std::string& daemonMode = "") {
    as(s);
    if (daemonMode != "none") {
      std::vector<std::string> args = {"-c", kFakeVxmd, s.sock, s.log};
      if (!daemonMode.empty()) args.push_back(daemonMode);
      auto d = env->start("python3", args);
      ASSERT_TRUE(d) << d.error().text();
      ASSERT_TRUE((*d)->waitOut("ready", 30s));
      daemons.push_back(std::move(*d));
    }
    auto c = connector(s.dev);
    ASSERT_TRUE(c);
    connectors.push_back(std::move(c));
  }

  RunResult vxm(const Side& s, std::vector<std::string> args) {
    as(s);
    args.insert(args.begin(), {"--config-dir", s.dev.dir, "remote"});
    return env->run(binPath("vxm"), args, {}, 180s);
  }

  // A detached terminal on alpha, started from beta; its id.
  std::string newSession(const std::string& cwd, const std::string& script) {
    RunResult r =
        vxm(beta, {"new", "alpha", "--detached", "--title", "Build: API", "--cwd", cwd, "--", "sh", "-c", script});
    EXPECT_EQ(r.exit.code, 0) << r.err;
    return std::string(base::trimSpace(r.out));
  }

  // Whether alpha's broker still runs that session.
  bool running(const std::string& id) {
    as(beta);
    env->set("VXM_MACHINE_ID", beta.dev.machine);
    RunResult r = call(beta.dev, {"alpha", "sessions"});
    auto v = base::jsonParse(base::trimSpace(r.out));
    if (!v || !v->contains("sessions")) return false;
    for (const auto& row : (*v)["sessions"])
      if (row.value("id", "") == id) return row.value("state", "") != "exited";
    return false;
  }

  std::vector<nlohmann::json> framesGot(const Side& s) {
    std::vector<nlohmann::json> out;
    std::istringstream in(fileText(s.log));
    for (std::string line; std::getline(in, line);)
      if (auto v = base::jsonParse(line)) out.push_back(*v);
    return out;
  }

  void project(const std::string& dir) {
    auto put = [&](const std::string& rel, const std::string& text) {
      fs::create_directories(fs::path(dir + "/" + rel).parent_path());
      std::ofstream(dir + "/" + rel) << text;
    };
    put("src/a.txt", "alpha's file\n");
    put(".env", "TOKEN=1\n");
    put("node_modules/x/y.js", "y\n");
    put(".git/HEAD", "ref: refs/heads/main\n");
    put(".git/hooks/pre-commit", "#!/bin/sh\n");
    put(".git/config", "[remote \"origin\"]\n\turl = https://me:hunter2@example.com/r.git\n");
    put("id_ed25519", "-----BEGIN OPENSSH " + std::string("PRIVATE KEY-----\nAAAA\n"));
    fs::create_symlink("src", dir + "/ok");
    fs::create_symlink("../../etc", dir + "/out");
  }

  Side alpha, beta;
  std::vector<std::unique_ptr<vxmtest::Child>> daemons, connectors;
};

TEST_F(LiftTest, ATerminalMovesWithItsFolderAndLastOutput) {
  up(alpha);
  up(beta);
  std::string proj = alpha.home + "/proj";
  project(proj);
  std::string id = newSession(proj, "echo lifted-marker; sleep 600");
  ASSERT_TRUE(base::hasPrefix(id, "p")) << id;
  ASSERT_TRUE(eventually([&] { return running(id); }));
  // The marker is in the output ring before the lift reads it.
  {
    as(beta);
    auto viewer = env->start(binPath("rc-probe"), {"--config-dir", beta.dev.dir, "call", "alpha", "term",
                                                   nlohmann::json{{"id", id}, {"replay", 4096}}.dump()});
    ASSERT_TRUE(viewer) << viewer.error().text();
    ASSERT_TRUE((*viewer)->waitOut("lifted-marker", 60s)) << (*viewer)->err();
  }

  int64_t before = static_cast<int64_t>(std::time(nullptr));
  RunResult r = vxm(beta, {"lift", "alpha", id, "--to", "beta", "--files", "--json"});
  ASSERT_EQ(r.exit.code, 0) << r.err;
  auto out = base::jsonParse(r.out);
  ASSERT_TRUE(out) << r.out;
  const auto& res = (*out)["result"];
  EXPECT_EQ(res["kind"], "pty");
  std::string cwd = res.value("cwd", "");
  std::string prefix = beta.home + "/Vexmoor Lifted/build-api-";
  ASSERT_TRUE(base::hasPrefix(cwd, prefix)) << cwd;
  int64_t secs = std::stoll(cwd.substr(prefix.size()));
  EXPECT_GE(secs, before);

  EXPECT_EQ(fileText(cwd + "/src/a.txt"), "alpha's file\n");
  EXPECT_EQ(fileText(cwd + "/.git/HEAD"), "ref: refs/heads/main\n");
  EXPECT_EQ(fileText(cwd + "/.git/config"), "[remote \"origin\"]\n\turl = https://example.com/r.git\n");
  EXPECT_EQ(fs::read_symlink(cwd + "/ok"), "src");
  for (const char* gone : {".env", "node_modules", ".git/hooks", "id_ed25519", "out"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(cwd + "/" + gone))) << gone;
  std::string scroll = cwd + "/.vexmoor-lifted-scrollback.txt";
  EXPECT_NE(fileText(scroll).find("lifted-marker"), std::string::npos);
  std::vector<std::string> notes;
  for (const auto& n : (*out)["notes"]) notes.push_back(n.get<std::string>());
  EXPECT_EQ(notes, (std::vector<std::string>{"not copied: .env, .git/hooks, id_ed25519, node_modules",
                                             "the old terminal's last output is in " + scroll,
                                             "the program it ran was not moved; this is a new shell. It ran: sh"}));
  // alpha's session ends; beta's broker runs the new one.
  EXPECT_TRUE(eventually([&] { return !running(id); }, 60s));
  RunResult mine = call(alpha.dev, {"beta", "sessions"});
  EXPECT_NE(mine.out.find("\"" + res.value("id", "") + "\""), std::string::npos) << mine.out;
  EXPECT_TRUE(audited(beta.dev, "lift-start"));
}

TEST_F(LiftTest, ACheckoutLandsCleanWithItsTrackedSecretsAndWithoutTheUntrackedOnes) {
  up(alpha);
  up(beta);
  const std::string proj = alpha.home + "/checkout";
  auto put = [&](const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(proj + "/" + rel).parent_path());
    std::ofstream(proj + "/" + rel) << text;
  };
  auto git = [&](const std::string& dir, const std::vector<std::string>& args) {
    std::vector<std::string> all = {"-C", dir, "-c", "user.name=t", "-c", "user.email=t@example.invalid"};
    all.insert(all.end(), args.begin(), args.end());
    RunResult r = env->run("git", all, {}, 60s);
    EXPECT_EQ(r.exit.code, 0) << r.err;
    return r.out;
  };
  auto keygen = [&](const std::string& rel) {
    fs::create_directories(fs::path(proj + "/" + rel).parent_path());
    RunResult r = env->run("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-C", "t", "-f", proj + "/" + rel}, {}, 60s);
    ASSERT_EQ(r.exit.code, 0) << r.err;
  };
  fs::create_directories(proj);
  git(proj, {"init", "-q", "-b", "main"});
  put("src/a.txt", "alpha's file\n");
  put(".env", "MODE=team\n");
  put(".gitignore", "*.log\n");
  keygen("deploy/ci_key");
  if (HasFatalFailure()) return;
  git(proj, {"add", "-A"});
  git(proj, {"commit", "-q", "-m", "first"});
  // Untracked: secrets by name and by content only, and an ignored log that may travel.
  put(".env.local", "MODE=mine\n");
  keygen("keys/mine");
  if (HasFatalFailure()) return;
  fs::remove(proj + "/keys/mine.pub");
  put("notes/token.txt", "token " + std::string("ghp") + "_" + "T7kQ2mZ9xB4nW8pL3vR6yC1sD5fG0hJ2aK4e" + "\n");
  put("run.log", "ran\n");
  const std::string before = git(proj, {"status", "--porcelain"});
  std::string id = newSession(proj, "sleep 600");
  ASSERT_TRUE(eventually([&] { return running(id); }));

  RunResult r = vxm(beta, {"lift", "alpha", id, "--to", "beta", "--files", "--json"});
  ASSERT_EQ(r.exit.code, 0) << r.err;
  auto out = base::jsonParse(r.out);
  ASSERT_TRUE(out) << r.out;
  const std::string cwd = (*out)["result"].value("cwd", "");
  ASSERT_FALSE(cwd.empty()) << r.out;
  EXPECT_EQ(git(cwd, {"status", "--porcelain"}), "") << "on alpha: " << before;
  EXPECT_EQ(fileText(cwd + "/.env"), "MODE=team\n");
  EXPECT_EQ(fileText(cwd + "/deploy/ci_key"), fileText(proj + "/deploy/ci_key"));
  EXPECT_EQ(fileText(cwd + "/run.log"), "ran\n");
  std::string notes;
  for (const auto& n : (*out)["notes"]) notes += n.get<std::string>() + "\n";
  for (const char* gone : {".env.local", "keys/mine", "notes/token.txt"}) {
    EXPECT_FALSE(fs::exists(cwd + "/" + gone)) << gone;
    EXPECT_NE(notes.find(gone), std::string::npos) << gone << ": " << notes;
  }
  EXPECT_TRUE(notes.starts_with("not copied: ")) << notes;
  for (const char* tracked : {"deploy/ci_key", ".env,", "src/a.txt"})
    EXPECT_EQ(notes.find(tracked), std::string::npos) << notes;
}

TEST_F(LiftTest, KeepLeavesTheSourceRunningAndAHomeFolderMovesNoFiles) {
  up(alpha);
  up(beta);
  std::string id = newSession(alpha.home, "echo at-home; sleep 600");
  ASSERT_TRUE(eventually([&] { return running(id); }));
  RunResult r = vxm(beta, {"lift", "alpha", id, "--to", "beta", "--files", "--keep", "--json"});
  ASSERT_EQ(r.exit.code, 0) << r.err;
  auto out = base::jsonParse(r.out);
  ASSERT_TRUE(out) << r.out;
  std::string cwd = (*out)["result"].value("cwd", "");
  EXPECT_EQ(cwd, beta.home);
  ASSERT_FALSE((*out)["notes"].empty());
  EXPECT_EQ((*out)["notes"][0],
            "the session's folder is the home folder, so no files moved; lift from a project folder");
  // Only the last output came: it has a lifted folder of its own.
  std::vector<std::string> lifted;
  for (const auto& e : fs::directory_iterator(beta.home + "/Vexmoor Lifted"))
    for (const auto& f : fs::directory_iterator(e.path())) lifted.push_back(f.path().filename().string());
  EXPECT_EQ(lifted, (std::vector<std::string>{".vexmoor-lifted-scrollback.txt"}));
  EXPECT_TRUE(running(id));

  // Without --json: the sentence, the notes and what never moves.
  r = vxm(beta, {"lift", "alpha", id, "--to", "beta", "--keep"});
  ASSERT_EQ(r.exit.code, 0) << r.err;
  EXPECT_TRUE(base::hasPrefix(r.out, "Lifted to beta as p")) << r.out;
  EXPECT_NE(r.out.find(" - files on alpha did not move (add --files to copy the working folder)\n"), std::string::npos);
  EXPECT_NE(r.err.find("vxm: moving Build: API from alpha to beta"), std::string::npos) << r.err;
  EXPECT_TRUE(running(id));
}

TEST_F(LiftTest, ALocalSessionMovesWithItsTranscriptAndWorld) {
  up(alpha);
  up(beta);
  RunResult r = vxm(beta, {"lift", "alpha", "s1", "--to", "beta", "--json"});
  ASSERT_EQ(r.exit.code, 0) << r.err;
  auto out = base::jsonParse(r.out);
  ASSERT_TRUE(out) << r.out;
  EXPECT_EQ((*out)["result"]["kind"], "vxmd");
  EXPECT_EQ((*out)["result"]["id"], "v7");
  EXPECT_EQ((*out)["notes"][0],
            "the transcript is in the session's world at /lifted-transcript.md; the model starts without it in "
            "context until you tell it to read that file");
  // The connector may also list the daemon's sessions meanwhile; the import's own frames are these.
  std::vector<nlohmann::json> got;
  for (const auto& f : framesGot(beta))
    if (f["verb"] == "NEW" || f["verb"] == "WORLD_PUT" || f["verb"] == "FILE_PUT") got.push_back(f);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0]["verb"], "NEW");
  EXPECT_EQ(got[0]["keys"], (nlohmann::json{{"name", "lifted"}, {"kv", "own"}, {"world", "own"}}));
  EXPECT_EQ(got[1]["verb"], "WORLD_PUT");
  EXPECT_EQ(got[1]["payload"], "WORLD-BYTES");
  EXPECT_EQ(got[2]["verb"], "FILE_PUT");
  EXPECT_EQ(got[2]["keys"]["path"], "/lifted-transcript.md");
  EXPECT_EQ(got[2]["payload"], "\n\n## You\n\nhi\n\n## Vxm\n\nhello");
  // A local session stays where it was.
  const std::set<std::string> looks = {"HELLO", "ATTACH", "DETACH", "WORLD_GET", "LIST"};
  for (const auto& f : framesGot(alpha)) EXPECT_TRUE(looks.count(f["verb"].get<std::string>())) << f.dump();
}

TEST_F(LiftTest, RefusalsAndBadArchivesEndWithTheirText) {
  up(alpha);
  up(beta);
  RunResult r = vxm(beta, {"lift", "alpha", "zz", "--to", "beta"});
  EXPECT_EQ(r.exit.code, 1);
  EXPECT_NE(r.err.find("no session \"zz\" on this device"), std::string::npos) << r.err;

  // An archive of ok.txt and then "../x", straight to beta's import.
  fs::create_directories(alpha.tmp + "/arc");
  std::ofstream(alpha.tmp + "/arc/ok.txt") << "ok\n";
  RunResult tar = env->run("python3",
                           {"-c", R"(
import io, sys, tarfile
buf = io.BytesIO()
with tarfile.open(fileobj=buf, mode='w:gz') as t:
    t.add(sys.argv[1] + '/ok.txt', arcname='ok.txt')
    data = b'escaped\n'
    info = tarfile.TarInfo('../x'); info.size = len(data)
    t.addfile(info, io.BytesIO(data))
raw = buf.getvalue()
out = b''
for i in range(0, len(raw), 1000):
    p = raw[i:i + 1000]
    out += b'f' + len(p).to_bytes(4, 'big') + p
sys.stdout.buffer.write(out + b'z\0\0\0\0')
)",
                            alpha.tmp + "/arc"},
                           {}, 60s);
  ASSERT_EQ(tar.exit.code, 0) << tar.err;
  nlohmann::json meta{{"kind", "pty"}, {"id", "p9"}, {"title", "bad"}, {"files", true}};
  r = call(alpha.dev, {"beta", "lift-import", nlohmann::json{{"meta", meta}}.dump()}, tar.out);
  EXPECT_NE(r.out.find(R"({"ok":false,"error":"could not unpack: refusing \"../x\": it leaves the folder"})"),
            std::string::npos)
      << r.out << r.err;
  EXPECT_FALSE(fs::exists(beta.home + "/Vexmoor Lifted/x"));
  EXPECT_FALSE(fs::exists(beta.home + "/x"));
  // What came before the refused entry is not left behind either.
  std::error_code ec;
  EXPECT_TRUE(!fs::exists(beta.home + "/Vexmoor Lifted") || fs::is_empty(beta.home + "/Vexmoor Lifted", ec));

  // Unknown kinds and worlds too large end with their texts; the connector keeps serving.
  r = call(alpha.dev,
           {"beta", "lift-import", nlohmann::json{{"meta", {{"kind", "box"}, {"id", "q"}, {"title", "q"}}}}.dump()},
           std::string("z\0\0\0\0", 5));
  EXPECT_NE(r.out.find(R"({"ok":false,"error":"unknown kind of session"})"), std::string::npos) << r.out;
  std::string world;
  for (int i = 0; i < 256; i++) world += "W" + std::string("\x00\x04\x00\x00", 4) + std::string(262144, 'w');
  world += "W" + std::string("\x00\x00\x00\x01", 4) + "w";
  r = call(alpha.dev,
           {"beta", "lift-import", nlohmann::json{{"meta", {{"kind", "vxmd"}, {"id", "q"}, {"title", "q"}}}}.dump()},
           world);
  EXPECT_NE(r.out.find(R"({"ok":false,"error":"the world is larger than a lift carries"})"), std::string::npos);
  r = call(alpha.dev,
           {"beta", "lift-import", nlohmann::json{{"meta", {{"kind", "agent"}, {"id", "q"}, {"title", "q"}}}}.dump()});
  EXPECT_NE(r.err.find("agent sessions across devices are off on this device"), std::string::npos) << r.err;
  EXPECT_EQ(call(alpha.dev, {"beta", "sessions"}).exit.code, 0);
}

// The frames of a crafted archive for beta's import: "ok.txt", then what the case names.
constexpr const char* kBadArchive = R"(
import gzip, io, sys, tarfile
case = sys.argv[1]
buf = io.BytesIO()
t = tarfile.open(fileobj=buf, mode='w', format=tarfile.PAX_FORMAT)
def add(name, data=b'x\n'):
    info = tarfile.TarInfo(name); info.size = len(data)
    t.addfile(info, io.BytesIO(data))
add('ok.txt', b'ok\n')
end = True
if case == 'leaves': add('../x')
elif case == 'twice': add('ok.txt')
elif case == 'newline': add('a\nb')
elif case == 'escape': add('\x1b]52;c;aGk=\x07')
elif case == 'rooted': add('/tmp/x')
elif case == 'huge':
    info = tarfile.TarInfo('big'); info.size = 10 << 30
    t.fileobj.write(info.tobuf(tarfile.PAX_FORMAT))
    t.fileobj.write(b'\0' * (1 << 20))
    t.closed = True
elif case == 'dropped': end = False
if not t.closed: t.close()
raw = gzip.compress(buf.getvalue())
if case == 'dropped': raw = raw[:len(raw) // 2]
out = b''
for i in range(0, len(raw), 60000):
    p = raw[i:i + 60000]
    out += b'f' + len(p).to_bytes(4, 'big') + p
sys.stdout.buffer.write(out + (b'z\0\0\0\0' if end else b''))
)";

TEST_F(LiftTest, ARefusedArchiveLeavesNothing) {
  up(alpha);
  up(beta);
  std::string top = beta.home + "/Vexmoor Lifted";
  auto names = [&] {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(top, ec)) out.insert(e.path().string());
    return out;
  };
  nlohmann::json meta{{"kind", "pty"}, {"id", "p9"}, {"title", "bad"}, {"files", true}};
  struct Case {
    const char* name;
    std::string error;
  } cases[] = {
      {"leaves", "it leaves the folder"},
      {"twice", "file exists"},
      {"newline", "its name holds a control character"},
      {"escape", "its name holds a control character"},
      {"rooted", "it leaves the folder"},
      {"huge", "the archive is larger than a lift carries"},
      {"dropped", ""},
  };
  for (const auto& c : cases) {
    RunResult tar = env->run("python3", {"-c", kBadArchive, c.name}, {}, 60s);
    ASSERT_EQ(tar.exit.code, 0) << tar.err;
    auto before = names();
    RunResult r = call(alpha.dev, {"beta", "lift-import", nlohmann::json{{"meta", meta}}.dump()}, tar.out);
    EXPECT_EQ(r.out.find("\"ok\":true"), std::string::npos) << c.name << ": " << r.out;
    if (!c.error.empty()) EXPECT_NE(r.out.find(c.error), std::string::npos) << c.name << ": " << r.out;
    // The staging folder goes once the import has ended, also when the stream was dropped.
    EXPECT_TRUE(eventually([&] { return names() == before; })) << c.name;
    EXPECT_TRUE(names().empty()) << c.name << ": " << *names().begin();
  }
  // The target keeps serving, and a whole archive lands under its own name.
  RunResult good = env->run("python3", {"-c", kBadArchive, "fine"}, {}, 60s);
  ASSERT_EQ(good.exit.code, 0);
  RunResult r = call(alpha.dev, {"beta", "lift-import", nlohmann::json{{"meta", meta}}.dump()}, good.out);
  EXPECT_NE(r.out.find("\"ok\":true"), std::string::npos) << r.out << r.err;
  std::vector<std::string> made;
  for (const auto& e : fs::directory_iterator(top)) made.push_back(e.path().filename().string());
  ASSERT_EQ(made.size(), 1u);
  EXPECT_TRUE(base::hasPrefix(made[0], "bad-")) << made[0];
  EXPECT_EQ(fileText(top + "/" + made[0] + "/ok.txt"), "ok\n");
}

// The hidden folders of lifts whose connector is gone, as a killed target leaves them, go when
// a connector starts; one a live connector of this user may still be filling stays.
TEST_F(LiftTest, AConnectorClearsTheUnfinishedLiftsOfConnectorsThatAreGone) {
  up(alpha);
  auto gone = env->start("true", {});
  ASSERT_TRUE(gone) << gone.error().text();
  int deadPid = (*gone)->pid();
  (void)(*gone)->wait(30s);
  std::string top = beta.home + "/Vexmoor Lifted";
  std::string live = std::to_string(connectors[0]->pid());
  struct Case {
    std::string name;
    bool stays;
  } cases[] = {
      {".Build-1.part-" + std::to_string(deadPid) + "-3", false},
      {".Build-2.part-" + std::to_string(plat::currentPid()) + "-1", false},  // alive, but no connector
      {".Build-3.part-" + live + "-1", true},
      {".Build-4.part-x-1", true},
      {"Build-5", true},
  };
  for (const auto& c : cases) {
    fs::create_directories(top + "/" + c.name + "/src");
    std::ofstream(top + "/" + c.name + "/src/big.bin") << std::string(4096, 'x');
  }
  up(beta);
  EXPECT_TRUE(eventually([&] { return !exists(top + "/" + cases[0].name) && !exists(top + "/" + cases[1].name); }))
      << fileText(folder(beta.dev) + "/daemon.log");
  for (const auto& c : cases) EXPECT_EQ(exists(top + "/" + c.name), c.stays) << c.name;
}

TEST_F(LiftTest, ASourceDaemonAnsweringGarbage) {
  up(alpha, "garbage");
  up(beta, "none");
  RunResult r = vxm(beta, {"lift", "alpha", "s1", "--to", "beta"});
  EXPECT_EQ(r.exit.code, 1);
  EXPECT_NE(r.err.find("no session \"s1\" on this device"), std::string::npos) << r.err;
}

TEST_F(LiftTest, ATargetWithoutADaemon) {
  up(alpha);
  up(beta, "none");
  RunResult r = vxm(beta, {"lift", "alpha", "s1", "--to", "beta"});
  EXPECT_EQ(r.exit.code, 1);
  EXPECT_NE(r.err.find("the target has no local vxmd running, so a local session cannot land there"), std::string::npos)
      << r.err;
}

// Waits for what a loaded machine may take long to do.
constexpr std::chrono::milliseconds kAgentWait = std::chrono::seconds(120);

// git in front of the real one: while the file $GIT_HOLD_FILE exists, a run of the subcommand
// $GIT_HOLD_CMD writes "$GIT_HOLD_FILE.held" and waits; one whose connector died meanwhile fails.
// While $GIT_BUNDLE_EXTRA exists, a bundle made of a session's ref also carries the refs it
// names, as a device that does not keep to the move's rules would send.
constexpr const char* kGitWrapper = R"(#!/usr/bin/env python3
import os, sys, time
args = sys.argv[1:]
i = 0
while i < len(args) and args[i].startswith('-'):
    i += 2 if args[i] in ('-c', '-C') else 1
sub = args[i] if i < len(args) else ''
extra = os.environ.get('GIT_BUNDLE_EXTRA', '')
if sub == 'bundle' and 'create' in args and extra and os.path.exists(extra):
    at = next(k for k, a in enumerate(args) if a.startswith('refs/vexmoor/xd/')) + 1
    args[at:at] = open(extra).read().split()
hold, cmd = os.environ.get('GIT_HOLD_FILE', ''), os.environ.get('GIT_HOLD_CMD', '')
if hold and sub == cmd and os.path.exists(hold):
    parent = os.getppid()
    open(hold + '.held', 'w').close()
    while os.path.exists(hold):
        time.sleep(0.05)
    if os.getppid() != parent:
        sys.exit(1)
os.execv('/usr/bin/git', ['git'] + args)
)";

// Agent sessions: alpha runs a Claude session (the fake one) in a repository; beta has the
// fake too; gamma has no agent program. Each device has its own home, xd folder and logs.
class AgentLiftTest : public LiftTest {
 protected:
  void SetUp() override {
    LiftTest::SetUp();
    gamma = side("c");
    groupOf3();
    std::string bin = env->root() + "/bin";
    fs::create_directories(bin);
    std::ofstream(bin + "/git") << kGitWrapper;
    fs::permissions(bin + "/git", fs::perms::owner_all);
    env->set("VEXMOOR_NO_WSL", "1");
    env->set("VEXMOOR_XD_PUSH", "0");
    env->set("VEXMOOR_XD", "1");
    env->set("GIT_HOLD_CMD", "read-tree");
    basePath = plat::getEnv("PATH");
    for (Side* s : {&alpha, &beta, &gamma}) {
      std::string fakes = s->home + "/fakes";
      if (s != &gamma) vxmtest::fakeAgent(fakes, "claude");
      fs::create_directories(s->home + "/log");
    }
    bin_ = bin;
  }
  // gamma joins the group alpha made with beta.
  void groupOf3() {
    ok(gamma.dev, {"keys", "--new"});
    auto join = ok(gamma.dev, {"join", "gamma", "cli"});
    ok(alpha.dev, {"add", join.dump()});
    ok(gamma.dev, {"enter"});
  }
  void asAgent(const Side& s) {
    as(s);
    env->set("PATH", bin_ + ":" + s.home + "/fakes:" + basePath);
    env->set("VEXMOOR_XD_DIR", s.home + "/xd");
    env->set("FAKE_AGENT_LOG", s.home + "/log");
    env->set("GIT_HOLD_FILE", s.home + "/hold");
    env->set("GIT_BUNDLE_EXTRA", s.home + "/bundle-extra");
  }
  // The connector of a device; `hide` is a folder it must not see (alpha's home, as on another
  // computer), covered in its own mount namespace.
  void upAgent(Side& s, const std::string& hide = "") {
    asAgent(s);
    if (hide.empty()) {
      auto c = connector(s.dev);
      ASSERT_TRUE(c);
      conns[&s] = std::move(c);
      return;
    }
    env->set("VXM_MACHINE_ID", s.dev.machine);
    // A user namespace that maps our own uid gives a person who is not root a mount namespace
    // of their own; where the system allows neither, the covering cannot be made at all.
    const std::string cover = "mount -t tmpfs -o mode=0700 none \"$1\"";
    RunResult probe = env->run("unshare", {"-rm", "sh", "-c", cover, "_", hide}, {}, 60s);
    if (probe.exit.code != 0) GTEST_SKIP() << "no private mount namespace here: " << probe.err;
    auto child = env->start("unshare", {"-rm", "sh", "-c", cover + " && shift && exec \"$@\"", "_", hide,
                                        binPath("vxm"), "--config-dir", s.dev.dir, "remote", "daemon"});
    ASSERT_TRUE(child) << child.error().text();
    std::string id = ok(s.dev, {"keys"})["id"];
    bool linked = eventually(
        [&] {
          auto r = svc->get("/_dev/remote/relay");
          if (!r || r->status != 200) return false;
          auto v = base::jsonParse(r->body);
          return v && (*v)["devices"].contains(id) && (*v)["devices"][id]["connected"] == true;
        },
        kAgentWait);
    ASSERT_TRUE(linked) << (*child)->err();
    conns[&s] = std::move(*child);
  }
  RunResult remote(const Side& from, std::vector<std::string> args) {
    asAgent(from);
    args.insert(args.begin(), {"--config-dir", from.dev.dir});
    return env->run(binPath("vxm"), args, {}, 300s);
  }
  std::string git(const std::string& dir, std::vector<std::string> args) {
    args.insert(args.begin(), {"-C", dir});
    RunResult r = env->run("/usr/bin/git", args, {}, 60s);
    EXPECT_EQ(r.exit.code, 0) << r.err;
    return std::string(base::trimSpace(r.out));
  }
  std::vector<nlohmann::json> starts(const Side& s) {
    std::vector<nlohmann::json> v;
    std::istringstream in(fileText(s.home + "/log/claude.starts"));
    for (std::string l; std::getline(in, l);)
      if (auto j = base::jsonParse(l)) v.push_back(*j);
    return v;
  }
  // Repository R on alpha as the check describes it, and a Claude session p1 there that said
  // something; the session's id.
  std::string sessionInR() {
    R = alpha.home + "/R";
    fs::create_directories(R);
    git(R, {"init", "-q", "-b", "main"});
    git(R, {"config", "user.email", "t@example.invalid"});
    git(R, {"config", "user.name", "t"});
    std::ofstream(R + "/edited.txt") << "one\n";
    git(R, {"add", "edited.txt"});
    git(R, {"commit", "-q", "-m", "first"});
    std::ofstream(R + "/second.txt") << "two\n";
    git(R, {"add", "second.txt"});
    git(R, {"commit", "-q", "-m", "second"});
    std::ofstream(R + "/edited.txt") << "changed\n";
    std::ofstream(R + "/notes.txt") << "notes\n";
    std::ofstream(R + "/.env") << "TOKEN=1\n";
    std::ofstream(R + "/big.bin").close();
    fs::resize_file(R + "/big.bin", 52428801);
    RunResult r = remote(beta, {"xd", "start", "alpha", "claude", "--cwd", R, "--json"});
    EXPECT_EQ(r.exit.code, 0) << r.err;
    EXPECT_TRUE(eventually([&] { return !starts(alpha).empty(); }));
    r = remote(beta, {"xd", "send", "alpha", "p1", "hello"});
    EXPECT_EQ(r.exit.code, 0) << r.err;
    return sidOn(alpha);
  }
  // The id of the Claude conversation on that device, once it has one; empty when none came.
  std::string sidOn(const Side& s) {
    std::string sid;
    EXPECT_TRUE(eventually(
        [&] {
          std::error_code ec;
          for (auto it = fs::recursive_directory_iterator(s.home + "/.claude/projects", ec);
               !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
            if (it->path().extension() == ".jsonl") sid = it->path().stem().string();
          return !sid.empty();
        },
        kAgentWait));
    return sid;
  }
  // alpha, and beta as another computer, with the session in R on alpha; its id, or "" when a
  // device did not come up or the test is skipped.
  std::string twoDevicesWithSession() {
    upAgent(alpha);
    if (HasFatalFailure()) return "";
    upAgent(beta, alpha.home);
    if (HasFatalFailure() || IsSkipped()) return "";
    std::string sid = sessionInR();
    headBefore = git(R, {"rev-parse", "HEAD"});
    statusBefore = git(R, {"status", "--porcelain"});
    return sid;
  }
  // The id under which device `on` runs session `sid` now, as `asker` lists it ("" when none).
  std::string liveID(const Side& asker, const std::string& on, const std::string& sid) {
    RunResult ls = remote(asker, {"xd", "ls", on, "--json"});
    auto v = base::jsonParse(ls.out);
    if (!v) return "";
    for (const auto& d : (*v)["devices"])
      for (const auto& s : d["sessions"])
        if (s.value("sid", "") == sid && s.value("state", "") != "exited") return s.value("id", "");
    return "";
  }
  // Whether alpha's session p-something runs claude with --resume SID after `after` starts.
  bool resumedOn(const Side& s, const std::string& sid, size_t after) {
    return eventually(
        [&] {
          auto v = starts(s);
          if (v.size() <= after) return false;
          return v.back()["argv"].dump().find("\"--resume\",\"" + sid + "\"") != std::string::npos;
        },
        kAgentWait);
  }

  Side gamma;
  std::string basePath, bin_, R, headBefore, statusBefore;
  std::map<const Side*, std::unique_ptr<vxmtest::Child>> conns;
};

TEST_F(AgentLiftTest, AClaudeSessionMovesWithItsWorkTreeAndComesBack) {
  upAgent(alpha);
  upAgent(beta, alpha.home);
  if (IsSkipped()) return;
  upAgent(gamma, alpha.home);
  std::string sid = sessionInR();
  ASSERT_FALSE(sid.empty());
  headBefore = git(R, {"rev-parse", "HEAD"});
  statusBefore = git(R, {"status", "--porcelain"});

  // To gamma, which has no claude: refused before anything travels, the session runs on alpha.
  size_t before = starts(alpha).size();
  RunResult r = remote(beta, {"remote", "lift", "alpha", "p1", "--to", "gamma", "--json"});
  EXPECT_NE(r.exit.code, 0);
  EXPECT_NE(r.err.find("claude is not installed on this device"), std::string::npos) << r.err;
  EXPECT_TRUE(resumedOn(alpha, sid, before));
  EXPECT_FALSE(fs::exists(gamma.home + "/Vexmoor Lifted"));

  // To beta: a new copy under "Vexmoor Lifted", the tree as it was, secrets and big files left.
  std::string live = liveID(beta, "alpha", sid);
  ASSERT_FALSE(live.empty());
  r = remote(beta, {"remote", "lift", "alpha", live, "--to", "beta", "--json"});
  ASSERT_EQ(r.exit.code, 0) << r.err;
  auto out = base::jsonParse(r.out);
  ASSERT_TRUE(out) << r.out;
  const auto& res = (*out)["result"];
  std::string there = beta.home + "/Vexmoor Lifted/R";
  EXPECT_EQ(res.value("kind", ""), "agent");
  EXPECT_EQ(res.value("cwd", ""), there);
  std::string notes = res["notes"].dump();
  for (const std::string& n : {"no copy of this repository was here; made " + there,
                               std::string("untracked files too big to move stayed here: big.bin (over 50.0 MB)"),
                               std::string("logins and keys did not move: the session runs under the other device's "
                                           "own sign-in")})
    EXPECT_NE(notes.find(n), std::string::npos) << n << "\n" << notes;
  EXPECT_EQ(git(there, {"rev-parse", "HEAD"}), headBefore);
  EXPECT_EQ(git(there, {"status", "--porcelain"}), "M edited.txt\n?? notes.txt");
  EXPECT_FALSE(fs::exists(there + "/.env"));
  EXPECT_FALSE(fs::exists(there + "/big.bin"));
  std::string key = there;
  for (auto& c : key)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
  std::string moved = fileText(beta.home + "/.claude/projects/" + key + "/" + sid + ".jsonl");
  EXPECT_NE(moved.find("\"cwd\": \"" + there + "\""), std::string::npos) << moved;
  EXPECT_EQ(moved.find(R), std::string::npos) << moved;
  EXPECT_TRUE(resumedOn(beta, sid, 0));

  // alpha: untouched but for the session's ref; the move recorded.
  EXPECT_EQ(git(R, {"rev-parse", "HEAD"}), headBefore);
  EXPECT_EQ(git(R, {"status", "--porcelain"}), statusBefore);
  EXPECT_FALSE(git(R, {"rev-parse", "refs/vexmoor/xd/" + sid}).empty());
  auto lifted = base::jsonParse(fileText(alpha.home + "/xd/lifted.json"));
  ASSERT_TRUE(lifted);
  EXPECT_EQ((*lifted)[sid].value("to", ""), "beta");
  EXPECT_TRUE(audited(alpha.dev, "moved"));

  // Back to alpha: into R itself, no file kept aside.
  std::string back;
  ASSERT_TRUE(eventually([&] { return !(back = liveID(alpha, "beta", sid)).empty(); }, kAgentWait));
  r = remote(alpha, {"remote", "lift", "beta", back, "--to", "alpha", "--json"});
  ASSERT_EQ(r.exit.code, 0) << r.err;
  out = base::jsonParse(r.out);
  ASSERT_TRUE(out) << r.out;
  EXPECT_EQ((*out)["result"].value("cwd", ""), R);
  EXPECT_EQ(git(R, {"status", "--porcelain"}), statusBefore);
  for (const auto& e : fs::recursive_directory_iterator(alpha.home + "/.claude"))
    EXPECT_EQ(e.path().string().find(".before-xd-"), std::string::npos) << e.path();

  // Facts no device would send are refused before a frame is read.
  nlohmann::json good = {{"provider", "claude"}, {"sid", "s1"}, {"cwd", "/w"}, {"running", true}};
  std::vector<std::pair<std::string, std::string>> bad = {
      {"sid", "../x"}, {"sid", "a/b"}, {"sid", "a\\b"}, {"head", "--upload-pack=x"}, {"branch", "-x"}};
  for (const auto& [k, v] : bad) {
    nlohmann::json agent = good;
    agent[k] = v;
    nlohmann::json meta = {{"kind", "agent"}, {"id", ""}, {"title", "t"}, {"agent", agent}};
    RunResult got = call(alpha.dev, {"beta", "lift-import", nlohmann::json{{"meta", meta}}.dump()});
    EXPECT_NE(got.err.find("bad move manifest"), std::string::npos) << k << "=" << v << ": " << got.err;
  }
}

TEST_F(AgentLiftTest, ABundleTheTargetCannotTakeLeavesTheSessionOnTheSource) {
  std::string sid = twoDevicesWithSession();
  if (IsSkipped()) return;
  ASSERT_FALSE(sid.empty());
  auto refusedOnBeta = [&](const std::string& why) {
    std::string live;
    ASSERT_TRUE(eventually([&] { return !(live = liveID(beta, "alpha", sid)).empty(); }, kAgentWait));
    size_t before = starts(alpha).size();
    RunResult r = remote(beta, {"remote", "lift", "alpha", live, "--to", "beta", "--json"});
    EXPECT_NE(r.exit.code, 0);
    EXPECT_NE(r.err.find(why), std::string::npos) << r.err;
    EXPECT_TRUE(resumedOn(alpha, sid, before));
    std::error_code ec;
    EXPECT_TRUE(!fs::exists(beta.home + "/Vexmoor Lifted") || fs::is_empty(beta.home + "/Vexmoor Lifted", ec)) << why;
    EXPECT_TRUE(starts(beta).empty()) << why;
    EXPECT_EQ(git(R, {"rev-parse", "HEAD"}), headBefore);
    EXPECT_EQ(git(R, {"status", "--porcelain"}), statusBefore);
  };

  // A bundle that also carries alpha's branch.
  std::ofstream(alpha.home + "/bundle-extra") << "refs/heads/main\n";
  refusedOnBeta("the move's bundle carries other refs than the session's");
  fs::remove(alpha.home + "/bundle-extra");

  // A bundle that builds on the first commit, which origin's tracking ref holds, while the
  // origin (a folder of alpha's) is nothing beta may fetch.
  git(R, {"remote", "add", "origin", alpha.home + "/upstream.git"});
  git(R, {"update-ref", "refs/remotes/origin/main", "HEAD~1"});
  refusedOnBeta("lacks commits the move needs");
  EXPECT_TRUE(audited(alpha.dev, "move-rolled-back"));
}

TEST_F(AgentLiftTest, ATargetKilledWhilePlacingLeavesTheSessionOnTheSource) {
  std::string sid = twoDevicesWithSession();
  if (IsSkipped()) return;
  ASSERT_FALSE(sid.empty());
  std::ofstream(beta.home + "/hold").close();
  size_t before = starts(alpha).size();
  asAgent(beta);
  auto lift = env->start(binPath("vxm"),
                         {"--config-dir", beta.dev.dir, "remote", "lift", "alpha", "p1", "--to", "beta", "--json"});
  ASSERT_TRUE(lift) << lift.error().text();
  ASSERT_TRUE(eventually([&] { return exists(beta.home + "/hold.held"); }, kAgentWait));
  conns[&beta]->signal(plat::sigKill);
  auto ended = (*lift)->wait(300s);
  EXPECT_NE(ended.code, 0);
  fs::remove(beta.home + "/hold");
  EXPECT_TRUE(resumedOn(alpha, sid, before));
  EXPECT_EQ(git(R, {"rev-parse", "HEAD"}), headBefore);
  EXPECT_EQ(git(R, {"status", "--porcelain"}), statusBefore);
  EXPECT_TRUE(audited(alpha.dev, "move-rolled-back"));
}

// Moves as jobs on the source: gamma asks alpha's "xd-move" with rc-probe and reads the job's
// lines; connectors are killed by the pid in daemon.pid and started again with `vxm remote on`.
class XdMoveTest : public AgentLiftTest {
 protected:
  void TearDown() override {
    for (const Side* s : {&alpha, &beta, &gamma}) killConnector(*s);
  }
  std::string idOf(const Side& s) { return ok(s.dev, {"keys"})["id"]; }
  // How every move begins: alpha, beta and gamma up, the session in R running on alpha (`sid`,
  // its live id `live`) and R as it stands kept to compare with; false when the test is
  // skipped or any of it failed.
  bool sessionLiveOnAlpha() {
    upAgent(alpha);
    upAgent(beta, alpha.home);
    if (IsSkipped() || HasFatalFailure()) return false;
    upAgent(gamma, alpha.home);
    sid = sessionInR();
    if (sid.empty() || HasFatalFailure()) {
      ADD_FAILURE() << "no session in R on alpha";
      return false;
    }
    headBefore = git(R, {"rev-parse", "HEAD"});
    statusBefore = git(R, {"status", "--porcelain"});
    live = liveOn(alpha, sid);
    if (live.empty()) ADD_FAILURE() << "the session does not run on alpha";
    return !live.empty();
  }
  std::string sid, live;
  std::string jobPath(const std::string& job) { return folder(alpha.dev) + "/moves/" + job + ".json"; }

  // The connector its daemon.pid names, killed; whether there was one.
  bool killConnector(const Side& s) {
    auto text = base::readFile(folder(s.dev) + "/daemon.pid", 64);
    std::string pid = text ? std::string(base::trimSpace(*text)) : "";
    if (pid.empty() || pid.size() > 9 || !base::allDigits(pid)) return false;
    if (!vxmtest::endIfOurs(std::stoi(pid), env->root(), folder(s.dev) + "/daemon.pid")) return false;
    return eventually([&] { return !plat::pidRunning(std::stoll(pid)); }, kAgentWait);
  }
  // Started again as the person would, and linked to the relay.
  void connectorOn(const Side& s) {
    RunResult r = remote(s, {"remote", "on"});
    ASSERT_EQ(r.exit.code, 0) << r.out << r.err;
    std::string id = idOf(s);
    ASSERT_TRUE(eventually(
        [&] {
          auto got = svc->get("/_dev/remote/relay");
          if (!got || got->status != 200) return false;
          auto v = base::jsonParse(got->body);
          return v && (*v)["devices"].contains(id) && (*v)["devices"][id]["connected"] == true;
        },
        kAgentWait));
  }

  // gamma's "xd-move" call on alpha, running; its stdout is the job's lines.
  std::unique_ptr<vxmtest::Child> startMove(const nlohmann::json& req) {
    asAgent(gamma);
    auto c = env->start(binPath("rc-probe"), {"--config-dir", gamma.dev.dir, "call", "alpha", "xd-move", req.dump()});
    EXPECT_TRUE(c) << c.error().text();
    return c ? std::move(*c) : nullptr;
  }
  // The job's lines of one whole call, and its reply line.
  std::pair<std::vector<nlohmann::json>, std::string> moveCall(const nlohmann::json& req) {
    asAgent(gamma);
    RunResult r = env->run(binPath("rc-probe"), {"--config-dir", gamma.dev.dir, "call", "alpha", "xd-move", req.dump()},
                           {}, 300s);
    return {linesOf(r.out), r.err};
  }
  static std::vector<nlohmann::json> linesOf(const std::string& out) {
    std::vector<nlohmann::json> v;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);)
      if (auto j = base::jsonParse(l)) v.push_back(*j);
    return v;
  }
  static std::string steps(const std::vector<nlohmann::json>& lines) {
    std::string s;
    for (const auto& l : lines)
      if (l.contains("step")) s += l["step"].value("step", "") + "/" + l["step"].value("state", "") + " ";
    return s;
  }
  // The id of alpha's live broker session running the session id.
  std::string liveOn(const Side& s, const std::string& of) {
    std::string id;
    eventually(
        [&] {
          RunResult ls = remote(gamma, {"xd", "ls", s.dev.dir == alpha.dev.dir ? "alpha" : "beta", "--json"});
          auto v = base::jsonParse(ls.out);
          if (!v) return false;
          for (const auto& d : (*v)["devices"])
            for (const auto& row : d["sessions"])
              if (row.value("sid", "") == of && row.value("state", "") == "running") id = row.value("id", "");
          return !id.empty();
        },
        kAgentWait);
    return id;
  }
  nlohmann::json savedJob(const std::string& job) {
    auto v = base::jsonParse(fileText(jobPath(job)));
    return v ? *v : nlohmann::json();
  }
  static std::string tmpLeft(const Side& s) {
    std::string left;
    for (const auto& e : fs::directory_iterator(s.tmp))
      if (base::hasPrefix(e.path().filename().string(), "vxm-xd-")) left += e.path().filename().string() + " ";
    return left;
  }
};

constexpr const char* kJobA = "00112233445566778899aabbccddeeff";

// A job of alpha's saved in phase "went" for the session `sid` in `work`, moving to beta.
std::string wentJob(const std::string& job, const std::string& sid, const std::string& work, const std::string& peer,
                    const std::string& to) {
  nlohmann::json info = {{"provider", "claude"}, {"sid", sid}, {"cwd", work}, {"running", false}};
  nlohmann::json exp = {{"info", info},
                        {"man", {{"kind", "agent"}, {"id", ""}, {"title", "t"}, {"move", job}, {"two_phase", true}}},
                        {"state", "/etc/passwd"},
                        {"tmp", "/etc"}};
  int64_t at = static_cast<int64_t>(std::time(nullptr)) - 5;
  nlohmann::json line = {{"step", {{"t", "move"}, {"step", "resume"}, {"n", 6}, {"of", 7}, {"state", "run"}}}};
  return nlohmann::json{{"job", job}, {"phase", "went"}, {"peer", peer}, {"to", to},     {"to_name", "beta"},
                        {"exp", exp}, {"lines", {line}}, {"at", at},     {"started", at}}
      .dump();
}

TEST_F(XdMoveTest, RefusalsOfTheMoveService) {
  upAgent(alpha);
  upAgent(gamma);
  nlohmann::json meta = {{"provider", "claude"}, {"sid", "s1"}, {"cwd", "/w"}};
  struct {
    nlohmann::json req;
    std::string error;
  } cases[] = {
      {{{"job", std::string(15, 'a')}, {"meta", meta}, {"to", idOf(beta)}}, "bad move id"},
      {{{"job", std::string(65, 'a')}, {"meta", meta}, {"to", idOf(beta)}}, "bad move id"},
      {{{"job", "0123456789abcdefghij0123456789ab"}, {"meta", meta}, {"to", idOf(beta)}}, "bad move id"},
      {{{"job", kJobA}, {"meta", meta}, {"to", idOf(alpha)}}, "it is on alpha already"},
      {{{"job", kJobA}, {"to", idOf(beta)}},
       "no such move on this computer (it may have restarted); see where the session is with vxm xd ls"},
      {{{"job", kJobA}, {"meta", meta}, {"to", "nobody"}}, "no such device in this group"},
      {{{"job", kJobA}, {"meta", {{"provider", 5}, {"sid", "s1"}}}, {"to", idOf(beta)}},
       "only an agent session moves this way"},
      {{{"job", kJobA}, {"meta", "claude"}, {"to", idOf(beta)}}, "only an agent session moves this way"},
  };
  for (const auto& c : cases) {
    auto [lines, err] = moveCall(c.req);
    EXPECT_NE(err.find("\"error\":\"" + c.error + "\""), std::string::npos) << c.req.dump() << "\n" << err;
    EXPECT_TRUE(lines.empty()) << c.req.dump();
  }
  EXPECT_FALSE(exists(jobPath(kJobA)));
  // Refused once the job runs: the export cannot be prepared, and its failure says where the session is.
  constexpr const char* kJobB = "ffeeddccbbaa99887766554433221100";
  struct {
    nlohmann::json req;
    std::string error;
  } failed[] = {
      {{{"job", kJobB}, {"meta", {{"provider", "claude"}, {"sid", "s1"}, {"cwd", "w"}}}, {"to", idOf(beta)}},
       "bad move manifest; the session runs on " + plat::hostName() + " again"},
  };
  for (const auto& c : failed) {
    auto [lines, err] = moveCall(c.req);
    ASSERT_FALSE(lines.empty()) << c.req.dump() << "\n" << err;
    EXPECT_EQ(lines.back().value("done", false), true) << lines.back().dump();
    EXPECT_EQ(lines.back().value("ok", true), false) << lines.back().dump();
    EXPECT_EQ(lines.back().value("error", ""), c.error) << lines.back().dump();
  }
  // The connector keeps serving.
  EXPECT_EQ(call(gamma.dev, {"alpha", "ping"}, "x").out, "x");
}

TEST_F(XdMoveTest, AMoveRunsTheSessionOnTheTargetOnly) {
  if (!sessionLiveOnAlpha()) return;

  auto [lines, err] = moveCall({{"job", kJobA}, {"id", live}, {"to", idOf(beta)}, {"beat", true}});
  ASSERT_FALSE(lines.empty()) << err;
  const nlohmann::json last = lines.back();
  EXPECT_EQ(last.value("done", false), true) << last.dump();
  ASSERT_EQ(last.value("ok", false), true) << last.dump();
  EXPECT_EQ(last.value("to", ""), "beta");
  EXPECT_EQ(last["result"].value("kind", ""), "agent");
  EXPECT_EQ(last["result"].value("cwd", ""), beta.home + "/Vexmoor Lifted/R");
  std::string st = steps(lines);
  for (std::string_view want : {"stop/run stop/done snapshot/done send/run ", "send/done ", "place/done ",
                                "transcript/done ", "resume/run resume/done commit/done "})
    EXPECT_NE(st.find(want), std::string::npos) << want << "\n" << st;
  EXPECT_EQ(lines.front().value("beat", false), true);

  auto saved = savedJob(kJobA);
  EXPECT_EQ(saved.value("phase", ""), "done");
  ASSERT_TRUE(saved["lines"].is_array());
  EXPECT_EQ(saved["lines"].back().value("ok", false), true);
  for (const auto& l : saved["lines"]) EXPECT_FALSE(l.contains("beat"));
  EXPECT_EQ(saved.value("req_id", ""), live);
  EXPECT_EQ(saved["sess"].value("sid", ""), sid);
  EXPECT_TRUE(resumedOn(beta, sid, 0));
  EXPECT_EQ(starts(beta).size(), 1u);
  EXPECT_EQ(git(R, {"rev-parse", "HEAD"}), headBefore);
  EXPECT_EQ(git(R, {"status", "--porcelain"}), statusBefore);
  EXPECT_TRUE(audited(alpha.dev, "moved"));

  // A client that attaches again reads the same lines from the first, and nothing starts again.
  auto [again, err2] = moveCall({{"job", kJobA}, {"to", idOf(beta)}});
  std::erase_if(lines, [](const nlohmann::json& l) { return l.contains("beat"); });
  ASSERT_EQ(again.size(), lines.size()) << err2;
  EXPECT_EQ(again.back(), last);
  // Another device's "go" for the move is not heard.
  RunResult go = call(gamma.dev, {"beta", "xd-move-go", nlohmann::json{{"job", kJobA}}.dump()});
  EXPECT_NE(go.err.find("no such move here"), std::string::npos) << go.err;
  EXPECT_EQ(starts(beta).size(), 1u);
  EXPECT_EQ(tmpLeft(alpha), "");
}

TEST_F(XdMoveTest, AClientKilledAfterTheSendLeavesTheJobToEndByItself) {
  if (!sessionLiveOnAlpha()) return;

  std::ofstream(beta.home + "/hold").close();
  auto mv = startMove({{"job", kJobA}, {"id", live}, {"to", idOf(beta)}});
  ASSERT_TRUE(mv);
  ASSERT_TRUE(eventually([&] { return exists(beta.home + "/hold.held"); }, kAgentWait)) << mv->err();
  mv->signal(plat::sigKill);
  (void)mv->wait(60s);
  fs::remove(beta.home + "/hold");
  ASSERT_TRUE(eventually([&] { return savedJob(kJobA).value("phase", "") == "done"; }, kAgentWait));
  auto saved = savedJob(kJobA);
  EXPECT_EQ(saved["lines"].back().value("ok", false), true) << saved.dump();
  EXPECT_TRUE(resumedOn(beta, sid, 0));
  EXPECT_EQ(starts(beta).size(), 1u);
}

TEST_F(XdMoveTest, AJobSavedAfterGoAsksTheTargetsSessionList) {
  upAgent(beta);
  upAgent(gamma);
  // A session that runs on beta, as after a move whose answer alpha never heard.
  std::string work = beta.home + "/W";
  fs::create_directories(work);
  RunResult r = remote(gamma, {"xd", "start", "beta", "claude", "--cwd", work, "--json"});
  ASSERT_EQ(r.exit.code, 0) << r.err;
  ASSERT_EQ(remote(gamma, {"xd", "send", "beta", "p1", "hello"}).exit.code, 0);
  std::string sid = sidOn(beta);
  ASSERT_FALSE(sid.empty());

  // alpha's saved jobs in phase "went": one for that session, one for a session beta does not run.
  auto went = [&](const std::string& job, const std::string& s) {
    return wentJob(job, s, work, idOf(gamma), idOf(beta));
  };
  std::string runs = std::string(32, '1'), gone = std::string(32, '2');
  fs::create_directories(folder(alpha.dev) + "/moves");
  std::ofstream(jobPath(runs)) << went(runs, sid);
  std::ofstream(jobPath(gone)) << went(gone, "not-" + sid);
  upAgent(alpha);

  auto [lines, err] = moveCall({{"job", runs}, {"to", idOf(beta)}});
  ASSERT_FALSE(lines.empty()) << err;
  EXPECT_EQ(lines.back().value("ok", false), true) << lines.back().dump();
  EXPECT_EQ(lines.back()["result"].value("sid", ""), sid);
  EXPECT_EQ(lines.back()["result"].value("id", ""), "p1");
  std::string all = nlohmann::json(lines).dump();
  EXPECT_NE(all.find(" restarted during the move; asking beta whether it started the session"), std::string::npos)
      << all;

  auto [other, err2] = moveCall({{"job", gone}, {"to", idOf(beta)}});
  ASSERT_FALSE(other.empty()) << err2;
  std::string text = other.back().value("error", "");
  EXPECT_EQ(other.back().value("ok", true), false);
  EXPECT_NE(text.find("no such move here; the session runs on "), std::string::npos) << text;
  // The export's paths lay outside a move's folder: nothing there was touched.
  EXPECT_TRUE(fs::exists("/etc/passwd"));
  EXPECT_EQ(starts(beta).size(), 1u);
}

TEST_F(XdMoveTest, ASourceKilledWhileBundlingRunsTheSessionThereAgain) {
  env->set("GIT_HOLD_CMD", "bundle");
  if (!sessionLiveOnAlpha()) return;
  size_t before = starts(alpha).size();

  std::ofstream(alpha.home + "/hold").close();
  auto mv = startMove({{"job", kJobA}, {"id", live}, {"to", idOf(beta)}});
  ASSERT_TRUE(mv);
  ASSERT_TRUE(eventually([&] { return exists(alpha.home + "/hold.held"); }, kAgentWait)) << mv->err();
  EXPECT_EQ(savedJob(kJobA).value("phase", ""), "stop");
  ASSERT_TRUE(killConnector(alpha));
  fs::remove(alpha.home + "/hold");
  (void)mv->wait(60s);

  // What the next start finds beside the job: a misnamed file, finished jobs of 31 and 29 minutes.
  std::string moves = folder(alpha.dev) + "/moves/";
  auto done = [](const std::string& job, int64_t ago) {
    int64_t at = static_cast<int64_t>(std::time(nullptr)) - ago;
    return nlohmann::json{{"job", job}, {"phase", "done"},   {"peer", "p"},
                          {"to", "t"},  {"to_name", "beta"}, {"lines", {{{"done", true}, {"ok", true}}}},
                          {"at", at},   {"started", at}}
        .dump();
  };
  std::string old = std::string(32, 'b'), young = std::string(32, 'c');
  std::ofstream(moves + old + ".json") << done(old, 31 * 60);
  std::ofstream(moves + young + ".json") << done(young, 29 * 60);
  std::ofstream(moves + "x.json") << done(std::string(32, 'd'), 60);

  connectorOn(alpha);
  auto [lines, err] = moveCall({{"job", kJobA}, {"to", idOf(beta)}});
  ASSERT_FALSE(lines.empty()) << err;
  std::string text = lines.back().value("error", "");
  EXPECT_EQ(lines.back().value("ok", true), false);
  EXPECT_NE(text.find(" restarted during the move; the session runs on "), std::string::npos) << text;
  EXPECT_TRUE(base::hasSuffix(text, " again")) << text;
  EXPECT_NE(steps(lines).find("stop/run stop/fail"), std::string::npos) << steps(lines);
  EXPECT_TRUE(resumedOn(alpha, sid, before));
  EXPECT_TRUE(starts(beta).empty());
  EXPECT_FALSE(fs::exists(beta.home + "/Vexmoor Lifted"));
  EXPECT_EQ(git(R, {"rev-parse", "HEAD"}), headBefore);
  EXPECT_EQ(git(R, {"status", "--porcelain"}), statusBefore);
  EXPECT_TRUE(audited(alpha.dev, "move-rolled-back"));
  EXPECT_FALSE(exists(moves + old + ".json"));
  EXPECT_FALSE(exists(moves + "x.json"));
  EXPECT_TRUE(exists(moves + young + ".json"));
  EXPECT_EQ(tmpLeft(alpha), "");
}

TEST_F(XdMoveTest, ASourceKilledWhileTheTargetPlacesSendsAgainAndSucceeds) {
  if (!sessionLiveOnAlpha()) return;

  std::ofstream(beta.home + "/hold").close();
  auto mv = startMove({{"job", kJobA}, {"id", live}, {"to", idOf(beta)}});
  ASSERT_TRUE(mv);
  ASSERT_TRUE(eventually([&] { return exists(beta.home + "/hold.held"); }, kAgentWait)) << mv->err();
  EXPECT_EQ(savedJob(kJobA).value("phase", ""), "send");
  ASSERT_TRUE(killConnector(alpha));
  (void)mv->wait(60s);
  connectorOn(alpha);
  fs::remove(beta.home + "/hold");

  auto [lines, err] = moveCall({{"job", kJobA}, {"to", idOf(beta)}});
  ASSERT_FALSE(lines.empty()) << err;
  EXPECT_EQ(lines.back().value("ok", false), true) << lines.back().dump() << "\n" << steps(lines);
  EXPECT_NE(steps(lines).find("send/run send/done"), std::string::npos) << steps(lines);
  EXPECT_TRUE(resumedOn(beta, sid, 0));
  EXPECT_EQ(starts(beta).size(), 1u);
  EXPECT_EQ(savedJob(kJobA).value("phase", ""), "done");
  EXPECT_EQ(git(R, {"rev-parse", "HEAD"}), headBefore);
  EXPECT_EQ(git(R, {"status", "--porcelain"}), statusBefore);
  EXPECT_EQ(tmpLeft(alpha), "");
}

TEST_F(XdMoveTest, ATargetKilledWhilePlacingAndStillDownRollsBack) {
  if (!sessionLiveOnAlpha()) return;
  size_t before = starts(alpha).size();

  std::ofstream(beta.home + "/hold").close();
  auto mv = startMove({{"job", kJobA}, {"id", live}, {"to", idOf(beta)}});
  ASSERT_TRUE(mv);
  ASSERT_TRUE(eventually([&] { return exists(beta.home + "/hold.held"); }, kAgentWait)) << mv->err();
  ASSERT_TRUE(killConnector(beta));
  fs::remove(beta.home + "/hold");
  auto ended = mv->wait(300s);
  EXPECT_EQ(ended.code, 0) << mv->err();
  auto lines = linesOf(mv->out());
  ASSERT_FALSE(lines.empty()) << mv->err();
  std::string text = lines.back().value("error", "");
  EXPECT_TRUE(base::hasPrefix(text, "beta: ")) << text;
  EXPECT_NE(text.find(" times in "), std::string::npos) << text;
  EXPECT_NE(text.find("; the session runs on "), std::string::npos) << text;
  EXPECT_NE(nlohmann::json(lines).dump().find("did not answer ("), std::string::npos);
  EXPECT_TRUE(resumedOn(alpha, sid, before));
  EXPECT_EQ(git(R, {"rev-parse", "HEAD"}), headBefore);
  EXPECT_EQ(git(R, {"status", "--porcelain"}), statusBefore);
  EXPECT_EQ(savedJob(kJobA).value("phase", ""), "done");
}

TEST_F(XdMoveTest, ACopiedTranscriptOnTheTargetIsNoProofThatItRuns) {
  upAgent(beta);
  upAgent(gamma);
  // What a target that died after "went" leaves: the conversation in place, fresh, and nothing
  // running it.
  const std::string sid = "0a1b2c3d-0000-4000-8000-00000000e001";
  std::string work = beta.home + "/W";
  fs::create_directories(work);
  std::string key = work;
  for (char& ch : key)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '-';
  fs::create_directories(beta.home + "/.claude/projects/" + key);
  std::ofstream(beta.home + "/.claude/projects/" + key + "/" + sid + ".jsonl")
      << nlohmann::json{{"type", "user"},
                        {"sessionId", sid},
                        {"cwd", work},
                        {"message", {{"role", "user"}, {"content", "hello"}}}}
             .dump()
      << "\n";
  bool adopted = eventually(
      [&] {
        auto v = base::jsonParse(remote(gamma, {"xd", "ls", "beta", "--json"}).out);
        if (!v) return false;
        for (const auto& d : (*v)["devices"])
          for (const auto& row : d["sessions"])
            if (row.value("sid", "") == sid && row.value("state", "") == "running") return true;
        return false;
      },
      kAgentWait);
  ASSERT_TRUE(adopted) << "beta does not list the copied transcript";

  std::string job = std::string(32, '3');
  fs::create_directories(folder(alpha.dev) + "/moves");
  std::ofstream(jobPath(job)) << wentJob(job, sid, work, idOf(gamma), idOf(beta));
  upAgent(alpha);
  auto [lines, err] = moveCall({{"job", job}, {"to", idOf(beta)}});
  ASSERT_FALSE(lines.empty()) << err;
  EXPECT_EQ(lines.back().value("ok", true), false) << lines.back().dump();
  EXPECT_EQ(nlohmann::json(lines).dump().find("running on beta"), std::string::npos) << nlohmann::json(lines).dump();
  EXPECT_TRUE(starts(beta).empty());
}

TEST_F(XdMoveTest, ASecondMoveOfOneSessionIsRefusedWhileTheFirstRuns) {
  env->set("GIT_HOLD_CMD", "bundle");
  if (!sessionLiveOnAlpha()) return;
  std::ofstream(alpha.home + "/hold").close();
  auto first = startMove({{"job", kJobA}, {"id", live}, {"to", idOf(beta)}});
  ASSERT_TRUE(first);
  ASSERT_TRUE(eventually([&] { return exists(alpha.home + "/hold.held"); }, kAgentWait)) << first->err();

  // The person pressed Ctrl-C and tried again: another job for the same session.
  const std::string jobB = "ffeeddccbbaa99887766554433221100";
  auto [lines, err] = moveCall({{"job", jobB}, {"id", live}, {"to", idOf(beta)}});
  EXPECT_TRUE(lines.empty()) << nlohmann::json(lines).dump();
  EXPECT_NE(err.find("a move of this session to beta is already under way (job " + std::string(kJobA) +
                     "); see where it runs with vxm xd ls"),
            std::string::npos)
      << err;
  EXPECT_FALSE(exists(jobPath(jobB)));
  // A lift of it is refused the same way.
  RunResult lift = call(gamma.dev, {"alpha", "lift-export", nlohmann::json{{"id", live}}.dump()});
  EXPECT_NE(lift.err.find("is already under way (job " + std::string(kJobA) + ")"), std::string::npos) << lift.err;

  fs::remove(alpha.home + "/hold");
  ASSERT_EQ(first->wait(300s).code, 0) << first->err();
  auto done = linesOf(first->out());
  ASSERT_FALSE(done.empty());
  EXPECT_EQ(done.back().value("ok", false), true) << done.back().dump();
  EXPECT_TRUE(resumedOn(beta, sid, 0));
  EXPECT_EQ(starts(beta).size(), 1u);
}

TEST_F(XdMoveTest, ASessionMovedAwayIsNotAdoptedAfterARestart) {
  if (!sessionLiveOnAlpha()) return;
  auto [lines, err] = moveCall({{"job", kJobA}, {"id", live}, {"to", idOf(beta)}});
  ASSERT_FALSE(lines.empty()) << err;
  ASSERT_EQ(lines.back().value("ok", false), true) << lines.back().dump();
  ASSERT_TRUE(killConnector(alpha));
  connectorOn(alpha);
  // Listed where it runs, and on alpha not as running.
  EXPECT_FALSE(liveOn(beta, sid).empty());
  RunResult ls = remote(gamma, {"xd", "ls", "alpha", "--json"});
  auto v = base::jsonParse(ls.out);
  ASSERT_TRUE(v) << ls.out << ls.err;
  for (const auto& d : (*v)["devices"])
    for (const auto& row : d["sessions"])
      EXPECT_FALSE(row.value("sid", "") == sid && row.value("state", "") == "running") << row.dump();
}

// The person's client, gamma, runs `vxm xd move`: the job lives on alpha and gamma only follows
// it, so a lost stream, a restart of alpha or the client's own end never stops it.
class XdMoveClientTest : public XdMoveTest {
 protected:
  void SetUp() override {
    XdMoveTest::SetUp();
    // beta is signed in to Claude Code, so the client's sign-in check lets the move go.
    std::ofstream(beta.home + "/.claude.json") << R"({"oauthAccount":{"emailAddress":"me@example.com"}})";
    bool up = sessionLiveOnAlpha();
    if (!IsSkipped()) ASSERT_TRUE(up);
  }
  std::vector<std::string> moveArgs(const std::string& to, const std::vector<std::string>& more) {
    std::vector<std::string> args = {"--config-dir", gamma.dev.dir, "xd", "move", "alpha", live, "--to", to, "--json"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  RunResult move(const std::string& to, const std::vector<std::string>& more = {}) {
    asAgent(gamma);
    return env->run(binPath("vxm"), moveArgs(to, more), {}, 300s);
  }
  std::unique_ptr<vxmtest::Child> startClient(const std::string& to, const std::vector<std::string>& more = {}) {
    asAgent(gamma);
    auto c = env->start(binPath("vxm"), moveArgs(to, more));
    EXPECT_TRUE(c) << c.error().text();
    return c ? std::move(*c) : nullptr;
  }
  // The one job alpha keeps.
  nlohmann::json onlyJob() {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder(alpha.dev) + "/moves", ec))
      if (e.path().extension() == ".json")
        if (auto v = base::jsonParse(fileText(e.path().string())); v && v->is_object()) return *v;
    return nlohmann::json();
  }
  // "STEP/STATE " for each step line the client wrote on stderr.
  static std::string stepsOf(const std::string& err) {
    std::string out;
    std::istringstream in(err);
    for (std::string l; std::getline(in, l);)
      if (auto v = base::jsonParse(l); v && v->is_object() && v->value("t", "") == "move")
        out += v->value("step", "") + "/" + v->value("state", "") + " ";
    return out;
  }
  void unchangedOnAlpha() {
    EXPECT_EQ(git(R, {"rev-parse", "HEAD"}), headBefore);
    EXPECT_EQ(git(R, {"status", "--porcelain"}), statusBefore);
  }
};

TEST_F(XdMoveClientTest, AMoveFromAThirdDeviceWithTheFirstDialLost) {
  if (IsSkipped()) return;
  // The relay loses the first dial to alpha and would keep it long after the move.
  relay({{"accept_wait_ms", 60000}, {"device", idOf(alpha)}, {"hold", 1}});
  auto c = startClient("beta");
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->waitErr("\"step\":\"stop\"", kAgentWait)) << c->err();
  auto x = c->wait(300s);
  relay({{"accept_wait_ms", 10000}, {"device", idOf(alpha)}, {"hold", 0}});
  ASSERT_EQ(x.code, 0) << c->err();
  auto out = base::jsonParse(c->out());
  ASSERT_TRUE(out && out->is_object()) << c->out();
  EXPECT_EQ((*out)["result"].value("kind", ""), "agent");
  EXPECT_EQ((*out)["result"].value("cwd", ""), beta.home + "/Vexmoor Lifted/R");
  EXPECT_TRUE((*out)["notes"].is_array());
  EXPECT_TRUE((*out)["ms"].is_number_integer());
  EXPECT_EQ((*out)["to"], "beta");
  std::string st = stepsOf(c->err());
  for (const char* name : {"stop", "snapshot", "send", "place", "transcript", "resume", "commit"})
    EXPECT_NE(st.find(std::string(name) + "/done"), std::string::npos) << name << "\n" << st;
  // Every line once, beats never.
  EXPECT_EQ(st.find("commit/done"), st.rfind("commit/done")) << st;
  EXPECT_EQ(c->err().find("beat"), std::string::npos) << c->err();
  auto job = onlyJob();
  EXPECT_EQ(job.value("phase", ""), "done");
  ASSERT_TRUE(job["lines"].is_array() && !job["lines"].empty()) << job.dump();
  EXPECT_EQ(job["lines"].back().value("done", false), true);
  EXPECT_EQ(job["lines"].back().value("ok", false), true);
  EXPECT_TRUE(resumedOn(beta, sid, 0));
  EXPECT_EQ(starts(beta).size(), 1u);
  RunResult ls = remote(gamma, {"xd", "ls", "alpha", "--json"});
  EXPECT_EQ(ls.out.find("\"state\":\"running\""), std::string::npos) << ls.out;
  unchangedOnAlpha();

  // Back to alpha in the text form: the first step's start and every other step line, then the
  // new session and its folder.
  std::string there = liveOn(beta, sid);
  ASSERT_FALSE(there.empty());
  RunResult back = remote(gamma, {"xd", "move", "beta", there, "--to", "alpha", "--no-login-check"});
  ASSERT_EQ(back.exit.code, 0) << back.err;
  EXPECT_TRUE(base::hasPrefix(back.out, "Moved to alpha as p")) << back.out;
  EXPECT_NE(back.out.find(" in " + R + ". Open it: vxm xd attach alpha p"), std::string::npos) << back.out;
  EXPECT_TRUE(base::hasPrefix(back.err, "vxm: 1/7 stop run stopping it on ")) << back.err;
  EXPECT_EQ(back.err.find("send run"), std::string::npos) << back.err;
  EXPECT_NE(back.err.find("vxm: 7/7 commit done running on alpha\n"), std::string::npos) << back.err;
  EXPECT_TRUE(resumedOn(alpha, sid, 0));
  unchangedOnAlpha();
}

TEST_F(XdMoveClientTest, FailuresSayTheSessionRunsOnAlphaAgain) {
  if (IsSkipped()) return;
  // gamma has no claude: its refusal comes back through the job.
  size_t before = starts(alpha).size();
  RunResult r = move("gamma", {"--no-login-check"});
  EXPECT_EQ(r.exit.code, 1) << r.out;
  std::string last = r.err.substr(r.err.rfind("vxm: "));
  EXPECT_TRUE(base::hasPrefix(last, "vxm: claude is not installed on this device; the session runs on ")) << r.err;
  EXPECT_TRUE(base::hasSuffix(base::trimSpace(last), " again")) << r.err;
  EXPECT_TRUE(resumedOn(alpha, sid, before));
  EXPECT_FALSE(fs::exists(gamma.home + "/Vexmoor Lifted"));
  live = liveOn(alpha, sid);
  ASSERT_FALSE(live.empty());

  // beta's connector stopped: tried for a while, then the session runs on alpha again.
  ASSERT_TRUE(killConnector(beta));
  before = starts(alpha).size();
  r = move("beta", {"--no-login-check"});
  EXPECT_EQ(r.exit.code, 1) << r.out;
  last = std::string(base::trimSpace(r.err.substr(r.err.rfind("vxm: "))));
  EXPECT_TRUE(base::hasPrefix(last, "vxm: beta: ")) << r.err;
  size_t tried = last.find(" (tried ");
  ASSERT_NE(tried, std::string::npos) << last;
  EXPECT_NE(last.find(" times in ", tried), std::string::npos) << last;
  EXPECT_NE(last.find("s); the session runs on ", tried), std::string::npos) << last;
  EXPECT_TRUE(base::hasSuffix(last, " again")) << last;
  EXPECT_NE(stepsOf(r.err).find("send/run"), std::string::npos) << r.err;
  EXPECT_TRUE(resumedOn(alpha, sid, before));
  unchangedOnAlpha();
}

TEST_F(XdMoveClientTest, AClientKilledAfterSendLeavesTheJobToEndByItself) {
  if (IsSkipped()) return;
  auto c = startClient("beta");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->waitErr("\"step\":\"send\"", kAgentWait)) << c->err();
  c->signal(plat::sigKill);
  (void)c->wait(60s);
  ASSERT_TRUE(eventually([&] { return onlyJob().value("phase", "") == "done"; }, kAgentWait)) << onlyJob().dump();
  auto job = onlyJob();
  EXPECT_EQ(job["lines"].back().value("ok", false), true) << job.dump();
  EXPECT_TRUE(resumedOn(beta, sid, 0));
  unchangedOnAlpha();
}

TEST_F(XdMoveClientTest, TheClientFollowsTheJobThroughARestartOfAlpha) {
  if (IsSkipped()) return;
  std::ofstream(beta.home + "/hold").close();
  auto c = startClient("beta");
  ASSERT_TRUE(c);
  ASSERT_TRUE(eventually([&] { return exists(beta.home + "/hold.held"); }, kAgentWait)) << c->err();
  ASSERT_TRUE(killConnector(alpha));
  connectorOn(alpha);
  fs::remove(beta.home + "/hold");
  auto x = c->wait(300s);
  ASSERT_EQ(x.code, 0) << c->err();
  auto out = base::jsonParse(c->out());
  ASSERT_TRUE(out && out->is_object()) << c->out();
  EXPECT_EQ((*out)["result"].value("kind", ""), "agent");
  // The replayed lines of the first attach are not reported again.
  std::string st = stepsOf(c->err());
  EXPECT_EQ(st.find("stop/run"), st.rfind("stop/run")) << st;
  EXPECT_TRUE(resumedOn(beta, sid, 0));
  EXPECT_EQ(starts(beta).size(), 1u);
  unchangedOnAlpha();
}

}  // namespace

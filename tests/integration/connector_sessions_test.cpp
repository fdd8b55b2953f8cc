// Terminals, jobs, the local session daemon and the session list that B's connector serves to
// A end to end: A's rc-probe carries typed frames over its pipes, the terminals are real
// pseudo terminals with /bin/sh, and the local daemon is a small Python server on a socket.
#include <optional>

#include "harness/proctree.h"
#include "plat/signals.h"
#include "rc_world.h"

namespace {

using namespace rcworld;

// The typed frames of a byte stream; a cut last frame is left out.
std::vector<std::pair<char, std::string>> framesOf(const std::string& b) {
  std::vector<std::pair<char, std::string>> out;
  size_t at = 0;
  while (b.size() - at >= 5) {
    uint32_t n = 0;
    for (int i = 1; i <= 4; i++) n = (n << 8) | static_cast<unsigned char>(b[at + i]);
    if (b.size() - at - 5 < n) break;
    out.emplace_back(b[at], b.substr(at + 5, n));
    at += 5 + n;
  }
  return out;
}

std::string typed(char t, std::string_view p) {
  std::string b(1, t);
  auto n = static_cast<uint32_t>(p.size());
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<char>((n >> shift) & 0xff));
  b.append(p);
  return b;
}

// What one stream of frames carried of one type, joined.
std::string joined(const std::string& b, char t) {
  std::string out;
  for (auto& [type, p] : framesOf(b))
    if (type == t) out += p;
  return out;
}

std::optional<std::string> exitOf(const std::string& b) {
  for (auto& [type, p] : framesOf(b))
    if (type == 'x') return p;
  return std::nullopt;
}

// A local socket server at argv[1] that serves each connection with the `serve` written
// before it, on a thread of its own.
constexpr const char* kLocalServer = R"(
import os, socket, sys, threading
path = sys.argv[1]
try: os.unlink(path)
except FileNotFoundError: pass
srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
srv.bind(path); srv.listen(8)
print('ready', flush=True)
while True:
    c, _ = srv.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
)";

// A local session daemon: HELLO, then LIST with three sessions announced and two sent before
// it hangs up; ECHO lines come back, and the end of a caller's input gets "BYE" before the close.
constexpr const char* kFakeVxmd = R"(
def serve(c):
    f = c.makefile('rwb', buffering=0)
    for line in f:
        w = line.split()
        if not w: continue
        if w[0] == b'HELLO': f.write(b'OK proto=1\n')
        elif w[0] == b'LIST':
            f.write(b'OK n=3\n')
            f.write(b'SESSION id=s1 title=first state=running last=7 attached=2\n')
            f.write(b'SESSION id=s2 title= name=main state=idle last=x\n')
            break
        elif w[0] == b'ECHO': f.write(line)
    else:
        f.write(b'BYE\n')
    c.close()
)";

// The desktop app's agent-session socket: "list" gives one tab, "attach" shows the tab's
// output, sends back each size frame and the keys as output, "INT" for an interrupt, and ends
// with the exit frame after the keys "bye".
constexpr const char* kFakeXd = R"(
import json, struct
def frame(t, p): return t + struct.pack('>I', len(p)) + p
def exact(f, n):
    b = f.read(n)
    return b if b and len(b) == n else None
def serve(c):
    f = c.makefile('rwb', buffering=0)
    req = json.loads(f.readline())
    if req.get('op') == 'list':
        f.write(json.dumps({'ok': True, 'sessions': [{'id': 't1', 'kind': 'claude', 'provider': 'claude',
            'title': 'A tab', 'state': 'running', 'last': 5, 'attached': 0}, 'not a row']}).encode() + b'\n')
    elif req.get('op') == 'attach' and req.get('id') == 't1':
        f.write(json.dumps({'ok': True, 'id': 't1'}).encode() + b'\n' + frame(b'd', b'tab output\r\n'))
        while True:
            h = exact(f, 5)
            if h is None: break
            p = exact(f, struct.unpack('>I', h[1:])[0]) if struct.unpack('>I', h[1:])[0] else b''
            t = h[:1]
            if t == b'w' or t == b'd': f.write(frame(b'd', p))
            if t == b'i': f.write(frame(b'd', b'INT'))
            if t == b'd' and p == b'bye':
                f.write(frame(b'x', b'0'))
                break
    else:
        f.write(b'{"ok":false,"error":"no tab here"}\n')
    c.close()
)";

class SessionsTest : public ConnectorWorld {
 protected:
  void SetUp() override {
    ConnectorWorld::SetUp();
    a = device("a");
    b = device("b");
    groupOf(a, {&b});
  }

  std::unique_ptr<vxmtest::Child> open(const std::string& svc, const nlohmann::json& req) {
    env->set("VXM_MACHINE_ID", a.machine);
    auto child = env->start(binPath("rc-probe"), {"--config-dir", a.dir, "call", "beta", svc, req.dump()});
    EXPECT_TRUE(child) << child.error().text();
    if (!child) return nullptr;
    EXPECT_TRUE((*child)->waitErr("\n", 60s)) << (*child)->err();
    return std::move(*child);
  }

  static nlohmann::json replyLine(vxmtest::Child& c) {
    std::string e = c.err();
    return base::jsonParse(e.substr(0, e.find('\n'))).value_or(nlohmann::json());
  }

  // Whether the 'd' frames of a viewer's stream carry `text`. A viewer may get tens of
  // megabytes: each look reads only what came since the last, keeping a frame not yet whole and
  // the tail a match could straddle, so the looking does not compete with the stream it waits for.
  static bool shows(vxmtest::Child& c, const std::string& text, std::chrono::milliseconds within = 60s) {
    size_t taken = 0;
    std::string pending, tail;
    return eventually(
        [&] {
          std::string more = c.outFrom(taken);
          taken += more.size();
          pending += more;
          std::string data = tail;
          size_t at = 0;
          while (pending.size() - at >= 5) {
            uint32_t n = 0;
            for (int i = 1; i <= 4; i++) n = (n << 8) | static_cast<unsigned char>(pending[at + i]);
            if (pending.size() - at - 5 < n) break;
            if (pending[at] == 'd') data.append(pending, at + 5, n);
            at += 5 + n;
          }
          pending.erase(0, at);
          if (data.find(text) != std::string::npos) return true;
          tail = data.size() >= text.size() ? data.substr(data.size() - text.size() + 1) : data;
          return false;
        },
        within);
  }

  // The reply of a request that is refused before any data.
  std::string refusal(const std::string& svc, const nlohmann::json& req) {
    RunResult r = call(a, {"beta", svc, req.dump()});
    EXPECT_EQ(r.exit.code, 1) << r.err;
    return replyOf(r).value("error", "");
  }

  nlohmann::json sessions() {
    RunResult r = call(a, {"beta", "sessions"});
    EXPECT_EQ(r.exit.code, 0) << r.err;
    return base::jsonParse(base::trimSpace(r.out)).value_or(nlohmann::json());
  }

  // The newest list line the relay got from the device; null before the first.
  nlohmann::json lastList(const std::string& id) {
    auto r = svc->get("/_dev/remote/relay");
    auto v = r ? base::jsonParse(r->body) : std::unexpected(r.error());
    nlohmann::json line;
    if (!v) return line;
    for (const auto& l : (*v)["devices"][id]["lines"]) {
      auto got = base::jsonParse(l.get<std::string>());
      if (got && (*got)["t"] == "sessions") line = *got;
    }
    return line;
  }

  // B's connector started with the rows in an extra row file, and its first list line.
  std::pair<std::unique_ptr<vxmtest::Child>, nlohmann::json> listed(const std::string& id, const nlohmann::json& rows,
                                                                    const std::string& file) {
    fs::create_directories(b.dir + "/remote/sessions.d");
    std::ofstream(b.dir + "/remote/sessions.d/" + file) << rows.dump();
    auto d = connector(b);
    nlohmann::json line;
    if (d)
      eventually([&] {
        line = lastList(id);
        return !line.is_null();
      });
    return {std::move(d), line};
  }

  // The row of one session in B's list; null when it is not there.
  nlohmann::json sessionRow(const std::string& id) {
    auto list = sessions();
    auto* row = list.is_object() ? rowOf(list["sessions"], id) : nullptr;
    return row ? *row : nlohmann::json();
  }

  static const nlohmann::json* rowOf(const nlohmann::json& list, const std::string& id) {
    for (const auto& row : list)
      if (row.value("id", "") == id) return &row;
    return nullptr;
  }

  Dev a, b;
};

TEST_F(SessionsTest, ATerminalOutlivesItsViewer) {
  auto d = connector(b);
  ASSERT_TRUE(d);
  auto v = open("term", {{"new", true}, {"argv", {"/bin/sh"}}, {"rows", 24}, {"cols", 80}});
  ASSERT_TRUE(v);
  EXPECT_EQ(replyLine(*v), nlohmann::json({{"ok", true}, {"id", "p1"}}));
  ASSERT_FALSE(v->write(typed('d', "echo m1; stty size\n")));
  EXPECT_TRUE(shows(*v, "m1\r\n24 80")) << v->out();
  ASSERT_FALSE(v->write(typed('w', R"({"Rows":30,"Cols":100})")));
  ASSERT_FALSE(v->write(typed('d', "echo m2; stty size\n")));
  EXPECT_TRUE(shows(*v, "m2\r\n30 100"));
  // Sizes out of range and frames of no known type change nothing.
  ASSERT_FALSE(v->write(typed('w', R"({"rows":1000,"cols":80})") + typed('w', "[1,2]") + typed('q', "??")));
  ASSERT_FALSE(v->write(typed('d', "echo m3; stty size\n")));
  EXPECT_TRUE(shows(*v, "m3\r\n30 100"));
  // An interrupt ends the running command well before its time.
  ASSERT_FALSE(v->write(typed('d', "sleep 300\n")));
  EXPECT_TRUE(eventually([&] { return !vxmtest::processesBelow(d->pid(), {"sleep", "300"}).empty(); }));
  ASSERT_FALSE(v->write(typed('i', "")));
  ASSERT_FALSE(v->write(typed('d', "echo m$((2+2))\n")));
  EXPECT_TRUE(shows(*v, "m4"));

  // Leaving the session leaves it running, listed as such.
  v->closeStdin();
  EXPECT_FALSE(v->wait(60s).timedOut);
  EXPECT_TRUE(eventually([&] {
    auto act = base::jsonParse(fileText(folder(b) + "/active.json"));
    if (!act) return false;
    for (const auto& row : (*act)["driving"])
      if (row["conn"] == "session-p1" && row["detached"] == true && row["svc"] == "session") return true;
    return false;
  }));
  auto list = sessions();
  EXPECT_FALSE(list.value("build", "").empty());
  auto* row = rowOf(list["sessions"], "p1");
  ASSERT_TRUE(row) << list.dump();
  EXPECT_EQ((*row)["kind"], "pty");
  EXPECT_EQ((*row)["state"], "running");
  EXPECT_EQ((*row)["title"], "sh");

  // Coming back shows what it printed; its end comes with its code, also to a later viewer.
  auto back = open("term", {{"id", "p1"}});
  ASSERT_TRUE(back);
  EXPECT_EQ(replyLine(*back)["ok"], true);
  EXPECT_TRUE(shows(*back, "m3\r\n30 100"));
  ASSERT_FALSE(back->write(typed('d', "echo bye; exit 7\n")));
  EXPECT_TRUE(eventually([&] { return exitOf(back->out()).has_value(); }, 60s)) << back->out();
  EXPECT_EQ(exitOf(back->out()).value_or(""), "7");
  EXPECT_FALSE(back->wait(60s).timedOut);
  auto later = open("term", {{"id", "p1"}, {"replay", 100}});
  ASSERT_TRUE(later);
  EXPECT_FALSE(later->wait(60s).timedOut);
  EXPECT_NE(joined(later->out(), 'd').find("bye"), std::string::npos);
  EXPECT_EQ(exitOf(later->out()).value_or(""), "7");
  EXPECT_TRUE(eventually([&] {
    for (const auto& l : audit(b))
      if (l["ev"] == "session-exit" && l["detail"] == "p1 code=7") return true;
    return false;
  }));
}

// Each key's echo goes out as it comes, and the output the keys start comes after them whole,
// in order and in frames a reader takes. A few pages of it, well past one key's answer: a viewer
// 512 chunks behind is let go, and a loaded machine's pty hands bulk output over in small reads.
TEST_F(SessionsTest, KeysComeBackOneByOneAndTheOutputAfterThemWhole) {
  auto d = connector(b);
  ASSERT_TRUE(d);
  auto v = open("term", {{"new", true},
                         {"argv",
                          {"/bin/sh", "-c",
                           "stty -icanon; echo ready; head -c 26 >/dev/null; seq 1 3000; "
                           "echo done-$((6*7))"}}});
  ASSERT_TRUE(v);
  ASSERT_TRUE(shows(*v, "ready\r\n")) << v->out();
  std::string keys;
  for (char k = 'a'; k <= 'z'; k++) {
    keys += k;
    ASSERT_FALSE(v->write(typed('d', std::string(1, k))));
    ASSERT_TRUE(shows(*v, "ready\r\n" + keys)) << joined(v->out(), 'd');
  }
  ASSERT_TRUE(shows(*v, "done-42")) << joined(v->out(), 'd').substr(0, 400);
  std::string want = "ready\r\n" + keys;
  for (int i = 1; i <= 3000; i++) want += std::to_string(i) + "\r\n";
  want += "done-42\r\n";
  std::string got = joined(v->out(), 'd');
  EXPECT_EQ(got.substr(0, want.size()), want);
  for (auto& [type, p] : framesOf(v->out())) EXPECT_LE(p.size(), 65536u);
}

// Keys a program leaves unread fill its terminal until it takes no more; its output goes on
// all the same, and the keys reach it once it reads them.
TEST_F(SessionsTest, KeysAProgramLeavesUnreadHoldUpNoOutput) {
  auto d = connector(b);
  ASSERT_TRUE(d);
  auto v = open("term", {{"new", true},
                         {"argv",
                          {"/bin/sh", "-c",
                           "stty -icanon -echo; echo ready; i=0; while [ $i -lt 200 ]; do echo line-$i; sleep 0.01; "
                           "i=$((i+1)); done; echo end-$((6*7)); head -c 64 >/dev/null; echo read-$((6*7))"}}});
  ASSERT_TRUE(v);
  ASSERT_TRUE(shows(*v, "ready\r\n")) << v->out();
  // More than a terminal holds, each piece the size of a key's.
  std::string keys;
  for (int i = 0; i < 1500; i++) keys += typed('d', std::string(60, static_cast<char>('a' + i % 26)));
  ASSERT_FALSE(v->write(keys));
  EXPECT_TRUE(shows(*v, "line-199\r\nend-42\r\n", 120s)) << joined(v->out(), 'd').substr(0, 400);
  EXPECT_TRUE(shows(*v, "read-42")) << joined(v->out(), 'd').substr(0, 400);
}

TEST_F(SessionsTest, TheSizeOfWhoeverTypesWins) {
  auto d = connector(b);
  ASSERT_TRUE(d);
  auto first = open("term", {{"new", true}, {"argv", {"/bin/sh"}}, {"rows", 24}, {"cols", 80}});
  ASSERT_TRUE(first);
  ASSERT_FALSE(first->write(typed('d', "echo t1; stty size\n")));
  ASSERT_TRUE(shows(*first, "t1\r\n24 80"));
  auto second = open("term", {{"id", "p1"}, {"rows", 40}, {"cols", 120}});
  ASSERT_TRUE(second);
  ASSERT_FALSE(second->write(typed('w', R"({"rows":41,"cols":121})")));
  // The first is still the one typing: its size stays, and both see the same output.
  ASSERT_FALSE(first->write(typed('d', "echo t2; stty size\n")));
  EXPECT_TRUE(shows(*first, "t2\r\n24 80"));
  EXPECT_TRUE(shows(*second, "t2\r\n24 80"));
  ASSERT_FALSE(second->write(typed('d', "echo t3; stty size\n")));
  EXPECT_TRUE(shows(*second, "t3\r\n41 121"));
  EXPECT_TRUE(shows(*first, "t3\r\n41 121"));
}

TEST_F(SessionsTest, AViewerThatStopsReadingHoldsNobodyUp) {
  auto d = connector(b);
  ASSERT_TRUE(d);
  auto v = open("term", {{"new", true}, {"argv", {"/bin/sh"}}});
  ASSERT_TRUE(v);
  // The second viewer's output goes into a pipe nobody reads.
  env->set("VXM_MACHINE_ID", a.machine);
  auto stuck = env->start("sh", {"-c", "\"$0\" \"$@\" | sleep 300", binPath("rc-probe"), "--config-dir", a.dir, "call",
                                 "beta", "term", R"({"id":"p1"})"});
  ASSERT_TRUE(stuck);
  ASSERT_TRUE(eventually([&] { return sessionRow("p1").value("attached", 0) == 2; }));
  // Enough output to fill every buffer on the stuck viewer's way and then its queue, given in
  // bursts: a viewer that reads is let go only when it falls a whole queue behind, which one
  // that keeps reading on a loaded machine may do against a program writing flat out.
  ASSERT_FALSE(v->write(typed('d',
                              "i=0; while [ $i -lt 600 ]; do head -c 100000 /dev/zero | tr '\\0' a; sleep 0.01; "
                              "i=$((i+1)); done; echo end-$((6*7))\n")));
  EXPECT_TRUE(shows(*v, "end-42", 300s));
  // The one that fell behind was let go; the program and the other viewer go on.
  EXPECT_TRUE(eventually([&] {
    auto row = sessionRow("p1");
    return row.value("attached", 0) == 1 && row.value("state", "") == "running";
  }));
}

TEST_F(SessionsTest, StoppingTheConnectorEndsItsTerminalsFirst) {
  auto d = connector(b);
  ASSERT_TRUE(d);
  auto v = open("term", {{"new", true}, {"argv", {"/bin/sh", "-c", "exec sleep 301"}}});
  ASSERT_TRUE(v);
  ASSERT_TRUE(eventually([&] { return !vxmtest::processesBelow(d->pid(), {"sleep", "301"}).empty(); }));
  auto sleeper = vxmtest::processesBelow(d->pid(), {"sleep", "301"}).front();
  d->signal(plat::sigTerm);
  EXPECT_EQ(d->wait(60s).code, 0) << d->err();
  EXPECT_FALSE(vxmtest::stillRuns(sleeper.first, sleeper.second));
  auto lines = audit(b);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.back()["ev"], "daemon-stop");
  bool ended = false;
  for (const auto& l : lines) ended = ended || l["ev"] == "session-exit";
  EXPECT_TRUE(ended);
  EXPECT_FALSE(v->wait(60s).timedOut);
}

TEST_F(SessionsTest, RequestsItCannotServeAreRefused) {
  std::string file = env->root() + "/plain.txt";
  std::ofstream(file) << "x";
  auto d = connector(b);
  ASSERT_TRUE(d);
  // A size out of range starts the usual one.
  auto v = open("term", {{"new", true}, {"argv", {"/bin/sh", "-c", "stty size"}}, {"rows", 1001}, {"cols", 80}});
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->wait(60s).timedOut);
  EXPECT_NE(joined(v->out(), 'd').find("24 80"), std::string::npos) << v->out();
  EXPECT_EQ(exitOf(v->out()).value_or(""), "0");

  struct {
    const char* svc;
    nlohmann::json req;
    std::string error;
  } cases[] = {
      {"term", {{"new", true}, {"argv", {"/bin/sh"}}, {"cwd", file}}, "no such folder on this device: " + file},
      {"term",
       {{"id", "a:x"}},
       "this session runs in a terminal Vexmoor did not start: text can be sent to it (vxm xd send), but keys, answers "
       "to its prompts, stop and its terminal stay in that terminal"},
      {"term", {{"id", "t1"}}, "agent sessions across devices are off on this device; turn them on with `vxm xd on`"},
      {"term", {{"id", "p9"}}, "no session \"p9\" on this device"},
      {"term", {{"new", true}, {"argv", {std::string("/bin/sh\0x", 9)}}}, "a command or folder holds a NUL character"},
      {"session-kill", {{"id", "p9"}}, "no session \"p9\" on this device"},
      {"job", {{"cmd", ""}}, "no command"},
      {"job", {{"cmd", "true"}, {"cwd", file}}, "no such folder on this device: " + file},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.svc, c.req), c.error) << c.req.dump();

  // A session a member asks to end ends.
  auto kept = open("term", {{"new", true}, {"argv", {"/bin/sh"}}});
  ASSERT_TRUE(kept);
  std::string id = replyLine(*kept).value("id", "");
  RunResult kill = call(a, {"beta", "session-kill", nlohmann::json{{"id", id}}.dump()});
  EXPECT_EQ(kill.exit.code, 0) << kill.err;
  EXPECT_TRUE(eventually([&] { return exitOf(kept->out()).has_value(); }, 60s));
}

TEST_F(SessionsTest, ADesktopTabIsReachedThroughItsSocket) {
  std::string xd = env->root() + "/xd";
  fs::create_directories(xd);
  std::string script = env->root() + "/fake_xd.py";
  std::ofstream(script) << kFakeXd << kLocalServer;
  auto tabs = env->start("python3", {script, xd + "/xd.sock"});
  ASSERT_TRUE(tabs && (*tabs)->waitOut("ready", 30s));
  env->set("VEXMOOR_XD_DIR", xd);
  env->set("VEXMOOR_XD", "1");
  auto d = connector(b);
  ASSERT_TRUE(d);
  EXPECT_EQ(sessionRow("t1").value("title", ""), "A tab");

  auto v = open("term", {{"id", "t1"}});
  ASSERT_TRUE(v);
  EXPECT_EQ(replyLine(*v), nlohmann::json({{"ok", true}, {"id", "t1"}}));
  EXPECT_TRUE(shows(*v, "tab output"));
  // The socket takes its sizes in its own spelling; a bad size never reaches it.
  ASSERT_FALSE(v->write(typed('w', R"({"Rows":2000,"Cols":90})") + typed('w', R"({"Rows":30,"Cols":90})")));
  EXPECT_TRUE(shows(*v, R"({"rows":30,"cols":90})"));
  EXPECT_EQ(joined(v->out(), 'd').find("2000"), std::string::npos);
  ASSERT_FALSE(v->write(typed('i', "")));
  EXPECT_TRUE(shows(*v, "INT"));
  ASSERT_FALSE(v->write(typed('d', "bye")));
  EXPECT_TRUE(eventually([&] { return exitOf(v->out()).has_value(); }, 60s)) << v->out();
  EXPECT_EQ(exitOf(v->out()).value_or(""), "0");
  EXPECT_EQ(refusal("term", {{"id", "t7"}}), "no tab here");
}

TEST_F(SessionsTest, JobsStreamTheirOutputAndEnd) {
  auto d = connector(b);
  ASSERT_TRUE(d);
  // The caller keeps its side open: its end of input is its leaving, which ends the job.
  auto quick = open("job", {{"cmd", "echo out; echo err >&2; exit 3"}});
  ASSERT_TRUE(quick);
  auto ended = quick->wait(60s);
  EXPECT_FALSE(ended.timedOut);
  EXPECT_EQ(ended.code, 0) << quick->err();
  EXPECT_EQ(joined(quick->out(), 'o'), "out\n");
  EXPECT_EQ(joined(quick->out(), 'e'), "err\n");
  EXPECT_EQ(exitOf(quick->out()).value_or(""), "3");

  // Bulk output comes whole and in order, in pieces of at most 16384 bytes, both streams apart.
  auto bulk = open("job", {{"cmd", "seq 1 400000; seq 1 30000 >&2"}});
  ASSERT_TRUE(bulk);
  EXPECT_FALSE(bulk->wait(120s).timedOut);
  std::string want, wantErr;
  for (int i = 1; i <= 400000; i++) want += std::to_string(i) + "\n";
  for (int i = 1; i <= 30000; i++) wantErr += std::to_string(i) + "\n";
  const std::string all = bulk->out();
  EXPECT_TRUE(joined(all, 'o') == want) << joined(all, 'o').size() << " bytes of " << want.size();
  EXPECT_TRUE(joined(all, 'e') == wantErr) << joined(all, 'e').size() << " bytes of " << wantErr.size();
  size_t largest = 0;
  for (auto& [type, payload] : framesOf(all)) largest = std::max(largest, payload.size());
  EXPECT_LE(largest, 16384u);
  EXPECT_EQ(exitOf(all).value_or(""), "0");

  // The time limit ends the job and all it started.
  auto timed = open("job", {{"cmd", "sleep 31.5; echo late"}, {"timeout", 1}});
  ASSERT_TRUE(timed);
  EXPECT_FALSE(timed->wait(60s).timedOut);
  EXPECT_TRUE(exitOf(timed->out()).has_value()) << timed->out();
  EXPECT_EQ(joined(timed->out(), 'o'), "");
  EXPECT_TRUE(eventually([&] { return vxmtest::processesBelow(d->pid(), {"sleep", "31.5"}).empty(); }));

  // So does the caller's leaving.
  auto left = open("job", {{"cmd", "sleep 41.5"}});
  ASSERT_TRUE(left);
  ASSERT_TRUE(eventually([&] { return !vxmtest::processesBelow(d->pid(), {"sleep", "41.5"}).empty(); }));
  left->closeStdin();
  EXPECT_TRUE(eventually([&] { return vxmtest::processesBelow(d->pid(), {"sleep", "41.5"}).empty(); }));
  EXPECT_FALSE(left->wait(60s).timedOut);
}

TEST_F(SessionsTest, TheLocalDaemonIsListedAndReached) {
  std::string sock = env->root() + "/vxmd.sock";
  std::string script = env->root() + "/fake_vxmd.py";
  std::ofstream(script) << kFakeVxmd << kLocalServer;
  auto daemon = env->start("python3", {script, sock});
  ASSERT_TRUE(daemon && (*daemon)->waitOut("ready", 30s));
  env->set("VXMD_SOCK", sock);
  auto d = connector(b);
  ASSERT_TRUE(d);
  auto list = sessions()["sessions"];
  ASSERT_TRUE(rowOf(list, "s1") && rowOf(list, "s2")) << list.dump();
  EXPECT_EQ(list.size(), 2u);
  EXPECT_EQ((*rowOf(list, "s1"))["kind"], "vxmd");
  EXPECT_EQ((*rowOf(list, "s1"))["attached"], 2);
  EXPECT_EQ((*rowOf(list, "s1"))["last"], 7);
  EXPECT_EQ((*rowOf(list, "s2"))["title"], "main");
  EXPECT_EQ((*rowOf(list, "s2"))["last"], 0);

  // The caller's end of input reaches the daemon as such, and its last answer still comes.
  RunResult relayed = call(a, {"beta", "vxmd"}, "HELLO proto=1\nECHO hi\n");
  EXPECT_EQ(relayed.exit.code, 0) << relayed.err;
  EXPECT_EQ(relayed.out, "OK proto=1\nECHO hi\nBYE\n");
  // So through `vxm remote vxmd-relay`: the end of its input is not the end of the answer.
  env->set("VXM_MACHINE_ID", a.machine);
  RunResult viaCli = env->run(binPath("vxm"), {"--config-dir", a.dir, "remote", "vxmd-relay", "beta"},
                              "HELLO proto=1\nECHO hi\n", 60s);
  EXPECT_EQ(viaCli.exit.code, 0) << viaCli.err;
  EXPECT_EQ(viaCli.out, "OK proto=1\nECHO hi\nBYE\n");
  d->signal(plat::sigTerm);
  EXPECT_FALSE(d->wait(30s).timedOut);

  env->set("VXMD_SOCK", env->root() + "/nobody.sock");
  d = connector(b);
  ASSERT_TRUE(d);
  EXPECT_EQ(refusal("vxmd", nlohmann::json::object()), "this device has no local vxmd running");
  EXPECT_EQ(sessions()["sessions"], nlohmann::json::array());
}

TEST_F(SessionsTest, TheRelayHoldsTheList) {
  std::string bid = ok(b, {"keys"})["id"];
  relay({{"device", bid}, {"lists", true}});
  nlohmann::json rows = nlohmann::json::array();
  for (int i = 0; i < 40; i++)
    rows.push_back({{"id", "e" + std::to_string(i)},
                    {"kind", "pty"},
                    {"title", i == 0 ? std::string(100, 'T') : "row " + std::to_string(i)},
                    {"state", i < 3   ? "moved"
                              : i % 2 ? "running"
                                      : "gone"},
                    {"last", 1000 + i}});
  rows.push_back("not a row");
  rows.push_back({{"id", 5}, {"title", "wrong types are left empty"}});
  std::ofstream(b.dir + "/remote/sessions.d/broken.json") << "{";
  auto [d, line] = listed(bid, rows, "extra.json");
  ASSERT_TRUE(d && !line.is_null());
  // 41 rows less the 3 moved ones; the 38 left are cut to 30, the live ones first (the row
  // without a state counts as live).
  EXPECT_EQ(line["total"], 38);
  EXPECT_EQ(line["live"], 20);
  EXPECT_EQ(line["agents"], false);
  EXPECT_GT(line["at"].get<int64_t>(), 0);
  ASSERT_EQ(line["rows"].size(), 30u);
  for (size_t i = 0; i < 20; i++) EXPECT_EQ(line["rows"][i]["state"], "live") << i;
  EXPECT_EQ(line["rows"][20]["state"], "ended");
  EXPECT_LE(line.dump().size(), 12288u + 64);
  for (const auto& row : line["rows"]) EXPECT_NE(row["id"], "e0");
  // A long title is cut to 79 characters and an ellipsis.
  nlohmann::json one = nlohmann::json::array({{{"id", "long"}, {"title", std::string(100, 'L')}, {"last", 5}}});
  std::ofstream(b.dir + "/remote/sessions.d/extra.json") << one.dump();
  ASSERT_TRUE(eventually(
      [&] {
        line = lastList(bid);
        return line["total"] == 1;
      },
      90s));
  EXPECT_EQ(line["rows"][0]["title"], std::string(79, 'L') + "\xE2\x80\xA6");
}

TEST_F(SessionsTest, TheListSaysWhatAgentsSaidAndWhichAreInstalled) {
  std::string bid = ok(b, {"keys"})["id"];
  relay({{"device", bid}, {"lists", true}, {"relay", true}});
  auto state = base::jsonParse(fileText(folder(b) + "/state.json"));
  ASSERT_TRUE(state);
  (*state)["agents"] = true;
  std::ofstream(folder(b) + "/state.json") << state->dump();
  int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  nlohmann::json rows = nlohmann::json::array();
  for (const char* sid : {"c1a2b3c4-0000-4000-8000-000000000001", "c1a2b3c4-0000-4000-8000-000000000002"}) {
    vxmtest::claudeTranscript(
        env->home(), "-src-app", sid,
        {vxmtest::claudeUserLine("fix it", "/src/app", "2026-01-02T07:00:10Z"),
         vxmtest::claudeReplyLine("All   done,\n the   fix is in.", "m", "2026-01-02T07:01:00Z")});
    bool working = rows.empty();
    rows.push_back({{"id", std::string("a:") + sid},
                    {"kind", "claude"},
                    {"provider", "claude"},
                    {"sid", sid},
                    {"state", "running"},
                    {"last", now},
                    {"agent", {{"state", working ? "working" : "idle"}}}});
  }
  vxmtest::fakeProgram(env->home() + "/.local/bin", "codex", "exit 0");
  auto [d, line] = listed(bid, rows, "agents.json");
  ASSERT_TRUE(d && !line.is_null());
  ASSERT_EQ(line["rows"].size(), 2u) << line.dump();
  // A working agent is not quoted; an idle one is, on one line.
  EXPECT_FALSE(rowOf(line["rows"], "a:c1a2b3c4-0000-4000-8000-000000000001")->contains("said")) << line.dump();
  EXPECT_EQ((*rowOf(line["rows"], "a:c1a2b3c4-0000-4000-8000-000000000002"))["said"], "All done, the fix is in.");
  EXPECT_EQ(line["apps"], nlohmann::json::parse(R"([{"id":"codex"}])"));
}

TEST_F(SessionsTest, RevokingADeviceEndsItsSessions) {
  std::string aid = ok(a, {"keys"})["id"];
  auto d = connector(b);
  ASSERT_TRUE(d);
  auto v = open("term", {{"new", true}, {"argv", {"/bin/sh"}}});
  ASSERT_TRUE(v);
  ASSERT_EQ(replyLine(*v)["id"], "p1");
  v->closeStdin();
  EXPECT_FALSE(v->wait(60s).timedOut);
  ok(b, {"revoke", aid});
  EXPECT_TRUE(eventually(
      [&] {
        for (const auto& l : audit(b))
          if (l["ev"] == "session-exit" && base::hasPrefix(l["detail"].get<std::string>(), "p1 code=")) return true;
        return false;
      },
      90s));
}

}  // namespace

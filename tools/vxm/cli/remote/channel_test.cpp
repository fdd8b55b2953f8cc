/*
 * Runs the device channel over real loopback TCP connections, from the handshake up to the move
 * watch that reads JSON lines from it. loopbackPair makes the two raw ends, handshaken puts a
 * finished handshake on them, and moveStream uses such a pair as a move job's source and its
 * watcher. The two sides of a handshake wait for each other, so the responder runs on its own
 * thread and its result is read only after the join. Tests that check frame sizes or send damaged
 * frames go to the raw stream under the encryption. The codecs are tested on buffers in memory,
 * and the upgrade's refusals against a one-shot HTTP server.
 */
#include "remote/channel.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/io.h"
#include "base/json.h"
#include "base/text.h"
#include "box/bufread.h"
#include "box/netconn.h"
#include "core/client.h"
#include "core/safetext.h"
#include "plat/fd.h"
#include "plat/fs.h"
#include "plat/net.h"
#include "remote/remote.h"

namespace vxm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The reader's callback holds its own reference to the connection, so the connection lives as long
// as either the stream or its reader needs it.
rcStreamPtr wrap(std::unique_ptr<netConn> c) {
  std::shared_ptr<netConn> nc(std::move(c));
  auto br = std::make_unique<bufReader>([nc](std::span<char> b) { return nc->read(b, nullptr); }, 4096);
  return std::make_shared<rcStream>(nc, std::move(br));
}

// Two ends of one loopback TCP connection, as the relay's splice would leave them.
std::pair<rcStreamPtr, rcStreamPtr> loopbackPair() {
  // Port 0 lets the system choose a free port, which is then asked for, so tests running side by
  // side do not collide.
  auto l = plat::tcpListen("127.0.0.1", 0);
  EXPECT_TRUE(l);
  int port = plat::localPort(l->get());
  std::unique_ptr<netConn> dialed;
  std::jthread t([&] {
    auto c = dialConn(base::Context::background(), "127.0.0.1", std::to_string(port), false, "", 10s);
    EXPECT_TRUE(c) << c.error().text();
    if (c) dialed = std::move(*c);
  });
  auto a = plat::tcpAccept(l->get());
  EXPECT_TRUE(a);
  // `dialed` is written on the other thread and may be read only after this join. The first stream
  // returned is the dialing end, the second the accepted one.
  t.join();
  return {wrap(std::move(dialed)), wrap(fdConn(std::move(*a)))};
}

// The two ends of a finished channel: init played the initiator, resp the responder.
struct channelPair {
  std::unique_ptr<noiseConn> init, resp;
  rcHandshake fromInit, fromResp;  // what each side learnt of the other
};

channelPair handshaken(const base::keyPair& ki, const base::keyPair& kr, std::string_view psk = "") {
  auto [a, b] = loopbackPair();
  // Starts as an error, so a responder that never gets to assign its result counts as failed.
  base::Result<rcHandshake> ri = std::unexpected(base::Error());
  std::jthread t([&, b = b] { ri = noiseHandshake(b, false, kr, psk, 7, "respHead"); });
  auto ro = noiseHandshake(a, true, ki, psk, 3, "initHead");
  t.join();
  EXPECT_TRUE(ro) << ro.error().text();
  EXPECT_TRUE(ri) << ri.error().text();
  channelPair p;
  p.init = std::move(ro->conn);
  p.resp = std::move(ri->conn);
  // The connections have moved into init and resp, so only the hellos are kept here. fromInit is
  // what the initiator learnt, that is the responder's 7 and "respHead".
  p.fromInit = {nullptr, ro->len, ro->head};
  p.fromResp = {nullptr, ri->len, ri->head};
  return p;
}

// Reads until the stream's end, so on a channel the other side must have sent its end mark or this
// waits. The cap is 16 MiB.
std::string readAllOf(base::Reader& r) {
  auto got = base::readAll(r, 1 << 24);
  EXPECT_TRUE(got) << got.error().text();
  return got.value_or("");
}

TEST(DeviceChannel, HandshakeInBothRolesCarriesTheHellosAndTheKeys) {
  auto ki = base::x25519Generate(), kr = base::x25519Generate();
  // An empty key runs the XX pattern, and a 32-byte key, the length Noise requires, runs XXpsk3.
  for (std::string psk : {std::string(), std::string(32, 'p')}) {
    SCOPED_TRACE(psk.empty() ? "XX" : "XXpsk3");
    auto p = handshaken(ki, kr, psk);
    EXPECT_EQ(p.fromInit.len, 7);
    EXPECT_EQ(p.fromInit.head, "respHead");
    EXPECT_EQ(p.fromResp.len, 3);
    EXPECT_EQ(p.fromResp.head, "initHead");
    // Each side ends up with the other's static public key, not its own.
    EXPECT_EQ(p.init->peer, kr.pub);
    EXPECT_EQ(p.resp->peer, ki.pub);
    // Both directions, and each side's end of stream while the other still sends.
    ASSERT_FALSE(p.init->write("to the responder"));
    // Ends one direction only: the responder reads up to this mark and can still write its answer
    // afterwards.
    ASSERT_FALSE(p.init->CloseWrite());
    EXPECT_EQ(readAllOf(*p.resp), "to the responder");
    ASSERT_FALSE(p.resp->write("and back"));
    ASSERT_FALSE(p.resp->CloseWrite());
    EXPECT_EQ(readAllOf(*p.init), "and back");
  }
}

TEST(DeviceChannel, MismatchedPreSharedKeysFailTheHandshake) {
  auto [a, b] = loopbackPair();
  auto ki = base::x25519Generate(), kr = base::x25519Generate();
  base::Result<rcHandshake> ri = std::unexpected(base::Error());
  std::jthread t([&, b = b] { ri = noiseHandshake(b, false, kr, std::string(32, 'x'), 0, ""); });
  // With psk3 the key enters at the end of the third message, which the initiator sends last. The
  // initiator can finish without noticing the mismatch, so only the responder's result is checked.
  auto ro = noiseHandshake(a, true, ki, std::string(32, 'y'), 0, "");
  // Frees a responder still waiting for a frame, so the join below cannot hang.
  a->close();
  t.join();
  ASSERT_FALSE(ri);
  EXPECT_EQ(ri.error().text(), "remote: handshake failed");
}

TEST(DeviceChannel, WritesAreCutIntoChunksOfAtMost16384Bytes) {
  auto [a, b] = loopbackPair();
  auto ki = base::x25519Generate(), kr = base::x25519Generate();
  base::Result<rcHandshake> ri = std::unexpected(base::Error());
  std::jthread t([&, b = b] { ri = noiseHandshake(b, false, kr, "", 0, ""); });
  auto ro = noiseHandshake(a, true, ki, "", 0, "");
  t.join();
  ASSERT_TRUE(ro && ri);
  // Nothing goes out for no bytes; then one write of 40000 bytes is three frames.
  ASSERT_FALSE(ro->conn->write(""));
  ASSERT_FALSE(ro->conn->write(std::string(40000, 'z')));
  // 40000 = 16384 + 16384 + 7232, and each frame carries a 16-byte tag. Reading the raw stream
  // shows the sealed sizes, and had the empty write sent anything, its frame would come first and
  // fail the first size.
  for (size_t want : {16384u + 16, 16384u + 16, 7232u + 16}) {
    auto f = readNoiseFrame(*b);
    ASSERT_TRUE(f) << f.error().text();
    EXPECT_EQ(f->size(), want);
  }
}

TEST(DeviceChannel, AWriteOfManyChunksKeepsItsFramesAcrossBatches) {
  auto ki = base::x25519Generate(), kr = base::x25519Generate();
  auto p = handshaken(ki, kr);
  // More than one batch of frames: every chunk but the last is whole, in order.
  ASSERT_FALSE(p.init->write(std::string(300000, 'z')));
  // 300000 = 18 * 16384 + 5088. A batch holds 16 chunks, so frame 16 here is the first of the
  // second batch; a batch limit that was no multiple of the chunk would show up as a short frame
  // in the middle.
  for (int i = 0; i < 18; i++) {
    auto f = readNoiseFrame(*p.resp->raw);
    ASSERT_TRUE(f) << f.error().text();
    EXPECT_EQ(f->size(), 16384u + 16) << "frame " << i;
  }
  auto last = readNoiseFrame(*p.resp->raw);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->size(), 5088u + 16);
}

TEST(DeviceChannel, ReadsOfAnySizeGetEveryByteInOrder) {
  auto ki = base::x25519Generate(), kr = base::x25519Generate();
  // Random bytes, so a piece lost, repeated or out of place changes the result, which a run of one
  // letter would hide.
  std::string big = base::randomBytes(1 << 20);
  // Small writes (one short frame each) between large ones, so reads meet frames of every size
  // and frames cut by the end of the reader's buffer.
  const std::vector<std::string_view> writes = {"abc", big, "d", std::string_view(big).substr(0, 16385), "ef"};
  std::string want;
  for (auto w : writes) want += w;
  // Sizes 1 and 7 take one frame over many reads, 16383 leaves one byte of a full frame behind,
  // 16384 fits it exactly, and the larger ones take several frames in one read.
  for (size_t size : {size_t{1}, size_t{7}, size_t{16383}, size_t{16384}, size_t{40000}, size_t{1} << 20}) {
    SCOPED_TRACE(size);
    auto p = handshaken(ki, kr);
    // Over 1 MiB is written, more than the sockets may hold unread, so the writer needs a thread
    // of its own while this one reads.
    std::jthread writer([&] {
      for (auto w : writes) EXPECT_FALSE(p.init->write(w));
      EXPECT_FALSE(p.init->CloseWrite());
    });
    std::string got, buf(size, '\0');
    for (;;) {
      auto n = p.resp->read(std::span<char>(buf.data(), buf.size()));
      // A count beyond the buffer is caught before the append below would read past its end.
      if (!n || *n > size) {
        ADD_FAILURE() << (n ? "a read past the buffer" : n.error().text());
        p.init->raw->close();  // the writer must not wait on a reader that left
        break;
      }
      // Zero is the end mark from CloseWrite, the only way out of this loop without a failure.
      if (*n == 0) break;
      got.append(buf.data(), *n);
    }
    writer.join();
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
  }
}

TEST(DeviceChannel, TheRelayStreamEndingOrATamperedFrameIsNoCleanEnd) {
  auto ki = base::x25519Generate(), kr = base::x25519Generate();
  {
    auto p = handshaken(ki, kr);
    ASSERT_FALSE(p.init->write("partial"));
    // The bytes already written still arrive, and the stream then stops exactly between two
    // frames. Even so the second read must fail, or a cut connection would look like a complete
    // message.
    p.init->raw->close();  // no end-of-stream mark
    char buf[64];
    auto n = p.resp->read(buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(buf, *n), "partial");
    auto end = p.resp->read(buf);
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().text(), "unexpected EOF");
  }
  {
    auto p = handshaken(ki, kr);
    // A frame sealed under another key stands for a tampered one.
    ASSERT_FALSE(writeNoiseFrame(*p.init->raw, std::string(40, 'q')));
    char buf[64];
    auto n = p.resp->read(buf);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().text(), "remote: a message failed authentication");
    EXPECT_TRUE(rcAuthFailed(n.error()));
    // An empty frame (shorter than its tag) fails the same way; the end of a stream does not.
    auto q = handshaken(ki, kr);
    // The plaintext size must not be worked out as 0 - 16 here; the frame has to be refused, not
    // taken for the empty message that ends a stream.
    ASSERT_FALSE(writeNoiseFrame(*q.init->raw, ""));
    auto m = q.resp->read(buf);
    ASSERT_FALSE(m);
    EXPECT_TRUE(rcAuthFailed(m.error()));
    // The same words in a different error do not match, since rcAuthFailed compares the error
    // itself.
    EXPECT_FALSE(rcAuthFailed(base::newError("a message failed authentication")));
  }
}

TEST(DeviceChannel, FrameAndLineLimits) {
  base::BufferWriter w;
  // One byte more than two length bytes can express. The empty buffer checked next shows that not
  // even a header was written.
  EXPECT_EQ(writeNoiseFrame(w, std::string(65536, 'a')).text(), "remote: frame too long");
  EXPECT_EQ(w.str(), "");

  struct lineCase {
    size_t len;
    bool ok;
  } lines[] = {{65536, true}, {65537, false}};
  for (const auto& lc : lines) {
    // The two quotes count towards the line and the line feed does not, so 65536 is exactly at the
    // limit and 65537 one over.
    std::string text = "\"" + std::string(lc.len - 2, 'x') + "\"\nrest";
    base::StringReader r(text);
    nlohmann::json v;
    base::Error err = readJSONLine(r, v, 65536);
    EXPECT_EQ(!err, lc.ok) << lc.len;
    if (!lc.ok) EXPECT_EQ(err.text(), "remote: request too long");
    // The line's reader never takes a byte past its line feed.
    if (lc.ok) EXPECT_EQ(*base::readAll(r), "rest");
  }

  // A typed frame that announces more than 1 MiB is refused before its payload is read.
  std::string big = "o";
  // 1048577 is one over the limit. Only the head is in the buffer, so a reader that went for the
  // payload first would report an early end instead of the size.
  for (uint32_t n : {1048577u}) {
    for (int s = 24; s >= 0; s -= 8) big += static_cast<char>((n >> s) & 0xFF);
  }
  base::StringReader tooLong(big);
  auto t = readTyped(tooLong);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().text(), "remote: frame too long");
  base::BufferWriter tw;
  // Exactly 1 MiB still passes, which fixes the limit from both sides.
  ASSERT_FALSE(writeTyped(tw, 'x', std::string(1048576, '7')));
  base::StringReader fits(tw.str());
  auto got = readTyped(fits);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->first, 'x');
  EXPECT_EQ(got->second.size(), 1048576u);
}

TEST(DeviceChannel, RequestAndReplyLinesKeepTheirOrderAndLeaveOutEmptyFields) {
  rcRequest r;
  r.svc = "term";
  r.New = true;
  r.argv = {"sh", "-c", "x"};
  r.rows = 24;
  r.cols = 80;
  r.meta = nlohmann::json{{"cloud", "c1"}};
  r.Peer = "never on the wire";
  // Compared as text, so the order of the members counts too, and each field left at zero, empty
  // or false has to be absent.
  EXPECT_EQ(base::jsonEncode(r.json()),
            R"({"svc":"term","new":true,"argv":["sh","-c","x"],"rows":24,"cols":80,"meta":{"cloud":"c1"}})");
  EXPECT_EQ(base::jsonEncode(rcRequest{}.json()), R"({"svc":""})");
  auto back = rcRequest::parse(*base::jsonParse(base::jsonEncode(r.json())));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->argv, r.argv);
  EXPECT_TRUE(back->Peer.empty());
  // A number sent as text is refused, not converted.
  EXPECT_FALSE(rcRequest::parse(*base::jsonParse(R"({"svc":"x","rows":"24"})")));
  // "ok" is written even when false, unlike the other members.
  EXPECT_EQ(base::jsonEncode(rcReply{false, "no", ""}.json()), R"({"ok":false,"error":"no"})");
  EXPECT_EQ(base::jsonEncode(rcReply{true, "", "p1"}.json()), R"({"ok":true,"id":"p1"})");
}

// A one-shot HTTP answer on loopback, for the upgrade's refusals.
class oneAnswer {
 public:
  // The listener is open and the port known before the constructor returns, so a client may
  // connect at once, even before the thread accepts.
  explicit oneAnswer(std::string answer) {
    auto l = plat::tcpListen("127.0.0.1", 0);
    port = plat::localPort(l->get());
    listener_ = std::move(*l);
    t_ = std::jthread([this, answer] {
      auto c = plat::tcpAccept(listener_.get());
      if (!c) return;
      char buf[4096];
      std::string got;
      // The blank line ends the request's head. Answering earlier could close the connection on a
      // client that is still sending.
      while (got.find("\r\n\r\n") == std::string::npos) {
        plat::IoResult r = plat::readSome(c->get(), buf);
        if (r.err || r.n <= 0) return;
        got.append(buf, static_cast<size_t>(r.n));
      }
      // Set on the server's thread, so a test reads it only after join().
      request = got;
      (void)plat::writeAll(c->get(), answer);
    });
  }
  int port = 0;
  std::string request;

  void join() { t_.join(); }

 private:
  plat::Fd listener_;
  // Declared last and so destroyed first: its destructor joins the thread before the listener and
  // the request it uses are gone.
  std::jthread t_;
};

class nullWriter : public base::Writer {
 public:
  base::Error write(std::string_view) override { return {}; }
};

TEST(DeviceChannel, UpgradeRefusalsReadAsTheServiceSaidThem) {
  auto root = plat::makeTempDir(plat::tempDir() + "/rc-chan-").value();
  plat::setEnv("VEXMOOR_KEYCHAIN_NONE", "1");
  // Three kinds of refusal: a JSON body whose message is passed on, a bare 404 that reads as
  // remote control not being enabled, and a first line that is not HTTP and is quoted back.
  struct cases {
    std::string answer;
    std::string want;
  } table[] = {
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 51\r\n\r\n{\"error\":\"not_found\",\"message\":\"no such path "
       "here\"}",
       "no such path here"},
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", "remote control is not enabled on this server yet"},
      {"HTTP/1.1 banana\r\n\r\n", "relay: malformed HTTP response \"HTTP/1.1 banana\""},
  };
  for (const auto& tc : table) {
    oneAnswer srv(tc.answer);
    auto c = newClientWith(std::make_shared<base::StringReader>(""), std::make_shared<nullWriter>(),
                           std::make_shared<nullWriter>());
    c->server = "http://127.0.0.1:" + std::to_string(srv.port);
    c->fixedToken = "tok-1";
    c->settings.configDir = root + "/config";
    auto r = openLocal(*c);
    ASSERT_TRUE(r);
    auto up = (*r)->upgrade(base::Context::background(), "dial?to=a&from=b", 10s);
    // The server has taken the whole request and answered by now, so srv.request can be read
    // below.
    srv.join();
    ASSERT_FALSE(up);
    EXPECT_NE(up.error().text().find(tc.want), std::string::npos) << up.error().text();
    // Only the bare 404 may carry this error; a 404 with a message of its own must not be taken
    // for it.
    EXPECT_EQ(base::is(up.error(), errRemoteNotEnabled), tc.want == errRemoteNotEnabled.text());
    EXPECT_TRUE(base::hasPrefix(srv.request, "GET /vxm/v1/remote/dial?to=a&from=b HTTP/1.1\r\n")) << srv.request;
    EXPECT_NE(srv.request.find("\r\nUpgrade: vxm-remote/1\r\n"), std::string::npos);
    EXPECT_NE(srv.request.find("\r\nAuthorization: Bearer tok-1\r\n"), std::string::npos);
    EXPECT_NE(srv.request.find(" (linux/"), std::string::npos);
  }
  plat::unsetEnv("VEXMOOR_KEYCHAIN_NONE");
  std::error_code ec;
  fs::remove_all(root, ec);
}

// ---- following a move job

// A move job's source end: lines written over a real channel, its far end read by the watch.
struct moveStream {
  channelPair p;
  moveStream() : p(handshaken(base::x25519Generate(), base::x25519Generate())) {}
  void send(const std::vector<std::string>& lines) {
    // A failed assertion leaves only this method, not the test that called it.
    for (const auto& l : lines) ASSERT_FALSE(p.resp->write(l + "\n"));
  }
  xdMoveOutcome watch(xdMoveWatch& w, std::vector<xdStep>& steps, base::Clock::duration quiet = 3s) {
    noiseConn& in = *p.init;
    // The second argument lets the watch close the raw stream, which is how it gets out of a read
    // when no line comes.
    return xdMoveWatchOnce(
        in, [&in] { in.raw->close(); }, w, [&](const xdStep& s) { steps.push_back(s); }, quiet);
  }
};

std::string stepLine(const std::string& name, const std::string& state, const std::string& text = "") {
  xdStep s;
  s.step = name;
  s.n = liftStepNumber(name);
  s.state = state;
  s.to = "beta";
  s.text = text;
  // The step is built with its own json() and then wrapped, so the lines have the members a real
  // sender would write.
  return nlohmann::json{{"step", nlohmann::json::parse(s.json().dump())}}.dump();
}

const std::string kDone =
    R"({"done":true,"ok":true,"notes":["n1"],"result":{"id":"p9","sid":"s","provider":"claude","cwd":"/w","kind":"agent"},"to":"beta"})";

TEST(MoveWatch, AnAttachAfterALostStreamReportsOnlyTheLinesItHasNotSeen) {
  std::vector<std::string> job = {stepLine("stop", "run", "stopping it on alpha"),
                                  stepLine("stop", "done"),
                                  stepLine("snapshot", "done"),
                                  stepLine("send", "run"),
                                  stepLine("send", "done"),
                                  stepLine("place", "done", "placed")};
  // One watch serves both streams; its count of lines is what tells the second which ones were
  // already reported.
  xdMoveWatch w;
  std::vector<xdStep> steps;
  {
    moveStream first;
    first.send({job.begin(), job.begin() + 5});
    // The stream ends cleanly but without a "done" line, so the outcome is an error and not final,
    // and the caller may attach again.
    ASSERT_FALSE(first.p.resp->Close());
    auto out = first.watch(w, steps);
    EXPECT_FALSE(out.final);
    EXPECT_TRUE(out.err);
  }
  ASSERT_EQ(steps.size(), 5u);
  EXPECT_EQ(w.linesSeen, 5);
  EXPECT_EQ(steps[0].text, "stopping it on alpha");
  steps.clear();
  moveStream again;
  // The job's lines come again from the start: five are skipped by the count, "place" is new, and
  // the "done" line makes seven.
  again.send(job);
  again.send({kDone});
  auto out = again.watch(w, steps);
  ASSERT_TRUE(out.final);
  EXPECT_FALSE(out.err) << out.err.text();
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].step, "place");
  EXPECT_EQ(steps[0].n, 4);
  EXPECT_EQ(out.result.id, "p9");
  EXPECT_EQ(out.result.kind, "agent");
  EXPECT_EQ(out.notes, std::vector<std::string>{"n1"});
  EXPECT_EQ(w.linesSeen, 7);
}

TEST(MoveWatch, BeatsAreNeverStepsNorCounted) {
  moveStream s;
  s.send({R"({"beat":true})", stepLine("stop", "run"), R"({"beat":true})", R"({"beat":true})", stepLine("stop", "done"),
          R"({"done":true,"ok":false,"error":"it broke\u001b[2J; the session runs on alpha again"})"});
  xdMoveWatch w;
  std::vector<xdStep> steps;
  auto out = s.watch(w, steps);
  ASSERT_TRUE(out.final);
  // The error comes from the other machine, so its escape character must be gone before it can
  // reach a terminal.
  EXPECT_EQ(out.err.text(), rcClean("it broke\x1b[2J; the session runs on alpha again"));
  EXPECT_EQ(out.err.text().find('\x1b'), std::string::npos);
  EXPECT_EQ(steps.size(), 2u);
  // Two steps and the "done" line. If beats counted, a later attach would skip lines it had never
  // seen.
  EXPECT_EQ(w.linesSeen, 3);
  EXPECT_TRUE(w.beatsSeen);
}

TEST(MoveWatch, AStreamThatGoesQuietAfterBeatsIsClosed) {
  moveStream s;
  s.send({R"({"beat":true})", stepLine("stop", "run")});
  xdMoveWatch w;
  std::vector<xdStep> steps;
  // The source neither finishes nor closes, so only the 200 ms limit ends this watch.
  auto out = s.watch(w, steps, 200ms);
  EXPECT_FALSE(out.final);
  EXPECT_EQ(out.err.text(), "no word from the source in 200ms (the connection went quiet)");
  EXPECT_EQ(steps.size(), 1u);
}

TEST(MoveWatch, LinesOfOddShapes) {
  // `failed` is looked at only for a final outcome. A "done" line without "ok" is a failure, and
  // so is a success whose result has the wrong shape.
  struct {
    std::string line;
    bool final, failed;
    size_t steps;
  } cases[] = {
      {R"({"step":"stop"})", false, false, 0},                           // a step that is no object
      {R"({"step":{"step":5,"n":"x","text":["y"]}})", false, false, 1},  // wrong types read as empty
      {R"([1,2])", false, false, 0},
      {R"({"done":"yes"})", false, false, 0},
      {R"({"done":true})", true, true, 0},
      {R"({"done":true,"ok":true})", true, false, 0},
      {R"({"done":true,"ok":true,"result":"p1"})", true, true, 0},
      {R"({"done":true,"ok":true,"result":{"id":7}})", true, true, 0},
  };
  for (const auto& c : cases) {
    moveStream s;
    s.send({c.line});
    (void)s.p.resp->CloseWrite();
    xdMoveWatch w;
    std::vector<xdStep> steps;
    auto out = s.watch(w, steps);
    EXPECT_EQ(out.final, c.final) << c.line;
    // An unfinished watch has an error as well, so the error counts only together with final.
    EXPECT_EQ(out.final && out.err, c.failed) << c.line;
    EXPECT_EQ(steps.size(), c.steps) << c.line;
    // A line that could not be used is still counted, because the count has to match the line's
    // place when the job is sent again.
    EXPECT_EQ(w.linesSeen, 1) << c.line;
  }
  // Over the line limit: the watch ends unfinished, nothing taken.
  moveStream big;
  // The watch gives up before taking all 2 MiB, so the write may block and needs its own thread.
  std::jthread writer([&] { (void)big.p.resp->write(std::string(2 << 20, 'x') + "\n"); });
  xdMoveWatch w;
  std::vector<xdStep> steps;
  auto out = big.watch(w, steps);
  EXPECT_FALSE(out.final);
  EXPECT_EQ(w.linesSeen, 0);
  // Breaks the connection under a writer that may still be blocked; the thread is joined when the
  // test ends and would otherwise hang there.
  big.p.init->raw->close();
}

TEST(MoveWatch, JobIdsAreFreshHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; i++) {
    std::string id = newMoveID();
    // 32 hex digits stand for 16 bytes. The set at the end shrinks if an id repeats, so its size
    // of 50 shows they all differ.
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
}  // namespace vxm

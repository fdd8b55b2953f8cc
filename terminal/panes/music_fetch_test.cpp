// The feed fetched from a loopback HTTPS server with a test certificate, and its stream played
// from there into a private sound server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "harness/certs.h"
#include "harness/process.h"
#include "harness/test_env.h"
#include "harness/wait.h"
#include "termpanes/music_feed.h"
#include "termpanes/music_pane.h"

namespace {

using namespace std::chrono_literals;

// Takes the directory, certificate and key as arguments. Port 0 lets the system pick a free one,
// so parallel runs do not collide. The socket already listens when the port is printed, and the
// flush is needed because output to a pipe is otherwise held back.
constexpr const char* kServe = R"(
import http.server, os, ssl, sys
os.chdir(sys.argv[1])
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[2], sys.argv[3])
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), http.server.SimpleHTTPRequestHandler)
s.socket = ctx.wrap_socket(s.socket, server_side=True)
print("port", s.server_address[1], flush=True)
s.serve_forever()
)";

// Gives each test its own directory, certificate and HTTPS server. The certificate is made known
// through process-wide environment variables, so SetUp and TearDown have to stay a pair.
class MusicFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto e = vxmtest::TestEnv::create();
    ASSERT_TRUE(e) << e.error().text();
    env = std::move(*e);
    const std::string certs = vxmtest::makeCert(*env, "cert");
    ASSERT_FALSE(certs.empty());
    site = env->root() + "/site";
    std::filesystem::create_directories(site);
    auto s = env->start("python3", {"-c", kServe, site, certs + "/cert.pem", certs + "/key.pem"});
    ASSERT_TRUE(s) << s.error().text();
    server = std::move(*s);
    // Waiting for the newline ensures that the whole port number has arrived, not just its first
    // digits.
    ASSERT_TRUE(server->waitOut("\n", 60s)) << server->err();
    const std::string out = server->out();
    // Cuts the number out of the printed line: in "port 43127" the digits start at 5 and the
    // newline is at 10, so 10 - 5 = 5 characters are taken.
    host = "127.0.0.1:" + out.substr(5, out.find('\n') - 5);
    // The test's certificate is the only root (a bundle named for curl would win over it).
    for (const char* name : {"SSL_CERT_FILE", "CURL_CA_BUNDLE"})
      if (const char* v = std::getenv(name)) saved.emplace_back(name, v);
    unsetenv("CURL_CA_BUNDLE");
    setenv("SSL_CERT_FILE", (certs + "/cert.pem").c_str(), 1);
    // One server plays both roles, so the feed and its streams pass the same host check, port
    // included.
    hosts = {host, host};
  }
  // Clears the test's value first, so a variable that was unset before stays unset, then puts back
  // those that had a value. A test may therefore unset SSL_CERT_FILE itself.
  void TearDown() override {
    unsetenv("SSL_CERT_FILE");
    for (const auto& [name, value] : saved) setenv(name.c_str(), value.c_str(), 1);
  }
  // Replaces a file of the same name. The temporary stream closes at the end of the statement, so
  // the content is complete before the next request asks for it.
  void serve(const std::string& name, const std::string& body) { std::ofstream(site + "/" + name) << body; }

  std::unique_ptr<vxmtest::TestEnv> env;
  // Declared after env and so destroyed before it, while the environment it was started from still
  // exists.
  std::unique_ptr<vxmtest::Child> server;
  std::string site, host;
  panes::MusicHosts hosts;
  std::vector<std::pair<std::string, std::string>> saved;
};

TEST_F(MusicFetchTest, TheFeedIsReadOverHttpsAndFailuresGiveNoItems) {
  const auto ctx = base::Context::background();
  // The server answers 404 for the missing file, which covers the status check.
  EXPECT_TRUE(panes::music_fetch(ctx, hosts).empty()) << "no feed served yet";
  serve("rss.xml",
        "<rss><channel><item><title>Episode 7: A &amp; B</title><itunes:duration>1:02:03</itunes:duration>"
        "<enclosure url=\"http://" +
            host +
            "/m_7.mp3\" length=\"1\"/></item>"
            "<item><title>Bad host</title><enclosure url=\"https://elsewhere.invalid/m.mp3\"/></item>"
            "</channel></rss>");
  // The served stream address used http and must come back as https with the port kept. The item
  // on the other host is dropped.
  auto items = panes::music_fetch(ctx, hosts);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].label, "7: A & B");
  EXPECT_EQ(items[0].duration, 3723);
  EXPECT_EQ(items[0].audio, "https://" + host + "/m_7.mp3");
  serve("rss.xml", "<!DOCTYPE x><item></item>");
  EXPECT_TRUE(panes::music_fetch(ctx, hosts).empty());
  // A server this program does not trust gives nothing.
  unsetenv("SSL_CERT_FILE");
  EXPECT_TRUE(panes::music_fetch(ctx, hosts).empty());
}

TEST_F(MusicFetchTest, TheStreamPlaysFromTheHttpsHost) {
  // Runs a sound server without its default configuration, reached over a socket in the test's
  // directory and playing into a null sink, so no sound hardware is needed. It must not exit when
  // idle, since nothing is connected until the pane plays.
  auto pa =
      env->start("pulseaudio", {"-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "-L",
                                "module-native-protocol-unix auth-anonymous=1 socket=" + env->root() + "/pulse.sock",
                                "-L", "module-null-sink sink_name=quiet"});
  ASSERT_TRUE(pa);
  // Has to be set before the pane opens its player, which runs in this process and finds the sound
  // server through it.
  setenv("PULSE_SERVER", ("unix:" + env->root() + "/pulse.sock").c_str(), 1);
  // The socket may not be ready when the process has just started, so a real request is repeated
  // until it succeeds.
  ASSERT_TRUE(vxmtest::waitCondition(
      [&] {
        return env->run("pactl", {"-s", "unix:" + env->root() + "/pulse.sock", "info"}).exit.code == 0;
      },
      60s));
  // At 1024 samples a buffer and 44100 Hz, 200 buffers give about 4.6 seconds, well beyond the
  // half second waited for below.
  auto r = env->run("gst-launch-1.0",
                    {"-q", "audiotestsrc", "num-buffers=200", "!", "audioconvert", "!", "lamemp3enc", "!", "xingmux",
                     "!", "filesink", "location=" + site + "/m_7.mp3"},
                    {}, 60s);
  ASSERT_EQ(r.exit.code, 0) << r.err;
  serve("rss.xml", "<rss><item><title>Episode 7</title><enclosure url=\"https://" + host + "/m_7.mp3\"/></item></rss>");
  std::vector<uint32_t> requests;
  panes::MusicPane pane(panes::music_sound_player(), [&](uint32_t id) { requests.push_back(id); });
  pane.load();
  // load has already called back with its request number, and the pane ignores an answer that
  // carries any other.
  pane.catalogue_done(requests.back(), panes::music_fetch(base::Context::background(), hosts));
  ASSERT_EQ(pane.items().size(), 1u);
  pane.play_pause();
  ASSERT_TRUE(pane.has_player()) << pane.player_message();
  EXPECT_TRUE(vxmtest::waitCondition(
      [&] {
        // Both calls are needed: pump delivers the event on which playback starts, and tick copies
        // the player's clock into the pane.
        pane.pump(50);
        pane.tick();
        // An error message also ends the wait, so a failed stream is reported at once by the next
        // check and not after a minute.
        return pane.position() > 0.5 || !pane.player_message().empty();
      },
      60s));
  EXPECT_EQ(pane.player_message(), "");
  EXPECT_GT(pane.position(), 0.5);
  pane.quit();
  unsetenv("PULSE_SERVER");
}

}  // namespace

// Failed calls as values: each names its error, and waits say what ended them.
#include "plat/error.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <sys/stat.h>

#include "plat/fd.h"
#include "plat/fs.h"
#include "plat/net.h"
#include "plat/nofollow.h"
#include "plat/proc.h"
#include "plat/ptyjob.h"
#include "plat/sandbox.h"
#include "plat/tabio.h"
#include "plat/unixsock.h"

namespace plat {
namespace {

namespace fs = std::filesystem;

struct Scratch {
  std::string dir;
  Scratch() {
    auto made = makeTempDir(tempDir() + "/plat-errors-");
    EXPECT_TRUE(made) << made.error().text();
    dir = made.value_or("");
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

SysError errorOf(const SysResult<Fd>& r) { return r ? SysError() : r.error(); }

TEST(SysErrors, EachFailedCallNamesItsError) {
  Scratch s;
  ASSERT_FALSE(s.dir.empty());
  const std::string file = s.dir + "/file", missing = s.dir + "/missing";
  std::ofstream(file) << "x";
  FileInfo fi;
  std::vector<DirEntry> entries;
  long uid = 0;
  unsigned mode = 0;
  auto tmp = makeTempDir(missing + "/t-");
  struct Case {
    const char* what;
    SysError got;
    int named;
  };
  const Case cases[] = {
      {"stat a missing path", statPath(missing, false, fi), errNotFound},
      {"rename a missing path", renamePath(missing, s.dir + "/other"), errNotFound},
      {"remove a missing file", removeFile(missing), errNotFound},
      {"chmod a missing path", chmodPath(missing, 0600), errNotFound},
      {"list a file as a folder", listDir(file, entries), errNotDir},
      {"own a file as a folder", folderOwner(file, uid, mode), errNotDir},
      {"a private folder where a file is", ensurePrivateDir(file), errNotDir},
      {"a temporary folder in a missing one", tmp ? SysError() : tmp.error(), errNotFound},
      {"connect to a missing socket", errorOf(unixConnect(missing + ".sock")), errNotFound},
      {"open a missing file without links", errorOf(openNoLinks(missing, oflags::read)), errNotFound},
      {"signal a process that started at another time", signalChecked(currentPid(), 1, 0), errNoProcess},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.got) << c.what;
    EXPECT_TRUE(c.got.is(c.named)) << c.what << ": " << c.got.text();
    EXPECT_EQ(c.got.text(), errnoText(c.named)) << c.what;
  }
  // The same calls on things that are there give no error.
  EXPECT_FALSE(statPath(file, false, fi));
  EXPECT_EQ(fi.type, FileType::regular);
  EXPECT_FALSE(listDir(s.dir, entries));
  EXPECT_FALSE(folderOwner(s.dir, uid, mode));
  EXPECT_EQ(uid, ownUid());
  EXPECT_FALSE(ensurePrivateDir(s.dir + "/private"));
  EXPECT_FALSE(signalChecked(currentPid(), processStartTime(currentPid()), 0));
  EXPECT_FALSE(renamePath(file, s.dir + "/renamed"));
  EXPECT_FALSE(removeFile(s.dir + "/renamed"));
}

TEST(SysErrors, WaitsSayWhatEndedThem) {
  Pipe data, cancel, stop;
  ASSERT_FALSE(makePipe(data));
  ASSERT_FALSE(makePipe(cancel));
  ASSERT_FALSE(makePipe(stop));
  const int r = data.read.get();
  EXPECT_EQ(waitIO(r, false, cancel.read.get(), 10, stop.read.get()), Wake::timeout);
  ASSERT_FALSE(writeAll(cancel.write.get(), "c").err);
  EXPECT_EQ(waitIO(r, false, cancel.read.get(), -1, stop.read.get()), Wake::cancelled);
  ASSERT_FALSE(writeAll(stop.write.get(), "s").err);
  // A stop outranks a cancel: the owner's end comes first.
  EXPECT_EQ(waitIO(r, false, cancel.read.get(), -1, stop.read.get()), Wake::stopped);
  ASSERT_FALSE(writeAll(data.write.get(), "d").err);
  EXPECT_EQ(waitIO(r, false, -1, -1), Wake::ready);

  // A pipe with room takes writes; a full one waits until the stop.
  EXPECT_EQ(waitWritable(data.write.get(), -1, 10), Wake::ready);
  auto size = setPipeSize(data.write.get(), 4096);
  ASSERT_TRUE(size) << size.error().text();
  EXPECT_GE(*size, 4096);
  ASSERT_FALSE(setNonBlocking(data.write.get(), true));
  IoResult w;
  std::string chunk(4096, 'x');
  do w = writeSome(data.write.get(), chunk);
  while (!w.err);
  EXPECT_TRUE(w.err.is(errWouldBlock)) << w.err.text();
  EXPECT_EQ(waitWritable(data.write.get(), -1, 10), Wake::timeout);
  EXPECT_EQ(waitWritable(data.write.get(), stop.read.get(), -1), Wake::stopped);
}

TEST(SysErrors, SocketsGiveTheirDescriptorOrTheirError) {
  auto bad = tcpListen("not-an-address", 0);
  EXPECT_FALSE(bad);
  auto ln = tcpListen("127.0.0.1", 0);
  ASSERT_TRUE(ln) << ln.error().text();
  const int port = localPort(ln->get());
  ASSERT_GT(port, 0);
  std::string text;
  auto c = tcpConnect("127.0.0.1", std::to_string(port), -1, 5000, 0, text);
  ASSERT_TRUE(c) << text;
  auto a = tcpAccept(ln->get());
  ASSERT_TRUE(a) << a.error().text();
  // Nothing sent yet: a non-blocking receive says so instead of blocking.
  char buf[8];
  IoResult r = recvSome(c->get(), buf, sizeof buf);
  EXPECT_TRUE(r.err.is(errWouldBlock)) << r.err.text();
  EXPECT_FALSE(shutdownWrite(a->get()));
  ASSERT_EQ(waitIO(c->get(), false, -1, 5000), Wake::ready);
  r = recvSome(c->get(), buf, sizeof buf);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.n, 0);  // the other side's end of writing

  // A port nobody listens on any more refuses, with a sentence for people.
  ln->reset();
  a->reset();
  auto refused = tcpConnect("127.0.0.1", std::to_string(port), -1, 5000, 0, text);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(text.empty());
  EXPECT_FALSE(refused.error().is(errTimedOut)) << refused.error().text();
  EXPECT_TRUE(refused.error().is(errRefused)) << refused.error().text();
}

// On a blocking socket a receive waits for bytes only as long as its wait, and the receives and
// sends that never wait say so at once; the wait is a socket's alone.
TEST(SysErrors, ABlockingReceiveEndsWithItsWait) {
  auto ln = tcpListen("127.0.0.1", 0);
  ASSERT_TRUE(ln) << ln.error().text();
  std::string text;
  auto c = tcpConnect("127.0.0.1", std::to_string(localPort(ln->get())), -1, 5000, 0, text);
  ASSERT_TRUE(c) << text;
  auto a = tcpAccept(ln->get());
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_FALSE(setNonBlocking(c->get(), false));
  ASSERT_FALSE(setRecvWait(c->get(), 20));
  char buf[8];
  EXPECT_TRUE(recvSome(c->get(), buf, sizeof buf).err.is(errWouldBlock));
  EXPECT_TRUE(recvNow(c->get(), buf, sizeof buf).err.is(errWouldBlock));
  // A full send buffer: the send that never waits stops there.
  IoResult w;
  std::string chunk(1 << 16, 'x');
  do w = sendNow(c->get(), chunk.data(), chunk.size());
  while (!w.err);
  EXPECT_TRUE(w.err.is(errWouldBlock)) << w.err.text();
  ASSERT_FALSE(sendSome(a->get(), "ab", 2).err);
  IoResult r = recvSome(c->get(), buf, sizeof buf);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(std::string(buf, static_cast<size_t>(r.n)), "ab");
  Pipe p;
  ASSERT_FALSE(makePipe(p));
  EXPECT_TRUE(setRecvWait(p.read.get(), 20));
}

// A client that finds a listener's path connects: the path appears only once the socket takes
// connections, however the listening thread is scheduled. A taken path stays refused, and
// nothing else is left in the folder.
TEST(UnixSockets, APathFoundAlwaysTakesTheConnection) {
  Scratch s;
  std::atomic<int> ready{-1}, seen{-1};
  std::atomic<bool> done{false};
  std::string refused;
  std::thread client([&] {
    for (int want = 0; !done.load();) {
      if (ready.load() < want) continue;
      const std::string path = s.dir + "/l" + std::to_string(want) + ".sock";
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0) continue;
      auto c = unixConnect(path, 5000);
      if (!c && refused.empty()) refused = path + ": " + c.error().text();
      seen.store(want++);
    }
  });
  constexpr int kRounds = 300;
  for (int i = 0; i < kRounds; i++) {
    ready.store(i);
    auto l = unixListen(s.dir + "/l" + std::to_string(i) + ".sock");
    ASSERT_TRUE(l) << l.error().text();
    while (seen.load() < i) std::this_thread::yield();
  }
  done.store(true);
  client.join();
  EXPECT_EQ(refused, "");

  const std::string taken = s.dir + "/l0.sock";
  EXPECT_FALSE(unixListen(taken));
  int names = 0;
  for (const auto& e : fs::directory_iterator(s.dir))
    names += e.path().filename().string().ends_with(".sock") ? 1 : 100;
  EXPECT_EQ(names, kRounds);
}

// A scratch file has no name in the temporary folder, reads back what was written from its
// start, and is gone with its descriptor.
TEST(ScratchFile, HoldsWhatWasWrittenAndLeavesNoName) {
  auto dir = makeTempDir(tempDir() + "/scratch-");
  ASSERT_TRUE(dir);
  std::string old = getEnv("TMPDIR");
  setEnv("TMPDIR", *dir);
  auto f = openScratchFile();
  if (old.empty()) unsetEnv("TMPDIR");
  else setEnv("TMPDIR", old);
  ASSERT_TRUE(f);
  EXPECT_TRUE(std::filesystem::is_empty(*dir));
  std::string data(300000, 'x');
  data += "end";
  ASSERT_FALSE(writeAll(f->get(), data).err);
  ASSERT_FALSE(rewindFd(f->get()));
  std::string back(data.size() + 10, '\0');
  size_t got = 0;
  for (;;) {
    auto r = readSome(f->get(), std::span<char>(back.data() + got, back.size() - got));
    ASSERT_FALSE(r.err);
    if (r.n == 0) break;
    got += static_cast<size_t>(r.n);
  }
  back.resize(got);
  EXPECT_TRUE(back == data);
  std::filesystem::remove_all(*dir);
}

}  // namespace
}  // namespace plat

namespace plat {
namespace {

// Names the hosts file knows answer without the network; a name that is no name is refused.
TEST(HostResolves, AnswersWithinItsLimit) {
  EXPECT_TRUE(hostResolves("localhost", 20000));
  EXPECT_FALSE(hostResolves("", 20000));
  // Many lookups in turn leave nothing behind that a later one trips over.
  for (int i = 0; i < 20; i++) EXPECT_TRUE(hostResolves("localhost", 20000)) << i;
}

}  // namespace
}  // namespace plat

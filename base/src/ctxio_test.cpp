#include "base/ctxio.h"

#include <gtest/gtest.h>

#include <thread>

#include "plat/fd.h"

namespace base {
namespace {

using namespace std::chrono_literals;

// A reader blocked on a pipe ends when its Context does, and takes nothing: the bytes written
// afterwards are there for the next reader.
TEST(FdCtxReader, AnEndedContextStopsTheReadAndLeavesTheBytes) {
  plat::Pipe p;
  ASSERT_FALSE(plat::makePipe(p));
  FdCtxReader r(p.read.get());
  auto [ctx, cancel] = withCancel(Context::background());
  Result<size_t> got = 0;
  char buf[16];
  std::thread t([&] { got = r.readCtx(ctx, buf); });
  std::this_thread::sleep_for(20ms);
  cancel();
  t.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(is(got.error(), errCanceled));

  ASSERT_FALSE(plat::writeAll(p.write.get(), "hello\n").err);
  auto again = r.readCtx(ctx, buf);
  EXPECT_FALSE(again);  // still ended: nothing is consumed
  auto plain = r.read(buf);
  ASSERT_TRUE(plain);
  EXPECT_EQ(std::string(buf, *plain), "hello\n");
  p.write.reset();
  auto end = r.read(buf);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u);
}

TEST(PrefixReader, GivesTheHandedBackBytesFirst) {
  auto inner = std::make_shared<StringReader>("world");
  PrefixReader r("hello ", inner);
  char buf[4];
  std::string all;
  for (;;) {
    auto n = r.read(buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    all.append(buf, *n);
  }
  EXPECT_EQ(all, "hello world");
}

TEST(BoundReader, ReadsThroughItsContext) {
  plat::Pipe p;
  ASSERT_FALSE(plat::makePipe(p));
  auto [ctx, cancel] = withCancel(Context::background());
  BoundReader r(ctx, std::make_shared<FdCtxReader>(p.read.get()));
  EXPECT_EQ(r.fd(), p.read.get());
  ASSERT_FALSE(plat::writeAll(p.write.get(), "x").err);
  char buf[4];
  auto n = r.read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);
  cancel();
  EXPECT_FALSE(r.read(buf));
}

// Every byte arrives once and in order, through fewer pieces in flight than the copy holds.
TEST(CopyAhead, CopiesEveryByteInOrder) {
  plat::Pipe p;
  ASSERT_FALSE(plat::makePipe(p));
  std::string sent;
  for (int i = 0; sent.size() < (3u << 20); i++) sent += std::to_string(i) + (i % 7 ? "," : "\n");
  std::thread feed([&] {
    // Uneven writes, so reads end at every kind of boundary.
    for (size_t at = 0, n = 1; at < sent.size(); at += n, n = n * 3 % 100003 + 1)
      ASSERT_FALSE(plat::writeAll(p.write.get(), std::string_view(sent).substr(at, n)).err);
    p.write.reset();
  });
  FdReader r(p.read.get());
  BufferWriter w;
  bool unblocked = false;
  auto got = copyAhead(
      Context::background(), r, w, [&] { unblocked = true; }, 64 << 10, 2);
  feed.join();
  EXPECT_FALSE(got.err) << got.err.text();
  EXPECT_EQ(got.bytes, static_cast<int64_t>(sent.size()));
  EXPECT_TRUE(w.str() == sent) << w.str().size() << " bytes of " << sent.size();
  EXPECT_FALSE(unblocked);
}

// An echo's short message goes back while the source is still open.
TEST(CopyAhead, AShortPieceIsNotHeldBack) {
  plat::Pipe p;
  ASSERT_FALSE(plat::makePipe(p));
  FdReader r(p.read.get());
  BufferWriter w;
  CopyAheadResult got;
  std::thread copy([&] { got = copyAhead(Context::background(), r, w, nullptr); });
  ASSERT_FALSE(plat::writeAll(p.write.get(), "k").err);
  auto until = Clock::now() + 30s;
  while (w.str().empty() && Clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(w.str(), "k");
  p.write.reset();
  copy.join();
  EXPECT_EQ(got.bytes, 1);
  EXPECT_FALSE(got.err);
}

// A writer that fails, or the Context's end, stops the copy even while the source has nothing
// more to give: the waiting read is ended through `unblock`.
TEST(CopyAhead, AFailedWriteOrAnEndedContextEndsTheWaitingRead) {
  struct failing final : Writer {
    Error write(std::string_view) override { return newError("no room"); }
  };
  for (bool cancelled : {false, true}) {
    SCOPED_TRACE(cancelled ? "ended context" : "failed write");
    plat::Pipe p;
    ASSERT_FALSE(plat::makePipe(p));
    auto [ctx, cancel] = withCancel(Context::background());
    FdReader r(p.read.get());
    failing bad;
    BufferWriter good;
    Writer& w = cancelled ? static_cast<Writer&>(good) : bad;
    if (cancelled) {
      cancel();
    } else {
      ASSERT_FALSE(plat::writeAll(p.write.get(), "abc").err);
    }
    int unblocks = 0;
    auto got = copyAhead(ctx, r, w, [&] {
      unblocks++;
      p.write.reset();
    });
    EXPECT_EQ(unblocks, 1);
    EXPECT_EQ(got.writeFailed, !cancelled);
    ASSERT_TRUE(got.err);
    EXPECT_EQ(got.err.text(), cancelled ? ctx.err().text() : "no room");
    EXPECT_EQ(got.bytes, 0);
  }
}

}  // namespace
}  // namespace base

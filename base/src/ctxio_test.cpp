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

}  // namespace
}  // namespace base

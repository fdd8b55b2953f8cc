// Fuzz target for termGrid: program output, resizes, snapshots and frame differences in any
// order, with the grid's invariants checked after every step. The streams a grid produces are
// fed back into fresh grids, so the parser also meets its own output.
//
// Input: three header bytes (width, height, history limit), then operations. An operation
// byte below 0xF0 writes the next (byte % 64 + 1) bytes; the others resize, snapshot, take a
// frame difference or read the text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "screen/grid_check.h"
#include "screen/termgrid.h"

namespace {

void check(const vxm::termGrid& g, const char* what) {
  const std::string d = vxm::gridcheck::invariants(g);
  if (d.empty()) return;
  std::fprintf(stderr, "invariant broken after %s: %s\n", what, d.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const int cols = data[0] % 100 - 2, rows = data[1] % 40 - 2;  // 0 and below fall back
  const int maxHist = data[2] % 50 - 5;
  vxm::termGrid g(cols, rows, maxHist);
  check(g, "creation");
  vxm::termGrid viewer(g.cols, g.rows, 0);
  vxm::gFrame last = g.frameSince(nullptr);
  viewer.write(vxm::frameDiff(nullptr, last));
  size_t i = 3;
  while (i < size) {
    const uint8_t op = data[i++];
    if (op < 0xF0) {
      const size_t n = std::min<size_t>(op % 64 + 1, size - i);
      g.write(std::string_view(reinterpret_cast<const char*>(data + i), n));
      i += n;
      check(g, "write");
      continue;
    }
    const uint8_t arg = i < size ? data[i++] : 0;
    switch (op) {
      case 0xF0:
      case 0xF1:
        g.resize(arg % 100 - 2, (op == 0xF0 ? g.rows : arg % 40 - 2));
        check(g, "resize");
        break;
      case 0xF2:
      case 0xF3: {
        const std::string s = op == 0xF2 ? g.snapshot(arg % 2 ? -1 : arg / 2) : g.snapshotBudget(arg * 64 - 512);
        vxm::termGrid b(g.cols, g.rows, g.maxHist);
        b.write(s);
        check(b, "replay of a snapshot");
        break;
      }
      case 0xF4: {
        vxm::gFrame next = g.frameSince(arg % 4 ? &last : nullptr);
        if (viewer.cols != next.cols || viewer.rows != next.rows) viewer.resize(next.cols, next.rows);
        viewer.write(vxm::frameDiff(arg % 4 ? &last : nullptr, next));
        check(viewer, "frame difference");
        last = std::move(next);
        break;
      }
      case 0xF5: (void)g.text(); break;
      default:
        g.write(std::string_view(reinterpret_cast<const char*>(&arg), 1));
        check(g, "write");
        break;
    }
  }
  return 0;
}

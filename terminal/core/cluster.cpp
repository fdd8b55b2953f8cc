// Characters with combining marks. A cell keeps one 32-bit code point; a character that
// gathered marks instead keeps TERM_CLUSTER + an index into its Term's table of such
// characters. Equal characters share one entry, so text in decomposed form costs one entry
// per distinct character, not one per cell; entries no cell refers to any more are reused
// once the table is full.
#include <array>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "screen_internal.h"
#include "term/term.h"

namespace {

using Cps = std::array<uint32_t, TERM_CLUSTER_MAX>;  // unused places are 0

struct CpsHash {
  size_t operator()(const Cps& c) const {
    uint64_t h = 1469598103934665603ull;
    for (uint32_t v : c) h = (h ^ v) * 1099511628211ull;
    return static_cast<size_t>(h);
  }
};

// Enough for any real text; a program that invents more distinct characters than this that
// are all on screen or in history at once gets its further marks dropped.
constexpr size_t kMaxClusters = 1 << 16;

int unpack(const Cps& c, uint32_t* out) {
  int n = 0;
  while (n < TERM_CLUSTER_MAX && c[static_cast<size_t>(n)]) {
    out[n] = c[static_cast<size_t>(n)];
    n++;
  }
  return n;
}

}  // namespace

struct TermClusters {
  std::vector<Cps> items;
  std::unordered_map<Cps, uint32_t, CpsHash> index;
  std::vector<uint32_t> unused;
};

namespace {

void mark_cells(const TermClusters& tc, const Cell* cells, int n, std::vector<bool>& live) {
  for (int i = 0; i < n; i++) {
    uint32_t cp = cells[i].cp;
    if (cp >= TERM_CLUSTER && cp - TERM_CLUSTER < tc.items.size()) live[cp - TERM_CLUSTER] = true;
  }
}

// Frees the entries no cell of the screens or the history refers to.
void collect(const Term* t, TermClusters& tc) {
  std::vector<bool> live(tc.items.size(), false);
  for (int s = 0; s < 2; s++) {
    for (int y = 0; y < t->rows; y++) mark_cells(tc, t->grid[s][y], t->cols, live);
  }
  for (int k = 0; k < t->hist_count; k++) {
    const HistLine* h = term_hist_line(t, k);
    mark_cells(tc, h->cells, h->len, live);
  }
  tc.unused.clear();
  for (size_t i = 0; i < tc.items.size(); i++) {
    if (live[i]) continue;
    if (tc.items[i][0] != 0) tc.index.erase(tc.items[i]);
    tc.items[i] = Cps{};
    tc.unused.push_back(static_cast<uint32_t>(i));
  }
}

// The entry for `cps`, made when there is none; false when the table is full.
bool intern(Term* t, const Cps& cps, uint32_t* index) {
  if (!t->clusters) t->clusters = new TermClusters;
  TermClusters& tc = *t->clusters;
  auto it = tc.index.find(cps);
  if (it != tc.index.end()) {
    *index = it->second;
    return true;
  }
  if (tc.unused.empty() && tc.items.size() >= kMaxClusters) collect(t, tc);
  uint32_t i;
  if (!tc.unused.empty()) {
    i = tc.unused.back();
    tc.unused.pop_back();
    tc.items[i] = cps;
  } else if (tc.items.size() < kMaxClusters) {
    i = static_cast<uint32_t>(tc.items.size());
    tc.items.push_back(cps);
  } else {
    return false;
  }
  tc.index.emplace(cps, i);
  *index = i;
  return true;
}

}  // namespace

int term_cell_cps(const Term* t, uint32_t cp, uint32_t out[TERM_CLUSTER_MAX]) {
  if (cp < TERM_CLUSTER) {
    out[0] = cp;
    return 1;
  }
  uint32_t i = cp - TERM_CLUSTER;
  if (!t->clusters || i >= t->clusters->items.size() || t->clusters->items[i][0] == 0) {
    out[0] = 0xFFFD;
    return 1;
  }
  return unpack(t->clusters->items[i], out);
}

uint32_t term_base_cp(const Term* t, uint32_t cp) {
  uint32_t cps[TERM_CLUSTER_MAX];
  term_cell_cps(t, cp, cps);
  return cps[0];
}

int term_cell_utf8(const Term* t, uint32_t cp, char out[TERM_CLUSTER_MAX * 4]) {
  uint32_t cps[TERM_CLUSTER_MAX];
  int n = term_cell_cps(t, cp, cps);
  int len = 0;
  for (int i = 0; i < n; i++) len += utf8_encode(cps[i] ? cps[i] : ' ', out + len);
  return len;
}

bool term_add_mark(Term* t, Cell* cell, uint32_t mark) {
  uint32_t cps[TERM_CLUSTER_MAX];
  int n = term_cell_cps(t, cell->cp, cps);
  if (n >= TERM_CLUSTER_MAX || cps[0] == 0) return false;
  Cps key{};
  for (int i = 0; i < n; i++) key[static_cast<size_t>(i)] = cps[i];
  key[static_cast<size_t>(n)] = mark;
  uint32_t index;
  if (!intern(t, key, &index)) return false;
  cell->cp = TERM_CLUSTER + index;
  return true;
}

void term_free_clusters(Term* t) {
  delete t->clusters;
  t->clusters = nullptr;
}

// What the page script makes of a page, taken into cells: blocks of text runs, table rows and
// pictures, within the limits a page cannot push the terminal past.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace panes {

inline constexpr int kMaxBlocks = 2000;
inline constexpr int kMaxCells = 100000;  ///< characters and picture cells of one projection
inline constexpr int kMaxColumns = 16;
inline constexpr int kMaxImages = 32;  ///< picture cells of one projection, and a page's cache
inline constexpr int kMaxNode = 4000;
inline constexpr size_t kMaxImageSrc = 3u << 20;

/// `wide_part` of a picture cell.
inline constexpr uint8_t kImageCell = 8;
/// `fg` of a text cell that carries an action.
inline constexpr uint32_t kLinkColour = 0x1000004;

/// One cell: a character, or a picture (`ch` its 1-based place in `shown_images`, `fg`/`bg` its
/// columns and rows).
struct BrowserCell {
  uint32_t ch = 0;
  uint32_t fg = 0;
  uint32_t bg = 0;
  uint8_t style = 0;      ///< 1 bold, 2 dim, 4 italic
  uint8_t wide_part = 0;  ///< 0 narrow, 1 first half of a wide character, 2 its second, kImageCell
  int16_t action = 0;
};

struct BrowserBlock {
  std::vector<BrowserCell> cells;
  std::vector<int16_t> nodes;  ///< the page node of each cell
  int32_t indent = 0, hang = 2, gap = 1;
  bool code = false, rule = false, header = false;
  int32_t table = 0;
  int32_t columns = 0;               ///< 0 a plain block, else a table row's columns
  std::vector<int32_t> column_ends;  ///< cells.size() after each column
  uint32_t numeric = 0;              ///< bit n: column n holds numbers
};

/// One picture of a page's cache.
struct BrowserImage {
  std::string src;
  std::vector<uint8_t> pixels;  ///< premultiplied RGBA, at most 512 on the long side
  uint32_t pixel_width = 0, pixel_height = 0;
  int32_t width = 0, height = 0;  ///< natural size
  int32_t cols = 1, rows = 1;
  bool failed = false, loading = false;
  int32_t attempts = 0;
  uint32_t retry_at = 0;
};

/// What a projection leaves for its tab besides the blocks.
struct ProjectionMeta {
  std::string url;  ///< the address to keep, "" when none may be kept
  std::string title, site;
};

/// The cell size the pictures are measured in.
struct CellSize {
  int w = 8, h = 16;
};

/// A flag by the page script's truth rule: true, a non-empty string or a number other than 0.
bool truthy(const nlohmann::json* v);

}  // namespace panes

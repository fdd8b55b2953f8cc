// Kitty graphics state of a `Term` (images and their placements), the graphics command
// handler and the PNG / zlib decoders it uses. The renderer draws the placements of the
// active screen over the cells.
#pragma once

#include <cstddef>
#include <cstdint>

struct Term;

/// One stored image: RGBA, 8 bits a channel, not premultiplied, rows top to bottom.
struct GfxImage {
  uint32_t id;
  int32_t width, height;  ///< 1..16384
  uint8_t* pixels;        ///< width × height × 4 bytes
  int64_t stamp;          ///< changes whenever the pixels change
};

/// One placement of an image on a screen, in cell units.
struct GfxPlacement {
  uint32_t image;      ///< image id
  uint32_t placement;  ///< placement id, 0 for none
  int64_t line;        ///< absolute line of its top row
  int32_t col;         ///< left column
  int32_t cols, rows;  ///< size in cells, at least 1 each
  int32_t z;
  int32_t screen;                      ///< 0 main, 1 alternate
  int32_t src_x, src_y, src_w, src_h;  ///< source rectangle; 0 width/height reach the edge
};

struct GfxState {
  GfxImage* images;
  int32_t nimages, cap_images;
  GfxPlacement* places;
  int32_t nplaces, cap_places;
  int64_t stamp;
  int64_t bytes;  ///< all stored pixels, 4 bytes a pixel
  int32_t chunking;
  char chunk_keys[256];  ///< control data of a chunked transfer's first chunk
  uint8_t* chunk;        ///< decoded payload so far
  uint64_t chunk_len, chunk_cap;
  int32_t chunk_bad;
};

/// One parsed graphics command.
struct GfxCommand {
  char action, medium, compression, target;
  int32_t format, more, quiet, no_move, id, placement, cols, rows, width, height, x, y, z, src_w, src_h;
};

inline constexpr int64_t GFX_PAYLOAD_MAX = 64ll << 20;  ///< decoded payload limit
inline constexpr int64_t GFX_BUDGET = 256ll << 20;      ///< stored pixels per terminal
inline constexpr int32_t GFX_SIDE_MAX = 16384;
/// One image's RGBA pixels at most (a 3840 × 2160 screen fits). It is checked from the size a
/// command or a PNG header gives, before anything is inflated, so decoding one image costs a
/// bounded and small share of the terminal's thread however little data asked for it.
inline constexpr int64_t GFX_IMAGE_MAX = 32ll << 20;
/// The pictures' memory limit.
struct GfxLimits {
  /// The pixel budget in force (GFX_BUDGET; tests lower it to exercise eviction cheaply).
  int64_t g_gfx_budget = GFX_BUDGET;
};
inline GfxLimits& gfxLimits() {
  static GfxLimits s;
  return s;
}
/// The most one image may take: GFX_IMAGE_MAX, or the budget in force when that is smaller.
int64_t gfx_image_limit();

/// Runs one APC string beginning with "G" (without the ESC _ and ST).
void kitty_command(Term* t, const char* apc, size_t len);
/// Parses control data into a command (defaults a=t, t=d, d=a, f=32).
void kitty_keys(const char* keys, size_t len, GfxCommand* cmd);
/// Decodes base64 (CR, LF and "=" skipped) and appends: 0, −1 for a character outside the
/// alphabet, −2 when the buffer would pass 64 MiB or memory runs out.
int kitty_b64(const char* text, size_t len, uint8_t** buf, uint64_t* buf_len, uint64_t* buf_cap);
/// Decodes a payload to RGBA: 0 with width, height and malloc'ed pixels, else nonzero with
/// a static error text.
int kitty_pixels(const GfxCommand* cmd, const uint8_t* data, size_t len, int32_t* width, int32_t* height,
                 uint8_t** pixels, const char** error);
/// Formats the answer ESC _G i=ID ; MESSAGE ST into out (empty when suppressed).
void kitty_reply(const GfxCommand* cmd, char* out, size_t cap, const char* message);
/// Removes image `index` (its pixels; not its placements).
void kitty_drop_image(GfxState* g, int index);
/// Removes the placements of `screen` that meet lines [first, first + rows).
void kitty_clear_screen(GfxState* g, int screen, int64_t first, int rows);
/// Frees every image, placement and the chunk buffer.
void kitty_reset(GfxState* g);

/// Inflates one zlib stream; 0 with a malloc'ed output (at least one byte allocated), or a
/// negative code. The output may not pass `limit` bytes.
int rpng_inflate(const uint8_t* data, size_t len, uint8_t** out, size_t* out_len, size_t limit);
/// Decodes a PNG to RGBA; 0 with width, height and malloc'ed pixels, −2 for an image larger
/// than `gfx_image_limit` (refused from its header, before any inflating), else negative.
int rpng_decode(const uint8_t* data, size_t len, int32_t* width, int32_t* height, uint8_t** pixels);

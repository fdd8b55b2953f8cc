// The seam between drawing and the graphics device: the quad layer hands finished batches and
// glyph uploads to the device in force. The OpenGL device draws them; the recorder keeps them
// for tests that need no GL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "render/quads.h"

namespace term {

class RenderDevice {
 public:
  RenderDevice();
  virtual ~RenderDevice() = default;
  /// Tells devices apart, unique in the process: a texture made on one is no use on the next,
  /// even when the next is made at the same address.
  const uint64_t serial;
  /// Starts a frame of W x H pixels: binds the pipeline and clears to 0xRRGGBB.
  virtual void begin_frame(int w, int h, uint32_t clear_rgb) = 0;
  /// Draws a batch of quads in order; false when the instance buffer could not be filled
  /// (the batch is dropped).
  virtual bool draw(const QuadInstance* quads, int count) = 0;
  /// Writes a 40 x 40 alpha bitmap (rows of 40 bytes) into atlas slot `slot`.
  virtual void upload_slot(int slot, const uint8_t* bitmap) = 0;
  /// Makes a picture texture of w x h RGBA pixels; 0 when it cannot be made.
  virtual uint32_t image_make(int w, int h, const uint8_t* rgba) = 0;
  virtual void image_free(uint32_t image) = 0;
  /// Makes a w x h texture that is rewritten in place (a page's screen image); 0 when it
  /// cannot be made. Released with image_free.
  virtual uint32_t stream_image_make(int w, int h) = 0;
  /// Replaces the texture's pixels with w x h blue, green, red, alpha ones; false when they
  /// could not be written (the texture keeps what it held).
  virtual bool stream_image_write(uint32_t image, int w, int h, const uint8_t* bgra) = 0;
  /// Draws one quad textured with a picture (its atlas rectangle in 1/4096ths of the picture).
  virtual bool draw_image(uint32_t image, const QuadInstance& q) = 0;
  /// Reads the frame drawn so far as top-down rows of blue, green, red, alpha.
  virtual bool read_pixels(std::vector<uint8_t>& bgra, int& w, int& h) = 0;
  /// Shows the frame; false when the device was lost.
  virtual bool present() = 0;
};

/// The device the frames are drawn with.
struct GpuState {
  /// The device drawing uses; none means there is no context and quads are dropped.
  RenderDevice* g_device = nullptr;
};
inline GpuState& gpuState() {
  static GpuState s;
  return s;
}

/// A rectangle of target pixels, right and bottom exclusive.
struct PixelRect {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool empty() const { return x1 <= x0 || y1 <= y0; }
  bool operator==(const PixelRect&) const = default;
};

/// Where a frame drawn from the quads `after` can differ from one drawn from `before`, both
/// drawn in order over the same clear colour, atlas and w x h target: one rectangle around the
/// quads the two lists do not share in the same order. Empty when the frames are the same; the
/// whole target when the lists differ too much to be worth comparing further.
PixelRect quads_damage(const std::vector<QuadInstance>& before, const std::vector<QuadInstance>& after, int w, int h);
/// The same damage as at most `most` rectangles that never touch one another, so that changes
/// far apart (a clock in a pane and a row of the side panel) are drawn apart instead of as one
/// rectangle around both. None when the frames are the same; the whole target alone when the
/// lists differ too much to be worth comparing further.
std::vector<PixelRect> quads_damage_boxes(const std::vector<QuadInstance>& before,
                                          const std::vector<QuadInstance>& after, int w, int h, size_t most);

/// A device that draws nothing and keeps everything it is given: the quads of each frame in
/// order, the clear colour and a copy of the atlas.
class QuadRecorder : public RenderDevice {
 public:
  QuadRecorder();  ///< the atlas copy is made on the first upload
  void begin_frame(int w, int h, uint32_t clear_rgb) override;
  bool draw(const QuadInstance* quads, int count) override;
  void upload_slot(int slot, const uint8_t* bitmap) override;
  bool read_pixels(std::vector<uint8_t>& bgra, int& w, int& h) override;
  bool present() override;
  uint32_t image_make(int w, int h, const uint8_t* rgba) override;
  void image_free(uint32_t image) override;
  bool draw_image(uint32_t image, const QuadInstance& q) override;
  uint32_t stream_image_make(int w, int h) override;
  bool stream_image_write(uint32_t image, int w, int h, const uint8_t* bgra) override;

  struct Image {
    uint32_t id;
    int w, h;
    bool stream = false;  ///< made by stream_image_make
  };
  struct ImageDraw {
    uint32_t image;
    QuadInstance quad;
    size_t after;  ///< quads drawn before it
  };
  std::vector<Image> images;           ///< live pictures
  std::vector<ImageDraw> image_draws;  ///< this frame's picture quads
  int images_made = 0, images_freed = 0;
  int fail_images = 0;  ///< set: image_make and stream_image_make fail
  int stream_writes = 0;
  int fail_writes = 0;           ///< set: stream_image_write fails
  std::vector<uint8_t> written;  ///< the pixels of the last stream write

  std::vector<QuadInstance> quads;  ///< every quad drawn since the frame began
  int frames = 0, batches = 0, uploads = 0, presents = 0;
  int width = 0, height = 0;
  uint32_t clear = 0;
  std::vector<uint8_t> atlas;  ///< 4096 x 4096 alpha
};

}  // namespace term

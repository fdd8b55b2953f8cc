// The terminal's OpenGL 3.3 quad pipeline: one program drawing instanced rectangles (solid or
// tinted from a 4096 x 4096 single-channel atlas) into the current context's back buffer.
//
// The instance record is 20 bytes: four signed 16-bit pixel coordinates x0, y0, x1, y1; four
// unsigned 16-bit atlas coordinates u0, v0, u1, v1 (u0 = 65535: solid); colour R, G, B, A bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace plat {

/// Whether an OpenGL library can be loaded (needs no window or context).
bool glLibraryAvailable(std::string* err);

struct GlQuadPipeline;

/// Compiles the program and makes the instance buffer (65,536 records), the atlas and the
/// blend state in the current context. nullptr and the reason when any of them fails.
GlQuadPipeline* glPipelineCreate(std::string* err);
void glPipelineDestroy(GlQuadPipeline* p);
/// Binds the pipeline for a W x H target and clears it to the colour (0..255 channels).
void glBeginFrame(GlQuadPipeline* p, int w, int h, uint8_t r, uint8_t g, uint8_t b);
/// Keeps the next clears and draws inside the rectangle at (x, y) from the top left, w x h
/// pixels, of a target `target_h` pixels high; w = 0 lifts the limit.
void glClipRect(GlQuadPipeline* p, int target_h, int x, int y, int w, int h);
/// Draws `count` instance records (orphaning the buffer first). False when the buffer could
/// not be filled.
bool glDrawQuads(GlQuadPipeline* p, const void* records, int count);
/// Writes a w x h alpha bitmap at (x, y) of the atlas.
void glUploadAtlas(GlQuadPipeline* p, int x, int y, int w, int h, const uint8_t* pixels);
/// An immutable RGBA8 texture of w x h pixels filled from `rgba` (rows of w x 4 bytes), for
/// pictures drawn over the text; 0 when it cannot be made.
uint32_t glImageCreate(GlQuadPipeline* p, int w, int h, const uint8_t* rgba);
void glImageDestroy(GlQuadPipeline* p, uint32_t tex);
/// A w x h texture that is rewritten in place (a browser page's screen image); empty until its
/// first write. 0 when it cannot be made. Released with glImageDestroy.
uint32_t glStreamImageCreate(GlQuadPipeline* p, int w, int h);
/// Replaces the whole texture with w x h blue, green, red, alpha pixels (rows of w x 4 bytes),
/// through a buffer mapped with its old contents discarded. False when the map failed.
bool glStreamImageWrite(GlQuadPipeline* p, uint32_t tex, int w, int h, const uint8_t* bgra);
/// Draws one instance record with the texture in place of the atlas: the picture's colours
/// tinted by the record's colour, its alpha times the record's.
bool glDrawImage(GlQuadPipeline* p, uint32_t tex, const void* record);
/// Reads the back buffer as top-down rows of blue, green, red, alpha.
bool glReadBackBuffer(GlQuadPipeline* p, int w, int h, std::vector<uint8_t>& bgra);
/// True when the context reported a reset (the device was lost).
bool glContextLost(GlQuadPipeline* p);

}  // namespace plat

// Draws batches of rectangles with one OpenGL program, where each fixed-size record is one
// instance and the corners are worked out in the vertex shader. A pipeline object holds the
// program, the instance buffer and a glyph atlas that grows on demand, and the drawing calls rely
// on glBeginFrame having made them current. Glyph bitmaps go into the atlas on texture unit 0,
// while pictures and stream images are separate textures on unit 1. Drawing a picture switches the
// shader's mode and scale for one record and then restores them for glyphs. Functions that touch
// unit 1 make unit 0 active again before returning.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>
#include <SDL2/SDL.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platgui/gl.h"

namespace plat {

namespace {

constexpr int kInstances = 65536;
// Must agree with the attribute offsets in glPipelineCreate: 8 bytes of rectangle, 8 of texture
// coordinates and 4 of colour.
constexpr int kRecord = 20;
constexpr int kAtlas = 4096;
// The atlas starts this many rows tall and doubles as glyph slots fill it: a driver that keeps
// textures in host memory holds every row of it, and most text needs a few hundred glyphs.
constexpr int kAtlasFirstRows = 512;

// The six vertex numbers 0..5 become corners k = 0, 1, 2, 1, 2, 3, that is two triangles sharing
// the edge between corners 1 and 2. Bit 0 of k picks x0 or x1 and bit 1 picks y0 or y1. With inv =
// 2 / size, pixel x = 0 lands at -1 and x = width at +1; y is flipped so that pixel row 0 is at
// the top.
const char* kVertex = R"(#version 330 core
layout(location = 0) in ivec4 rect;
layout(location = 1) in uvec4 tex;
layout(location = 2) in vec4 color;
uniform vec2 inv;
uniform vec2 texScale;
out vec2 uv;
out vec4 col;
void main() {
  int k = gl_VertexID < 3 ? gl_VertexID : gl_VertexID - 2;
  vec2 f = vec2(float(k & 1), float(k >> 1));
  vec2 p = vec2(rect.xy) + (vec2(rect.zw) - vec2(rect.xy)) * f;
  gl_Position = vec4(p.x * inv.x - 1.0, 1.0 - p.y * inv.y, 0.0, 1.0);
  if (tex.x == 65535u)
    uv = vec2(-1.0, -1.0);
  else
    uv = (vec2(tex.xy) + (vec2(tex.zw) - vec2(tex.xy)) * f) * texScale;
  col = color;
}
)";

const char* kFragment = R"(#version 330 core
in vec2 uv;
in vec4 col;
uniform sampler2D atlas;
uniform sampler2D image;
uniform int mode;
out vec4 outColor;
void main() {
  if (mode == 1) {
    vec4 c = textureLod(image, uv, 0.0);
    outColor = vec4(c.rgb * col.rgb, c.a * col.a);
    return;
  }
  float a = uv.x < 0.0 ? 1.0 : textureLod(atlas, uv, 0.0).r;
  outColor = vec4(col.rgb, col.a * a);
}
)";

// Returns 0 on failure, with the driver's log in `err` and the shader already deleted, so the
// caller has nothing to release.
GLuint compile(GLenum kind, const char* text, std::string* err) {
  GLuint s = glCreateShader(kind);
  glShaderSource(s, 1, &text, nullptr);
  glCompileShader(s);
  GLint ok = 0;
  glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
  if (!ok) {
    char log[1024] = {};
    glGetShaderInfoLog(s, sizeof log - 1, nullptr, log);
    if (err) *err = std::string("shader: ") + log;
    glDeleteShader(s);
    return 0;
  }
  return s;
}

}  // namespace

// GL names start at 0, meaning not made yet, which lets glPipelineDestroy take a half-built
// pipeline. The context that made these objects must be current whenever they are used or
// released.
struct GlQuadPipeline {
  GLuint program = 0, vao = 0, vbo = 0, atlas = 0;
  GLuint unpack = 0;  ///< the pixel buffer stream images are written through
  GLint inv = -1, mode = -1, texScale = -1;
  int atlasRows = 0;  ///< the atlas texture's height
  // The target size `inv` was last computed for; 0 x 0 makes the first glBeginFrame set the
  // uniform.
  int cbW = 0, cbH = 0;
};

namespace {

// Binds `tex` to texture unit 0 and gives it an atlas store of `rows` rows, zeros from row
// `from` down: no stale ink shows through a slot before its first upload.
void atlasTexture(GLuint tex, int rows, int from) {
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, tex);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, kAtlas, rows, 0, GL_RED, GL_UNSIGNED_BYTE, nullptr);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  // The texture has a single level, so sampling must not expect smaller ones.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
  // Zeroed strip of 64 rows, reused for each upload: growing from 512 to 1024 rows takes eight
  // uploads instead of a buffer for the whole area.
  std::vector<uint8_t> zero(size_t(kAtlas) * 64);
  for (int y = from; y < rows; y += 64)
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, y, kAtlas, std::min(64, rows - y), GL_RED, GL_UNSIGNED_BYTE, zero.data());
}

// Atlas pixels to texture coordinates, for glyphs (pictures use the whole of their texture);
// the program is in use.
void atlasScale(GlQuadPipeline* p) { glUniform2f(p->texScale, 1.0f / float(kAtlas), 1.0f / float(p->atlasRows)); }

// A taller atlas holding the rows of the old one: false when the driver refused it, and the
// old one stays.
bool atlasGrow(GlQuadPipeline* p, int need) {
  // Doubles until the need fits: from 512 rows, a need of 1100 gives 2048.
  int rows = p->atlasRows;
  while (rows < need) rows *= 2;
  rows = std::min(rows, kAtlas);
  // Empties the error queue so that the check after the copy sees only errors raised here.
  while (glGetError() != GL_NO_ERROR) {
  }
  GLint drawn = 0;
  glGetIntegerv(GL_FRAMEBUFFER_BINDING, &drawn);
  GLuint tex = 0, fb = 0;
  glGenTextures(1, &tex);
  atlasTexture(tex, rows, p->atlasRows);
  glGenFramebuffers(1, &fb);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, fb);
  glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, p->atlas, 0);
  bool ok = glCheckFramebufferStatus(GL_READ_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
  if (ok) {
    glReadBuffer(GL_COLOR_ATTACHMENT0);
    // Reads from the old atlas through the framebuffer and writes to the new texture, which
    // atlasTexture left bound on unit 0. Slots keep their positions, so records already holding
    // atlas pixel coordinates stay right.
    glCopyTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 0, 0, kAtlas, p->atlasRows);
  }
  // GL_FRAMEBUFFER sets both the draw and the read binding, so later reads no longer come from the
  // temporary framebuffer.
  glBindFramebuffer(GL_FRAMEBUFFER, GLuint(drawn));
  glDeleteFramebuffers(1, &fb);
  ok = ok && glGetError() == GL_NO_ERROR;
  if (!ok) {
    glDeleteTextures(1, &tex);
    // Deleting a bound texture leaves unit 0 with none, so the old atlas is bound again for the
    // draws that follow.
    glBindTexture(GL_TEXTURE_2D, p->atlas);
    return false;
  }
  glDeleteTextures(1, &p->atlas);
  p->atlas = tex;
  p->atlasRows = rows;
  // glUniform calls act on the program in use, and the taller atlas needs a new vertical scale.
  glUseProgram(p->program);
  atlasScale(p);
  return true;
}

}  // namespace

bool glLibraryAvailable(std::string* err) {
  void* lib = SDL_LoadObject("libGL.so.1");
  if (!lib) {
    if (err) *err = SDL_GetError();
    return false;
  }
  bool ok = SDL_LoadFunction(lib, "glXGetProcAddressARB") != nullptr;
  if (!ok && err) *err = "the GL library has no glXGetProcAddressARB";
  SDL_UnloadObject(lib);
  return ok;
}

GlQuadPipeline* glPipelineCreate(std::string* err) {
  while (glGetError() != GL_NO_ERROR) {
  }
  auto* p = new GlQuadPipeline;
  GLuint vs = compile(GL_VERTEX_SHADER, kVertex, err);
  // Skipped when the vertex shader failed, which keeps that first reason in `err`.
  GLuint fs = vs ? compile(GL_FRAGMENT_SHADER, kFragment, err) : 0;
  if (!vs || !fs) {
    if (vs) glDeleteShader(vs);
    delete p;
    return nullptr;
  }
  p->program = glCreateProgram();
  glAttachShader(p->program, vs);
  glAttachShader(p->program, fs);
  glLinkProgram(p->program);
  // An attached shader is only marked for deletion and goes away with the program.
  glDeleteShader(vs);
  glDeleteShader(fs);
  GLint linked = 0;
  glGetProgramiv(p->program, GL_LINK_STATUS, &linked);
  if (!linked) {
    char log[1024] = {};
    glGetProgramInfoLog(p->program, sizeof log - 1, nullptr, log);
    if (err) *err = std::string("program: ") + log;
    glPipelineDestroy(p);
    return nullptr;
  }
  p->inv = glGetUniformLocation(p->program, "inv");
  glUseProgram(p->program);
  glUniform1i(glGetUniformLocation(p->program, "atlas"), 0);
  glUniform1i(glGetUniformLocation(p->program, "image"), 1);
  p->mode = glGetUniformLocation(p->program, "mode");
  glUniform1i(p->mode, 0);
  p->texScale = glGetUniformLocation(p->program, "texScale");

  glGenVertexArrays(1, &p->vao);
  glBindVertexArray(p->vao);
  glGenBuffers(1, &p->vbo);
  glBindBuffer(GL_ARRAY_BUFFER, p->vbo);
  // Attribute pointers record the buffer's name, not its store, so glDrawQuads can replace the
  // store without setting them again.
  glBufferData(GL_ARRAY_BUFFER, kInstances * kRecord, nullptr, GL_STREAM_DRAW);
  // The integer form hands the shader whole numbers, so the 65535 mark compares exactly; colour
  // below uses the normalised form, turning 255 into 1.0.
  glVertexAttribIPointer(0, 4, GL_SHORT, kRecord, reinterpret_cast<void*>(0));
  glVertexAttribIPointer(1, 4, GL_UNSIGNED_SHORT, kRecord, reinterpret_cast<void*>(8));
  glVertexAttribPointer(2, 4, GL_UNSIGNED_BYTE, GL_TRUE, kRecord, reinterpret_cast<void*>(16));
  for (GLuint i = 0; i < 3; i++) {
    glEnableVertexAttribArray(i);
    // Advances the attributes once per instance, so all six vertices of a rectangle read the same
    // record.
    glVertexAttribDivisor(i, 1);
  }

  glGenTextures(1, &p->atlas);
  atlasTexture(p->atlas, kAtlasFirstRows, 0);
  p->atlasRows = kAtlasFirstRows;
  atlasScale(p);

  glEnable(GL_BLEND);
  // Colour is mixed by source alpha, while the target's alpha is replaced by the source's.
  glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ZERO);
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_CULL_FACE);
  glDisable(GL_SCISSOR_TEST);
  GLenum e = glGetError();
  if (e != GL_NO_ERROR) {
    if (err) *err = "GL error " + std::to_string(e) + " while making the pipeline";
    glPipelineDestroy(p);
    return nullptr;
  }
  return p;
}

void glPipelineDestroy(GlQuadPipeline* p) {
  if (!p) return;
  if (p->atlas) glDeleteTextures(1, &p->atlas);
  if (p->unpack) glDeleteBuffers(1, &p->unpack);
  if (p->vbo) glDeleteBuffers(1, &p->vbo);
  if (p->vao) glDeleteVertexArrays(1, &p->vao);
  if (p->program) glDeleteProgram(p->program);
  delete p;
}

void glBeginFrame(GlQuadPipeline* p, int w, int h, uint8_t r, uint8_t g, uint8_t b) {
  glUseProgram(p->program);
  if (w != p->cbW || h != p->cbH) {
    glUniform2f(p->inv, 2.0f / float(w), 2.0f / float(h));
    p->cbW = w;
    p->cbH = h;
  }
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glViewport(0, 0, w, h);
  glClearColor(float(r) / 255.0f, float(g) / 255.0f, float(b) / 255.0f, 1.0f);
  // A clear obeys the scissor, so a clip set by glClipRect before the frame limits it to that
  // rectangle and the other pixels stay.
  glClear(GL_COLOR_BUFFER_BIT);
  glBindVertexArray(p->vao);
  glBindBuffer(GL_ARRAY_BUFFER, p->vbo);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, p->atlas);
  glEnable(GL_BLEND);
  glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ZERO);
}

void glClipRect(GlQuadPipeline*, int target_h, int x, int y, int w, int h) {
  if (w <= 0 || h <= 0) {
    glDisable(GL_SCISSOR_TEST);
    return;
  }
  glEnable(GL_SCISSOR_TEST);
  // GL counts rows from the bottom: in a target 600 high, y = 10 with h = 20 becomes 570.
  glScissor(x, target_h - y - h, w, h);
}

bool glDrawQuads(GlQuadPipeline* p, const void* records, int count) {
  if (count <= 0) return true;
  // Records past the first 65536 are not drawn; a longer list has to be split by the caller.
  if (count > kInstances) count = kInstances;
  glBindBuffer(GL_ARRAY_BUFFER, p->vbo);
  // Orphan the buffer so the driver need not wait for the previous batch; a store no larger
  // than the batch, so that a small one costs little.
  glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(count) * kRecord, nullptr, GL_STREAM_DRAW);
  void* dst = glMapBufferRange(GL_ARRAY_BUFFER, 0, GLsizeiptr(count) * kRecord,
                               GL_MAP_WRITE_BIT | GL_MAP_INVALIDATE_BUFFER_BIT);
  if (!dst) return false;
  std::memcpy(dst, records, size_t(count) * kRecord);
  // A false unmap means the store's contents were lost while mapped, so the batch is not drawn.
  if (!glUnmapBuffer(GL_ARRAY_BUFFER)) return false;
  glDrawArraysInstanced(GL_TRIANGLES, 0, 6, count);
  return true;
}

void glUploadAtlas(GlQuadPipeline* p, int x, int y, int w, int h, const uint8_t* pixels) {
  // A slot ending at row 520 of a 512-row atlas grows it first; when growth is refused, the bitmap
  // is dropped.
  if (y + h > p->atlasRows && !atlasGrow(p, y + h)) return;
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, p->atlas);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexSubImage2D(GL_TEXTURE_2D, 0, x, y, w, h, GL_RED, GL_UNSIGNED_BYTE, pixels);
}

namespace {

// An immutable RGBA8 texture of w x h at texture unit 1, filled from `rgba` when given; 0 when
// the driver refused it.
GLuint texture_make(int w, int h, const uint8_t* rgba, GLint filter) {
  // Sizes outside 1..16384 are refused before any GL call.
  if (w < 1 || h < 1 || w > 16384 || h > 16384) return 0;
  while (glGetError() != GL_NO_ERROR) {
  }
  GLuint tex = 0;
  glGenTextures(1, &tex);
  glActiveTexture(GL_TEXTURE1);
  glBindTexture(GL_TEXTURE_2D, tex);
  glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA8, w, h);
  if (rgba) {
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
  }
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glActiveTexture(GL_TEXTURE0);
  if (glGetError() != GL_NO_ERROR) {
    glDeleteTextures(1, &tex);
    return 0;
  }
  return tex;
}

}  // namespace

uint32_t glImageCreate(GlQuadPipeline*, int w, int h, const uint8_t* rgba) {
  // Null pixels give 0; only stream images start without contents.
  return rgba ? texture_make(w, h, rgba, GL_LINEAR) : 0;
}

uint32_t glStreamImageCreate(GlQuadPipeline* p, int w, int h) {
  // One pixel buffer serves every stream image of the pipeline. It outlives glImageDestroy and is
  // released by glPipelineDestroy.
  if (!p->unpack) glGenBuffers(1, &p->unpack);
  // Shown at one page pixel per screen pixel: nothing to filter.
  return p->unpack ? texture_make(w, h, nullptr, GL_NEAREST) : 0;
}

bool glStreamImageWrite(GlQuadPipeline* p, uint32_t tex, int w, int h, const uint8_t* bgra) {
  if (!tex || !p->unpack || w < 1 || h < 1 || !bgra) return false;
  const size_t row = size_t(w) * 4, size = row * size_t(h);
  glBindBuffer(GL_PIXEL_UNPACK_BUFFER, p->unpack);
  // A fresh store: the driver need not wait for the texture's last copy out of the old one.
  glBufferData(GL_PIXEL_UNPACK_BUFFER, GLsizeiptr(size), nullptr, GL_STREAM_DRAW);
  auto* dst = static_cast<uint8_t*>(
      glMapBufferRange(GL_PIXEL_UNPACK_BUFFER, 0, GLsizeiptr(size), GL_MAP_WRITE_BIT | GL_MAP_INVALIDATE_BUFFER_BIT));
  bool ok = dst != nullptr;
  if (ok) {
    for (int y = 0; y < h; y++) std::memcpy(dst + size_t(y) * row, bgra + size_t(y) * row, row);
    ok = glUnmapBuffer(GL_PIXEL_UNPACK_BUFFER) == GL_TRUE;
  }
  if (ok) {
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D, tex);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    // With a pixel buffer bound, the last argument is an offset into it, so null means its first
    // byte.
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, GL_BGRA, GL_UNSIGNED_BYTE, nullptr);
    glActiveTexture(GL_TEXTURE0);
  }
  // Must be unbound on failure as well: glUploadAtlas and texture_make pass memory pointers, which
  // GL would otherwise take as offsets into this buffer.
  glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
  return ok;
}

void glImageDestroy(GlQuadPipeline*, uint32_t tex) {
  GLuint t = tex;
  if (t) glDeleteTextures(1, &t);
}

bool glDrawImage(GlQuadPipeline* p, uint32_t tex, const void* record) {
  glActiveTexture(GL_TEXTURE1);
  glBindTexture(GL_TEXTURE_2D, tex);
  glActiveTexture(GL_TEXTURE0);
  // Sets a uniform of the program in use, so glBeginFrame must have run.
  glUniform1i(p->mode, 1);
  // Picture coordinates count in 4096ths of the texture whatever its size or the atlas's height: 0
  // to 4096 spans it all, and 2048 is the middle.
  glUniform2f(p->texScale, 1.0f / float(kAtlas), 1.0f / float(kAtlas));
  bool ok = glDrawQuads(p, record, 1);
  glUniform1i(p->mode, 0);
  // Runs even when the draw failed, so the next glyph batch gets the atlas scale back.
  atlasScale(p);
  return ok;
}

bool glReadBackBuffer(GlQuadPipeline*, int w, int h, std::vector<uint8_t>& bgra) {
  if (w <= 0 || h <= 0) return false;
  std::vector<uint8_t> up(size_t(w) * h * 4);
  glReadBuffer(GL_BACK);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glReadPixels(0, 0, w, h, GL_BGRA, GL_UNSIGNED_BYTE, up.data());
  if (glGetError() != GL_NO_ERROR) return false;
  bgra.resize(up.size());
  size_t row = size_t(w) * 4;
  // GL returns the bottom row first, so rows are turned over: with h = 3, row 0 comes from row 2.
  // `bgra` is left untouched on the failure returns above.
  for (int y = 0; y < h; y++) std::memcpy(&bgra[size_t(y) * row], &up[size_t(h - 1 - y) * row], row);
  return true;
}

bool glContextLost(GlQuadPipeline*) {
  // A core context without robustness reports no resets; a lost context shows as an error.
  return glGetError() == GL_CONTEXT_LOST;
}

}  // namespace plat

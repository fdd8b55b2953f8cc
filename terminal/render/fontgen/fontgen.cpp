// Build tool: converts the packaged bitmap fonts into the terminal's "WEF2" containers.
//
//   fontgen unifont OUT HEX [OTF [STAMP]]  the Unifont container: plane 0 from the .hex file,
//                                      planes 1-3 from the OpenType font drawn at 16 px; STAMP
//                                      gets a hash of it
//   fontgen faces OUT TABLE.h NOTICE... the containers of the table rows 1-31 back to back,
//                                      then the licence notices; TABLE.h gets the offsets.
//                                      Sources are named in the environment-free list below,
//                                      each as ROLE=PATH.bdf arguments before OUT.
//
// Every glyph of a face is stored at the face's cell size: BDF glyphs are placed on the cell by
// their bounding box and the font's ascent, and cut at the cell's edges.
#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Glyph {
  int width = 0;
  std::vector<uint8_t> bits;  // height rows of width pixels, one byte a pixel (0 or 1)
};
using Face = std::map<uint32_t, Glyph>;

[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "fontgen: %s\n", msg.c_str());
  std::exit(1);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void put32(std::string& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) out[at + i] = char((v >> (8 * i)) & 0xFF);
}

// One container: magic, page table, the pages that hold glyphs, then the glyph records.
std::string buildContainer(const Face& face, int height) {
  constexpr uint32_t kPages = 4352;
  std::map<uint32_t, std::vector<uint32_t>> pages;
  for (auto& [cp, g] : face)
    if (cp <= 0x10FFFF) pages[cp >> 8];
  std::string out(4 + kPages * 4 + pages.size() * 1024, '\0');
  std::memcpy(out.data(), "WEF2", 4);
  uint32_t pageAt = 4 + kPages * 4;
  std::map<uint32_t, uint32_t> pageOffset;
  for (auto& [n, unused] : pages) {
    pageOffset[n] = pageAt;
    put32(out, 4 + n * 4, pageAt);
    pageAt += 1024;
  }
  for (auto& [cp, g] : face) {
    if (cp > 0x10FFFF) continue;
    uint32_t rec = uint32_t(out.size());
    put32(out, pageOffset[cp >> 8] + (cp & 0xFF) * 4, rec);
    out.push_back(char(g.width));
    int rowBytes = (g.width + 7) / 8;
    for (int y = 0; y < height; y++) {
      for (int b = 0; b < rowBytes; b++) {
        uint8_t byte = 0;
        for (int k = 0; k < 8; k++) {
          int x = b * 8 + k;
          if (x < g.width && g.bits[y * g.width + x]) byte |= uint8_t(0x80 >> k);
        }
        out.push_back(char(byte));
      }
    }
  }
  return out;
}

// FNV-1a of a blob: written beside it so a compiler cache sees new font data as new source.
uint64_t fnv(const std::string& data) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : data) h = (h ^ c) * 1099511628211ull;
  return h;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// GNU Unifont's .hex: "XXXX:" then 32 (8 wide) or 64 (16 wide) hex digits of 16 rows.
void readHex(const std::string& path, Face& face) {
  std::istringstream in(readFile(path));
  std::string line;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    uint32_t cp = uint32_t(std::strtoul(line.substr(0, colon).c_str(), nullptr, 16));
    std::string data = line.substr(colon + 1);
    while (!data.empty() && (data.back() == '\r' || data.back() == ' ')) data.pop_back();
    int width = data.size() == 32 ? 8 : data.size() == 64 ? 16 : 0;
    if (!width) continue;
    Glyph g{width, std::vector<uint8_t>(size_t(width) * 16)};
    int perRow = width / 4;
    for (int y = 0; y < 16; y++)
      for (int d = 0; d < perRow; d++) {
        int v = hexDigit(data[y * perRow + d]);
        if (v < 0) die("bad digit in " + path);
        for (int k = 0; k < 4; k++)
          if (v & (8 >> k)) g.bits[y * width + d * 4 + k] = 1;
      }
    face[cp] = std::move(g);
  }
}

// Planes 1 to 3 of Unifont come as an OpenType font whose outlines are pixel squares at 16 px.
void readUpperOtf(const std::string& path, Face& face) {
  FT_Library lib;
  if (FT_Init_FreeType(&lib)) die("freetype init failed");
  FT_Face ft;
  if (FT_New_Face(lib, path.c_str(), 0, &ft)) die("cannot open " + path);
  if (FT_Set_Pixel_Sizes(ft, 0, 16)) die("cannot size " + path);
  int ascent = int(ft->size->metrics.ascender >> 6);
  FT_UInt index;
  for (FT_ULong cp = FT_Get_First_Char(ft, &index); index != 0; cp = FT_Get_Next_Char(ft, cp, &index)) {
    if (cp < 0x10000 || cp >= 0x40000) continue;
    if (FT_Load_Glyph(ft, index, FT_LOAD_RENDER | FT_LOAD_TARGET_MONO | FT_LOAD_MONOCHROME)) continue;
    FT_GlyphSlot s = ft->glyph;
    int advance = int(s->advance.x >> 6);
    int width = advance > 8 ? 16 : 8;
    Glyph g{width, std::vector<uint8_t>(size_t(width) * 16)};
    const FT_Bitmap& bm = s->bitmap;
    for (unsigned r = 0; r < bm.rows; r++)
      for (unsigned c = 0; c < bm.width; c++) {
        int y = ascent - s->bitmap_top + int(r), x = s->bitmap_left + int(c);
        if (y < 0 || y >= 16 || x < 0 || x >= width) continue;
        if (bm.buffer[r * bm.pitch + c / 8] & (0x80 >> (c % 8))) g.bits[y * width + x] = 1;
      }
    face[uint32_t(cp)] = std::move(g);
  }
  FT_Done_Face(ft);
  FT_Done_FreeType(lib);
}

struct Bdf {
  int cellW = 0, cellH = 0, ascent = 0;
  Face face;
};

// A BDF font of the ISO 10646 or ISO 8859-1 registry (both index by code point), placed on its
// cell: x from the glyph's offset, y from the font's ascent down.
Bdf readBdf(const std::string& path) {
  std::istringstream in(readFile(path));
  Bdf f;
  std::string line, registry, encoding;
  int descent = 0;
  long cp = -1;
  int bw = 0, bh = 0, bx = 0, by = 0;
  std::vector<std::string> rows;
  bool inBitmap = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream ls(line);
    std::string kw;
    ls >> kw;
    if (inBitmap) {
      if (kw == "ENDCHAR") {
        inBitmap = false;
        if (cp < 0) continue;
        Glyph g{f.cellW, std::vector<uint8_t>(size_t(f.cellW) * f.cellH)};
        int top = f.ascent - (bh + by);
        for (int r = 0; r < int(rows.size()) && r < bh; r++) {
          for (int c = 0; c < bw; c++) {
            int digit = c / 4 < int(rows[r].size()) ? hexDigit(rows[r][c / 4]) : 0;
            if (digit < 0 || !(digit & (8 >> (c % 4)))) continue;
            int x = bx + c, y = top + r;
            if (x >= 0 && x < f.cellW && y >= 0 && y < f.cellH) g.bits[y * f.cellW + x] = 1;
          }
        }
        f.face[uint32_t(cp)] = std::move(g);
      } else {
        rows.push_back(kw);
      }
      continue;
    }
    if (kw == "FONTBOUNDINGBOX") {
    } else if (kw == "FONT_ASCENT") {
      ls >> f.ascent;
    } else if (kw == "FONT_DESCENT") {
      ls >> descent;
    } else if (kw == "CHARSET_REGISTRY") {
      ls >> registry;
    } else if (kw == "CHARSET_ENCODING") {
      ls >> encoding;
    } else if (kw == "DWIDTH" && f.cellW == 0) {
      ls >> f.cellW;
    } else if (kw == "ENDPROPERTIES") {
      f.cellH = f.ascent + descent;
    } else if (kw == "ENCODING") {
      ls >> cp;
    } else if (kw == "BBX") {
      ls >> bw >> bh >> bx >> by;
    } else if (kw == "BITMAP") {
      inBitmap = true;
      rows.clear();
    } else if (kw == "STARTCHAR") {
      cp = -1;
    }
  }
  if (registry != "\"ISO10646\"" && registry != "\"ISO8859\"") die(path + ": unsupported registry " + registry);
  if (registry == "\"ISO8859\"" && encoding != "\"1\"") die(path + ": only ISO 8859-1 maps to code points");
  if (f.cellW <= 0 || f.cellH <= 0) die(path + ": no cell size");
  return f;
}

// A Terminus face re-centred on a larger cell (the Zudireve sizes).
Face pad(const Bdf& src, int w, int h) {
  Face out;
  int dx = (w - src.cellW) / 2, dy = (h - src.cellH) / 2;
  for (auto& [cp, g] : src.face) {
    Glyph n{w, std::vector<uint8_t>(size_t(w) * h)};
    for (int y = 0; y < src.cellH; y++)
      for (int x = 0; x < src.cellW; x++)
        if (g.bits[y * src.cellW + x]) n.bits[(y + dy) * w + x + dx] = 1;
    out[cp] = std::move(n);
  }
  return out;
}

// Table rows 1-31 and where their glyphs come from; "" = no source in this build.
struct Row {
  const char* source;
  int w, h;
};
constexpr Row kRows[32] = {
    {"", 8, 16},                                                  // 0 Unifont, its own blob
    {"", 8, 15},        {"fixed13", 7, 13}, {"ter24", 12, 24},    // 1-3
    {"sony24", 12, 24}, {"etl24", 12, 24},  {"ter28", 14, 28},    // 4-6
    {"ter32", 16, 32},  {"cour24", 15, 24}, {"cour34", 20, 29},   // 7-9
    {"=ter24", 12, 26}, {"ter16", 8, 16},   {"ter18", 10, 18},    // 10-12
    {"ter20", 10, 20},  {"ter22", 11, 22},  {"", 8, 16},          // 13-15
    {"", 10, 20},       {"fixed18", 9, 18}, {"fixed20", 10, 20},  // 16-18
    {"", 9, 17},        {"", 9, 18},        {"=ter24", 12, 28},   // 19-21
    {"=ter24", 12, 30}, {"=ter24", 12, 32}, {"=ter24", 12, 34},   // 22-24
    {"=ter24", 13, 28}, {"=ter28", 14, 28}, {"=ter28", 15, 28},   // 25-27
    {"=ter24", 16, 26}, {"=ter24", 13, 25}, {"=ter24", 13, 26},   // 28-30
    {"=ter24", 13, 27},                                           // 31
};

int faces(int argc, char** argv) {
  // fontgen faces ROLE=PATH... -- OUT TABLE NOTICE...
  std::map<std::string, std::string> sources;
  int i = 2;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; i++) {
    std::string a = argv[i];
    auto eq = a.find('=');
    if (eq == std::string::npos) die("expected ROLE=PATH, got " + a);
    sources[a.substr(0, eq)] = a.substr(eq + 1);
  }
  if (i + 2 >= argc) die("usage: fontgen faces ROLE=PATH... -- OUT TABLE NOTICE...");
  std::string outPath = argv[i + 1], tablePath = argv[i + 2];
  std::map<std::string, Bdf> loaded;
  auto load = [&](const std::string& role) -> const Bdf& {
    auto it = loaded.find(role);
    if (it != loaded.end()) return it->second;
    auto src = sources.find(role);
    if (src == sources.end()) die("no source given for " + role);
    return loaded[role] = readBdf(src->second);
  };
  std::string blob;
  std::ostringstream table;
  table << "// Generated by fontgen: where each face's container starts in the faces blob.\n"
        << "#pragma once\nnamespace term {\ninline constexpr int kFontContainerOffset[32] = {-1";
  for (int r = 1; r < 32; r++) {
    const Row& row = kRows[r];
    std::string s = row.source;
    Face face;
    if (!s.empty() && s[0] == '=') {
      face = pad(load(s.substr(1)), row.w, row.h);
    } else if (!s.empty()) {
      const Bdf& b = load(s);
      if (b.cellW != row.w || b.cellH != row.h)
        die(s + " has cell " + std::to_string(b.cellW) + "x" + std::to_string(b.cellH) + ", row " + std::to_string(r) +
            " wants " + std::to_string(row.w) + "x" + std::to_string(row.h));
      face = b.face;
    }
    table << ", " << blob.size();
    blob += buildContainer(face, row.h);
  }
  table << "};\ninline constexpr unsigned kFontNoticesOffset = " << blob.size() << "u;\n}  // namespace term\n";
  for (int n = i + 3; n < argc; n++) {
    blob += readFile(argv[n]);
    if (blob.back() != '\n') blob += '\n';
  }
  table << "namespace term {\ninline constexpr unsigned long long kFacesContent = " << fnv(blob) << "ull;\n}\n";
  std::ofstream(outPath, std::ios::binary) << blob;
  std::ofstream(tablePath) << table.str();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "unifont") == 0) {
    Face face;
    readHex(argv[3], face);
    if (argc >= 5) readUpperOtf(argv[4], face);
    std::string blob = buildContainer(face, 16);
    std::ofstream(argv[2], std::ios::binary) << blob;
    if (argc >= 6)
      std::ofstream(argv[5]) << "// Generated by fontgen: a hash of the Unifont container.\n#pragma once\n"
                             << "namespace term {\ninline constexpr unsigned long long kUnifontContent = " << fnv(blob)
                             << "ull;\n}\n";
    return 0;
  }
  if (argc >= 2 && std::strcmp(argv[1], "faces") == 0) return faces(argc, argv);
  std::fprintf(stderr,
               "usage: fontgen unifont OUT HEX [OTF [STAMP]] | fontgen faces ROLE=PATH... -- OUT TABLE NOTICE...\n");
  return 2;
}

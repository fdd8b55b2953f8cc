/*
 * Turns a page's JSON projection into blocks of terminal cells and loads the pictures it names.
 * wb_accept rebuilds the page's blocks, anchors and metadata from one projection, and decode_runs
 * fills each block's cells from budgets shared by the whole projection. Pictures live in
 * page.images, which wb_accept leaves alone, so pixels and running fetches carry over to the next
 * projection. fetch_image starts a load and wb_image_done ends it, at once or in a later reply.
 */
#include <algorithm>
#include <chrono>

#include "base/codec.h"
#include "term/term.h"
#include "termpanes/image.h"
#include "termpanes/json.h"
#include "termpanes/page.h"
#include "termpanes/url.h"

namespace panes {

namespace {

// With the optional chaining, a page without the object yields undefined instead of throwing.
constexpr std::string_view kProject = "globalThis.vexmoorBrowser?.project()";

// An absent or non-numeric member gives `missing` as it stands, while a number outside the range
// is pulled to the nearer bound: an indent of 40 becomes 12, a hang of -3 becomes 0.
int32_t clamp_member(const nlohmann::json* v, int32_t lo, int32_t hi, int32_t missing) {
  if (!v || !v->is_number()) return missing;
  return std::clamp(jint(v), lo, hi);
}

// Zero means no node. The range is checked before the cast, so a large number cannot wrap into a
// different valid id.
int16_t node_id(const nlohmann::json* v) {
  const int32_t n = jint(v);
  return static_cast<int16_t>(n >= 0 && n <= kMaxNode ? n : 0);
}

// The next code point of `s` at `i`, as the page's text is read: a broken sequence is U+FFFD
// and decoding goes on at the byte that broke it.
uint32_t next_cp(const std::string& s, size_t& i) {
  const unsigned char c = static_cast<unsigned char>(s[i++]);
  // The lead byte tells how many continuation bytes follow, six bits each. E4 B8 80 keeps 4 from
  // the lead, then becomes 0x138, then 0x4E00. The caller must pass `i` below s.size().
  int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
  if (c >= 0x80 && c < 0xC0) return 0xFFFD;
  uint32_t cp = more == 3 ? (c & 0x07u) : more == 2 ? (c & 0x0Fu) : more == 1 ? (c & 0x1Fu) : c;
  for (; more > 0; more--) {
    if (i >= s.size()) return 0xFFFD;
    const unsigned char d = static_cast<unsigned char>(s[i]);
    if ((d & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (d & 0x3Fu);
    i++;
  }
  return cp;
}

}  // namespace

// Close to JavaScript's rule but not the same: arrays and objects count as false here. A string is
// judged by its length, so the text "false" is true.
bool truthy(const nlohmann::json* v) {
  if (!v) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_string()) return !v->get_ref<const std::string&>().empty();
  if (v->is_number()) return v->get<double>() != 0;
  return false;
}

// Appends the runs to `block`, pushing one entry to block.nodes for each cell so that the two stay
// parallel. `budget` and `image_cells` are references because the limits span the columns and
// blocks of a projection, not one call.
void Browser::decode_runs(BrowserPage& page, BrowserBlock& block, const nlohmann::json& runs, bool heading, int& budget,
                          int& image_cells) {
  if (!runs.is_array()) return;
  // Code blocks and table rows keep their line feeds; elsewhere a line feed becomes a space.
  const bool breaks = block.code || block.columns > 0;
  for (const nlohmann::json& run : runs) {
    if (budget <= 0) return;
    if (!run.is_object()) continue;
    std::string text = jstr(jget(&run, "text"));
    const int16_t node = node_id(jget(&run, "node"));
    const int16_t action = node_id(jget(&run, "action"));
    const nlohmann::json* image = jget(&run, "image");
    if (image && image->is_object() && image_cells < kMaxImages) {
      std::string src = jstr(jget(image, "src"));
      // An address over the limit is treated as absent, so it gets no cache entry and the run
      // shows its alt text in brackets.
      if (src.size() > kMaxImageSrc) src.clear();
      int found = -1;
      for (size_t i = 0; i < page.images.size(); i++)
        if (page.images[i].src == src) found = static_cast<int>(i);
      // Entries are added at the end and named by index. push_back may move the whole vector, so a
      // reference or pointer to an entry must not be held across it.
      if (found < 0 && !src.empty() && page.images.size() < static_cast<size_t>(kMaxImages)) {
        page.images.push_back(BrowserImage{});
        page.images.back().src = src;
        found = static_cast<int>(page.images.size() - 1);
      }
      if (found < 0) {
        text = "[" + jstr(jget(image, "alt")) + "]";
        if (text.size() > 299) text.resize(299);
      } else {
        BrowserImage& img = page.images[static_cast<size_t>(found)];
        const nlohmann::json* loaded = jget(image, "loaded");
        const uint32_t now = tick();
        // The signed difference keeps the test right when tick() wraps: with retry_at 0xFFFFFFF0
        // and now 5 it is 21, so the retry is due.
        if (img.failed && img.attempts <= 2 && static_cast<int32_t>(now - img.retry_at) >= 0) img.failed = false;
        // A missing "loaded" counts as loaded. As `attempts` is tested before it is raised, a
        // picture gets at most three tries from here.
        if ((!loaded || truthy(loaded)) && img.pixels.empty() && !img.failed && !img.loading && img.attempts <= 2) {
          img.attempts++;
          // A data address, or a page without a session, finishes inside this call, so the lines
          // below may already see the decoded size or the failure.
          fetch_image(page, found);
        }
        page.shown_images.push_back(found);
        // The size the page reports fills in only while none is known; wb_image_done overwrites it
        // with the decoded one.
        if (img.width < 1) img.width = clamp_member(jget(image, "width"), 1, 20000, 1);
        if (img.height < 1) img.height = clamp_member(jget(image, "height"), 1, 20000, 1);
        const double w = std::max(1, cell.w), h = std::max(1, cell.h);
        const double W = std::max(1, img.width), H = std::max(1, img.height);
        // The picture shrinks, but is not enlarged, to fit 24 columns by 8 rows with its
        // proportions kept. In 8x16 cells a 100x1000 picture fits the width, then the height gives
        // f = 128 / 1000 = 0.128, so it takes 2 columns and 8 rows.
        double f = 1;
        if (w * 24 < W) f = w * 24 / W;
        if (h * 8 < f * H) f = h * 8 / H;
        img.cols = std::clamp(static_cast<int32_t>(f * W / w + 0.5), 1, 24);
        img.rows = std::clamp(static_cast<int32_t>(f * H / h + 0.5), 1, 8);
        BrowserCell c;
        // An image cell reuses the character fields: `ch` is the one-based position in
        // shown_images, `fg` the columns and `bg` the rows. Check wide_part for kImageCell before
        // reading them as text or colour.
        c.ch = static_cast<uint32_t>(page.shown_images.size());
        c.fg = static_cast<uint32_t>(img.cols);
        c.bg = static_cast<uint32_t>(img.rows);
        c.wide_part = kImageCell;
        c.action = action;
        block.cells.push_back(c);
        block.nodes.push_back(node);
        image_cells++;
        budget--;
        continue;
      }
    }
    BrowserCell base;
    // Style bits: 1 is bold, 2 dim, 4 italic. A heading is bold whatever its runs say.
    base.style = static_cast<uint8_t>((heading || truthy(jget(&run, "bold")) ? 1 : 0) |
                                      (truthy(jget(&run, "dim")) ? 2 : 0) | (truthy(jget(&run, "italic")) ? 4 : 0));
    base.fg = action ? kLinkColour : 0;
    base.action = action;
    for (size_t i = 0; i < text.size() && budget > 0;) {
      uint32_t cp = next_cp(text, i);
      // Surrogates, DEL and the C1 controls are dropped. next_cp can still return a surrogate,
      // since ED A0 80 is well formed to its byte checks.
      if ((cp >= 0xD800 && cp <= 0xDFFF) || (cp >= 0x7F && cp <= 0x9F)) continue;
      if (cp < 0x20 && cp != '\t' && cp != '\n') continue;
      if (cp == 0xA0 || cp == '\t') cp = ' ';
      if (cp == '\n' && !breaks) cp = ' ';
      // A line feed that survived the line above is given width 1, so it is stored as a cell and
      // not dropped by the width test.
      const int width = cp == '\n' ? 1 : cp_width(cp);
      if (width <= 0) continue;
      BrowserCell c = base;
      c.ch = cp;
      c.wide_part = width == 2 ? 1 : 0;
      block.cells.push_back(c);
      block.nodes.push_back(node);
      // The second half of a wide character is a space marked 2, with the same node, action and
      // style, so either half leads to the same link.
      if (width == 2) {
        c.ch = ' ';
        c.wide_part = 2;
        block.cells.push_back(c);
        block.nodes.push_back(node);
      }
      budget--;
    }
  }
}

// Milliseconds on a steady clock, cut to 32 bits. The value wraps after about 49.7 days, so
// compare two ticks by their signed difference.
uint32_t Browser::tick() {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Ends a load for better or worse; null `bytes` means the fetch failed. `index` must be valid,
// which the late replies check first through `same`.
void Browser::wb_image_done(BrowserPage& page, int index, const std::string* bytes) {
  BrowserImage& img = page.images[static_cast<size_t>(index)];
  img.loading = false;
  Picture pic;
  if (!bytes || !wic_decode(*bytes, 512, true, pic)) {
    img.pixels.clear();
    img.failed = true;
    // The wait grows with the square of the attempts: 300 ms after the first, 1200 ms after the
    // second. No timer is set here; decode_runs retries when a later projection shows the picture
    // after that time.
    img.retry_at = tick() + static_cast<uint32_t>(img.attempts * img.attempts * 300);
    tabs_.repaint();
    return;
  }
  img.pixels = std::move(pic.pixels);
  img.pixel_width = pic.width;
  img.pixel_height = pic.height;
  img.width = static_cast<int32_t>(pic.natural_width);
  img.height = static_cast<int32_t>(pic.natural_height);
  img.failed = false;
  page.layout_dirty = true;
  tabs_.repaint();
}

void Browser::fetch_image(BrowserPage& page, int index) {
  BrowserImage& img = page.images[static_cast<size_t>(index)];
  if (img.src.rfind("data:", 0) == 0) {
    // Only a base64 data address holds a picture's bytes.
    const size_t comma = img.src.find(',');
    std::string bytes;
    // The marker must stand right before the comma. In "data:image/png;base64,AA" the comma is at
    // 21 and the comparison starts at 14. Testing comma >= 7 first keeps the subtraction from
    // wrapping.
    const bool b64 = comma != std::string::npos && comma >= 7 && img.src.compare(comma - 7, 7, ";base64") == 0;
    if (b64) bytes = base::decodeBase64Lax(std::string_view(img.src).substr(comma + 1));
    wb_image_done(page, index, b64 ? &bytes : nullptr);
    return;
  }
  img.loading = true;
  // The callbacks keep ids and copies, since the page may be gone and the image vector may have
  // moved by the time a reply comes.
  const uint32_t tab = page.tab_id;
  const int32_t serial = page.serial, epoch = page.epoch;
  const std::string src = img.src;
  // Every reply finds the same page, epoch and cache entry, or is dropped.
  auto same = [this, tab, serial, epoch, index, src]() -> BrowserPage* {
    BrowserPage* p = live(tab, serial);
    if (!p || p->epoch != epoch || static_cast<size_t>(index) >= p->images.size() ||
        p->images[static_cast<size_t>(index)].src != src)
      return nullptr;
    return p;
  };
  auto content = [this, same, index](const nlohmann::json* r, const std::string* e) {
    BrowserPage* p = same();
    if (!p) return;
    const nlohmann::json* c = jget(r, "content");
    // The limit is 4 MiB of text as received, tested before any base64 decoding.
    if (e || !c || !c->is_string() || c->get_ref<const std::string&>().size() > (4u << 20)) {
      wb_image_done(*p, index, nullptr);
      return;
    }
    std::string bytes = c->get<std::string>();
    if (truthy(jget(r, "base64Encoded"))) bytes = base::decodeBase64Lax(bytes);
    wb_image_done(*p, index, &bytes);
  };
  if (page.session_id.empty()) {
    wb_image_done(page, index, nullptr);
    return;
  }
  (void)link_.send(page.session_id, "Page.getFrameTree", {},
                   [this, same, index, src, content](const nlohmann::json* r, const std::string* e) {
                     // Checked again for each reply, as the page can change between the two
                     // commands.
                     BrowserPage* p = same();
                     if (!p) return;
                     const std::string frame = jstr(jpath(r, {"frameTree", "frame", "id"}));
                     if (e || frame.empty()) {
                       wb_image_done(*p, index, nullptr);
                       return;
                     }
                     std::string params = "{\"frameId\":";
                     sb_json(params, frame);
                     params += ",\"url\":";
                     sb_json(params, src);
                     params += "}";
                     (void)link_.send(p->session_id, "Page.getResourceContent", params, content);
                   });
}

// Does nothing for a tab that is no longer alive. Otherwise the old content is dropped first, so a
// projection without usable blocks leaves the page empty.
void Browser::wb_accept(BrowserPage& page, const nlohmann::json& projection) {
  if (!tabs_.alive(page.tab_id)) return;
  page.blocks.clear();
  std::fill(std::begin(page.anchors), std::end(page.anchors), 0);
  // Image cells hold positions in this list, so it is cleared together with the blocks.
  page.shown_images.clear();
  page.message.clear();
  int budget = kMaxCells, image_cells = 0;
  const nlohmann::json* blocks = jget(&projection, "blocks");
  if (blocks && blocks->is_array()) {
    for (const nlohmann::json& b : *blocks) {
      if (page.blocks.size() >= static_cast<size_t>(kMaxBlocks) || budget <= 0) break;
      if (!b.is_object() || b.empty()) continue;
      const nlohmann::json* columns = jget(&b, "columns");
      const nlohmann::json* runs = jget(&b, "runs");
      // A row with too many columns is not cut short: it is shown from its "runs" if it has them
      // and skipped if not.
      const bool row = columns && columns->is_array() && !columns->empty() && columns->size() <= kMaxColumns;
      if (!row && !(runs && runs->is_array())) continue;
      const std::string kind = jstr(jget(&b, "kind"));
      BrowserBlock blk;
      blk.indent = clamp_member(jget(&b, "indent"), 0, 12, 0);
      blk.hang = clamp_member(jget(&b, "hang"), 0, 12, 2);
      blk.code = kind == "code";
      blk.gap = clamp_member(jget(&b, "gap"), 0, 2, kind == "list" || kind == "table" || kind == "caption" ? 0 : 1);
      blk.rule = truthy(jget(&b, "rule"));
      blk.header = truthy(jget(&b, "header"));
      blk.table = clamp_member(jget(&b, "table"), 0, 2000, 0);
      blk.columns = row ? static_cast<int32_t>(columns->size()) : 0;
      // Bits beyond the last column are masked off: with 2 columns the mask is 3, so 7 becomes 3.
      // Without columns the mask is 0. The shift needs kMaxColumns below 32.
      blk.numeric = static_cast<uint32_t>(jint(jget(&b, "numeric"))) & ((1u << blk.columns) - 1u);
      const int32_t anchor = jint(jget(&b, "anchor"));
      // Holds the block's index plus one, so 0 can mean no such anchor. It must be set before the
      // block is pushed; if two blocks share an anchor, the later one wins.
      if (anchor >= 1 && anchor <= kMaxNode) page.anchors[anchor] = static_cast<int32_t>(page.blocks.size()) + 1;
      const bool heading = kind == "heading";
      if (row) {
        for (const nlohmann::json& col : *columns) {
          decode_runs(page, blk, col, heading, budget, image_cells);
          // Each end is exclusive and counted from the block's first cell: "a" and "b\nc" give 1
          // and 4. A column that is not an array still gets an end, equal to the one before.
          blk.column_ends.push_back(static_cast<int32_t>(blk.cells.size()));
        }
      } else {
        decode_runs(page, blk, *runs, heading, budget, image_cells);
      }
      page.blocks.push_back(std::move(blk));
    }
  }
  // Wraps to 1, which avoids signed overflow and skips 0.
  page.content_version = page.content_version == INT32_MAX ? 1 : page.content_version + 1;
  page.generation = jint(jget(&projection, "generation"));
  page.focus_action = 0;
  page.layout_dirty = true;
  ProjectionMeta meta;
  // A page the terminal made itself names no address: the tab keeps the one it failed on.
  const std::string said = jstr(jget(&projection, "url"));
  std::string url;
  if (!said.empty() && wb_url(said, url) && url != "about:blank" && url.rfind("data:", 0) != 0) meta.url = url;
  meta.title = jstr(jget(&projection, "title"));
  meta.site = jstr(jget(&projection, "site"));
  if (meta.site.size() > 511) meta.site.resize(511);
  page.title = meta.title;
  tabs_.projected(page.tab_id, meta);
  // The inspector follows its node into the new projection.
  if (page.inspector_open && !page.inspect_lists[0].empty()) wb_inspect_request(page, page.inspect_node);
  tabs_.repaint();
}

void Browser::evaluate_projection(BrowserPage& page) {
  if (!page.page_ready) {
    // No evaluation is sent in this case, so the flag is cleared here.
    page.projecting = false;
    return;
  }
  wb_eval(page, kProject, EVAL_PROJECT, 0, page.generation);
}

}  // namespace panes

// The terminal's script in its own world of every page: the page as text blocks for the grid,
// and the notices the terminal listens for.
(function () {
  if (globalThis.vexmoorBrowser) return;
  const MAX_BLOCKS = 2000, MAX_CHARS = 100000, MAX_IMAGES = 32, MAX_IDS = 4000, MAX_DEPTH = 100;
  const MAX_COLUMNS = 16, MAX_INLINE = 16000;
  const SKIP = new Set(["SCRIPT", "STYLE", "NOSCRIPT", "TEMPLATE", "HEAD", "SVG", "CANVAS", "VIDEO", "AUDIO"]);
  const BLOCK = new Set(["ADDRESS", "ARTICLE", "ASIDE", "BLOCKQUOTE", "DIV", "DL", "DT", "DD", "FIGCAPTION", "FIGURE",
    "FOOTER", "FORM", "H1", "H2", "H3", "H4", "H5", "H6", "HEADER", "LI", "MAIN", "NAV", "OL", "P", "PRE", "SECTION",
    "TABLE", "TR", "UL"]);
  const ids = new WeakMap();
  let nextId = 1, generation = 0, byId = new Map(), shown = null;

  function id(el) {
    if (!el) return 0;
    let n = ids.get(el);
    if (n === undefined) {
      n = nextId <= MAX_IDS ? nextId++ : 0;
      ids.set(el, n);
    }
    if (n) byId.set(n, el);
    return n;
  }
  function clean(s) { return String(s || "").replace(/[\u0000-\u001f\u007f]/g, ""); }
  function hidden(el) {
    if (el.hidden || el.getAttribute("aria-hidden") === "true") return true;
    const cs = getComputedStyle(el);
    return cs.display === "none" || cs.visibility === "hidden";
  }
  function site() {
    const m = document.querySelector('meta[property="og:site_name"]');
    if (m && m.content) return clean(m.content);
    return location.hostname.replace(/^www\./, "");
  }

  // What one projection has made so far, shared by the generic walk and the site adapters.
  let out = null;
  const room = () => out.blocks.length < MAX_BLOCKS && out.chars < MAX_CHARS;
  // A run within the budget: text cut to what is left, an image past the 32 as its alt text.
  function fit(run) {
    const r = Object.assign({}, run);
    if (r.image) {
      if (out.images < MAX_IMAGES) {
        out.images++;
        return r;
      }
      r.text = "[" + (clean(r.image.alt) || "Image") + "]";
      delete r.image;
    }
    if (r.text) {
      if (out.chars + r.text.length > MAX_CHARS) r.text = r.text.slice(0, Math.max(0, MAX_CHARS - out.chars));
      out.chars += r.text.length;
    }
    return r;
  }
  const visible = (runs) => runs.some((r) => r.image || /\S/.test(r.text || ""));
  // A block an adapter made, bounded as the terminal takes blocks; false when nothing was added.
  function emit(block, el) {
    if (!out || !room() || !block) return false;
    const b = { kind: block.kind || "paragraph" };
    if (Array.isArray(block.columns)) {
      b.columns = block.columns.slice(0, MAX_COLUMNS).map((c) => (c || []).map(fit));
      if (!b.columns.length || !b.columns.some(visible)) return false;
    } else {
      b.runs = (block.runs || []).map(fit);
      if (!visible(b.runs)) return false;
    }
    for (const k of ["indent", "gap", "rule", "table", "header", "numeric"]) if (block[k] !== undefined) b[k] = block[k];
    b.hang = block.hang !== undefined ? block.hang : 0;
    const anchor = el ? id(el) : 0;
    if (anchor) b.anchor = anchor;
    out.blocks.push(b);
    return true;
  }

  // A picture as a run.
  function imageRun(el, link) {
    return { image: { src: el.currentSrc || el.src, alt: clean(el.alt), loaded: el.complete && el.naturalWidth > 0,
      width: el.naturalWidth || el.width || 64, height: el.naturalHeight || el.height || 48 },
      node: id(el), action: link || 0 };
  }
  // A formula's own text: a MathML element's, or the text a page keeps beside its picture.
  function formula(el) {
    let t = null;
    if (el.tagName.toUpperCase() === "MATH") {
      const tex = el.querySelector('annotation[encoding="application/x-tex"]');
      t = el.getAttribute("alttext") || (tex && tex.textContent) || el.textContent;
    } else if (el.classList && el.classList.contains("mwe-math-element")) {
      const m = el.querySelector("math"), img = el.querySelector("img");
      t = (m && m.getAttribute("alttext")) || (img && img.alt) || el.textContent;
    }
    if (t === null) return null;
    t = clean(t).trim();
    const d = /^\{\\displaystyle\s*([\s\S]*)\}$/.exec(t);
    return d ? d[1].trim() : t;
  }

  // An element's text as runs: white space collapsed, links as actions, bold and italics, list
  // items, cells and blocks kept apart; `opts.breaks` keeps BR as a line break, `opts.images`
  // false gives pictures as their alt text, `opts.leave(el)` leaves an element out.
  function inline(root, opts, skip) {
    opts = opts || {};
    const runs = [], items = new Set();
    let chars = 0, space = true;
    const last = () => runs[runs.length - 1];
    const trim = () => {
      const r = last();
      if (r && r.text) r.text = r.text.replace(/ +$/, "");
    };
    const text = (t, st) => {
      if (chars >= MAX_INLINE) return;
      t = t.replace(/[\s\u200b]+/g, " ");
      if (space) t = t.replace(/^ /, "");
      if (!t) return;
      t = t.slice(0, MAX_INLINE - chars);
      chars += t.length;
      space = t.endsWith(" ");
      const r = last();
      const node = id(st.el);
      if (r && !r.image && r.node === node && (r.action || 0) === (st.link || 0) && !!r.bold === !!st.bold &&
          !!r.italic === !!st.italic && !r.sep) {
        r.text += t;
        return;
      }
      const run = { text: t, node };
      if (st.link) run.action = st.link;
      if (st.bold) run.bold = true;
      if (st.italic) run.italic = true;
      runs.push(run);
    };
    // A separator between parts; nothing before the first.
    const sep = (t) => {
      if (!runs.length || chars >= MAX_INLINE) return;
      trim();
      if (t === "\n") {
        runs.push({ text: "\n", sep: true });
        space = true;
        return;
      }
      if (t === " ") {
        if (!space) text(" ", {});
        return;
      }
      runs.push({ text: t, sep: true });
      chars += t.length;
      space = t.endsWith(" ");
    };
    const walk = (node, st, depth) => {
      if (depth > MAX_DEPTH) return;
      if (node.nodeType === 3) {
        text(node.nodeValue, st);
        return;
      }
      if (node.nodeType !== 1) return;
      const el = node, tag = el.tagName.toUpperCase();
      if (el !== root && (SKIP.has(tag) || hidden(el) || skip(el) || (opts.leave && opts.leave(el)))) return;
      const f = formula(el);
      if (f !== null) {
        text(" " + f + " ", st);
        return;
      }
      if (tag === "BR") {
        sep(opts.breaks ? "\n" : " · ");
        return;
      }
      if (tag === "IMG") {
        if (opts.images === false) text(" " + clean(el.alt) + " ", st);
        else if (chars < MAX_INLINE) {
          runs.push(imageRun(el, st.link));
          space = false;
        }
        return;
      }
      const sub = Object.assign({}, st);
      sub.el = el;
      if (tag === "A" && el.hasAttribute("href")) sub.link = id(el);
      if (tag === "B" || tag === "STRONG" || tag === "TH") sub.bold = true;
      if (tag === "I" || tag === "EM") sub.italic = true;
      const block = el !== root && BLOCK.has(tag);
      if (tag === "LI" && el !== root) {
        if (items.has(el.parentElement)) sep(" · ");
        items.add(el.parentElement);
      } else if (block) sep(" ");
      for (const c of el.childNodes) walk(c, sub, depth + 1);
      if (el !== root && tag === "TH") sep(": ");
      else if (el !== root && tag === "TD") sep(" ");
      else if (block) sep(" ");
    };
    walk(root, { el: root.parentElement, link: 0 }, 0);
    trim();
    while (runs.length && runs[runs.length - 1].sep && runs[runs.length - 1].text !== "\n") runs.pop();
    for (const r of runs) delete r.sep;
    return runs.filter((r) => r.image || r.text);
  }

  // The generic projection of `root`, appended to what this projection has.
  function generic(root, skip) {
    let cur = null;
    let indent = 0;
    const close = () => {
      if (cur && visible(cur.runs)) out.blocks.push(cur);
      cur = null;
    };
    const open = (kind, el) => {
      close();
      cur = { kind, runs: [], indent, anchor: id(el) };
    };
    const add = (run) => {
      if (!cur) cur = { kind: "paragraph", runs: [], indent };
      cur.runs.push(fit(run));
    };
    const control = (el, ctx) => {
      const tag = el.tagName, type = (el.type || "").toLowerCase();
      let label = el.getAttribute("aria-label") || el.placeholder || el.name || "";
      let text;
      if (tag === "BUTTON" || el.getAttribute("role") === "button" || type === "button" || type === "submit") {
        text = clean(el.textContent || el.value).trim() || "Button";
      } else if (type === "checkbox" || type === "radio") {
        text = (el.checked ? "[x] " : "[ ] ") + label;
      } else if (tag === "SELECT") {
        const o = el.options[el.selectedIndex];
        text = (label ? label + ": " : "") + (o ? clean(o.text) : "");
      } else {
        // A text area's lines stay lines: each after the first goes on a row of its own.
        const v = type === "password" ? (el.value ? "••••" : "") :
          String(el.value || "").split(/\r\n|\r|\n/).map(clean).join("\n");
        text = (label ? label + ": " : "") + v;
      }
      if (el.disabled) text += " (disabled)";
      const lines = ("[" + text + "]").split("\n");
      lines.forEach((line, i) => {
        if (i > 0) {
          cur.gap = 0;
          const kind = cur.kind;
          close();
          cur = { kind, runs: [], indent };
        }
        if (line) add({ text: line, bold: true, action: id(el), node: id(el) });
      });
      add({ text: " ", node: id(el) });
    };
    const walk = (node, depth, ctx) => {
      if (depth > MAX_DEPTH || !room()) return;
      if (node.nodeType === 3) {
        let t = node.nodeValue;
        if (!ctx.code) t = t.replace(/[\s\u200b]+/g, " ");
        if (!t) return;
        if (!ctx.code && (!cur || cur.runs.length === 0)) t = t.replace(/^ /, "");
        if (!t) return;
        const run = { text: t, node: id(node.parentElement) };
        if (ctx.link) run.action = ctx.link;
        if (ctx.bold) run.bold = true;
        if (ctx.italic) run.italic = true;
        add(run);
        return;
      }
      if (node.nodeType !== 1) return;
      const el = node, tag = el.tagName.toUpperCase();
      if (SKIP.has(tag) || hidden(el) || skip(el)) return;
      if (tag === "BR") { close(); return; }
      if (tag === "HR") { open("paragraph", el); add({ text: "─".repeat(16), dim: true }); close(); return; }
      if (tag === "IMG") {
        add(out.images < MAX_IMAGES ? imageRun(el, ctx.link) : { text: "[" + (clean(el.alt) || "Image") + "]", node: id(el) });
        return;
      }
      if ((tag === "INPUT" && (el.type || "").toLowerCase() !== "hidden") || tag === "TEXTAREA" || tag === "SELECT" ||
          tag === "BUTTON" || el.getAttribute("role") === "button") {
        control(el, ctx);
        return;
      }
      const sub = Object.assign({}, ctx);
      if (tag === "A" && el.hasAttribute("href")) sub.link = id(el);
      if (tag === "B" || tag === "STRONG" || /^H[1-6]$/.test(tag) || tag === "TH") sub.bold = true;
      if (tag === "I" || tag === "EM") sub.italic = true;
      const block = BLOCK.has(tag);
      const saved = indent;
      if (block) {
        let kind = "paragraph";
        if (tag === "PRE") { kind = "code"; sub.code = true; }
        else if (/^H[1-6]$/.test(tag)) kind = "heading";
        else if (tag === "TR") kind = "table";
        else if (tag === "LI") { indent = Math.min(12, indent + 2); kind = "list"; }
        if (tag !== "TABLE" && tag !== "UL" && tag !== "OL" && tag !== "DL") {
          open(kind, el);
          if (tag === "LI") add({ text: "• " });
        } else {
          close();
        }
      }
      for (const c of el.childNodes) walk(c, depth + 1, sub);
      if (tag === "TD" || tag === "TH") add({ text: " | " });
      if (block) close();
      indent = saved;
    };
    if (root) walk(root, 0, {});
    close();
  }

  // Site adapters: the first that is no fallback and matches the page's host and path projects
  // the page; the fallback's root is the body.
  const FALLBACK = { name: "page", fallback: true, root: (d) => d.body };
  function adapter() {
    const list = Array.isArray(globalThis.vexmoorSiteAdapters) ? globalThis.vexmoorSiteAdapters : [];
    for (const a of list) {
      try {
        if (a && !a.fallback && a.matches && a.matches(location.hostname, location.pathname)) return a;
      } catch (e) {}
    }
    return list.find((a) => a && a.fallback) || FALLBACK;
  }

  function project() {
    generation++;
    byId = new Map();
    out = { blocks: [], chars: 0, images: 0 };
    let a = adapter(), root = null;
    try { root = a.root ? a.root(document) : document.body; } catch (e) {}
    // A page of the site with none of the content its adapter reads is a page like any other.
    if (!root && !a.fallback) { a = FALLBACK; root = document.body; }
    const skip = a.skip ? (el) => { try { return !!a.skip(el); } catch (e) { return false; } } : () => false;
    let done = false;
    if (a.project && root) {
      const ctx = { root, emit, id, clean, inline: (el, opts) => inline(el, opts, skip), walk: (el) => generic(el, skip) };
      try { done = a.project(document, ctx) !== false; } catch (e) { done = false; }
      if (!done) out = { blocks: [], chars: 0, images: 0 };
    }
    if (!done) generic(root || document.body, skip);
    const blocks = out.blocks;
    out = null;
    // The same blocks name the same elements by the same ids: the generation stays, so a click,
    // menu or edit the person began on the grid still reaches its element. A page re-projects
    // often (its load, a resize, a focus) without changing what it shows.
    const text = JSON.stringify(blocks);
    if (text === shown) generation--;
    shown = text;
    return { generation, title: clean(document.title), site: site(), url: location.href, blocks };
  }

  // A node the last projection named, while it is still in the document.
  function live(n, gen) {
    if (gen !== generation) return null;
    const el = n === 0 ? document.body : byId.get(n);
    return el && el.isConnected ? el : null;
  }
  // The element an in-page link leads to, or the heading a click lands on.
  function target(el) {
    if (/^H[1-6]$/.test(el.tagName)) return id(el);
    const a = el.closest ? el.closest("a[href]") : null;
    if (!a) return 0;
    const u = new URL(a.href, location.href);
    if (!u.hash || u.origin + u.pathname + u.search !== location.origin + location.pathname + location.search) return 0;
    let name = u.hash.slice(1);
    try { name = decodeURIComponent(name); } catch (e) {}
    const to = document.getElementById(name) || document.getElementsByName(name)[0];
    if (!to) return 0;
    // The nearest element the projection made a block of.
    for (let e = to.closest("h1,h2,h3,h4,h5,h6,li") || to; e; e = e.parentElement) {
      const n = ids.get(e);
      if (n) return n;
    }
    return 0;
  }
  function info(n, gen) {
    const el = pressed(n, gen);
    if (!el) return null;
    const type = (el.type || "").toLowerCase();
    const a = el.closest ? el.closest("a[href]") : null;
    return {
      tag: el.tagName, target: target(el), type: typeof el.type === "string" ? el.type : "",
      href: a ? a.href : "", src: el.tagName === "IMG" ? (el.currentSrc || el.src) : "",
      value: type === "password" || typeof el.value !== "string" ? "" : el.value,
      label: el.getAttribute("aria-label") || el.placeholder || el.name || "Value",
      options: el.tagName === "SELECT" ? Array.from(el.options, (o) => ({ value: o.value, label: clean(o.label || o.text) })) : []
    };
  }
  // Ids are never given to another element, so a projection that ran after the one the terminal
  // pressed in does not make the node another one: the press still lands while the node is shown.
  function pressed(n, gen) { return live(n, gen) || (gen < generation ? live(n, generation) : null); }
  function activate(n, gen, value) {
    const el = pressed(n, gen);
    if (!el || el.disabled) return false;
    if (value !== undefined) {
      const proto = Object.getPrototypeOf(el);
      const setter = Object.getOwnPropertyDescriptor(proto, "value");
      if (setter && setter.set) setter.set.call(el, String(value)); else el.value = String(value);
      el.dispatchEvent(new Event("input", { bubbles: true }));
      el.dispatchEvent(new Event("change", { bubbles: true }));
    } else {
      if (el.focus) el.focus();
      el.click();
    }
    changed();
    return true;
  }
  const STYLE = ["display", "position", "color", "background-color", "font-family", "font-size", "width", "height",
    "margin", "padding", "border", "overflow"];
  function inspect(n, gen) {
    const el = pressed(n, gen);
    if (!el) return null;
    const secret = (el.type || "").toLowerCase() === "password";
    const cs = getComputedStyle(el);
    return {
      tag: el.tagName.toLowerCase(), id: id(el), parent: el.parentElement ? id(el.parentElement) : 0,
      attributes: Array.from(el.attributes).slice(0, 30).map((a) => ({ name: a.name,
        value: secret && a.name === "value" ? "" : a.value.slice(0, 500) })),
      text: secret ? "" : (el.innerText || el.textContent || "").slice(0, 4000),
      style: STYLE.map((name) => ({ name, value: cs.getPropertyValue(name) })),
      children: Array.from(el.children).slice(0, 50).map((c) => ({ id: id(c), tag: c.tagName.toLowerCase(),
        text: (c.textContent || "").replace(/\s+/g, " ").trim().slice(0, 100) }))
    };
  }

  // The encyclopedia: an article's content as a document of its own, its tables in columns.
  const encyclopedia = (() => {
    const FURNITURE = [".mw-editsection", ".navbox", ".vertical-navbox", ".navbox-styles", ".toc", "#toc", ".mw-toc",
      ".sistersitebox", ".side-box", ".portalbox", ".catlinks", ".authority-control", ".mw-authority-control",
      ".shortdescription", ".mw-empty-elt", ".mw-jump-link", ".mw-cite-backlink", ".noprint:not(.hatnote)",
      ".metadata:not(.ambox)", ".printfooter", "#coordinates", "style", "link", "meta"].join(",");
    const NOTE = ".hatnote, .dablink, .rellink, .ambox, [role=note]";
    const NUMBER = /^[-+\u2212\u00b1]?[$€£¥]?\s?\d[\d\s.,'\u00a0\u2009\u202f]*\s?%?$/;
    const heading = (el) => {
      if (!el || el.nodeType !== 1) return null;
      if (/^H[1-6]$/.test(el.tagName)) return el;
      if (el.classList.contains("mw-heading")) return el.querySelector("h1,h2,h3,h4,h5,h6");
      return null;
    };
    const dim = (runs) => runs.map((r) => Object.assign(r, { dim: true }));
    const bold = (runs) => runs.map((r) => Object.assign(r, { bold: true }));
    const numberish = (t) => NUMBER.test(t.replace(/\[[^\]]*\]/g, "").trim());
    const furniture = (el) => el.matches(FURNITURE);
    // An element's children, with the sections some renderings wrap the article in opened.
    const parts = (el) => Array.from(el.children).flatMap((k) => k.tagName === "SECTION" ? parts(k) : [k]);

    function project(d, ctx) {
      const root = ctx.root;
      let tables = 0;
      // The text a person sees of an element: what it shows inline, without its furniture.
      const text = (el) => ctx.inline(el).map((r) => r.text || "").join("").replace(/\s+/g, " ").trim();
      const blank = (el) => !/\S/.test(el.textContent || "") && !el.querySelector("img,math");

      // A table: one block per row, one run list per column.
      function table(t, indent, leave) {
        const rows = Array.from(t.rows).filter((r) => r !== leave && !hidden(r) && !furniture(r));
        const grid = [], heads = [], spans = [];
        let width = 0;
        rows.forEach((row, r) => {
          const line = grid[r] || (grid[r] = []);
          let c = 0;
          for (const cell of row.cells) {
            if (hidden(cell)) continue;
            while (line[c]) c++;
            const cols = Math.min(32, Math.max(1, cell.colSpan || 1));
            const down = Math.min(1000, Math.max(1, cell.rowSpan || 1));
            const head = cell.tagName === "TH";
            for (let i = 0; i < down && r + i < rows.length; i++) {
              const l = grid[r + i] || (grid[r + i] = []);
              for (let j = 0; j < cols; j++) l[c + j] = { cell, head, first: i === 0 && j === 0, cols };
            }
            c += cols;
            width = Math.max(width, c);
          }
        });
        if (!width) return;
        const cellRuns = new Map();
        const runsOf = (cell) => {
          if (!cellRuns.has(cell)) cellRuns.set(cell, ctx.inline(cell, { breaks: true }));
          return cellRuns.get(cell);
        };
        const header = (line) => line.length > 0 && line.every((e) => !e || e.head) && line.some((e) => e);
        // A header shows in each column it spans, a value once; a header over the whole row is the
        // title of what follows and shows once.
        const shown = (e, line) => e && (e.first || (e.head && !(e.cols >= width && line.every((x) => x && x.cell === e.cell))));
        if (t.caption && !hidden(t.caption)) ctx.emit({ kind: "caption", runs: dim(ctx.inline(t.caption)), gap: 0 }, t.caption);
        if (width > MAX_COLUMNS) {
          const labels = grid.find(header) || [];
          grid.forEach((line) => {
            const runs = [];
            for (let j = 0; j < line.length; j++) {
              const e = line[j];
              if (!shown(e, line) || (e.head && line === labels)) continue;
              const value = runsOf(e.cell).map((x) => Object.assign({}, x, { text: (x.text || "").replace(/\n/g, " ") }));
              if (!value.length) continue;
              if (runs.length) runs.push({ text: "  ·  " });
              const label = labels[j] && labels[j].cell !== e.cell ? text(labels[j].cell) : "";
              if (label) runs.push({ text: label + ": ", bold: true });
              runs.push(...value);
            }
            ctx.emit({ kind: "paragraph", runs, indent }, rows[grid.indexOf(line)]);
          });
          return;
        }
        const id = Math.min(2000, ++tables);
        let numeric = 0;
        for (let j = 0; j < width; j++) {
          let any = false, all = true;
          for (const line of grid) {
            const e = line[j];
            if (header(line) || !e || e.head || !e.first) continue;
            const v = text(e.cell);
            if (!v) continue;
            any = true;
            if (!numberish(v)) all = false;
          }
          if (any && all) numeric |= 1 << j;
        }
        let last = -1;
        grid.forEach((line, r) => {
          const columns = [];
          for (let j = 0; j < width; j++) columns.push(shown(line[j], line) ? runsOf(line[j].cell) : []);
          const block = { kind: "table", columns, table: id, numeric, indent, gap: 0 };
          if (header(line)) block.header = true;
          if (ctx.emit(block, rows[r])) last = out.blocks.length - 1;
        });
        if (last >= 0) out.blocks[last].gap = 1;
      }

      // A list: each item a block whose prefix is its hang.
      function list(el, depth) {
        const refs = el.classList.contains("references");
        let n = el.tagName === "OL" ? (parseInt(el.getAttribute("start"), 10) || 1) : 0;
        for (const li of el.children) {
          if (li.tagName !== "LI" || hidden(li) || furniture(li)) continue;
          const prefix = refs ? "[" + n + "] " : el.tagName === "OL" ? n + ". " : "• ";
          n++;
          const nested = (x) => x.parentElement === li && /^(UL|OL|DL)$/.test(x.tagName);
          const runs = ctx.inline(li, { leave: nested });
          if (runs.length) runs.unshift({ text: prefix });
          ctx.emit({ kind: "list", runs, indent: Math.min(10, 2 * depth), hang: Math.min(12, prefix.length) }, li);
          for (const sub of li.children) if (nested(sub)) blocks(sub, depth + 1, 0);
        }
        const b = out.blocks[out.blocks.length - 1];
        if (depth === 0 && b && b.kind === "list") b.gap = 1;
      }

      // A figure: its pictures, then its caption.
      function figure(el, indent) {
        const cap = el.querySelector("figcaption, .thumbcaption, .gallerytext");
        const runs = [];
        let pictures = 0;
        for (const img of el.querySelectorAll("img")) {
          if (pictures >= 8 || (cap && cap.contains(img)) || hidden(img)) continue;
          const a = img.closest("a[href]");
          if (pictures++) runs.push({ text: " " });
          runs.push(imageRun(img, a ? id(a) : 0));
        }
        ctx.emit({ kind: "figure", runs, indent, gap: cap ? 0 : 1 }, el);
        if (cap) ctx.emit({ kind: "caption", runs: dim(ctx.inline(cap)), indent, gap: 1 }, cap);
      }

      // The block-level content of `el`.
      function blocks(el, depth, indent) {
        const tag = el.tagName.toUpperCase();
        if (SKIP.has(tag) || hidden(el) || furniture(el) || blank(el)) return;
        const h = heading(el);
        if (h) {
          const level = +h.tagName[1];
          ctx.emit({ kind: "heading", runs: ctx.inline(h), rule: level <= 2, indent }, h);
          return;
        }
        if (el.matches(NOTE)) {
          const body = el.querySelector(".mbox-text") || el;
          ctx.emit({ kind: "note", runs: dim(ctx.inline(body)), indent }, el);
          return;
        }
        if (tag === "TABLE") { table(el, indent); return; }
        if (tag === "UL" || tag === "OL") { list(el, depth); return; }
        if (tag === "FIGURE" || el.classList.contains("thumb") || el.classList.contains("gallerybox")) {
          figure(el, indent);
          return;
        }
        if (tag === "PRE") { ctx.emit({ kind: "code", runs: [{ text: el.textContent, node: id(el) }], indent }, el); return; }
        if (tag === "DL") {
          for (const c of el.children) {
            if (c.tagName === "DT") ctx.emit({ kind: "caption", runs: bold(ctx.inline(c)), indent }, c);
            else if (c.tagName === "DD") blocks(c, depth, Math.min(10, indent + 2));
          }
          return;
        }
        if (tag === "BLOCKQUOTE") indent = Math.min(10, indent + 2);
        // Content that only groups inline text is one paragraph; anything else is walked.
        const kids = Array.from(el.childNodes);
        const inlineOnly = kids.every((k) => k.nodeType !== 1 || !(BLOCK.has(k.tagName) || heading(k) ||
          k.tagName === "FIGURE" || k.tagName === "TABLE") || formula(k) !== null);
        if (inlineOnly) {
          ctx.emit({ kind: "paragraph", runs: ctx.inline(el), indent }, el);
          return;
        }
        let loose = [];
        const flush = () => {
          const runs = [];
          for (const k of loose) {
            if (k.nodeType === 3) runs.push({ text: k.nodeValue.replace(/[\s\u200b]+/g, " "), node: id(el) });
            else if (k.nodeType === 1 && !furniture(k) && !hidden(k)) runs.push(...ctx.inline(k));
          }
          ctx.emit({ kind: "paragraph", runs, indent }, el);
          loose = [];
        };
        for (const k of kids) {
          if (k.nodeType === 1 && (BLOCK.has(k.tagName) || heading(k) || k.tagName === "FIGURE" || k.tagName === "TABLE")) {
            flush();
            blocks(k, depth, indent);
          } else loose.push(k);
        }
        flush();
      }

      const meta = d.querySelector('meta[property="og:site_name"]');
      const name = ctx.clean((meta && meta.content) || "Wikipedia").toUpperCase();
      const lang = ctx.clean(d.documentElement.lang || "");
      ctx.emit({ kind: "caption", runs: [{ text: lang ? name + " · " + lang : name, dim: true }] });
      const first = d.getElementById("firstHeading");
      const title = first ? text(first) : ctx.clean(d.title).replace(/ [-—] Wikipedia$/, "");
      ctx.emit({ kind: "heading", runs: [{ text: title, node: first ? id(first) : 0 }], rule: true }, first);

      const kids = parts(root);
      const split = kids.findIndex((k) => { const h = heading(k); return h && h.tagName === "H2"; });
      const lead = split < 0 ? kids : kids.slice(0, split), rest = split < 0 ? [] : kids.slice(split);
      const boxes = [];
      for (const k of lead) {
        if (k.tagName === "TABLE" && k.classList.contains("infobox")) boxes.push(k);
        else blocks(k, 0, 0);
      }
      // The infoboxes close the lead, each under its caption: its own, the title its first row
      // spans it with, or "At a glance".
      for (const box of boxes) {
        if (box.caption && !hidden(box.caption)) {
          table(box, 0);
          continue;
        }
        const top = Array.from(box.rows).find((r) => !hidden(r));
        const cells = top ? Array.from(top.cells) : [];
        const title = cells.length === 1 && cells[0].tagName === "TH" && cells[0].colSpan > 1 && text(cells[0]) ? top : null;
        ctx.emit({ kind: "caption", runs: title ? dim(ctx.inline(cells[0])) : [{ text: "At a glance", dim: true }], gap: 0 },
          title ? cells[0] : box);
        table(box, 0, title);
      }
      const sections = [];
      for (const k of rest) {
        const h = heading(k);
        if (h && h.tagName === "H2" && !hidden(k) && !furniture(k) && text(h)) sections.push(h);
      }
      if (sections.length) {
        const runs = [{ text: "Contents", bold: true }, { text: "  " }];
        sections.forEach((h, i) => {
          if (i) runs.push({ text: "  ·  " });
          runs.push({ text: text(h), action: id(h), node: id(h) });
        });
        ctx.emit({ kind: "contents", runs });
      }
      for (const k of rest) blocks(k, 0, 0);
      return true;
    }

    return {
      name: "encyclopedia",
      // The encyclopedia's domains, in every language and on its mobile site.
      hosts: ["wikipedia.org"],
      matches(host) {
        host = String(host || "").toLowerCase();
        return this.hosts.some((h) => host === h || host.endsWith("." + h));
      },
      root: (d) => d.querySelector("#mw-content-text .mw-parser-output"),
      skip: furniture,
      project
    };
  })();
  if (!Array.isArray(globalThis.vexmoorSiteAdapters)) globalThis.vexmoorSiteAdapters = [encyclopedia, FALLBACK];

  globalThis.vexmoorBrowser = { project, info, activate, inspect };

  // Notices: at most one "changed" per 150 ms.
  const notify = (m) => { try { globalThis.vexmoorChromeNotify(JSON.stringify(m)); } catch (e) {} };
  let timer = 0;
  const changed = () => {
    if (timer) return;
    timer = setTimeout(() => { timer = 0; notify({ type: "changed" }); }, 150);
  };
  const watch = () => {
    new MutationObserver(changed).observe(document, { subtree: true, childList: true, characterData: true,
      attributes: true, attributeFilter: ["class", "style", "hidden", "aria-hidden", "aria-label", "value", "checked",
      "disabled"] });
  };
  if (document.documentElement) watch(); else document.addEventListener("DOMContentLoaded", watch);
  addEventListener("resize", changed);
  addEventListener("load", changed);
  addEventListener("input", changed, true);
  addEventListener("change", changed, true);
  document.addEventListener("DOMContentLoaded", changed);
  document.addEventListener("contextmenu", (e) => {
    e.preventDefault();
    const a = e.target.closest ? e.target.closest("a[href]") : null;
    notify({ type: "context", generation, node: id(e.target), link: a ? id(a) : 0 });
  }, true);
  changed();
})();

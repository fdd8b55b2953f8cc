// The terminal's script in its own world of every page: the page as text blocks for the grid,
// and the notices the terminal listens for.
(function () {
  if (globalThis.vexmoorBrowser) return;
  const MAX_BLOCKS = 2000, MAX_CHARS = 100000, MAX_IMAGES = 32, MAX_IDS = 4000, MAX_DEPTH = 100;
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

  function project() {
    generation++;
    byId = new Map();
    const blocks = [];
    let chars = 0, images = 0;
    let cur = null;
    let indent = 0;
    const close = () => {
      if (cur && cur.runs.some((r) => r.image || /\S/.test(r.text || ""))) blocks.push(cur);
      cur = null;
    };
    const open = (kind, el) => {
      close();
      cur = { kind, runs: [], indent, anchor: id(el) };
    };
    const add = (run) => {
      if (!cur) cur = { kind: "paragraph", runs: [], indent };
      if (run.text) {
        if (chars + run.text.length > MAX_CHARS) run.text = run.text.slice(0, Math.max(0, MAX_CHARS - chars));
        chars += run.text.length;
      }
      cur.runs.push(run);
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
        const v = type === "password" ? (el.value ? "••••" : "") : clean(el.value);
        text = (label ? label + ": " : "") + v;
      }
      if (el.disabled) text += " (disabled)";
      add({ text: "[" + text + "]", bold: true, action: id(el), node: id(el) });
      add({ text: " ", node: id(el) });
    };
    const walk = (node, depth, ctx) => {
      if (depth > MAX_DEPTH || chars >= MAX_CHARS || blocks.length >= MAX_BLOCKS) return;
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
      if (SKIP.has(tag) || hidden(el)) return;
      if (tag === "BR") { close(); return; }
      if (tag === "HR") { open("paragraph", el); add({ text: "─".repeat(16), dim: true }); close(); return; }
      if (tag === "IMG") {
        if (images < MAX_IMAGES) {
          images++;
          add({ image: { src: el.currentSrc || el.src, alt: clean(el.alt), loaded: el.complete && el.naturalWidth > 0,
            width: el.naturalWidth || el.width || 64, height: el.naturalHeight || el.height || 48 },
            node: id(el), action: ctx.link || 0 });
        } else {
          add({ text: "[" + (clean(el.alt) || "Image") + "]", node: id(el) });
        }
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
    if (document.body) walk(document.body, 0, {});
    close();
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

// The page script the browser pane puts into every page, in a world of its own that the
// page's scripts neither see nor replace. Private to this folder.
#pragma once

namespace vxm {

inline constexpr const char* kWebAgentScript = R"JS(
(function(){
if (globalThis.__vxmAgent) return;
const byEl = new WeakMap(), refs = new Map();
let next = 0, ring = null, pointer = null;
const next0 = Math.random().toString(36).slice(2);
function refOf(el){ let r = byEl.get(el); if (!r){ r = 'e' + (++next); byEl.set(el, r); refs.set(r, new WeakRef(el)); } return r; }
function elOf(ref){
  const w = refs.get(String(ref)); const el = w && w.deref();
  if (!el || !el.isConnected){ const e = new Error('no element ' + ref); e.staleRef = String(ref); throw e; }
  return el;
}
function clean(s){ return String(s == null ? '' : s).replace(/\s+/g, ' ').trim(); }
function tag(el){ return (el.tagName || '').toLowerCase(); }
function inputType(el){ return (el.getAttribute('type') || 'text').toLowerCase(); }
function role(el){
  const r = el.getAttribute && el.getAttribute('role'); if (r) return r.split(' ')[0];
  const t = tag(el);
  if (t === 'a') return el.hasAttribute('href') ? 'link' : '';
  if (t === 'button' || t === 'summary') return 'button';
  if (t === 'input'){
    const ty = inputType(el);
    if (['button','submit','reset','image','file'].includes(ty)) return 'button';
    if (ty === 'checkbox') return 'checkbox';
    if (ty === 'radio') return 'radio';
    if (ty === 'range') return 'slider';
    if (ty === 'hidden') return '';
    return 'textbox';
  }
  if (t === 'textarea') return 'textbox';
  if (t === 'select') return 'combobox';
  if (/^h[1-6]$/.test(t)) return 'heading';
  if (t === 'img') return 'img';
  return {nav:'navigation', main:'main', form:'form', li:'listitem', ul:'list', ol:'list', table:'table', option:'option', dialog:'dialog'}[t] || '';
}
function name(el){
  const a = el.getAttribute && el.getAttribute('aria-label'); if (a) return clean(a);
  const lb = el.getAttribute && el.getAttribute('aria-labelledby');
  if (lb){ const root = el.getRootNode && el.getRootNode().getElementById ? el.getRootNode() : (el.ownerDocument || document); const s = lb.split(/\s+/).map(id => { const e = root.getElementById(id); return e ? e.innerText : ''; }).join(' '); if (clean(s)) return clean(s); }
  if (el.labels && el.labels.length) return clean(Array.from(el.labels).map(l => l.innerText).join(' '));
  const t = tag(el);
  if (t === 'input' && ['button','submit','reset'].includes(inputType(el))) return clean(el.value);
  if (t === 'img' || (t === 'input' && inputType(el) === 'image')) return clean(el.getAttribute('alt'));
  if (t === 'input' || t === 'textarea' || t === 'select') return clean(el.getAttribute('placeholder') || el.getAttribute('title') || el.getAttribute('name'));
  const s = clean(el.innerText || el.textContent);
  return s.length > 100 ? s.slice(0, 99) + '\u2026' : (s || clean(el.getAttribute && el.getAttribute('title')));
}
function secret(el){
  if (!el || !['input','textarea'].includes(tag(el))) return '';
  const ac = (el.getAttribute('autocomplete') || '').toLowerCase().split(/\s+/);
  if (tag(el) === 'input' && inputType(el) === 'password') return 'password';
  if (ac.some(w => w.startsWith('cc-'))) return 'card';
  if (ac.includes('one-time-code')) return 'otp';
  return '';
}
function actionable(el){ return (el && el.closest && el.closest('button,input,select,textarea,a[href],summary,label,[role=button],[role=link],[role=checkbox],[role=menuitem]')) || el; }
function sensitive(el){
  el = actionable(el); if (!el || !el.tagName) return '';
  const t = tag(el);
  if (t === 'input' && inputType(el) === 'file') return 'upload';
  if (t === 'label' && el.control && tag(el.control) === 'input' && inputType(el.control) === 'file') return 'upload';
  const words = (name(el) + ' ' + (el.value || '') + ' ' + (el.getAttribute('title') || '')).toLowerCase();
  if (/\b(buy|pay|order|checkout|check out|purchase)\b/.test(words)) return 'purchase';
  if (/\b(delete|remove)\b/.test(words)) return 'delete';
  if (/\b(send|post)\b/.test(words)) return 'send';
  if ((t === 'button' && (el.getAttribute('type') || 'submit').toLowerCase() === 'submit' && el.form) ||
      (t === 'input' && ['submit','image'].includes(inputType(el)) && el.form)) return 'submit';
  return '';
}
// What a key press works like a click on.
function pressable(el){
  const t = tag(el);
  if (t === 'button' || t === 'summary' || (t === 'a' && el.hasAttribute('href'))) return true;
  if (t === 'input') return ['button','submit','reset','image','checkbox','radio','file'].includes(inputType(el));
  return (el.getAttribute && el.getAttribute('role')) === 'button';
}
// The element that has the focus where it lives: through open shadow roots and the frames of
// this page's site; `cross` when it is in a frame of another site, whose document is its own.
function deepActive(){
  let el = document.activeElement, cross = false;
  for (let i = 0; el && i < 64; i++){
    if (el.shadowRoot && el.shadowRoot.activeElement){ el = el.shadowRoot.activeElement; continue; }
    const t = tag(el);
    if (t === 'iframe' || t === 'frame'){
      let d = null;
      try { d = el.contentDocument; } catch (e) {}
      if (!d){ cross = true; break; }
      if (d.activeElement && d.activeElement !== d.body){ el = d.activeElement; continue; }
    }
    break;
  }
  return {el: el || document.body, cross: cross};
}
// The element at a point where it lives: through open shadow roots and frames of this site.
function deepAt(x, y){
  let el = document.elementFromPoint(x, y);
  for (let i = 0; el && i < 64; i++){
    if (el.shadowRoot && el.shadowRoot.elementFromPoint){
      const inner = el.shadowRoot.elementFromPoint(x, y);
      if (inner && inner !== el){ el = inner; continue; }
    }
    const t = tag(el);
    if (t === 'iframe' || t === 'frame'){
      let d = null;
      try { d = el.contentDocument; } catch (e) {}
      if (d){
        const r = el.getBoundingClientRect();
        x -= r.x + el.clientLeft; y -= r.y + el.clientTop;
        const inner = d.elementFromPoint(x, y);
        if (inner){ el = inner; continue; }
      }
    }
    break;
  }
  return el;
}
function rect(el){ const r = el.getBoundingClientRect(); return {x: r.x, y: r.y, w: r.width, h: r.height}; }
function answer(el, extra){ return Object.assign({role: role(el), name: name(el), ref: refOf(el), rect: rect(el)}, extra || {}); }
function visible(el){ const r = el.getBoundingClientRect(); if (r.width <= 0 || r.height <= 0) return false; const s = getComputedStyle(el); return s.visibility !== 'hidden' && s.display !== 'none'; }
function inView(el){ const r = el.getBoundingClientRect(); return r.bottom > 0 && r.right > 0 && r.top < innerHeight && r.left < innerWidth; }
const interactive = ['button','link','textbox','checkbox','radio','combobox','slider','option','menuitem','tab','switch'];
function line(el, o){
  const r = role(el);
  let s = r + ' ' + JSON.stringify(name(el)) + ' [' + refOf(el) + ']';
  if (r === 'textbox' || r === 'combobox'){
    if (secret(el)) { if (el.value) s += ' value="[filled by person]"'; }
    else if (el.value) s += ' value=' + JSON.stringify(String(el.value).slice(0, 200));
  }
  if ((r === 'checkbox' || r === 'radio') && el.checked) s += ' checked';
  if (el.disabled) s += ' disabled';
  if (o.hrefs && r === 'link' && el.href) s += ' href=' + JSON.stringify(el.href);
  return s;
}
function scrollPct(){ const max = document.documentElement.scrollHeight - innerHeight; return (max > 0 ? Math.round(scrollY / max * 100) : 0) + '%'; }
function ringAt(el, label){
  unring();
  ring = document.createElement('div');
  const r = el ? el.getBoundingClientRect() : null;
  ring.style.cssText = 'position:fixed;z-index:2147483647;pointer-events:none;border:3px solid #f5a623;border-radius:6px;' +
    (r ? 'left:' + (r.x - 4) + 'px;top:' + (r.y - 4) + 'px;width:' + (r.width + 2) + 'px;height:' + (r.height + 2) + 'px;' : 'inset:0;');
  if (label){ const t = document.createElement('span'); t.textContent = label; t.style.cssText = 'position:absolute;left:0;top:-1.6em;background:#f5a623;color:#000;font:12px sans-serif;padding:1px 4px;white-space:nowrap'; ring.appendChild(t); }
  (document.body || document.documentElement).appendChild(ring);
}
function unring(){ if (ring) ring.remove(); ring = null; }
const agent = {
  read(o){
    o = o || {};
    const root = o.ref ? elOf(o.ref) : (document.body || document.documentElement);
    const max = Number(o.max_chars) > 0 ? Number(o.max_chars) : 40000;
    const only = o.filter === 'interactive';
    const lines = []; let size = 0, truncated = false;
    const walk = document.createTreeWalker(root, NodeFilter.SHOW_ELEMENT);
    for (let el = root; el; el = walk.nextNode()){
      const r = role(el); if (!r) continue;
      if (only && !interactive.includes(r)) continue;
      if (!visible(el)) continue;
      if (o.viewport && !inView(el)) continue;
      const s = line(el, o);
      if (size + s.length + 1 > max){ truncated = true; break; }
      lines.push(s); size += s.length + 1;
    }
    return {tree: lines.join('\n'), truncated: truncated, scroll: scrollPct()};
  },
  find(q){
    q = String(q || '').toLowerCase(); const matches = [];
    if (!q) return {matches: matches};
    const walk = document.createTreeWalker(document.body || document.documentElement, NodeFilter.SHOW_ELEMENT);
    for (let el = walk.currentNode; el && matches.length < 20; el = walk.nextNode()){
      const r = role(el); if (!r || !visible(el)) continue;
      if ((r + ' ' + name(el)).toLowerCase().includes(q)) matches.push(line(el, {}));
    }
    return {matches: matches};
  },
  text(o){
    o = o || {};
    const all = document.body ? document.body.innerText : '';
    const off = Math.max(0, Math.floor(Number(o.offset) || 0)), max = Math.max(1, Math.floor(Number(o.max_chars) || 8000));
    const t = all.slice(off, off + max);
    return {text: t, more: off + t.length < all.length, offset: off};
  },
  point(ref, mode){
    const el = elOf(ref);
    if (mode === 'scroll'){ el.scrollIntoView({block: 'center', inline: 'nearest'}); return answer(el); }
    if (!inView(el)) el.scrollIntoView({block: 'center', inline: 'center'});
    const r = el.getBoundingClientRect(), x = r.x + r.width / 2, y = r.y + r.height / 2;
    const top = document.elementFromPoint(x, y);
    let covered = '';
    if (top && top !== el && !el.contains(top) && !top.contains(el)) covered = role(top) + ' ' + JSON.stringify(name(top));
    return answer(el, {x: x, y: y, disabled: !!el.disabled || el.getAttribute('aria-disabled') === 'true', sensitive: sensitive(el), covered: covered});
  },
  at(x, y){
    const el = actionable(deepAt(x, y) || document.body);
    return answer(el, {sensitive: sensitive(el), covered: ''});
  },
  focused(){ const a = deepActive(); return answer(a.el, {secret: secret(a.el), frame: a.cross ? 'cross' : ''}); },
  activeEl(){ return deepActive().el; },
  aboutEl(el){ return answer(el, {secret: secret(el), frame: ''}); },
  focus(ref){ const el = elOf(ref); el.focus(); return agent.focused(); },
  describe(ref){ const el = elOf(ref); return answer(el, {secret: secret(el)}); },
  setValue(ref, v){
    const el = elOf(ref);
    if (tag(el) === 'input' && ['checkbox','radio'].includes(inputType(el))) el.checked = v === true || v === 'true' || v === 1;
    else el.value = typeof v === 'string' ? v : JSON.stringify(v);
    el.dispatchEvent(new Event('input', {bubbles: true}));
    el.dispatchEvent(new Event('change', {bubbles: true}));
    return {set: (tag(el) === 'input' && ['checkbox','radio'].includes(inputType(el))) ? el.checked : (secret(el) ? '[filled]' : el.value)};
  },
  highlight(ref, label){
    const el = ref ? elOf(ref) : null;
    if (el) el.scrollIntoView({block: 'center', inline: 'nearest'});
    ringAt(el, label);
    const out = {title: document.title, url: location.href, vw: innerWidth, vh: innerHeight};
    if (el) Object.assign(out, {rect: rect(el), role: role(el), name: name(el)});
    return out;
  },
  unhighlight(){ unring(); return {}; },
  sensitiveEnter(){
    const el = deepActive().el;
    if (el && pressable(el)) return sensitive(el);
    if (!el || !el.form || tag(el) === 'textarea') return '';
    const sub = el.form.querySelector('button:not([type]),button[type=submit],input[type=submit],input[type=image]');
    return (sub && sensitive(sub)) || 'submit';
  },
  driver(label){
    let tagEl = document.getElementById('__vxm_driver_' + next0);
    if (!tagEl){ tagEl = document.createElement('div'); tagEl.id = '__vxm_driver_' + next0; (document.body || document.documentElement).appendChild(tagEl); }
    tagEl.textContent = String(label || '') + ' is using this tab';
    tagEl.style.cssText = 'position:fixed;z-index:2147483647;pointer-events:none;right:8px;bottom:8px;background:#f5a623;color:#000;font:12px sans-serif;padding:2px 8px;border-radius:4px';
    return true;
  },
  spaceKind(){ const el = deepActive().el; return el && pressable(el) ? sensitive(el) : ''; },
  pointer(x, y, label){
    if (!pointer){ pointer = document.createElement('div'); (document.body || document.documentElement).appendChild(pointer); }
    pointer.style.cssText = 'position:fixed;z-index:2147483647;pointer-events:none;left:' + (x - 8) + 'px;top:' + (y - 8) + 'px;width:16px;height:16px;border-radius:50%;background:rgba(245,166,35,.85);box-shadow:0 0 0 3px #fff';
    pointer.title = String(label || '');
    return true;
  }
};
// A ref this page never gave out (it was read before a reload) or whose element left it is an
// answer of its own, so the agent hears to read the page again rather than that it failed.
for (const k of Object.keys(agent)){
  const f = agent[k];
  agent[k] = function(){ try { return f.apply(agent, arguments); } catch (e){ if (e && e.staleRef) return {stale_ref: e.staleRef}; throw e; } };
}
Object.defineProperty(globalThis, '__vxmAgent', {value: Object.freeze(agent), writable: false, configurable: false});
})();
)JS";

}  // namespace vxm

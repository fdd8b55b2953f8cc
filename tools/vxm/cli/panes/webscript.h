// The page script the browser pane puts into every page, in a world of its own that the
// page's scripts neither see nor replace. Private to this folder.
#pragma once

namespace vxm {

/// The name of the world the page script lives in, in every frame.
inline constexpr const char* kWebAgentWorld = "vxm-agent";

// Defines a global `__vxmAgent` whose frozen methods read a page, find elements and report on or
// act on them; a second run in the same world returns at once, so refs already given out survive.
// `read` and `find` hand out refs, which later calls such as `point` or `setValue` resolve through
// weak references; a ref that is unknown or whose element has left the page comes back as
// `{stale_ref}`. The host must call `named`, `markFrame` and `markRoot` before reading: after
// `named("f2")` the first element is "f2e1", and changing the prefix makes refs given out earlier
// stale. The text must never contain the raw string's closing sequence.
inline constexpr const char* kWebAgentScript = R"JS(
(function(){
if (globalThis.__vxmAgent) return;
const byEl = new WeakMap(), refs = new Map();
let next = 0, ring = null, pointer = null;
const next0 = Math.random().toString(36).slice(2);
// The host reads each frame of a tab in that frame's own world and gives each world the name its
// refs carry, so a ref says which frame it lives in. It also tells the world which element holds
// which child frame, and hands it the closed shadow roots that page scripts, ours too, cannot see.
let pre = '';
const frameOf = new WeakMap(), frameEls = new Map(), closedRoots = new WeakMap();
function refOf(el){ let r = byEl.get(el); if (!r){ r = 'e' + (++next); byEl.set(el, r); refs.set(r, new WeakRef(el)); } return pre + r; }
function elOf(ref){
  ref = String(ref);
  const w = refs.get(pre && ref.startsWith(pre) ? ref.slice(pre.length) : ref); const el = w && w.deref();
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
// What a person would call the field: its label and name as the page gives them, words of a
// name written together apart ("cardNumber", "card_number").
function fieldWords(el){
  const s = [name(el), el.getAttribute('name'), el.id, el.getAttribute('placeholder'), el.getAttribute('inputmode')].map(v => String(v || '')).join(' ');
  return ' ' + s.replace(/([a-z])([A-Z])/g, '$1 $2').replace(/[_\-.\[\]:]+/g, ' ').toLowerCase() + ' ';
}
const codeWords = /\b(one ?time ?(pass ?)?code|one ?time ?password|otp|totp|2fa|two ?factor|verification ?code|authentication ?code|auth ?code|sms ?code|mfa ?code)\b/;
const passWords = /\b(password|passcode|passwd|pin)\b/;
const cardWords = /\b(card ?(number|no|num)|credit ?card|debit ?card|cc ?(number|num)|ccn|security ?code|cvc2?|cvv2?|csc|card ?verification|expiry|expiration|exp ?(date|month|year)|mm ?\/ ?yy)\b/;
function textual(el){
  const t = tag(el);
  if (t === 'textarea') return true;
  return t === 'input' && !['button','submit','reset','image','file','checkbox','radio','range','color','hidden'].includes(inputType(el));
}
// A field that holds what nobody should type unasked, as the page declares it and as it shows
// it: a password shown as text or masked by its style is still a password.
function secret(el){
  if (!el || !textual(el)) return '';
  const ac = (el.getAttribute('autocomplete') || '').toLowerCase().split(/\s+/);
  if (tag(el) === 'input' && inputType(el) === 'password') return 'password';
  if (ac.includes('current-password') || ac.includes('new-password')) return 'password';
  if (ac.some(w => w.startsWith('cc-'))) return 'card';
  if (ac.includes('one-time-code')) return 'otp';
  const words = fieldWords(el);
  if (codeWords.test(words)) return 'otp';
  if (passWords.test(words)) return 'password';
  if (cardWords.test(words)) return 'card';
  const mask = getComputedStyle(el).webkitTextSecurity;
  if (mask && mask !== 'none') return 'password';
  return '';
}
// The text fields of a field's form (of its document when it has none) in order, with what they
// hold and take, and which of them it is.
function formFields(el){
  if (!el || !textual(el)) return {form: [], self: -1};
  const all = el.form ? Array.from(el.form.elements) : Array.from(el.getRootNode().querySelectorAll('input,textarea'));
  const list = all.filter(e => textual(e) && (e === el || visible(e)));
  return {form: list.map(e => ({value: String(e.value || ''), max: e.maxLength > 0 ? e.maxLength : 0})), self: list.indexOf(el)};
}
// A field a click only puts the focus in: it presses nothing.
function isField(el){ return !!el && (textual(el) || tag(el) === 'select' || !!el.isContentEditable); }
function actionable(el){ return (el && el.closest && el.closest('button,input,select,textarea,a[href],summary,label,[role=button],[role=link],[role=checkbox],[role=menuitem]')) || el; }
function sensitive(el){
  el = actionable(el); if (!el || !el.tagName || isField(el)) return '';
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
    const sr = shadowOf(el);
    if (sr && sr.activeElement){ el = sr.activeElement; continue; }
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
    const sr = shadowOf(el);
    if (sr && sr.elementFromPoint){
      const inner = sr.elementFromPoint(x, y);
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
function shadowOf(el){ return el.shadowRoot || closedRoots.get(el) || null; }
// An element's children as the page shows them: a shadow root's instead of the host's own, and at
// a slot what is assigned to it.
function kids(n){
  const root = n.nodeType === 1 ? shadowOf(n) : null;
  if (root) return root.childNodes;
  if (n.nodeType === 1 && tag(n) === 'slot'){ const a = n.assignedNodes(); if (a.length) return a; }
  return n.childNodes;
}
function up(n){ return n.assignedSlot || n.parentElement || (n.parentNode && n.parentNode.host) || null; }
// Every element beneath `root` (itself first) in the order the page shows them; `fn` returns
// false to stop, 'skip' to pass over what lies beneath.
function walkFlat(root, fn){
  const stack = [root];
  while (stack.length){
    const n = stack.pop();
    if (n.nodeType !== 1) continue;
    const r = fn(n);
    if (r === false) return;
    if (r === 'skip') continue;
    const k = kids(n);
    for (let i = k.length - 1; i >= 0; i--) stack.push(k[i]);
  }
}
function block(el){ const d = getComputedStyle(el).display; return !d.startsWith('inline') && d !== 'contents' && d !== 'none'; }
// What the page reads as, in order: texts, and {frame: key} where a child frame's text belongs.
// The browser's own rendered text leaves out frames and shadow roots, so what holds either is
// taken apart down to them and the rest read as the browser renders it.
function textParts(root){
  const path = new Set();
  const mark = el => { for (let e = el; e; e = up(e)){ if (path.has(e)) break; path.add(e); } };
  walkFlat(root, el => { if (frameOf.has(el)){ mark(el); return 'skip'; } if (shadowOf(el)) mark(el); });
  const out = [];
  const push = s => { if (!s) return; if (typeof out[out.length - 1] === 'string') out[out.length - 1] += s; else out.push(s); };
  (function add(n){
    if (n.nodeType === 3){ const s = n.data.replace(/\s+/g, ' '); if (s.trim()) push(s); return; }
    if (n.nodeType !== 1) return;
    const k = frameOf.get(n);
    if (k){ if (visible(n)) out.push({frame: k}); return; }
    if (n === root && !path.has(n)){ push(n.innerText); return; }
    if (!n.checkVisibility()) return;
    const b = block(n);
    if (b) push('\n');
    if (path.has(n)) for (const c of kids(n)) add(c);
    else push(n.innerText);
    if (b) push('\n');
  })(root);
  return out.map(s => typeof s === 'string' ? s.replace(/ *\n */g, '\n').replace(/\n{3,}/g, '\n\n') : s);
}
// Whether `inner` lies in `outer` as the page shows it, shadow roots included.
function within(outer, inner){ for (let e = inner; e; e = up(e)) if (e === outer) return true; return false; }
function rect(el){ const r = el.getBoundingClientRect(); return {x: r.x, y: r.y, w: r.width, h: r.height}; }
function answer(el, extra){ return Object.assign({role: role(el), name: name(el), ref: refOf(el), rect: rect(el), origin: (el.ownerDocument || document).location.origin}, extra || {}); }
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
    const max = Number(o.max_chars) > 0 ? Number(o.max_chars) : 40000;
    const lines = []; let size = 0, truncated = false;
    for (const s of agent.lines(o)){
      if (typeof s !== 'string') continue;
      if (size + s.length + 1 > max){ truncated = true; break; }
      lines.push(s); size += s.length + 1;
    }
    return {tree: lines.join('\n'), truncated: truncated, scroll: scrollPct()};
  },
  // The lines of read, in order, with {frame: key} where a child frame's lines belong.
  lines(o){
    o = o || {};
    const root = o.ref ? elOf(o.ref) : (document.body || document.documentElement);
    const only = o.filter === 'interactive';
    const out = [];
    walkFlat(root, el => {
      const k = frameOf.get(el);
      if (k){ if (visible(el) && (!o.viewport || inView(el))) out.push({frame: k}); return 'skip'; }
      const r = role(el); if (!r) return;
      if (only && !interactive.includes(r)) return;
      if (!visible(el)) return;
      if (o.viewport && !inView(el)) return;
      out.push(line(el, o));
    });
    return out;
  },
  find(q){ return {matches: agent.found(q).filter(s => typeof s === 'string').slice(0, 20)}; },
  // The matches of find, in order, with {frame: key} where a child frame's matches belong.
  found(q){
    q = String(q || '').toLowerCase(); const out = [];
    if (!q) return out;
    let n = 0;
    walkFlat(document.body || document.documentElement, el => {
      if (n >= 20) return false;
      const k = frameOf.get(el);
      if (k){ if (visible(el)) out.push({frame: k}); return 'skip'; }
      const r = role(el); if (!r || !visible(el)) return;
      if ((r + ' ' + name(el)).toLowerCase().includes(q)){ out.push(line(el, {})); n++; }
    });
    return out;
  },
  text(o){
    o = o || {};
    const all = agent.texts().map(s => typeof s === 'string' ? s : '').join('');
    const off = Math.max(0, Math.floor(Number(o.offset) || 0)), max = Math.max(1, Math.floor(Number(o.max_chars) || 8000));
    const t = all.slice(off, off + max);
    return {text: t, more: off + t.length < all.length, offset: off};
  },
  scrolled(){ return scrollPct(); },
  texts(){ return document.body ? textParts(document.body) : []; },
  // What the host tells this frame's world: the name of its refs, which element holds which
  // child frame, a closed shadow root.
  named(p){ pre = String(p || ''); return true; },
  markFrame(el, k){ frameOf.set(el, String(k)); frameEls.set(String(k), new WeakRef(el)); return true; },
  markRoot(root){ if (root && root.host) closedRoots.set(root.host, root); return true; },
  // Where the child frame's view begins in this frame's view (its content box); null when that
  // frame's element is gone. Asked to bring it, the frame's element comes into view, and this view
  // moves until the child's point (x, y) shows in it.
  frameBox(k, bring, x, y){
    const w = frameEls.get(String(k)), el = w && w.deref();
    if (!el || !el.isConnected) return null;
    if (bring && !inView(el)) el.scrollIntoView({block: 'center', inline: 'center'});
    const box = () => { const r = el.getBoundingClientRect(), s = getComputedStyle(el);
      return {x: r.x + el.clientLeft + parseFloat(s.paddingLeft || '0'), y: r.y + el.clientTop + parseFloat(s.paddingTop || '0')}; };
    let b = box();
    if (bring && typeof x === 'number' && typeof y === 'number'){
      const px = b.x + x, py = b.y + y;
      const sx = px < 0 || px >= innerWidth ? px - innerWidth / 2 : 0, sy = py < 0 || py >= innerHeight ? py - innerHeight / 2 : 0;
      if (sx || sy){ scrollBy(sx, sy); b = box(); }
    }
    return b;
  },
  point(ref, mode){
    const el = elOf(ref);
    if (mode === 'scroll'){ el.scrollIntoView({block: 'center', inline: 'nearest'}); return answer(el); }
    if (!inView(el)) el.scrollIntoView({block: 'center', inline: 'center'});
    const r = el.getBoundingClientRect(), x = r.x + r.width / 2, y = r.y + r.height / 2;
    const rn = el.getRootNode(), top = (rn.elementFromPoint ? rn : document).elementFromPoint(x, y);
    let covered = '';
    if (top && top !== el && !within(el, top) && !within(top, el)) covered = role(top) + ' ' + JSON.stringify(name(top));
    return answer(el, {x: x, y: y, disabled: !!el.disabled || el.getAttribute('aria-disabled') === 'true', sensitive: sensitive(el), covered: covered, field: isField(el)});
  },
  at(x, y){
    const el = actionable(deepAt(x, y) || document.body);
    const k = frameOf.get(el);
    return answer(el, k ? {sensitive: '', covered: '', frame_at: k} : {sensitive: sensitive(el), covered: '', field: isField(el)});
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
  // For the host alone, never for an agent: the focused field's whole value and the text fields
  // of its form in order with what they hold, so a card typed across them is judged as one.
  fieldNow(){
    const el = deepActive().el;
    return Object.assign({value: el && typeof el.value === 'string' ? el.value : (el && el.isContentEditable ? el.innerText : ''),
                          origin: (el && el.ownerDocument || document).location.origin}, formFields(el));
  },
  // The same form fields for the field a ref names, for the host alone.
  formOf(ref){ return formFields(elOf(ref)); },
  // Whether a password field of this document (its open shadow roots and this site's frames
  // too) holds a value, whoever filled it.
  heldPassword(){
    const held = (root, depth) => {
      if (depth > 16) return false;
      for (const el of root.querySelectorAll('input,textarea')) if (el.value && secret(el) === 'password') return true;
      for (const el of root.querySelectorAll('*')){
        if (el.shadowRoot && held(el.shadowRoot, depth + 1)) return true;
        const t = tag(el);
        if (t === 'iframe' || t === 'frame'){
          let d = null;
          try { d = el.contentDocument; } catch (e) {}
          if (d && held(d, depth + 1)) return true;
        }
      }
      return false;
    };
    return held(document, 0);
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

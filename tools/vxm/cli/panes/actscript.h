// The page scripts the act judgement reads a page with, in the agent's own world. Private to
// this folder.
#pragma once

namespace vxm {

// The focused field where it lives (through open shadow roots and this site's frames): its
// whole value and its document's origin. Never shown: it only judges what typing makes of it.
inline constexpr const char* kFieldScript = R"JS(
let el = document.activeElement;
for (let i = 0; el && i < 64; i++){
  if (el.shadowRoot && el.shadowRoot.activeElement){ el = el.shadowRoot.activeElement; continue; }
  const t = (el.tagName || '').toLowerCase();
  if (t === 'iframe' || t === 'frame'){
    let d = null;
    try { d = el.contentDocument; } catch (e) {}
    if (d && d.activeElement && d.activeElement !== d.body){ el = d.activeElement; continue; }
  }
  break;
}
if (!el) return {value: '', origin: location.origin};
return {value: typeof el.value === 'string' ? el.value : (el.isContentEditable ? el.innerText : ''),
        origin: el.ownerDocument.location.origin};
)JS";
// The same for a field a closed shadow root keeps, called on the element itself.
inline constexpr const char* kClosedFieldFn =
    "function(){ const a = __vxmAgent.aboutEl(this); a.value = typeof this.value === 'string' ? this.value : ''; "
    "a.origin = this.ownerDocument.location.origin; return JSON.stringify(a); }";
// Whether a password field of this document (its open shadow roots and this site's frames
// too) holds a value.
inline constexpr const char* kPasswordHeldScript = R"JS(
function held(root, depth){
  if (depth > 16) return false;
  for (const el of root.querySelectorAll('input')) if ((el.type || '').toLowerCase() === 'password' && el.value) return true;
  for (const el of root.querySelectorAll('*')){
    if (el.shadowRoot && held(el.shadowRoot, depth + 1)) return true;
    const t = el.tagName.toLowerCase();
    if (t === 'iframe' || t === 'frame'){
      let d = null;
      try { d = el.contentDocument; } catch (e) {}
      if (d && held(d, depth + 1)) return true;
    }
  }
  return false;
}
return held(document, 0);
)JS";

}  // namespace vxm

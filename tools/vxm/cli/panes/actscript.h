// The page scripts the act judgement reads a page with, in the agent's own world. Private to
// this folder.
#pragma once

namespace vxm {

// The focused field a closed shadow root keeps, called on the element itself: its whole value
// and its document's origin. Never shown: it only judges what typing makes of it.
inline constexpr const char* kClosedFieldFn =
    "function(){ const a = __vxmAgent.aboutEl(this); a.value = typeof this.value === 'string' ? this.value : ''; "
    "a.origin = this.ownerDocument.location.origin; return JSON.stringify(a); }";

}  // namespace vxm

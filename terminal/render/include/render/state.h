// One reset for the renderer's state, so a test starts from the state the program starts with.
#pragma once

namespace term {

/// Puts the renderer's state back as it is at start: the quad list and its capture list, the
/// pen, the faces, the window and the pointer, the look, the panel and the glyph cache. The
/// device is left as it is (the caller sets its own).
void render_state_reset();

}  // namespace term

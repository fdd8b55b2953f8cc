// The reader of the person's keys: the bytes of any terminal's keyboard dialect, mouse wheel
// reports, bracketed pastes and the terminal's answers, cut into events. It never waits: a
// buffer that ends inside a sequence gives its tail back for the next call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vxm {

enum keyKind {
  keyNone,
  keyRune,
  keyEnter,
  keyNewline,
  keyTab,
  keyBackTab,
  keyEsc,
  keyUp,
  keyDown,
  keyLeft,
  keyRight,
  keyHome,
  keyEnd,
  keyPgUp,
  keyPgDn,
  keyBackspace,
  keyDelete,
  keyCtrlC,
  keyCtrlD,
  keyCtrlU,
  keyCtrlW,
  keyCtrlL,
  keyPaste,
  keyWheelUp,
  keyWheelDown,
  keyReply,
};

struct tKey {
  keyKind k = keyNone;
  int32_t r = 0;     ///< keyRune's character
  std::string text;  ///< keyPaste's bytes, keyReply's body
  bool operator==(const tKey&) const = default;
};

/// One step of the escape reader: the event, and the bytes used (0: more bytes are needed).
struct escResult {
  tKey key;
  size_t used = 0;
};

/// The bounds of what waits for its end: an OSC answer, a CSI sequence, a paste.
inline constexpr size_t kOscMax = 4096;
inline constexpr size_t kCsiMax = 64;
inline constexpr size_t kPasteMax = 1 << 20;

/// The events in `bytes`, in order (keyNone never appears), and the unparsed rest. With
/// `flush` a lone ESC is the Escape key and a cut character gives U+FFFD per byte; a paste
/// without its end marker waits even then, unless it is over kPasteMax.
std::pair<std::vector<tKey>, std::string> parseKeys(std::string_view bytes, bool flush);
/// `bytes` starts with ESC.
escResult parseEsc(std::string_view bytes, bool flush);
/// `bytes` starts with ESC "[".
escResult parseCSI(std::string_view bytes, bool flush);

/// The main loop's side of the reader: bytes as they come, and the timers that end a lone
/// ESC and a paste whose end marker never comes.
class keyReader {
 public:
  /// The events of newly read bytes.
  std::vector<tKey> feed(std::string_view bytes);
  /// After `idleMs` without input: 30 ms resolves a lone ESC; a paste that has waited 2 s for
  /// its end marker is delivered as it stands.
  std::vector<tKey> idle(int idleMs);
  /// Bytes held for the next call.
  const std::string& pending() const { return rest_; }

 private:
  std::string rest_;
};

}  // namespace vxm

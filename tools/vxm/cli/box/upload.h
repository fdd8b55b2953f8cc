// Files dropped on the terminal tab while the box console runs over plain pipes: each one is
// put among the console's chat files under /work, and its box path (or a short note of why
// not) is typed into the console's input at the cursor.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/ctxio.h"
#include "base/error.h"
#include "base/io.h"
#include "base/tasks.h"
#include "box/box.h"

namespace vxm {

struct client;
class bufReader;

/// A dropped file is at most 8 MiB.
inline constexpr int64_t kDropMax = 8 << 20;
/// One upload, from the first look at the file to the box's answer.
inline constexpr auto kUploadTime = std::chrono::seconds(120);

/// The reading end of a synchronous in-process pipe: a write returns only once reads have
/// taken all of its bytes. Safe to read from one task while others write.
class syncPipe final : public base::CtxReader {
 public:
  /// Bytes of the writes, in order; 0 once the writing end closed cleanly, its error else;
  /// the Context's error when it ends first.
  base::Result<size_t> readCtx(const base::Context& ctx, std::span<char> buf) override;
  /// Closes the reading end: pending and later writes fail.
  void close();

  /// Blocks until all of `data` was read; fails once the reading end is closed.
  base::Error write(std::string_view data);
  /// Closes the writing end; readers see the end of input, or `err` when given.
  void closeWrite(base::Error err = {});

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string_view pending_;
  bool busy_ = false;  ///< a write is in progress
  bool readClosed_ = false;
  bool writeClosed_ = false;
  base::Error err_;
};

/// Merges the box paths of uploaded files into the console's input. Made once by the console
/// client, which calls `stop` on its way out; copies share one state and its tasks.
class uploader {
 public:
  /// Uploads end with `ctx` (the console's context).
  uploader(client& c, base::Context ctx);
  /// Ends the input copy and the uploads and waits for them: nothing reads the console's
  /// input after it returns. Never call it from one of its own tasks.
  void stop();

  /// The chat the console shows; uploads started later go there.
  void setSession(std::string id);
  /// The console's input with typed-in text merged between its pieces. The returned reader
  /// ends (or fails) as `in` does; closing it ends the copying task at its next piece.
  std::shared_ptr<syncPipe> merge(std::shared_ptr<base::Reader> in);
  /// Types `text` into the merged input in one piece; does nothing before `merge`.
  void typeText(std::string_view text);
  /// Starts the upload of one dropped file and returns at once. On success its box path and a
  /// blank are typed; on failure "(NAME not attached: WHY) ".
  void attach(std::string localPath);

  struct state;

 private:
  std::shared_ptr<state> st_;
};

/// Puts one local file among the chat's files over a stream of its own; an empty `chatID`
/// picks the chat attached on the box. Gives the box path used.
base::Result<std::string> putFile(client& c, const base::Context& ctx, const std::string& chatID,
                                  const std::string& localPath);

/// The chat a LIST on `s` shows as attached (else the most recent one); empty when none.
std::string attachedSession(stream& s);

/// The note typed for a failed drop: "(NAME not attached: WHY) ", control characters shown
/// as "?" so nothing reaches the box shell as a key.
std::string dropNote(const std::string& localPath, const std::string& why);

// ---- the upload's own frame codec ----

/// The bytes of one frame, keys and values in the given order.
std::string vxmFrame(const std::string& verb, const std::vector<std::pair<std::string, std::string>>& kv,
                     std::string_view payload);
/// Escapes a value as every frame writer does.
std::string vxmEsc(std::string_view v);
/// One frame's verb and keys: lines without a word are passed over, a payload is read and
/// dropped, a length above 64 MiB is "frame too long".
base::Result<std::pair<std::string, frameKeys>> readFrameAny(bufReader& br);
/// The first frame that is not EVENT, SESSION or IMAGE.
base::Result<std::pair<std::string, frameKeys>> readVxmFrame(bufReader& br);

}  // namespace vxm

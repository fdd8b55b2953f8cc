// The device channel: an upgraded byte stream through the service's relay, a Noise XX
// handshake over it with the devices' static keys, the framed and encrypted stream that
// follows, and the request and reply lines that open every session on it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/io.h"
#include "base/noise.h"

namespace vxm {

class netConn;
class bufReader;
struct groupDevice;

/// The relay stream after a 101 answer. Reads go through the reader that parsed the answer
/// (it may already hold channel bytes); writes, deadlines and closing go to the connection.
/// One task reads while others write; `close` from any task wakes a blocked read.
class rcStream final : public base::Reader, public base::Writer {
 public:
  rcStream(std::shared_ptr<netConn> conn, std::unique_ptr<bufReader> br);
  ~rcStream() override;
  base::Result<size_t> read(std::span<char> buf) override;
  base::Error write(std::string_view data) override;
  /// Reads and writes after `t` fail; none removes the deadline.
  void setDeadline(std::optional<base::Clock::time_point> t);
  void close();

 private:
  std::shared_ptr<netConn> conn_;
  std::unique_ptr<bufReader> br_;
};
using rcStreamPtr = std::shared_ptr<rcStream>;

/// Closes a stream when its context ends, so a read blocked on it wakes, and at the end of
/// the scope that holds it in any case.
class rcCloseOnDone {
 public:
  rcCloseOnDone(const base::Context& ctx, rcStreamPtr s)
      : ctx_(ctx), s_(std::move(s)), hook_(ctx_.onDone([s = s_] { s->close(); })) {}
  ~rcCloseOnDone() {
    ctx_.removeOnDone(hook_);
    s_->close();
  }
  rcCloseOnDone(const rcCloseOnDone&) = delete;
  rcCloseOnDone& operator=(const rcCloseOnDone&) = delete;

 private:
  const base::Context& ctx_;
  rcStreamPtr s_;
  uint64_t hook_;
};

/// One upgrade attempt's outcome: a stream (status 101), or the status with the service's
/// error (an apiError), or a transport error with status 0.
struct rcUpgrade {
  rcStreamPtr s;
  int status = 0;
  base::Error err;
};

/// Switches on the capture of outgoing bytes once the upgrade was answered.
struct tapSwitch {
  std::function<void()> on;
};
/// With RCTAP_DIR set: the connection with every byte it reads, and every byte it writes once
/// `sw` is switched on, appended to two 0600 files in that folder; else the connection itself.
std::unique_ptr<netConn> rcTap(std::unique_ptr<netConn> conn, const std::string& name, tapSwitch* sw);

/// The upgrade request for a relay path, as written on the wire.
std::string relayRequest(std::string_view hostPort, std::string_view path, std::string_view token);

/// One frame: 2-byte big-endian length, then the bytes; "remote: frame too long" above 65535
/// before anything is written.
base::Error writeNoiseFrame(base::Writer& w, std::string_view frame);
/// Exactly one frame. A stream that ends before its first byte is base::errEOF; inside it,
/// "unexpected EOF".
base::Result<std::string> readNoiseFrame(base::Reader& r);
/// Exactly n bytes, or the read error, or "unexpected EOF" (base::errEOF when none came).
base::Result<std::string> readExactly(base::Reader& r, size_t n);

/// The encrypted channel. One reader at a time; any number of writers (each `write` goes out
/// as whole frames, never interleaved with another's). `Close` may come from another task
/// while a read waits: it ends that read.
/// Whether a read ended on a frame that failed authentication (tampered, replayed or junk).
bool rcAuthFailed(const base::Error& err);

class noiseConn final : public base::Reader, public base::Writer {
 public:
  noiseConn(rcStreamPtr raw, base::noiseCipher enc, base::noiseCipher dec, std::string peer);
  ~noiseConn() override;
  /// Decrypted bytes; 0 once the peer's end-of-stream mark was read. The relay stream ending
  /// before the mark is "unexpected EOF"; a frame that fails authentication ends the reading.
  /// Every frame already here whose plaintext fits is taken in one call; it waits only for
  /// the first.
  base::Result<size_t> read(std::span<char> buf) override;
  /// In plaintext chunks of at most 16384 bytes, one frame each; nothing for no bytes. The
  /// frames of a write go to the relay stream together, in as few writes as its size allows.
  base::Error write(std::string_view data) override;
  /// Sends the end-of-stream mark; this side can still read.
  base::Error CloseWrite();
  /// Once: the mark (when no writer is busy, with 1 s to go out), then the relay stream closed.
  base::Error Close();

  rcStreamPtr raw;
  /// The peer's static public key the handshake authenticated.
  std::string peer;

 private:
  /// One frame whole in `in_` from `inPos_`: its length, else 0 (the 2-byte head counts).
  size_t wholeFrame() const;

  base::noiseCipher enc_, dec_;
  std::string rbuf_;  ///< a frame's plaintext that did not fit the caller's buffer
  size_t rpos_ = 0;
  bool reof_ = false;
  base::Error rerr_;
  std::unique_ptr<char[]> in_;  ///< relay bytes read and not yet taken as frames
  size_t inPos_ = 0, inEnd_ = 0;
  std::mutex wmu_;
  std::string out_;  ///< the frames of one write, under wmu_
  std::atomic<bool> closed_{false};
};

/// The handshake's outcome: the channel and the peer's log length and head.
struct rcHandshake {
  std::unique_ptr<noiseConn> conn;
  int64_t len = 0;
  std::string head;
};

/// Noise XX (XXpsk3 with a 32-byte `psk`) with the prologue "vxm-rc-v1" over a relay stream
/// whose deadline the caller set; each side's payload is its {"len","head"}.
base::Result<rcHandshake> noiseHandshake(const rcStreamPtr& raw, bool initiator, const base::keyPair& staticKey,
                                         std::string_view psk, int64_t len, const std::string& head);

/// The first line of every session. Wire keys in this order, empty ones left out but "svc".
struct rcRequest {
  std::string svc, origin, id;
  bool New = false;  ///< "new"
  std::vector<std::string> argv;
  std::string cmd, cwd, title;
  int64_t rows = 0, cols = 0, tail = 0, timeout = 0;
  bool files = false;
  std::string name;
  int64_t size = 0;
  nlohmann::json meta;  ///< null when absent
  int64_t replay = 0;
  bool frames = false;
  int64_t since = 0, before = 0;
  bool follow = false;
  std::string job, to;
  bool no_start = false, beat = false;

  // Filled by the connector before it dispatches; never on the wire.
  std::string Grant, Peer, PeerName, Home;
  bool NoHost = false;
  std::vector<std::string> Env;

  nlohmann::ordered_json json() const;
  /// A request from its JSON; a field of the wrong type is an error.
  static base::Result<rcRequest> parse(const nlohmann::json& v);
};

/// The answer line: {"ok"} with "error" and "id" left out when empty.
struct rcReply {
  bool ok = false;
  std::string error, id;
  /// Set by `openService` once the device's reply line was read; never on the wire.
  bool answered = false;
  nlohmann::ordered_json json() const;
  static base::Result<rcReply> parse(const nlohmann::json& v);
};

/// A record in declared order as one compact line, in one write.
base::Error writeJSONLine(base::Writer& w, const nlohmann::ordered_json& v);

/// One typed frame in one write: the type byte, a 4-byte big-endian length, the payload.
base::Error writeTyped(base::Writer& w, char type, std::string_view payload);
/// The same frame added to `out`, for a writer that sends several frames in one write.
void appendTyped(std::string& out, char type, std::string_view payload);
/// The largest typed payload a reader takes.
inline constexpr size_t kTypedMax = 1 << 20;
/// A typed frame's head: the type byte and the 4-byte length.
inline constexpr size_t kTypedHead = 5;
/// The plaintext of one channel frame at most; a write is cut into pieces of this size.
inline constexpr size_t kChannelChunk = 16384;
/// One typed frame; "remote: frame too long" for a length above 1 MiB, before its payload.
base::Result<std::pair<char, std::string>> readTyped(base::Reader& r);

/// Line limits of the channel.
inline constexpr size_t kReplyLineMax = 65536;
inline constexpr size_t kResultLineMax = 33554432;
inline constexpr size_t kShareRequestMax = 65536;
inline constexpr size_t kMemberRequestMax = 8388608;

}  // namespace vxm

// The device channel's wire: frames, the handshake, the encrypted stream, and the request,
// reply and typed-frame codecs that ride on it.
#include "remote/channel.h"

#include <cstring>

#include "base/codec.h"
#include "base/json.h"
#include "base/text.h"
#include "box/bufread.h"
#include "box/netconn.h"
#include "remote/remote.h"

namespace vxm {

namespace {

// Both ends mix this into the handshake, so two ends with different prologues cannot finish one.
constexpr std::string_view kPrologue = "vxm-rc-v1";
constexpr size_t kChunk = kChannelChunk;
// The largest length the two-byte frame header can hold.
constexpr size_t kFrameMax = 65535;
// Each relay read asks for a large piece, so one read brings many frames; each relay write
// carries up to 16 frames, so a bulk stream costs one system call per 256 KiB each way.
constexpr size_t kReadBuf = 256 << 10;
constexpr size_t kWriteBatch = 16 * kChunk;

const base::Error errFrameTooLong = base::newError("remote: frame too long");
// An end in the middle of something, as opposed to base::errEOF, which readExactly gives when the
// stream ends before the first byte it was asked for.
const base::Error errShort = base::newError("unexpected EOF");
// rcAuthFailed matches this very error, not its words, so a read failure has to wrap it to be
// recognised.
const base::Error errAuthFailed = base::newError("a message failed authentication");

std::string helloJSON(int64_t len, const std::string& head) {
  return base::jsonEncode(nlohmann::ordered_json{{"len", len}, {"head", head}});
}

// A peer's hello; an empty payload leaves it at zero.
base::Error parseHello(std::string_view payload, int64_t& len, std::string& head) {
  if (payload.empty()) return {};
  auto v = base::jsonParse(payload);
  if (!v || !v->is_object()) return base::newError("remote: handshake payload");
  // Absent and null members leave the caller's values alone; a member of the wrong type fails the
  // handshake.
  if (v->contains("len") && !(*v)["len"].is_null()) {
    if (!(*v)["len"].is_number_integer()) return base::newError("remote: handshake payload");
    len = (*v)["len"].get<int64_t>();
  }
  if (v->contains("head") && !(*v)["head"].is_null()) {
    if (!(*v)["head"].is_string()) return base::newError("remote: handshake payload");
    head = (*v)["head"].get<std::string>();
  }
  return {};
}

}  // namespace

// ---- the relay stream

rcStream::rcStream(std::shared_ptr<netConn> conn, std::unique_ptr<bufReader> br)
    : conn_(std::move(conn)), br_(std::move(br)) {}
// The connection is shared, so the end of the stream closes it for any other holder too.
rcStream::~rcStream() { conn_->close(); }

// Reads go through the buffered reader, because it may already hold bytes taken ahead from the
// connection; writes have no buffer and go straight out.
base::Result<size_t> rcStream::read(std::span<char> buf) { return br_->read(buf); }
base::Error rcStream::write(std::string_view data) { return conn_->write(data); }
void rcStream::setDeadline(std::optional<base::Clock::time_point> t) { conn_->setDeadline(t); }
void rcStream::close() { conn_->close(); }

// ---- frames

base::Result<std::string> readExactly(base::Reader& r, size_t n) {
  std::string out(n, '\0');
  size_t have = 0;
  while (have < n) {
    // A read may bring fewer bytes than asked for, so this goes on until all n are there. For n =
    // 0 nothing is read and the result is empty.
    auto got = r.read(std::span<char>(out.data() + have, n - have));
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return std::unexpected(have == 0 ? base::errEOF : errShort);
    have += *got;
  }
  return out;
}

base::Error writeNoiseFrame(base::Writer& w, std::string_view frame) {
  if (frame.size() > kFrameMax) return errFrameTooLong;
  std::string out;
  out.reserve(frame.size() + 2);
  // The length goes high byte first: a frame of 16400 bytes starts with 0x40 0x10. Header and body
  // leave in one write.
  out += static_cast<char>(frame.size() >> 8);
  out += static_cast<char>(frame.size() & 0xFF);
  out += frame;
  return w.write(out);
}

base::Result<std::string> readNoiseFrame(base::Reader& r) {
  auto head = readExactly(r, 2);
  if (!head) return std::unexpected(head.error());
  size_t n = (static_cast<unsigned char>((*head)[0]) << 8) | static_cast<unsigned char>((*head)[1]);
  if (n == 0) return std::string();
  auto body = readExactly(r, n);
  // The header has been read, so an end here cuts a frame in two; the plain EOF of readExactly
  // must not pass for an end between frames.
  if (!body) return std::unexpected(body.error() == base::errEOF ? errShort : body.error());
  return body;
}

// ---- the handshake

base::Result<rcHandshake> noiseHandshake(const rcStreamPtr& raw, bool initiator, const base::keyPair& staticKey,
                                         std::string_view psk, int64_t len, const std::string& head) {
  base::noiseConfig cfg;
  // Both ends have to agree on whether there is a pre-shared key, since its presence chooses the
  // pattern.
  cfg.pattern = psk.empty() ? base::noisePattern::XX : base::noisePattern::XXpsk3;
  cfg.initiator = initiator;
  cfg.prologue = std::string(kPrologue);
  cfg.staticPriv = staticKey.secret;
  cfg.psk = std::string(psk);
  auto h = base::noiseHandshake::start(cfg);
  if (!h) return std::unexpected(h.error());
  const std::string own = helloJSON(len, head);
  rcHandshake out;
  auto send = [&](std::string_view payload) -> base::Error {
    auto msg = h->write(payload);
    if (!msg) return base::newError("remote: handshake failed");
    return writeNoiseFrame(*raw, *msg);
  };
  auto receive = [&]() -> base::Error {
    auto frame = readNoiseFrame(*raw);
    if (!frame) return frame.error();
    auto payload = h->read(*frame);
    if (!payload) return base::newError("remote: handshake failed");
    return parseHello(*payload, out.len, out.head);
  };
  if (initiator) {
    // XX takes three messages: initiator, responder, initiator. A payload in the first would
    // travel before any key is agreed, so it goes out empty and the initiator's hello rides in the
    // third. The responder's branch mirrors this order, and a send or receive out of turn would
    // fail the handshake.
    if (auto err = send("")) return std::unexpected(err);
    if (auto err = receive()) return std::unexpected(err);
    if (auto err = send(own)) return std::unexpected(err);
  } else {
    // The first message carries no hello of the initiator's; whatever it holds is not kept.
    int64_t firstLen = 0;
    std::string firstHead;
    {
      auto frame = readNoiseFrame(*raw);
      if (!frame) return std::unexpected(frame.error());
      auto payload = h->read(*frame);
      if (!payload) return std::unexpected(base::newError("remote: handshake failed"));
      // The values are dropped, but a payload that is not a well-formed hello still ends the
      // handshake here.
      if (auto err = parseHello(*payload, firstLen, firstHead)) return std::unexpected(err);
    }
    if (auto err = send(own)) return std::unexpected(err);
    if (auto err = receive()) return std::unexpected(err);
  }
  if (!h->done()) return std::unexpected(base::newError("remote: handshake did not finish"));
  auto t = h->split();
  if (!t) return std::unexpected(base::newError("remote: handshake did not finish"));
  // The split gives one cipher for each direction, so sending and receiving need no common lock.
  // The peer's static public key becomes known during the handshake and is kept as the
  // connection's `peer`.
  out.conn = std::make_unique<noiseConn>(raw, std::move(t->send), std::move(t->recv), t->remoteStatic);
  return out;
}

// ---- the encrypted stream

noiseConn::noiseConn(rcStreamPtr r, base::noiseCipher enc, base::noiseCipher dec, std::string p)
    : raw(std::move(r)), peer(std::move(p)), enc_(std::move(enc)), dec_(std::move(dec)) {}

bool rcAuthFailed(const base::Error& err) { return base::is(err, errAuthFailed); }

noiseConn::~noiseConn() { (void)Close(); }

// Size of the next buffered frame with its two header bytes, or 0 when it has not all arrived. An
// empty frame counts as 2, so 0 cannot mean a frame. With nothing buffered it returns before
// touching in_, which is allocated on the first read from the relay.
size_t noiseConn::wholeFrame() const {
  size_t have = inEnd_ - inPos_;
  if (have < 2) return 0;
  size_t n = (static_cast<unsigned char>(in_[inPos_]) << 8) | static_cast<unsigned char>(in_[inPos_ + 1]);
  return have >= 2 + n ? 2 + n : 0;
}

// Hands out what is left of the last opened frame, then opens further frames while the caller has
// room. It waits for the relay only while it has nothing to give, and for a buffer that is not
// empty a result of 0 means the peer's end of stream.
base::Result<size_t> noiseConn::read(std::span<char> buf) {
  if (buf.empty()) return size_t{0};
  size_t got = 0;
  if (rpos_ < rbuf_.size()) {
    got = std::min(buf.size(), rbuf_.size() - rpos_);
    std::memcpy(buf.data(), rbuf_.data() + rpos_, got);
    rpos_ += got;
    if (rpos_ < rbuf_.size()) return got;
  }
  // Frames are taken straight from the relay's bytes, each opened into the caller's buffer
  // when it fits there: no frame is copied or allocated on its way.
  while (got < buf.size() && !reof_ && !rerr_) {
    size_t whole = wholeFrame();
    if (whole == 0) {
      if (got > 0) break;
      // Left unfilled: only the pages the relay's bytes reach are ever touched, so a short
      // session pays for one page, not for the whole buffer.
      if (!in_) in_ = std::make_unique_for_overwrite<char[]>(kReadBuf);
      // The largest frame takes 65537 bytes with its header, so a partial frame moves to the front
      // once less room than that is left behind it. This also keeps the span below from being
      // empty, and a read of 0 bytes would be taken for the end of the relay.
      if (inPos_ > 0 && kReadBuf - inEnd_ < 2 + kFrameMax) {
        std::memmove(in_.get(), in_.get() + inPos_, inEnd_ - inPos_);
        inEnd_ -= inPos_;
        inPos_ = 0;
      }
      auto n = raw->read(std::span<char>(in_.get() + inEnd_, kReadBuf - inEnd_));
      if (!n) return std::unexpected(n.error());
      // The relay stream's own end is not the peer's end of stream.
      if (*n == 0) return std::unexpected(errShort);
      inEnd_ += *n;
      continue;
    }
    std::string_view msg(in_.get() + inPos_ + 2, whole - 2);
    // A frame shorter than the tag counts as no plaintext rather than wrapping below zero;
    // decryption then refuses it.
    size_t plain = msg.size() >= base::kAeadTagSize ? msg.size() - base::kAeadTagSize : 0;
    // The plaintext size is known before opening, so a frame that fits goes straight into the
    // caller's buffer. Otherwise it is opened into rbuf_, which is drained by now because the top
    // of this method returns while anything is left in it.
    bool direct = plain <= buf.size() - got;
    if (!direct) rbuf_.resize(plain);
    auto opened = dec_.decryptTo("", msg, direct ? buf.data() + got : rbuf_.data());
    if (!opened) {
      rerr_ = base::wrapError("remote: a message failed authentication", {errAuthFailed});
      break;
    }
    inPos_ += whole;
    // An authenticated message with no plaintext is the end mark that CloseWrite and Close send.
    // Nothing behind it is opened.
    if (*opened == 0) {
      reof_ = true;
    } else if (direct) {
      got += *opened;
    } else {
      // Fills the caller's buffer and leaves the rest for the next call. With 7 bytes of room and
      // a frame of 16384, 7 are copied and rpos_ = 7.
      size_t n = buf.size() - got;
      std::memcpy(buf.data() + got, rbuf_.data(), n);
      rpos_ = n;
      got += n;
    }
  }
  // Plaintext gathered earlier in this call is returned first, even if the loop stopped on a frame
  // that did not open.
  if (got > 0 || reof_) return got;
  return std::unexpected(rerr_);
}

base::Error noiseConn::write(std::string_view data) {
  // Held for the whole of data: frames must reach the wire in the order they were sealed, and two
  // writers' frames must not mix.
  std::lock_guard lk(wmu_);
  while (!data.empty()) {
    std::string_view batch = data.substr(0, kWriteBatch);
    // Rounded up: 40000 bytes make 3 frames, so with a 16-byte tag out_ needs 40000 + 3 * 18 =
    // 40054 bytes. For empty data the loop does not run at all, which matters because an empty
    // message would tell the peer the stream is over.
    size_t frames = (batch.size() + kChunk - 1) / kChunk;
    out_.resize(batch.size() + frames * (2 + base::kAeadTagSize));
    size_t at = 0;
    for (size_t from = 0; from < batch.size(); from += kChunk) {
      std::string_view chunk = batch.substr(from, kChunk);
      size_t n = chunk.size() + base::kAeadTagSize;
      out_[at] = static_cast<char>(n >> 8);
      out_[at + 1] = static_cast<char>(n & 0xFF);
      auto sealed = enc_.encryptTo("", chunk, out_.data() + at + 2);
      if (!sealed) return sealed.error();
      at += 2 + *sealed;
    }
    // On an error earlier batches may already be out, and the caller is not told how much of data
    // went.
    if (auto err = raw->write(std::string_view(out_.data(), at))) return err;
    data.remove_prefix(batch.size());
  }
  return {};
}

// Ends only this side's sending, so the peer can still answer and read() here goes on working. It
// takes the writers' lock, so the mark follows any write in progress.
base::Error noiseConn::CloseWrite() {
  std::lock_guard lk(wmu_);
  auto sealed = enc_.encrypt("", "");
  if (!sealed) return sealed.error();
  return writeNoiseFrame(*raw, *sealed);
}

base::Error noiseConn::Close() {
  // Only the first call does the work, so the destructor may run after an explicit Close.
  if (closed_.exchange(true)) return {};
  // A writer still busy is not waited for: the stream closes under it.
  if (wmu_.try_lock()) {
    // A peer that has stopped reading can hold up the end mark for a second at most. When the lock
    // is not free the mark is skipped, and the peer then sees the stream break off instead of a
    // clean end.
    raw->setDeadline(base::Clock::now() + std::chrono::seconds(1));
    if (auto sealed = enc_.encrypt("", "")) (void)writeNoiseFrame(*raw, *sealed);
    wmu_.unlock();
  }
  raw->close();
  return {};
}

// ---- request and reply lines

nlohmann::ordered_json rcRequest::json() const {
  nlohmann::ordered_json v;
  // Written even when empty; the other members are left out at their empty values, which parse
  // reads back the same way.
  v["svc"] = svc;
  auto text = [&](const char* k, const std::string& s) {
    if (!s.empty()) v[k] = s;
  };
  auto num = [&](const char* k, int64_t n) {
    if (n != 0) v[k] = n;
  };
  auto flag = [&](const char* k, bool b) {
    if (b) v[k] = true;
  };
  text("origin", origin);
  text("id", id);
  flag("new", New);
  if (!argv.empty()) v["argv"] = argv;
  text("cmd", cmd);
  text("cwd", cwd);
  text("title", title);
  num("rows", rows);
  num("cols", cols);
  num("tail", tail);
  num("timeout", timeout);
  flag("files", files);
  text("name", name);
  num("size", size);
  // Goes through its text to become the ordered type that v is made of.
  if (!meta.is_null()) v["meta"] = nlohmann::ordered_json::parse(meta.dump());
  num("replay", replay);
  flag("frames", frames);
  num("since", since);
  num("before", before);
  flag("follow", follow);
  text("job", job);
  text("to", to);
  flag("no_start", no_start);
  flag("beat", beat);
  return v;
}

// Reads the members json() writes and ignores unknown ones. Peer is not among them, so a sender
// cannot fill it in.
base::Result<rcRequest> rcRequest::parse(const nlohmann::json& v) {
  if (!v.is_object()) return std::unexpected(base::newError("remote: the request is not a JSON object"));
  rcRequest r;
  base::Error bad;
  auto wrong = [&](const char* k) {
    // Only the first wrong member is kept, and the order of the calls below decides which that is.
    // Parsing runs on to the end, but the half-filled request is dropped.
    if (!bad) bad = base::errorf("remote: the request's {} has the wrong type", base::quote(k));
  };
  auto text = [&](const char* k, std::string& out) {
    auto it = v.find(k);
    if (it == v.end() || it->is_null()) return;
    if (!it->is_string()) return wrong(k);
    out = it->get<std::string>();
  };
  auto num = [&](const char* k, int64_t& out) {
    auto it = v.find(k);
    if (it == v.end() || it->is_null()) return;
    if (!it->is_number_integer()) return wrong(k);
    out = it->get<int64_t>();
  };
  auto flag = [&](const char* k, bool& out) {
    auto it = v.find(k);
    if (it == v.end() || it->is_null()) return;
    if (!it->is_boolean()) return wrong(k);
    out = it->get<bool>();
  };
  text("svc", r.svc);
  text("origin", r.origin);
  text("id", r.id);
  flag("new", r.New);
  if (auto it = v.find("argv"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) {
      wrong("argv");
    } else {
      for (const auto& a : *it) {
        if (!a.is_string()) {
          wrong("argv");
          break;
        }
        r.argv.push_back(a.get<std::string>());
      }
    }
  }
  text("cmd", r.cmd);
  text("cwd", r.cwd);
  text("title", r.title);
  num("rows", r.rows);
  num("cols", r.cols);
  num("tail", r.tail);
  num("timeout", r.timeout);
  flag("files", r.files);
  text("name", r.name);
  num("size", r.size);
  // Taken as it is, whatever its type; its shape is for the user of the request to check.
  if (auto it = v.find("meta"); it != v.end()) r.meta = *it;
  num("replay", r.replay);
  flag("frames", r.frames);
  num("since", r.since);
  num("before", r.before);
  flag("follow", r.follow);
  text("job", r.job);
  text("to", r.to);
  flag("no_start", r.no_start);
  flag("beat", r.beat);
  if (bad) return std::unexpected(bad);
  return r;
}

nlohmann::ordered_json rcReply::json() const {
  nlohmann::ordered_json v{{"ok", ok}};
  if (!error.empty()) v["error"] = error;
  if (!id.empty()) v["id"] = id;
  return v;
}

base::Result<rcReply> rcReply::parse(const nlohmann::json& v) {
  if (!v.is_object()) return std::unexpected(base::newError("remote: the reply is not a JSON object"));
  rcReply r;
  auto it = v.find("ok");
  if (it != v.end() && !it->is_null()) {
    if (!it->is_boolean()) return std::unexpected(base::newError("remote: the reply's \"ok\" is not true or false"));
    r.ok = it->get<bool>();
  }
  for (auto [k, out] : {std::pair{"error", &r.error}, std::pair{"id", &r.id}}) {
    auto f = v.find(k);
    if (f == v.end() || f->is_null()) continue;
    if (!f->is_string()) return std::unexpected(base::errorf("remote: the reply's {} is not a text", base::quote(k)));
    *out = f->get<std::string>();
  }
  return r;
}

// ---- typed frames

void appendTyped(std::string& out, char type, std::string_view payload) {
  out += type;
  auto n = static_cast<uint32_t>(payload.size());
  // Four length bytes, highest first: a payload of 1048576 gives 00 10 00 00. With the type byte
  // that is the head readTyped expects, so the two must change together.
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xFF);
  out += payload;
}

base::Error writeTyped(base::Writer& w, char type, std::string_view payload) {
  std::string out;
  out.reserve(payload.size() + kTypedHead);
  appendTyped(out, type, payload);
  return w.write(out);
}

base::Result<std::pair<char, std::string>> readTyped(base::Reader& r) {
  auto head = readExactly(r, kTypedHead);
  if (!head) return std::unexpected(head.error());
  uint32_t n = 0;
  for (size_t i = 1; i < kTypedHead; i++) n = (n << 8) | static_cast<unsigned char>((*head)[i]);
  // Checked before the body is read, because readExactly allocates the announced size at once and
  // four bytes can announce nearly 4 GiB.
  if (n > kTypedMax) return std::unexpected(errFrameTooLong);
  auto body = readExactly(r, n);
  // An end before the head stays base::errEOF, so a caller can tell a stream that ended between
  // frames from one cut inside a frame.
  if (!body) return std::unexpected(body.error() == base::errEOF && n > 0 ? errShort : body.error());
  return std::make_pair((*head)[0], std::move(*body));
}

}  // namespace vxm

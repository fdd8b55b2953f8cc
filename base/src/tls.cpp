/*
 * TLS streams over non-blocking sockets, for clients and servers, with OpenSSL loaded at run time.
 * A TlsServerConfig or a client stream first passes tlsReady; after that, calls go through the
 * table that tls() returns. A stream is handed out only after its handshake has succeeded.
 * Handshake, read and write share one pattern: call OpenSSL under sslMu, release the lock, let
 * Impl::waitFor wait for the socket, then repeat the call. Closing or changing the deadline from
 * another thread signals wake, which makes such a wait look again.
 */
#include "base/tls.h"

#include <atomic>
#include <mutex>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "plat/dl.h"
#include "plat/fs.h"
#include "plat/net.h"

namespace base {

namespace {

// Kept as one shared value because handshake compares against it to put its own wording on a
// timeout.
const Error errTimeout = newError("i/o timeout");
const Error errClosed = newError("use of closed network connection");

// The TLS library is opened at the first handshake, not at start: a command that never
// dials the service or serves TLS does not pay for loading it (a large part of a short
// command's run). Its entry points are reached only through this table.
// clang-format off
#define VEXMOOR_TLS_ENTRIES(X)                                                                       \
  X(OPENSSL_init_ssl) X(ERR_get_error) X(ERR_clear_error) X(ERR_error_string_n) X(ERR_peek_error)   \
  X(SSL_CTX_new) X(TLS_server_method) X(TLS_client_method) X(SSL_CTX_ctrl)                          \
  X(SSL_CTX_use_certificate_chain_file) X(SSL_CTX_use_PrivateKey_file) X(SSL_CTX_check_private_key) \
  X(SSL_CTX_set_alpn_select_cb) X(SSL_select_next_proto) X(SSL_CTX_free) X(SSL_free) X(SSL_connect) \
  X(SSL_accept) X(SSL_get_error) X(SSL_get_verify_result) X(X509_verify_cert_error_string)          \
  X(SSL_CTX_set_default_verify_paths) X(SSL_CTX_set_verify) X(SSL_new) X(SSL_set_alpn_protos)       \
  X(SSL_get0_param) X(X509_VERIFY_PARAM_set1_ip_asc) X(X509_VERIFY_PARAM_set_hostflags)             \
  X(X509_VERIFY_PARAM_set1_host) X(SSL_ctrl) X(SSL_set_fd) X(SSL_read_ex) X(SSL_write_ex)         \
  X(SSL_CTX_load_verify_locations)
// clang-format on

struct tlsApi {
// decltype takes the pointer type from the OpenSSL headers without evaluating anything, so no
// link-time reference to the library arises.
#define VEXMOOR_TLS_SLOT(name) decltype(&::name) name = nullptr;
  VEXMOOR_TLS_ENTRIES(VEXMOOR_TLS_SLOT)
#undef VEXMOOR_TLS_SLOT
};

constexpr const char* kTlsLibrary = "libssl.so.3";  // its own dependencies bring libcrypto

// Filled once inside loadTls and only read afterwards, so threads share it without a lock.
struct tlsLoad {
  tlsApi api;
  std::string error;  ///< empty when every entry point was found
};

// SSL_get_error reads this thread's error queue, which other TLS users of the thread (the HTTP
// client) may have left filled: every SSL call starts from an empty queue.
//
// OpenSSL's exit-time clean-up would free its state under tasks still blocked in a stream
// when the process ends; the process's end frees everything anyway.
const tlsLoad& loadTls() {
  // A local static is initialized once, and other threads arriving meanwhile wait for it. A
  // failure is kept as well: later calls return the same error without trying again.
  static const tlsLoad loaded = [] {
    tlsLoad l;
    plat::Library lib = plat::openLibrary(kTlsLibrary);
    if (!lib.valid()) {
      l.error = lib.error;
      return l;
    }
// Expands to one lookup per listed entry, with the entry's own name as the symbol. The library is
// initialized only if error is still empty after all of them.
#define VEXMOOR_TLS_BIND(name) plat::bindSymbol(lib, #name, l.api.name, l.error);
    VEXMOOR_TLS_ENTRIES(VEXMOOR_TLS_BIND)
#undef VEXMOOR_TLS_BIND
    if (l.error.empty()) l.api.OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr);
    return l;
  }();
  return loaded;
}

// The loaded table; only after `tlsReady` said yes.
const tlsApi& tls() { return loadTls().api; }

// Loads the library at the first use; its reason when it cannot.
Error tlsReady() {
  const tlsLoad& l = loadTls();
  if (!l.error.empty()) return newError("tls: the TLS library could not be loaded: " + l.error);
  return {};
}

std::string sslErrorText() {
  // Takes the oldest queued error, then empties the queue so that nothing is left for the thread's
  // next TLS call.
  unsigned long e = tls().ERR_get_error();
  tls().ERR_clear_error();
  // Zero means that OpenSSL queued no reason.
  if (e == 0) return "connection closed during the handshake";
  char buf[256];
  tls().ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

bool isIPAddress(const std::string& host) {
  return host.find(':') != std::string::npos ||
         (!host.empty() && host.find_first_not_of("0123456789.") == std::string::npos);
}

}  // namespace

TrustRoots trustRootsFromEnv() {
  TrustRoots r;
  // CURL_CA_BUNDLE wins over SSL_CERT_FILE, and an empty value counts as not set. The directory is
  // read independently of both.
  r.file = plat::getEnv("CURL_CA_BUNDLE");
  if (r.file.empty()) r.file = plat::getEnv("SSL_CERT_FILE");
  r.dir = plat::getEnv("SSL_CERT_DIR");
  return r;
}

struct TlsServerConfig::Impl {
  SSL_CTX* ctx = nullptr;
  // ctx is still null if creating it failed, and then the library is not called.
  ~Impl() {
    if (ctx) tls().SSL_CTX_free(ctx);
  }
};

// Defined here, where Impl is a complete type, as deleting it through unique_ptr requires.
TlsServerConfig::~TlsServerConfig() = default;

Result<std::shared_ptr<TlsServerConfig>> TlsServerConfig::load(const std::string& certFile,
                                                               const std::string& keyFile) {
  // Must come first: every tls() call below uses pointers that are null if loading failed.
  if (Error e = tlsReady()) return std::unexpected(e);
  auto cfg = std::make_shared<TlsServerConfig>();
  cfg->impl = std::make_unique<Impl>();
  cfg->impl->ctx = tls().SSL_CTX_new(tls().TLS_server_method());
  if (!cfg->impl->ctx) return std::unexpected(newError("tls: " + sslErrorText()));
  // The usual SSL_CTX_set_min_proto_version is a macro over this call, so the table needs only
  // SSL_CTX_ctrl. Versions below TLS 1.2 are refused.
  tls().SSL_CTX_ctrl(cfg->impl->ctx, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr);
  if (tls().SSL_CTX_use_certificate_chain_file(cfg->impl->ctx, certFile.c_str()) != 1)
    return std::unexpected(errorf("tls: certificate {}: {}", certFile, sslErrorText()));
  // The second call checks that the key belongs to the certificate, so a mismatched pair fails at
  // load and not at the first connection.
  if (tls().SSL_CTX_use_PrivateKey_file(cfg->impl->ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
      tls().SSL_CTX_check_private_key(cfg->impl->ctx) != 1)
    return std::unexpected(errorf("tls: key {}: {}", keyFile, sslErrorText()));
  // ALPN names carry a length byte: 8, then the eight characters of http/1.1. The array is static,
  // so the callback can use it without a capture and after load has returned.
  static const unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  tls().SSL_CTX_set_alpn_select_cb(
      cfg->impl->ctx,
      [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen, void*) {
        unsigned char* sel = nullptr;
        // Without a common protocol the extension goes unanswered and the handshake continues.
        if (tls().SSL_select_next_proto(&sel, outlen, alpn, sizeof alpn, in, inlen) != OPENSSL_NPN_NEGOTIATED)
          return SSL_TLSEXT_ERR_NOACK;
        *out = sel;
        return SSL_TLSEXT_ERR_OK;
      },
      nullptr);
  return cfg;
}

struct TlsStream::Impl {
  plat::Fd fd;
  SSL_CTX* ownCtx = nullptr;  // the client's; a server shares its config's
  SSL* ssl = nullptr;
  // Never held during a wait, so a reader waiting for data does not keep a writer out.
  std::mutex sslMu;    // every SSL call
  std::mutex writeMu;  // one whole write at a time
  // Guards deadline, and also keeps draining wake in step with setDeadline.
  std::mutex dlMu;
  std::optional<Clock::time_point> deadline;
  // Atomic because the loops test it without taking a lock.
  std::atomic<bool> closed{false};
  // Interrupts waits that have no context of their own, which means those after the handshake.
  plat::Event wake;

  // Members are destroyed after this body, so the SSL object is freed while fd is still held.
  ~Impl() {
    if (ssl) tls().SSL_free(ssl);
    if (ownCtx) tls().SSL_CTX_free(ownCtx);
  }

  // Waits outside the SSL lock until the socket is ready the way OpenSSL asked.
  Error waitFor(bool forWrite, const Context* ctx, const Context* stop = nullptr) {
    for (;;) {
      if (closed) return errClosed;
      if (stop && stop->done()) return stop->err();
      int ms = -1;
      {
        std::lock_guard lk(dlMu);
        if (deadline) {
          // The cast drops fractions, so with 0.9 ms left the result is 0 and the wait already
          // counts as timed out.
          auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
          if (left <= 0) return errTimeout;
          // Capped at 1,000,000 ms, which keeps a distant deadline within the range of int.
          ms = static_cast<int>(std::min<long long>(left, 1000 * 1000));
        }
      }
      // The handshake is interrupted through its context; later reads and writes are interrupted
      // through wake.
      int cancelFd = ctx ? ctx->fd() : wake.fd();
      auto r = plat::waitIO(fd.get(), forWrite, cancelFd, ms, stop ? stop->fd() : -1);
      if (r == plat::Wake::ready) return {};
      if (closed) return errClosed;
      if (r == plat::Wake::stopped) return stop ? stop->err() : errClosed;  // only a given stop reports it
      if (r == plat::Wake::cancelled) {
        if (ctx && ctx->done()) return ctx->err();
        std::lock_guard lk(dlMu);
        // setDeadline stores and signals under the same lock, so after this drain the next round
        // sees the new deadline. Once the stream is closed the signal is left standing for other
        // waiters.
        if (!closed) wake.drain();
        continue;
      }
      if (!r) return newError("poll failed");
    }
  }

  Error handshake(bool client, const Context& ctx, Clock::time_point until) {
    {
      // The handshake borrows the stream's deadline field, which waitFor reads, and clears it on
      // success so that the new stream starts without a limit.
      std::lock_guard lk(dlMu);
      deadline = until;
    }
    for (;;) {
      int rc, err;
      {
        // The call and SSL_get_error stay under one lock, because the second interprets the state
        // left by the first.
        std::lock_guard lk(sslMu);
        tls().ERR_clear_error();
        rc = client ? tls().SSL_connect(ssl) : tls().SSL_accept(ssl);
        err = tls().SSL_get_error(ssl, rc);
      }
      if (rc == 1) break;
      // Either direction can be asked for, whichever side this is, so the wait follows the error
      // code and the same call is then repeated.
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        if (Error e = waitFor(err == SSL_ERROR_WANT_WRITE, &ctx))
          return e == errTimeout ? newError("tls: handshake timed out") : e;
        continue;
      }
      long vr = tls().SSL_get_verify_result(ssl);
      // A certificate failure gets its specific reason before the general error text is tried.
      // Servers skip this, as they request no client certificate.
      if (client && vr != X509_V_OK) {
        tls().ERR_clear_error();
        return newError(std::string("tls: failed to verify certificate: ") + tls().X509_verify_cert_error_string(vr));
      }
      return newError("tls: " + sslErrorText());
    }
    std::lock_guard lk(dlMu);
    deadline.reset();
    return {};
  }
};

TlsStream::TlsStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsStream::~TlsStream() = default;

Result<std::unique_ptr<TlsStream>> TlsStream::client(plat::Fd fd, const std::string& host, const Context& ctx,
                                                     Clock::time_point deadline) {
  if (Error e = tlsReady()) return std::unexpected(e);
  auto im = std::make_unique<Impl>();
  // From here Impl holds the socket, so each early return below gives it up together with the SSL
  // objects.
  im->fd = std::move(fd);
  (void)plat::setNonBlocking(im->fd.get(), true);
  im->ownCtx = tls().SSL_CTX_new(tls().TLS_client_method());
  if (!im->ownCtx) return std::unexpected(newError("tls: " + sslErrorText()));
  tls().SSL_CTX_ctrl(im->ownCtx, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr);
  // Adds OpenSSL's default trust locations; a bundle loaded below extends them and does not
  // replace them.
  tls().SSL_CTX_set_default_verify_paths(im->ownCtx);
  // OpenSSL reads SSL_CERT_FILE itself; the bundle named for curl is added as curl adds it.
  if (std::string bundle = plat::getEnv("CURL_CA_BUNDLE"); !bundle.empty())
    if (tls().SSL_CTX_load_verify_locations(im->ownCtx, bundle.c_str(), nullptr) != 1)
      return std::unexpected(
          newError("tls: the roots of CURL_CA_BUNDLE (" + bundle + ") could not be read: " + sslErrorText()));
  // On a client this ends the handshake when the certificate chain or the name does not verify.
  // The null callback leaves OpenSSL's own verdict unchanged.
  tls().SSL_CTX_set_verify(im->ownCtx, SSL_VERIFY_PEER, nullptr);
  im->ssl = tls().SSL_new(im->ownCtx);
  if (!im->ssl) return std::unexpected(newError("tls: " + sslErrorText()));
  static const unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  tls().SSL_set_alpn_protos(im->ssl, alpn, sizeof alpn);
  X509_VERIFY_PARAM* param = tls().SSL_get0_param(im->ssl);
  // An address is matched against the certificate's IP entries, and no server name is sent, since
  // that extension carries only DNS names.
  if (isIPAddress(host)) {
    tls().X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    // A name in the certificate must match exactly or by one leading wildcard label.
    tls().X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // Length 0 tells OpenSSL to take the name up to its terminator.
    tls().X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
    // Sends the server name so that a host with several certificates can pick one. The cast is
    // needed because SSL_ctrl takes a non-const pointer.
    tls().SSL_ctrl(im->ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(host.c_str()));
  }
  // SSL_set_fd does not take ownership; fd in Impl remains the owner.
  tls().SSL_set_fd(im->ssl, im->fd.get());
  if (Error e = im->handshake(true, ctx, deadline)) return std::unexpected(e);
  return std::unique_ptr<TlsStream>(new TlsStream(std::move(im)));
}

Result<std::unique_ptr<TlsStream>> TlsStream::server(plat::Fd fd, const TlsServerConfig& cfg, const Context& ctx,
                                                     Clock::time_point deadline) {
  auto im = std::make_unique<Impl>();
  im->fd = std::move(fd);
  (void)plat::setNonBlocking(im->fd.get(), true);
  // cfg must come from a successful load, which has also made the TLS library ready. SSL_new takes
  // its own reference to the context, so the stream may outlive cfg and ownCtx stays null.
  im->ssl = tls().SSL_new(cfg.impl->ctx);
  if (!im->ssl) return std::unexpected(newError("tls: " + sslErrorText()));
  tls().SSL_set_fd(im->ssl, im->fd.get());
  if (Error e = im->handshake(false, ctx, deadline)) return std::unexpected(e);
  return std::unique_ptr<TlsStream>(new TlsStream(std::move(im)));
}

// Returns as soon as some bytes are there, and 0 at the end of the stream. A given stop ends the
// wait with its own error and leaves the stream open.
Result<size_t> TlsStream::read(std::span<char> buf, const Context* stop) {
  Impl& im = *impl_;
  for (;;) {
    if (im.closed) return std::unexpected(errClosed);
    if (stop && stop->done()) return std::unexpected(stop->err());
    size_t n = 0;
    int rc, err;
    {
      std::lock_guard lk(im.sslMu);
      tls().ERR_clear_error();
      rc = tls().SSL_read_ex(im.ssl, buf.data(), buf.size(), &n);
      err = tls().SSL_get_error(im.ssl, rc);
    }
    if (rc == 1) return n;
    // The peer announced the end with a TLS close message.
    if (err == SSL_ERROR_ZERO_RETURN) return size_t{0};
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (Error e = im.waitFor(err == SSL_ERROR_WANT_WRITE, nullptr, stop)) return std::unexpected(e);
      continue;
    }
    // close() shuts the socket down, which OpenSSL may report as an end or an error; a local close
    // must be reported as such.
    if (im.closed) return std::unexpected(errClosed);
    // A peer that just closes the socket ends the stream as a plain connection would.
    if (err == SSL_ERROR_SYSCALL || err == SSL_ERROR_SSL) {
      // Peeks without removing, so sslErrorText can still report the error if it is not an end of
      // stream.
      unsigned long e = tls().ERR_peek_error();
      if (e == 0 || ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        tls().ERR_clear_error();
        return size_t{0};
      }
    }
    return std::unexpected(newError("tls: " + sslErrorText()));
  }
}

Error TlsStream::write(std::string_view data) {
  Impl& im = *impl_;
  // Held for the whole text, waits included, so two writers cannot mix their bytes. It also keeps
  // another write from coming between an unfinished SSL_write_ex and its repetition.
  std::lock_guard wl(im.writeMu);
  while (!data.empty()) {
    if (im.closed) return errClosed;
    size_t n = 0;
    int rc, err;
    {
      std::lock_guard lk(im.sslMu);
      tls().ERR_clear_error();
      rc = tls().SSL_write_ex(im.ssl, data.data(), data.size(), &n);
      err = tls().SSL_get_error(im.ssl, rc);
    }
    if (rc == 1) {
      data.remove_prefix(n);
      continue;
    }
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (Error e = im.waitFor(err == SSL_ERROR_WANT_WRITE, nullptr)) return e;
      // data has not changed, so the repeated call passes the same bytes, as OpenSSL requires
      // after an unfinished write.
      continue;
    }
    if (im.closed) return errClosed;
    return newError("tls: write: " + sslErrorText());
  }
  return {};
}

void TlsStream::close() {
  // The exchange lets just one caller go on, and sets the flag before anything wakes a waiter, so
  // a woken thread finds it set. Memory and descriptor stay until the destructor.
  if (impl_->closed.exchange(true)) return;
  plat::shutdownBoth(impl_->fd.get());
  impl_->wake.signal();
}

void TlsStream::setDeadline(std::optional<Clock::time_point> t) {
  std::lock_guard lk(impl_->dlMu);
  // An empty value removes the limit. The deadline is checked only when a call has to wait, so a
  // read with data at hand still succeeds after it has passed.
  impl_->deadline = t;
  // Makes a wait already under way compute its time again.
  impl_->wake.signal();
}

}  // namespace base

/*
 * Makes HTTP requests through a libcurl that is opened at run time. httpDo gathers the reply in
 * memory, httpStream hands the body to a Writer as it arrives, and httpGetToFile saves it under a
 * temporary name and renames it when it is whole. Each of them sets up its own easy and multi
 * handle, lets runTransfer drive them while watching the Context, and collects headers and data
 * through callbacks into a sink on its own stack. A callback that returns less than it was given
 * stops the transfer, so the sink's flags must be read together with libcurl's result to tell a
 * deliberate stop from a failure. The URL helpers also serve error messages, which show addresses
 * without their user and password.
 */
#include "base/http.h"

#include <algorithm>
#include <cctype>

#include <curl/curl.h>

#include <filesystem>

#include "base/text.h"
#include "base/tls.h"
#include "plat/dl.h"
#include "plat/fd.h"
#include "plat/fs.h"

namespace base {

namespace {

// libcurl and the thirty-odd libraries it pulls in (TLS, LDAP, Kerberos, SSH, IDN...) cost
// more to load than most commands take to run, and most runs of a program make no request at
// all. So it is opened at the first request, and reached only through this table.
struct curlApi {
  // decltype takes each type from curl's own header without using the function, so the table
  // matches the declarations and yet needs nothing from libcurl at link time.
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_multi_init) multi_init;
  decltype(&curl_multi_cleanup) multi_cleanup;
  decltype(&curl_multi_add_handle) multi_add_handle;
  decltype(&curl_multi_remove_handle) multi_remove_handle;
  decltype(&curl_multi_perform) multi_perform;
  decltype(&curl_multi_poll) multi_poll;
  decltype(&curl_multi_info_read) multi_info_read;
  decltype(&curl_multi_strerror) multi_strerror;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
  decltype(&curl_url) url;
  decltype(&curl_url_cleanup) url_cleanup;
  decltype(&curl_url_set) url_set;
  decltype(&curl_url_get) url_get;
  decltype(&curl_free) free;
};

constexpr const char* kCurlLibrary = "libcurl.so.4";

struct curlLoad {
  // Starts as null pointers; call through it only when `error` is empty.
  curlApi api{};
  std::string error;  ///< empty when every entry point was found
};

// Loaded once; a failure is kept too, so every request reports the same reason.
const curlLoad& curl() {
  // A function-local static is initialised once even when several threads arrive together; the
  // others wait, so the global set-up below runs a single time.
  static const curlLoad loaded = [] {
    curlLoad l;
    plat::Library lib = plat::openLibrary(kCurlLibrary);
    if (!lib.valid()) {
      l.error = lib.error;
      return l;
    }
    curlApi& a = l.api;
    std::string& e = l.error;
    plat::bindSymbol(lib, "curl_global_init", a.global_init, e);
    plat::bindSymbol(lib, "curl_easy_init", a.easy_init, e);
    plat::bindSymbol(lib, "curl_easy_cleanup", a.easy_cleanup, e);
    plat::bindSymbol(lib, "curl_easy_setopt", a.easy_setopt, e);
    plat::bindSymbol(lib, "curl_easy_getinfo", a.easy_getinfo, e);
    plat::bindSymbol(lib, "curl_easy_strerror", a.easy_strerror, e);
    plat::bindSymbol(lib, "curl_multi_init", a.multi_init, e);
    plat::bindSymbol(lib, "curl_multi_cleanup", a.multi_cleanup, e);
    plat::bindSymbol(lib, "curl_multi_add_handle", a.multi_add_handle, e);
    plat::bindSymbol(lib, "curl_multi_remove_handle", a.multi_remove_handle, e);
    plat::bindSymbol(lib, "curl_multi_perform", a.multi_perform, e);
    plat::bindSymbol(lib, "curl_multi_poll", a.multi_poll, e);
    plat::bindSymbol(lib, "curl_multi_info_read", a.multi_info_read, e);
    plat::bindSymbol(lib, "curl_multi_strerror", a.multi_strerror, e);
    plat::bindSymbol(lib, "curl_slist_append", a.slist_append, e);
    plat::bindSymbol(lib, "curl_slist_free_all", a.slist_free_all, e);
    plat::bindSymbol(lib, "curl_url", a.url, e);
    plat::bindSymbol(lib, "curl_url_cleanup", a.url_cleanup, e);
    plat::bindSymbol(lib, "curl_url_set", a.url_set, e);
    plat::bindSymbol(lib, "curl_url_get", a.url_get, e);
    plat::bindSymbol(lib, "curl_free", a.free, e);
    // Skipped after any failed lookup, since the pointer itself may be the one that is missing.
    if (e.empty()) a.global_init(CURL_GLOBAL_DEFAULT);
    return l;
  }();
  return loaded;
}

struct Sink {
  std::string* body;
  size_t limit;
  bool truncated = false;
};

size_t onData(char* p, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  size_t len = size * n;
  // The body never grows past the limit, so this cannot wrap below zero.
  size_t room = s->limit - s->body->size();
  // A chunk that fits exactly is not a truncation. With a limit of 10 and 8 bytes held, 2 more are
  // taken whole, while 5 more add 2 and stop the transfer.
  if (len > room) {
    s->body->append(p, room);
    s->truncated = true;
    return 0;  // stops the transfer: what lies beyond the limit is never read
  }
  s->body->append(p, len);
  return len;
}

// libcurl calls this with one header line at a time, the status line and the closing empty line
// included.
size_t onHeader(char* p, size_t size, size_t n, void* user) {
  auto* out = static_cast<std::vector<std::pair<std::string, std::string>>*>(user);
  size_t len = size * n;
  std::string_view line(p, len);
  // Each reply (an interim 100 among them) starts its own list.
  if (line.starts_with("HTTP/")) out->clear();
  size_t colon = line.find(':');
  // Lines without a colon are accepted and skipped; a return of anything but the full length would
  // abort the transfer.
  if (colon == std::string_view::npos) return len;
  std::string_view v = line.substr(colon + 1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ' || v.back() == '\t'))
    v.remove_suffix(1);
  out->emplace_back(std::string(line.substr(0, colon)), std::string(v));
  return len;
}

// Guards header names and values: a line break inside one would let it start another header line.
bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// A body given as pieces, handed to libcurl as it asks for it.
struct PieceSource {
  const std::vector<std::string_view>* pieces;
  size_t piece = 0, at = 0;  ///< the next byte: `at` within `piece`
};

// Fills libcurl's buffer across piece borders. With the pieces "abc" and "de" and room for 4, it
// copies "abcd" and stands at byte 1 of the second piece; the next call gives "e", and the one
// after returns 0, which ends the body.
size_t onReadPieces(char* out, size_t size, size_t n, void* user) {
  auto* s = static_cast<PieceSource*>(user);
  const size_t room = size * n;
  size_t done = 0;
  while (done < room && s->piece < s->pieces->size()) {
    std::string_view p = (*s->pieces)[s->piece];
    const size_t take = std::min(room - done, p.size() - s->at);
    std::copy_n(p.data() + s->at, take, out + done);
    done += take;
    s->at += take;
    // This also steps over an empty piece, where nothing was taken; without it the loop would
    // never end.
    if (s->at == p.size()) {
      s->piece++;
      s->at = 0;
    }
  }
  return done;
}

// libcurl rewinds a body it must send again (a connection that closed under it).
int onSeekPieces(void* user, curl_off_t offset, int origin) {
  auto* s = static_cast<PieceSource*>(user);
  // Only offsets from the start can be worked out here; for others libcurl is told that seeking is
  // not possible.
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  // Walks the pieces from the start, taking off each one that lies wholly before the offset.
  // Offset 4 in "abc", "de" leaves 1 after the first piece, so reading goes on at "e".
  auto left = static_cast<size_t>(offset);
  s->piece = 0;
  s->at = 0;
  while (s->piece < s->pieces->size() && left >= (*s->pieces)[s->piece].size()) left -= (*s->pieces)[s->piece++].size();
  // An offset equal to the total size is valid and means that nothing is left to send; one beyond
  // it fails.
  if (s->piece == s->pieces->size() && left > 0) return CURL_SEEKFUNC_FAIL;
  s->at = left;
  return CURL_SEEKFUNC_OK;
}

// The request's body, from its string or from its pieces; `src` lives as long as the transfer.
void setBody(const curlApi& api, CURL* h, const HttpRequest& req, PieceSource& src) {
  // Pieces take precedence over req.body when both are given.
  if (!req.bodyPieces.empty()) {
    curl_off_t size = 0;
    // This sum is announced as the body's length, so it has to match what onReadPieces delivers.
    for (auto p : req.bodyPieces) size += static_cast<curl_off_t>(p.size());
    src.pieces = &req.bodyPieces;
    api.easy_setopt(h, CURLOPT_POST, 1L);
    api.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, size);
    api.easy_setopt(h, CURLOPT_READFUNCTION, onReadPieces);
    api.easy_setopt(h, CURLOPT_READDATA, &src);
    api.easy_setopt(h, CURLOPT_SEEKFUNCTION, onSeekPieces);
    api.easy_setopt(h, CURLOPT_SEEKDATA, &src);
    return;
  }
  // These three methods send a body even when it is empty, so that a length of zero is stated.
  if (req.hasBody || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    // The size is set because the body may hold NUL bytes. libcurl keeps the pointer and makes no
    // copy, so `req` must outlive the transfer.
    api.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    api.easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
  }
}

// Drives one easy handle to its end on a multi handle, so the context's descriptor can wake
// the wait: the transfer's result, or the context's error once it ended.
Result<CURLcode> runTransfer(const curlApi& api, const Context& ctx, CURLM* multi, CURL* h) {
  // Every way out below takes the handle off again, because the callers destroy both handles soon
  // after and the easy one must not still be attached.
  api.multi_add_handle(multi, h);
  CURLcode result = CURLE_OK;
  bool finished = false;
  while (!finished) {
    int running = 0;
    CURLMcode mc = api.multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      api.multi_remove_handle(multi, h);
      return std::unexpected(newError(std::string("http: ") + api.multi_strerror(mc)));
    }
    int queued = 0;
    // Only one handle is on this multi handle, so a finished message is about it. The result is
    // copied out at once, since the message does not outlive the handle's removal.
    while (CURLMsg* m = api.multi_info_read(multi, &queued)) {
      if (m->msg == CURLMSG_DONE) {
        result = m->data.result;
        finished = true;
      }
    }
    if (finished) break;
    curl_waitfd extra{};
    // The context's descriptor joins libcurl's own sockets, so a cancel ends the poll early.
    extra.fd = ctx.fd();
    extra.events = CURL_WAIT_POLLIN;
    // The wait lasts a second at most, so the context is looked at again even when no descriptor
    // wakes it.
    api.multi_poll(multi, &extra, 1, 1000, nullptr);
    // Looked at only after the finished check, so a transfer that completed in this round keeps
    // its result even if the context ended meanwhile.
    if (ctx.done()) {
      api.multi_remove_handle(multi, h);
      return std::unexpected(ctx.err());
    }
  }
  api.multi_remove_handle(multi, h);
  return result;
}

// The body of a download: written to the ".part" file only while the answer is a 200, so an
// error page or a redirect's body never lands in it.
struct FileSink {
  const curlApi* api;
  // Kept so that the data callback can ask for the status of the answer being received.
  CURL* h;
  std::string part;
  // Opened with the first data of a 200 and not before.
  plat::Fd fd;
  uint64_t limit, written = 0;
  bool failed = false;  ///< over the limit, or a write that did not go through whole
  std::string etag;
};

int64_t statusOf(const curlApi& api, CURL* h) {
  long status = 0;
  api.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

size_t onFileData(char* p, size_t size, size_t n, void* user) {
  auto* s = static_cast<FileSink*>(user);
  size_t len = size * n;
  // Claiming the full length drops the bytes but lets the transfer go on, so a redirect can still
  // be followed and an error answer still ends normally.
  if (statusOf(*s->api, s->h) != 200) return len;
  if (!s->fd.valid()) {
    auto fd = plat::openFd(s->part, plat::oflags::write | plat::oflags::create | plat::oflags::truncate, 0600);
    if (!fd) {
      s->failed = true;
      return 0;
    }
    s->fd = std::move(*fd);
  }
  // A chunk that would cross the limit is refused whole, not cut as in onData: part of a download
  // is of no use.
  if (s->written + len > s->limit) {
    s->failed = true;
    return 0;
  }
  if (plat::writeAll(s->fd.get(), std::string_view(p, len)).err) {
    s->failed = true;
    return 0;
  }
  s->written += len;
  return len;
}

// Keeps the ETag of the last answer (a redirect's own headers come first and are dropped).
size_t onFileHeader(char* p, size_t size, size_t n, void* user) {
  auto* s = static_cast<FileSink*>(user);
  size_t len = size * n;
  std::string_view line(p, len);
  if (line.starts_with("HTTP/")) s->etag.clear();
  size_t colon = line.find(':');
  // Header names are compared without regard to case.
  if (colon != std::string_view::npos && lower(std::string(line.substr(0, colon))) == "etag") {
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
    // The quotes around the tag stay, as If-None-Match needs the value exactly as it was sent.
    s->etag = std::string(v);
  }
  return len;
}

// libcurl keeps to its built-in bundle unless told; the roots a person named count here as they
// do for curl itself, the box link and git.
void setTrustRoots(const curlApi& api, CURL* h) {
  // An unset root leaves libcurl's own choice standing. libcurl copies these strings, so `roots`
  // may go away when this returns.
  TrustRoots roots = trustRootsFromEnv();
  if (!roots.file.empty()) api.easy_setopt(h, CURLOPT_CAINFO, roots.file.c_str());
  if (!roots.dir.empty()) api.easy_setopt(h, CURLOPT_CAPATH, roots.dir.c_str());
}

}  // namespace

std::string HttpReply::header(std::string_view name) const {
  // The first match wins, and case does not matter. A missing header and an empty one both give an
  // empty string.
  for (const auto& [k, v] : headers)
    if (lower(k) == lower(std::string(name))) return v;
  return "";
}

// The outcome may be ignored here: a failure is remembered and reported by the next request.
void httpLoad() { (void)curl(); }

std::string_view httpOSName() { return "linux"; }

std::string_view httpArchName() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "unknown";
#endif
}

std::string formEscape(std::string_view s) {
  std::string out;
  // Read as unsigned because std::isalnum is undefined for negative values and the hex form must
  // be two digits. In UTF-8, "a b&é" becomes "a+b%26%C3%A9".
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') out += static_cast<char>(ch);
    else if (ch == ' ') out += '+';
    else out += fmt::format("%{:02X}", ch);
  }
  return out;
}

std::string urlForPeople(std::string_view url) {
  size_t scheme = url.find("://");
  size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  size_t at = url.rfind('@', end);
  // An at sign before `start` is not part of the host section, so the address is returned as it
  // came.
  if (at == std::string_view::npos || at < start) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(at + 1));
}

Result<UrlParts> urlRead(std::string_view text) {
  const curlLoad& loaded = curl();
  if (!loaded.error.empty()) return std::unexpected(newError("the URL library could not be loaded: " + loaded.error));
  const curlApi& api = loaded.api;
  // libcurl reads up to the first NUL, so the parts would describe only the front of what the
  // caller passed.
  if (text.find('\0') != std::string_view::npos) return std::unexpected(newError("the address holds a NUL"));
  std::unique_ptr<CURLU, decltype(api.url_cleanup)> u(api.url(), api.url_cleanup);
  if (!u) return std::unexpected(newError("out of memory"));
  const std::string in(text);
  // The flag admits schemes that libcurl cannot transfer; a caller that needs http or https has to
  // check p.scheme.
  if (api.url_set(u.get(), CURLUPART_URL, in.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::unexpected(newError("not an address"));
  // A part the address does not have comes back empty. The port is among them: it is filled only
  // when it is written out, as no default is asked for.
  auto part = [&](CURLUPart which) {
    char* v = nullptr;
    std::string out;
    if (api.url_get(u.get(), which, &v, 0) == CURLUE_OK && v) out = v;
    // libcurl allocated the string, so its own free must release it.
    if (v) api.free(v);
    return out;
  };
  UrlParts p;
  p.scheme = lower(part(CURLUPART_SCHEME));
  p.user = part(CURLUPART_USER);
  p.password = part(CURLUPART_PASSWORD);
  p.host = part(CURLUPART_HOST);
  p.port = part(CURLUPART_PORT);
  p.path = part(CURLUPART_PATH);
  // Written out again with the scheme as it is compared, so "HTTPS://" reads back as "https://".
  if (!p.scheme.empty()) (void)api.url_set(u.get(), CURLUPART_SCHEME, p.scheme.c_str(), CURLU_NON_SUPPORT_SCHEME);
  p.whole = part(CURLUPART_URL);
  if (p.whole.empty()) return std::unexpected(newError("not an address"));
  return p;
}

Result<HttpReply> httpDo(const Context& ctx, const HttpRequest& req, std::chrono::milliseconds timeout,
                         size_t bodyLimit) {
  // A context that has already ended costs no handle and no connection.
  if (Error e = ctx.err()) return std::unexpected(e);
  for (const auto& [k, v] : req.headers)
    if (hasLineBreak(k) || hasLineBreak(v)) return std::unexpected(newError("header " + k + " holds a line break"));
  const curlLoad& loaded = curl();
  if (!loaded.error.empty())
    return std::unexpected(makeError<HttpTransportError>(fmt::format("{} {}: the HTTP library could not be loaded: {}",
                                                                     req.method, urlForPeople(req.url), loaded.error)));
  const curlApi& api = loaded.api;

  // The context's own deadline may come before the client's time-out.
  auto limit = timeout;
  if (auto dl = ctx.deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - Clock::now());
    // With a time-out of 30000 ms and a deadline 1200 ms away the limit is 1200. A deadline
    // already past would give zero or less, and zero means no time-out to libcurl, hence at least
    // 1.
    if (left < limit) limit = std::max(left, std::chrono::milliseconds(1));
  }

  // The handles and the header list are released by these owners on every return below.
  std::unique_ptr<CURL, decltype(api.easy_cleanup)> easy(api.easy_init(), api.easy_cleanup);
  std::unique_ptr<CURLM, decltype(api.multi_cleanup)> multi(api.multi_init(), api.multi_cleanup);
  if (!easy || !multi) return std::unexpected(newError("http: could not start a request"));
  CURL* h = easy.get();

  HttpReply reply;
  // The callbacks write through pointers into `reply`, so it must stay where it is until the
  // transfer is over.
  Sink sink{&reply.body, bodyLimit};
  curl_slist* list = nullptr;
  for (const auto& [k, v] : req.headers) list = api.slist_append(list, (k + ": " + v).c_str());
  // curl would add these by itself; the caller decides what is sent.
  if (!req.hasBody) list = api.slist_append(list, "Content-Type:");
  // An empty Expect header keeps curl from announcing a larger body and waiting for a 100 Continue
  // before it sends it.
  list = api.slist_append(list, "Expect:");
  // libcurl does not copy the list, so it has to live until the transfer has ended.
  std::unique_ptr<curl_slist, decltype(api.slist_free_all)> headers(list, api.slist_free_all);

  api.easy_setopt(h, CURLOPT_URL, req.url.c_str());
  // Keeps libcurl from using signals for its time-outs, which is unsuitable in a program with
  // threads.
  api.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  // CUSTOMREQUEST changes only the word that is sent. Without NOBODY curl would wait for the body
  // that a HEAD answer announces but does not carry.
  if (req.method == "HEAD") api.easy_setopt(h, CURLOPT_NOBODY, 1L);
  // Declared out here because libcurl holds its address throughout the transfer, long after
  // setBody has returned.
  PieceSource pieces;
  setBody(api, h, req, pieces);
  api.easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  // Without a name set, curl sends no User-Agent unless the caller's headers hold one.
  api.easy_setopt(h, CURLOPT_USERAGENT, nullptr);
  api.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  api.easy_setopt(h, CURLOPT_WRITEFUNCTION, onData);
  api.easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  api.easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  api.easy_setopt(h, CURLOPT_HEADERDATA, &reply.headers);
  // Other schemes that libcurl knows, such as file, are refused.
  api.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  setTrustRoots(api, h);
  // A redirect is returned to the caller as the reply, with its status and headers.
  api.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);

  Result<CURLcode> done = runTransfer(api, ctx, multi.get(), h);
  // The context's error is passed on as it is, not wrapped as a transport error, so callers can
  // tell a cancel from a network failure.
  if (!done) return std::unexpected(done.error());
  CURLcode result = *done;

  long status = 0;
  api.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // onData stopped the transfer at the limit, which libcurl reports as a write error. The reply is
  // still good up to that point and is marked truncated.
  if (result == CURLE_WRITE_ERROR && sink.truncated) result = CURLE_OK;
  if (result != CURLE_OK) {
    std::string what = result == CURLE_OPERATION_TIMEDOUT ? fmt::format("timed out after {} ms", limit.count())
                                                          : std::string(api.easy_strerror(result));
    return std::unexpected(
        makeError<HttpTransportError>(fmt::format("{} {}: {}", req.method, urlForPeople(req.url), what)));
  }
  reply.status = static_cast<int>(status);
  reply.truncated = sink.truncated;
  return reply;
}

std::string HttpHead::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equalFold(k, name)) return v;
  return {};
}

namespace {

struct StreamSink {
  const curlApi* api;
  CURL* h;
  Writer* out;
  const std::function<bool(const HttpHead&)>* take;
  HttpHead head;
  bool headDone = false;
  bool refused = false;
  Error writeErr;
  uint64_t bytes = 0;

  // Asks `take` about the head exactly once, at the first body bytes or, for an answer without a
  // body, after the transfer. An empty `take` accepts every answer.
  void finishHead() {
    if (headDone) return;
    headDone = true;
    // The headers are complete by now, so this is the final answer's status and not that of an
    // interim one.
    head.status = static_cast<int>(statusOf(*api, h));
    if (*take && !(*take)(head)) refused = true;
  }
};

// Keeps the last answer's status line and headers (a 100 Continue's come first and are dropped).
size_t onStreamHeader(char* p, size_t size, size_t n, void* user) {
  auto* s = static_cast<StreamSink*>(user);
  size_t len = size * n;
  std::string_view line(p, len);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    s->head.headers.clear();
    s->head.reason.clear();
    size_t sp = line.find(' ');
    // The reason is what follows the second space: in "HTTP/1.1 404 Not Found" the spaces are at 8
    // and 12, which leaves "Not Found". Without a second space it stays empty.
    size_t sp2 = sp == std::string_view::npos ? sp : line.find(' ', sp + 1);
    if (sp2 != std::string_view::npos) s->head.reason = std::string(line.substr(sp2 + 1));
    return len;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    s->head.headers.emplace_back(std::string(line.substr(0, colon)), std::string(v));
  }
  return len;
}

size_t onStreamData(char* p, size_t size, size_t n, void* user) {
  auto* s = static_cast<StreamSink*>(user);
  size_t len = size * n;
  // The head must be settled before the first byte goes out, so that nothing of a refused answer
  // reaches the Writer.
  s->finishHead();
  if (s->refused) return 0;
  if (Error e = s->out->write(std::string_view(p, len))) {
    s->writeErr = e;
    return 0;
  }
  // Counted only after the write went through.
  s->bytes += len;
  return len;
}

}  // namespace

// The transfer has no limit on its total time: it may run as long as bytes keep moving, and only
// the context bounds the whole.
Result<HttpStreamReply> httpStream(const Context& ctx, const HttpRequest& req, Writer& body,
                                   std::chrono::milliseconds stall, const std::function<bool(const HttpHead&)>& take) {
  if (Error e = ctx.err()) return std::unexpected(e);
  for (const auto& [k, v] : req.headers)
    if (hasLineBreak(k) || hasLineBreak(v)) return std::unexpected(newError("header " + k + " holds a line break"));
  const curlLoad& loaded = curl();
  if (!loaded.error.empty())
    return std::unexpected(makeError<HttpTransportError>(fmt::format("{} {}: the HTTP library could not be loaded: {}",
                                                                     req.method, urlForPeople(req.url), loaded.error)));
  const curlApi& api = loaded.api;
  std::unique_ptr<CURL, decltype(api.easy_cleanup)> easy(api.easy_init(), api.easy_cleanup);
  std::unique_ptr<CURLM, decltype(api.multi_cleanup)> multi(api.multi_init(), api.multi_cleanup);
  if (!easy || !multi) return std::unexpected(newError("http: could not start a request"));
  CURL* h = easy.get();

  StreamSink sink{&api, h, &body, &take};
  curl_slist* list = nullptr;
  for (const auto& [k, v] : req.headers) list = api.slist_append(list, (k + ": " + v).c_str());
  if (!req.hasBody) list = api.slist_append(list, "Content-Type:");
  list = api.slist_append(list, "Expect:");
  std::unique_ptr<curl_slist, decltype(api.slist_free_all)> headers(list, api.slist_free_all);

  // libcurl counts this time in whole seconds, so it is rounded up: 1500 ms becomes 2 s. The
  // minimum of 1 matters because zero would switch the check off.
  const long stallSecs = std::max<long>(1, static_cast<long>((stall.count() + 999) / 1000));
  api.easy_setopt(h, CURLOPT_URL, req.url.c_str());
  api.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  if (req.method == "HEAD") api.easy_setopt(h, CURLOPT_NOBODY, 1L);
  PieceSource pieces;
  setBody(api, h, req, pieces);
  api.easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  api.easy_setopt(h, CURLOPT_USERAGENT, nullptr);
  api.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(stall.count()));
  // Less than one byte a second over stallSecs counts as a stall, which libcurl reports as a
  // time-out.
  api.easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  api.easy_setopt(h, CURLOPT_LOW_SPEED_TIME, stallSecs);
  api.easy_setopt(h, CURLOPT_WRITEFUNCTION, onStreamData);
  api.easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  api.easy_setopt(h, CURLOPT_HEADERFUNCTION, onStreamHeader);
  api.easy_setopt(h, CURLOPT_HEADERDATA, &sink);
  api.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  setTrustRoots(api, h);
  api.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);

  Result<CURLcode> done = runTransfer(api, ctx, multi.get(), h);
  if (!done) return std::unexpected(done.error());
  CURLcode result = *done;
  // An answer without a body never reaches onStreamData, so `take` is asked here; this has to come
  // before `refused` is read.
  if (result == CURLE_OK) sink.finishHead();
  // A refusal by `take` is a result and not a failure; the caller sees it as `stopped`.
  if (result == CURLE_WRITE_ERROR && sink.refused) result = CURLE_OK;
  // Checked before libcurl's result, so the caller gets the Writer's own error and not the general
  // write error that it caused.
  if (sink.writeErr) return std::unexpected(sink.writeErr);
  if (result != CURLE_OK) {
    std::string what = result == CURLE_OPERATION_TIMEDOUT ? fmt::format("nothing moved for {} s", stallSecs)
                                                          : std::string(api.easy_strerror(result));
    return std::unexpected(
        makeError<HttpTransportError>(fmt::format("{} {}: {}", req.method, urlForPeople(req.url), what)));
  }
  HttpStreamReply out;
  out.head = std::move(sink.head);
  out.bytes = sink.bytes;
  out.stopped = sink.refused;
  return out;
}

// Reports no reason for a failure: the caller learns from the status whether a new file is in
// place.
HttpFileReply httpGetToFile(const Context& ctx, const HttpFileRequest& req) {
  HttpFileReply out;
  if (ctx.done() || hasLineBreak(req.etag) || hasLineBreak(req.userAgent)) return out;
  const curlLoad& loaded = curl();
  if (!loaded.error.empty()) return out;
  const curlApi& api = loaded.api;
  std::unique_ptr<CURL, decltype(api.easy_cleanup)> easy(api.easy_init(), api.easy_cleanup);
  std::unique_ptr<CURLM, decltype(api.multi_cleanup)> multi(api.multi_init(), api.multi_cleanup);
  if (!easy || !multi) return out;
  CURL* h = easy.get();
  // The temporary file lies beside the target, so the final rename stays within one directory and
  // replaces the target in a single step.
  FileSink sink{&api, h, req.path + ".part", {}, req.maxBytes};
  curl_slist* list = nullptr;
  // Asks for the body only if it has changed; a server that still has the same tag answers 304.
  if (!req.etag.empty()) list = api.slist_append(list, ("If-None-Match: " + req.etag).c_str());
  std::unique_ptr<curl_slist, decltype(api.slist_free_all)> headers(list, api.slist_free_all);

  api.easy_setopt(h, CURLOPT_URL, req.url.c_str());
  api.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(h, CURLOPT_HTTPGET, 1L);
  if (list) api.easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  api.easy_setopt(h, CURLOPT_USERAGENT, req.userAgent.c_str());
  api.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connectTimeout.count()));
  // A transfer that moves nothing for this long is given up; a slow one that moves goes on.
  api.easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  api.easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(req.stallTimeout.count()));
  api.easy_setopt(h, CURLOPT_WRITEFUNCTION, onFileData);
  api.easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  api.easy_setopt(h, CURLOPT_HEADERFUNCTION, onFileHeader);
  api.easy_setopt(h, CURLOPT_HEADERDATA, &sink);
  api.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  setTrustRoots(api, h);
  // A download may move to another host, but never off TLS.
  api.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  api.easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  api.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");

  Result<CURLcode> done = runTransfer(api, ctx, multi.get(), h);
  // Read while the handle still exists; it is zero when no answer came at all.
  const int status = static_cast<int>(statusOf(api, h));
  const bool whole = done && *done == CURLE_OK && !sink.failed;
  if (status == 200 && whole) {
    if (!sink.fd.valid()) {
      // An empty body is still a body.
      auto fd = plat::openFd(sink.part, plat::oflags::write | plat::oflags::create | plat::oflags::truncate, 0600);
      if (fd) sink.fd = std::move(*fd);
    }
    // The data are forced to disk before the rename. In the other order a crash could leave the
    // final name on a file whose contents were never written.
    if (sink.fd.valid() && !plat::syncFd(sink.fd.get())) {
      sink.fd.reset();
      if (!plat::renamePath(sink.part, req.path)) {
        out.status = 200;
        out.etag = sink.etag;
        out.bytes = sink.written;
        return out;
      }
    }
  } else if (whole || (done && *done == CURLE_OK)) {
    // An answer other than 200 is passed on, so a 304 or a 404 shows as such while the file at
    // req.path is left alone.
    out.status = status == 200 ? 0 : status;
  }
  // Every outcome but a finished download comes through here after the transfer, so no temporary
  // file stays behind.
  sink.fd.reset();
  std::error_code ec;
  // The error code overload does not throw, and its result is ignored because often there is no
  // file to remove.
  std::filesystem::remove(sink.part, ec);
  return out;
}

}  // namespace base

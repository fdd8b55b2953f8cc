#include "base/http.h"

#include <cctype>

#include <curl/curl.h>

#include "base/text.h"
#include "base/tls.h"
#include "plat/dl.h"
#include "plat/fs.h"

namespace base {

namespace {

// libcurl and the thirty-odd libraries it pulls in (TLS, LDAP, Kerberos, SSH, IDN...) cost
// more to load than most commands take to run, and most runs of a program make no request at
// all. So it is opened at the first request, and reached only through this table.
struct curlApi {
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
  curlApi api{};
  std::string error;  ///< empty when every entry point was found
};

// Loaded once; a failure is kept too, so every request reports the same reason.
const curlLoad& curl() {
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
  size_t room = s->limit - s->body->size();
  if (len > room) {
    s->body->append(p, room);
    s->truncated = true;
    return 0;  // stops the transfer: what lies beyond the limit is never read
  }
  s->body->append(p, len);
  return len;
}

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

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
  if (at == std::string_view::npos || at < start) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(at + 1));
}

Result<UrlParts> urlRead(std::string_view text) {
  const curlLoad& loaded = curl();
  if (!loaded.error.empty()) return std::unexpected(newError("the URL library could not be loaded: " + loaded.error));
  const curlApi& api = loaded.api;
  if (text.find('\0') != std::string_view::npos) return std::unexpected(newError("the address holds a NUL"));
  std::unique_ptr<CURLU, decltype(api.url_cleanup)> u(api.url(), api.url_cleanup);
  if (!u) return std::unexpected(newError("out of memory"));
  const std::string in(text);
  if (api.url_set(u.get(), CURLUPART_URL, in.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::unexpected(newError("not an address"));
  auto part = [&](CURLUPart which) {
    char* v = nullptr;
    std::string out;
    if (api.url_get(u.get(), which, &v, 0) == CURLUE_OK && v) out = v;
    if (v) api.free(v);
    return out;
  };
  UrlParts p;
  p.scheme = lower(part(CURLUPART_SCHEME));
  p.user = part(CURLUPART_USER);
  p.password = part(CURLUPART_PASSWORD);
  p.host = part(CURLUPART_HOST);
  p.port = part(CURLUPART_PORT);
  // Written out again with the scheme as it is compared, so "HTTPS://" reads back as "https://".
  if (!p.scheme.empty()) (void)api.url_set(u.get(), CURLUPART_SCHEME, p.scheme.c_str(), CURLU_NON_SUPPORT_SCHEME);
  p.whole = part(CURLUPART_URL);
  if (p.whole.empty()) return std::unexpected(newError("not an address"));
  return p;
}

Result<HttpReply> httpDo(const Context& ctx, const HttpRequest& req, std::chrono::milliseconds timeout,
                         size_t bodyLimit) {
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
    if (left < limit) limit = std::max(left, std::chrono::milliseconds(1));
  }

  std::unique_ptr<CURL, decltype(api.easy_cleanup)> easy(api.easy_init(), api.easy_cleanup);
  std::unique_ptr<CURLM, decltype(api.multi_cleanup)> multi(api.multi_init(), api.multi_cleanup);
  if (!easy || !multi) return std::unexpected(newError("http: could not start a request"));
  CURL* h = easy.get();

  HttpReply reply;
  Sink sink{&reply.body, bodyLimit};
  curl_slist* list = nullptr;
  for (const auto& [k, v] : req.headers) list = api.slist_append(list, (k + ": " + v).c_str());
  // curl would add these by itself; the caller decides what is sent.
  if (!req.hasBody) list = api.slist_append(list, "Content-Type:");
  list = api.slist_append(list, "Expect:");
  std::unique_ptr<curl_slist, decltype(api.slist_free_all)> headers(list, api.slist_free_all);

  api.easy_setopt(h, CURLOPT_URL, req.url.c_str());
  api.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  if (req.method == "HEAD") api.easy_setopt(h, CURLOPT_NOBODY, 1L);
  if (req.hasBody || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    api.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    api.easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
  }
  api.easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  api.easy_setopt(h, CURLOPT_USERAGENT, nullptr);
  api.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  api.easy_setopt(h, CURLOPT_WRITEFUNCTION, onData);
  api.easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  api.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // libcurl keeps to its built-in bundle unless told; a person's own roots count as they do
  // for curl and git.
  TrustRoots roots = trustRootsFromEnv();
  if (!roots.file.empty()) api.easy_setopt(h, CURLOPT_CAINFO, roots.file.c_str());
  if (!roots.dir.empty()) api.easy_setopt(h, CURLOPT_CAPATH, roots.dir.c_str());
  api.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);

  api.multi_add_handle(multi.get(), h);
  CURLcode result = CURLE_OK;
  bool finished = false;
  while (!finished) {
    int running = 0;
    CURLMcode mc = api.multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) {
      api.multi_remove_handle(multi.get(), h);
      return std::unexpected(newError(std::string("http: ") + api.multi_strerror(mc)));
    }
    int queued = 0;
    while (CURLMsg* m = api.multi_info_read(multi.get(), &queued)) {
      if (m->msg == CURLMSG_DONE) {
        result = m->data.result;
        finished = true;
      }
    }
    if (finished) break;
    curl_waitfd extra{};
    extra.fd = ctx.fd();
    extra.events = CURL_WAIT_POLLIN;
    api.multi_poll(multi.get(), &extra, 1, 1000, nullptr);
    if (ctx.done()) {
      api.multi_remove_handle(multi.get(), h);
      return std::unexpected(ctx.err());
    }
  }
  api.multi_remove_handle(multi.get(), h);

  long status = 0;
  api.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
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

}  // namespace base

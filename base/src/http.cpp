#include "base/http.h"

#include <cctype>
#include <mutex>

#include <curl/curl.h>

namespace base {

namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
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

Result<HttpReply> httpDo(const Context& ctx, const HttpRequest& req, std::chrono::milliseconds timeout,
                         size_t bodyLimit) {
  if (Error e = ctx.err()) return std::unexpected(e);
  for (const auto& [k, v] : req.headers)
    if (hasLineBreak(k) || hasLineBreak(v)) return std::unexpected(newError("header " + k + " holds a line break"));
  globalInit();

  // The context's own deadline may come before the client's time-out.
  auto limit = timeout;
  if (auto dl = ctx.deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - Clock::now());
    if (left < limit) limit = std::max(left, std::chrono::milliseconds(1));
  }

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), curl_multi_cleanup);
  if (!easy || !multi) return std::unexpected(newError("http: could not start a request"));
  CURL* h = easy.get();

  HttpReply reply;
  Sink sink{&reply.body, bodyLimit};
  curl_slist* list = nullptr;
  for (const auto& [k, v] : req.headers) list = curl_slist_append(list, (k + ": " + v).c_str());
  // curl would add these by itself; the caller decides what is sent.
  if (!req.hasBody) list = curl_slist_append(list, "Content-Type:");
  list = curl_slist_append(list, "Expect:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, curl_slist_free_all);

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  if (req.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  if (req.hasBody || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_USERAGENT, nullptr);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);

  curl_multi_add_handle(multi.get(), h);
  CURLcode result = CURLE_OK;
  bool finished = false;
  while (!finished) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) {
      curl_multi_remove_handle(multi.get(), h);
      return std::unexpected(newError(std::string("http: ") + curl_multi_strerror(mc)));
    }
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(multi.get(), &queued)) {
      if (m->msg == CURLMSG_DONE) {
        result = m->data.result;
        finished = true;
      }
    }
    if (finished) break;
    curl_waitfd extra{};
    extra.fd = ctx.fd();
    extra.events = CURL_WAIT_POLLIN;
    curl_multi_poll(multi.get(), &extra, 1, 1000, nullptr);
    if (ctx.done()) {
      curl_multi_remove_handle(multi.get(), h);
      return std::unexpected(ctx.err());
    }
  }
  curl_multi_remove_handle(multi.get(), h);

  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (result == CURLE_WRITE_ERROR && sink.truncated) result = CURLE_OK;
  if (result != CURLE_OK) {
    std::string what = result == CURLE_OPERATION_TIMEDOUT ? fmt::format("timed out after {} ms", limit.count())
                                                          : std::string(curl_easy_strerror(result));
    return std::unexpected(
        makeError<HttpTransportError>(fmt::format("{} {}: {}", req.method, urlForPeople(req.url), what)));
  }
  reply.status = static_cast<int>(status);
  reply.truncated = sink.truncated;
  return reply;
}

}  // namespace base

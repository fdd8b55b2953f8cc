// Sign-in through the system browser (PKCE S256 and a loopback listener), the token exchange
// and the account lookup, the hand-over of the new login to `vxm`, the welcome page's hint of
// who is signed in at the command line, and the renewal of the web session with its back-off.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "text.h"
#include "base/codec.h"
#include "base/crypto.h"
#include "accounts.h"
#include "app.h"
#include "chatpage.h"
#include "deskjson.h"
#include "helpers.h"
#include "nav.h"
#include "platgtk/plat.h"
#include "signin.h"
#include "web.h"
#include "post.h"
#include "plat/fd.h"
#include "plat/net.h"

renew_state& desk_renew() {
  static renew_state s;
  return s;
}

namespace {

bool g_who_asked = false;

struct Listener {
  plat::Fd sock;
  int port = -1;
  std::string state, verifier;
  std::atomic<bool> closed{false};
};
std::shared_ptr<Listener> g_listen;

struct LoopResult {
  std::shared_ptr<Listener> from;
  std::string code, error, email;     // from the redirect
  std::string account, ticket, note;  // after the exchange
};

std::string random_b64(size_t n) {
  std::string b(n, '\0');
  plat_random(b.data(), n);
  std::string out = base::encodeBase64URL(b);
  base::wipe(b);
  return out;
}

const char kNotFound[] = "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

std::string page(bool ok) {
  std::string heading = ok ? "You're signed in" : "Sign-in didn't finish";
  std::string line = ok ? "You can close this tab and go back to Vexmoor." : "Go back to Vexmoor and try again.";
  std::string body =
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>Vexmoor</title></head>"
      "<body style=\"font-family:sans-serif;display:flex;align-items:center;justify-content:center;"
      "height:90vh;text-align:center\"><div><h1>" +
      heading + "</h1><p>" + line + "</p></div></body></html>";
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\nCache-Control: no-store\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

void signin_code(std::unique_ptr<LoopResult> r);
void signin_done(std::unique_ptr<LoopResult> r);

// Hands a step of the sign-in to the UI thread with its result.
void post_result(void (*fn)(std::unique_ptr<LoopResult>), std::unique_ptr<LoopResult> r) {
  desk_post_ui([fn, r = std::move(r)]() mutable { fn(std::move(r)); });
}

// Decides one request; true when it was the sign-in's redirect (answered and taken).
bool handle_request(const std::shared_ptr<Listener>& L, int fd, std::string req) {
  size_t cut = req.find(" HTTP/");
  if (cut != std::string::npos) req.resize(cut);
  if (req.size() > 4095) req.resize(4095);
  char state[64], code[200], error[64], email[200];
  bool ok = false;
  if (req.compare(0, 12, "GET /signin?") == 0) {
    const char* q = req.c_str() + 12;
    query_get(q, "state", state, sizeof state);
    query_get(q, "code", code, sizeof code);
    query_get(q, "error", error, sizeof error);
    query_get(q, "email", email, sizeof email);
    ok = L->state == state && (code[0] || error[0]);
  }
  if (!ok) {
    plat::writeAll(fd, kNotFound);
    return false;
  }
  plat::writeAll(fd, page(!code[0] ? false : true));
  auto r = std::make_unique<LoopResult>();
  r->from = L;
  r->code = code;
  r->error = error;
  r->email = email;
  memset(code, 0, sizeof code);
  post_result(signin_code, std::move(r));
  return true;
}

// The loopback listener: several connections at once, each with 5 s to finish its request
// head; anything but the redirect with our state gets 404 and the wait goes on.
void loop_thread(const std::shared_ptr<Listener>& L) {
  struct Conn {
    plat::Fd fd;
    std::string buf;
    double deadline;
  };
  std::vector<Conn> conns;
  while (!L->closed && !plat_stopping()) {
    std::vector<int> fds = {L->sock.get()};
    for (auto& c : conns) fds.push_back(c.fd.get());
    int ready = plat::pollReadable(fds, 200);
    double now = plat_ms();
    if (ready == 0) {
      plat::Fd c = plat::tcpAccept(L->sock.get()).value_or(plat::Fd());
      if (c.valid() && conns.size() < 16) {
        (void)plat::setNonBlocking(c.get(), true);
        conns.push_back({std::move(c), {}, now + 5000});
      }
    } else if (ready > 0) {
      Conn& c = conns[static_cast<size_t>(ready - 1)];
      char chunk[2048];
      plat::IoResult r = plat::recvSome(c.fd.get(), chunk, sizeof chunk);
      if (r.n > 0) c.buf.append(chunk, static_cast<size_t>(r.n));
      else if (!r.err.is(plat::errWouldBlock)) c.deadline = 0;
      if (c.buf.find("\r\n\r\n") != std::string::npos || c.buf.size() >= 4095) {
        (void)plat::setNonBlocking(c.fd.get(), false);
        bool taken = handle_request(L, c.fd.get(), c.buf);
        c.deadline = 0;
        if (taken) {
          L->closed = true;
          break;
        }
      }
    }
    std::erase_if(conns, [&](const Conn& c) { return c.deadline <= now; });
  }
  L->sock.reset();
}

void token_thread(std::unique_ptr<LoopResult> r);

void signin_code(std::unique_ptr<LoopResult> r) {
  if (g_listen && r->from == g_listen) g_listen.reset();
  plat_window_front();
  if (!r->code.empty()) {
    if (!desk_worker([r = std::move(r)]() mutable { token_thread(std::move(r)); }))
      signin_done_note("Sign-in didn't finish. Try again.");
    return;
  }
  std::string note;
  if (r->error == "not_invited")
    note = "Vexmoor is invite-only for now. " + (r->email.empty() ? std::string("This Google account") : r->email) +
           " isn't on the list yet.";
  else note = "Sign-in didn't finish. Try again.";
  r.reset();
  signin_done_note(note.c_str());
}

std::string base_copy() { return desk_base(); }

void token_thread(std::unique_ptr<LoopResult> r) {
  std::string base = base_copy();
  std::string verifier = r->from ? r->from->verifier : std::string();
  nlohmann::ordered_json ask = {{"code", r->code},
                                {"verifier", verifier},
                                {"label", std::string("Vexmoor for ") + plat_caps()->os},
                                {"web", true}};
  std::string body = jwrite(ask);
  jwipe(ask);
  base::wipe(verifier);
  std::vector<char> out(16384);
  int st = plat_http("POST", (base + "/api/app/token").c_str(), nullptr, body.c_str(), out.data(), out.size());
  base::wipe(body);
  base::wipe(r->code);
  nlohmann::json answer = desk_json_read(std::string_view(out.data(), strnlen(out.data(), out.size())));
  memset(out.data(), 0, out.size());
  std::string access = jstr(answer, "access_token", 1024), refresh = jstr(answer, "refresh_token", 1024);
  std::string ticket = jstr(answer, "web_ticket", 4096);
  long long expires = jnum(answer, "expires_in", 3600);
  jwipe(answer);
  bool have = st == 200 && !access.empty() && !refresh.empty();
  if (!have) {
    r->note = st == 0 ? "Can't reach Vexmoor. Check your connection."
                      : "Sign-in didn't finish (the code was refused). Try again.";
  } else {
    char me[16384];
    int ms = plat_http("GET", (base + "/api/me").c_str(), access.c_str(), nullptr, me, sizeof me);
    std::string email;  // at most 199 bytes
    if (ms == 200) {
      nlohmann::json who = desk_json_read(std::string_view(me, strnlen(me, sizeof me)));
      email = jstr(who, "email", 200);
      if (email.empty()) email = jstr(who, "user", 200);
    }
    if (email.empty()) {
      r->note = "Sign-in didn't finish (no account). Try again.";
    } else {
      std::string dir = account_dir(email.c_str());
      plat_mkdirs(dir.c_str());
      nlohmann::ordered_json file;
      file[base] = {{"server", base},
                    {"refresh_token", refresh},
                    {"access_token", access},
                    {"access_expires", unix_now() + expires},
                    {"email", email}};
      std::string login = jwrite(file) + "\n";
      jwipe(file);
      plat_write_secret((std::string(dir) + "/credentials.json").c_str(), login.c_str());
      base::wipe(login);
      char sec[256];
      desk_vxm_login(dir.c_str(), email.c_str(), "secure", sec, sizeof sec);
      plat_write_file((dir + "/email.txt").c_str(), email.c_str());
      r->account = email;
      r->ticket = ticket;
    }
  }
  base::wipe(access);
  base::wipe(refresh);
  base::wipe(ticket);
  post_result(signin_done, std::move(r));
}

void signin_done(std::unique_ptr<LoopResult> r) {
  if (!r->note.empty()) {
    signin_done_note(r->note.c_str());
  } else {
    desk_login().want_ticket = cut(r->ticket, 4095);
    plat_term_close_all();
    web_start(r->account.c_str());
  }
  base::wipe(r->ticket);
}

// ---- who is signed in at the command line

void who_thread(const std::string& config) {
  char email[200];
  if (!desk_vxm_who(config.c_str(), email, sizeof email)) return;
  desk_post_ui([e = std::string(email)] {
    desk_login().who = cut(e, 199);
    who_post();
  });
}

// ---- renewal

struct RenewJob {
  int gen = 0;
  int result = 0;
  std::string dir, account, ticket;
};

void renew_done(std::unique_ptr<RenewJob> j);

void renew_thread(std::unique_ptr<RenewJob> j) {
  char out[4096];
  j->result = desk_vxm_login(j->dir.c_str(), j->account.c_str(), "webticket", out, sizeof out);
  j->ticket = out;
  memset(out, 0, sizeof out);
  desk_post_ui([j = std::move(j)]() mutable { renew_done(std::move(j)); });
}

void renew_done(std::unique_ptr<RenewJob> j) {
  desk_renew().busy = false;
  desk_metric(j->result == 1 ? "renew-ticket" : j->result == 0 ? "renew-later" : "renew-signin");
  if (j->gen != desk_renew().gen || j->account != desk_login().account || desk_nav().signing_out) return;
  if (j->result == 1) {
    desk_renew().ok_at = plat_ms();
    desk_renew().wait = 0;
    std::string path = "/signin/ticket#t=" + j->ticket;
    base::wipe(j->ticket);
    load_service_path(path.c_str());
    return;
  }
  if (j->result == 0) {
    desk_renew().wait = renew_next_wait(desk_renew().wait);
    show_welcome("Reconnecting to Vexmoor... You are still signed in; this page goes away by itself.");
    renew_sleep_start();
    return;
  }
  desk_renew().wait = 0;
  show_welcome(nullptr);
}

}  // namespace

std::string pkce_challenge(const std::string& verifier) { return base::encodeBase64URL(base::sha256(verifier)); }

int query_get(const char* query, const char* name, char* out, size_t size) {
  if (size) out[0] = 0;
  if (!query || !name || !size) return 0;
  auto hex = [](char c) {
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
  };
  size_t nl = strlen(name);
  const char* seg = query;
  while (strncmp(seg, name, nl) != 0 || seg[nl] != '=') {
    seg = strchr(seg, '&');
    if (!seg) return 0;
    seg++;
  }
  size_t n = 0;
  for (const char* p = seg + nl + 1; *p && *p != '&' && *p != ' '; p++) {
    char c = *p;
    if (c == '+') c = ' ';
    else if (c == '%' && p[1] && p[2] && hex(p[1]) >= 0 && hex(p[2]) >= 0) {
      c = static_cast<char>(hex(p[1]) * 16 + hex(p[2]));
      p += 2;
    }
    if (n + 1 < size) out[n++] = c;
  }
  out[n] = 0;
  return static_cast<int>(n);
}

void signin_close() {
  if (g_listen) g_listen->closed = true;
  g_listen.reset();
}

int signin_port() { return g_listen ? g_listen->port : -1; }
const char* signin_state() { return g_listen ? g_listen->state.c_str() : ""; }

void signin_start(int add) {
  signin_close();
  auto L = std::make_shared<Listener>();
  L->verifier = random_b64(32);
  L->state = random_b64(16);
  std::string challenge = pkce_challenge(L->verifier);
  L->sock = plat::tcpListen("127.0.0.1", 0).value_or(plat::Fd());
  L->port = L->sock.valid() ? plat::localPort(L->sock.get()) : -1;
  if (!L->sock.valid() || L->port <= 0) {
    plat_alert("Vexmoor", "Vexmoor could not start its sign-in.");
    return;
  }
  g_listen = L;
  if (!desk_worker([L] { loop_thread(L); })) {
    g_listen.reset();
    plat_alert("Vexmoor", "Vexmoor could not start its sign-in.");
    return;
  }
  std::string url = std::string(desk_base()) + "/signin/app?state=" + L->state + "&cc=" + challenge +
                    "&loop=" + std::to_string(L->port) + (add ? "&switch=1" : "");
  plat_open_outside(url.c_str());
}

void signin_done_note(const char* note) { show_welcome(note); }

void who_post() {
  if (!desk_nav().on_welcome || desk_login().who.empty()) return;
  plat_web_post(jwrite({{"t", "vxm-who"}, {"email", desk_login().who}}).c_str());
}

void who_thread_start() {
  if (g_who_asked) return;
  g_who_asked = true;
  desk_worker([config = std::string(desk_login().launch_cfg)] { who_thread(config); });
}

int renew_next_wait(int wait) { return wait == 0 ? 5 : (wait * 2 > 60 ? 60 : wait * 2); }

void renew_start() {
  if (desk_renew().busy || desk_login().account.empty()) return;
  auto j = std::make_unique<RenewJob>();
  j->gen = desk_renew().gen;
  j->dir = account_dir(desk_login().account.c_str());
  j->account = desk_login().account;
  desk_renew().busy = true;
  if (!desk_worker([j = std::move(j)]() mutable { renew_thread(std::move(j)); })) {
    desk_renew().busy = false;
    show_welcome(nullptr);
  }
}

void renew_retry_ui(int gen) {
  if (gen != desk_renew().gen || desk_login().account.empty() || desk_nav().signing_out) return;
  renew_start();
}

void renew_sleep_start() {
  int gen = desk_renew().gen, wait = desk_renew().wait;
  desk_worker([gen, wait] {
    if (plat_sleep_ms(wait * 1000)) desk_post_ui([gen] { renew_retry_ui(gen); });
  });
}

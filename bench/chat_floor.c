/* The floor bench/chat_stream.sh holds `vxm -p` against: a small native client of the same
   conversation with the box (the upgrade, HELLO, NEW, ATTACH and its replay, TURN, the events
   to the turn's end, DETACH), timed as a whole process like vxm. The reply's text goes to
   standard output as it comes. Usage: chat_floor HOST PORT TOKEN PROMPT */
#define _GNU_SOURCE /* memmem */
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static int g_fd;
static char* g_buf;
static size_t g_pos, g_len, g_cap; /* the bytes not yet taken are g_buf[g_pos, g_len) */

static void die(const char* what) {
  fprintf(stderr, "chat_floor: %s\n", what);
  exit(1);
}

static void put(const char* s, size_t n) {
  while (n > 0) {
    ssize_t w = write(g_fd, s, n);
    if (w <= 0) die("write");
    s += w;
    n -= (size_t)w;
  }
}

static void fill(void) {
  if (g_pos > 0) {
    memmove(g_buf, g_buf + g_pos, g_len - g_pos);
    g_len -= g_pos;
    g_pos = 0;
  }
  if (g_cap - g_len < 65536) {
    g_cap = g_cap ? g_cap * 2 : 1 << 20;
    g_buf = realloc(g_buf, g_cap);
    if (!g_buf) die("memory");
  }
  ssize_t n = read(g_fd, g_buf + g_len, g_cap - g_len);
  if (n <= 0) die("the box closed the link");
  g_len += (size_t)n;
}

static void drop(size_t n) { g_pos += n; }
static char* at(void) { return g_buf + g_pos; }
static size_t have(void) { return g_len - g_pos; }

/* One frame: its head line (verb and keys) into head, its payload left at the start of the
   buffer for the caller, who drops it. */
static char g_head[4096];
static size_t frame(void) {
  char* nl;
  while (!(nl = memchr(at(), '\n', have()))) fill();
  size_t hl = (size_t)(nl - at());
  if (hl >= sizeof g_head) die("head too long");
  memcpy(g_head, at(), hl);
  g_head[hl] = 0;
  drop(hl + 1);
  size_t n = 0;
  char* l = strstr(g_head, " len=");
  if (l) n = strtoul(l + 5, NULL, 10);
  while (have() < n) fill();
  return n;
}

static int has(const char* key) { return strstr(g_head, key) != NULL; }

static void key(const char* name, char* out, size_t max) {
  char* at = strstr(g_head, name);
  if (!at) die("a key is missing");
  at += strlen(name);
  size_t i = 0;
  while (at[i] && at[i] != ' ' && i + 1 < max) {
    out[i] = at[i];
    i++;
  }
  out[i] = 0;
}

int main(int argc, char** argv) {
  if (argc != 5) die("usage: chat_floor HOST PORT TOKEN PROMPT");
  struct addrinfo hints = {0}, *ai;
  hints.ai_socktype = SOCK_STREAM;
  if (getaddrinfo(argv[1], argv[2], &hints, &ai) != 0) die("address");
  g_fd = socket(ai->ai_family, SOCK_STREAM, 0);
  if (g_fd < 0 || connect(g_fd, ai->ai_addr, ai->ai_addrlen) != 0) die("connect");
  freeaddrinfo(ai);
  int one = 1;
  setsockopt(g_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  char req[1024];
  int n = snprintf(req, sizeof req,
                   "GET /vxm/v1/connect?proto=vxmd1 HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer %s\r\n"
                   "Connection: Upgrade\r\nUpgrade: vxm-stream/1\r\n\r\n",
                   argv[3]);
  put(req, (size_t)n);
  for (;;) {
    char* end = have() >= 4 ? memmem(at(), have(), "\r\n\r\n", 4) : NULL;
    if (end) {
      drop((size_t)(end - at()) + 4);
      break;
    }
    fill();
  }

  put("HELLO proto=1 client=floor\n", 27);
  drop(frame());
  put("NEW name=main\n", 14);
  size_t p = frame();
  char id[256];
  key(" id=", id, sizeof id);
  drop(p);
  n = snprintf(req, sizeof req, "ATTACH id=%s\n", id);
  put(req, (size_t)n);
  drop(frame());
  for (;;) {
    p = frame();
    int end = has(" kind=replay-end");
    drop(p);
    if (end) break;
  }
  n = snprintf(req, sizeof req, "TURN len=%zu\n", strlen(argv[4]));
  put(req, (size_t)n);
  put(argv[4], strlen(argv[4]));
  for (;;) {
    p = frame();
    if (has(" kind=text")) {
      fwrite(at(), 1, p, stdout);
    } else if (has(" kind=turn-end")) {
      drop(p);
      break;
    }
    drop(p);
  }
  fflush(stdout);
  put("DETACH\n", 7);
  drop(frame());
  close(g_fd);
  return 0;
}

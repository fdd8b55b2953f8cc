/* The floor bench/chat_stream.sh holds `vxm -p` against: a small native client of the same
   conversation with the box (the upgrade, HELLO, NEW, ATTACH and its replay, TURN, the events
   to the turn's end, DETACH), timed as a whole process like vxm. The reply's text goes to
   standard output as it comes; with --hold, the holding floor, it is written in 256 KiB blocks
   to an unnamed scratch file and copied out once the turn has ended, the least a client that
   holds headless text to the turn's end can do.
   Usage: chat_floor [--hold] HOST PORT TOKEN PROMPT */
#define _GNU_SOURCE /* memmem, O_TMPFILE */
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

static int g_fd;
static char* g_buf;
static size_t g_pos, g_len, g_cap; /* the bytes not yet taken are g_buf[g_pos, g_len) */

static void die(const char* what) {
  fprintf(stderr, "chat_floor: %s\n", what);
  exit(1);
}

static void writeAll(int fd, const char* s, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, s, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) die("write");
    s += w;
    n -= (size_t)w;
  }
}

static void put(const char* s, size_t n) { writeAll(g_fd, s, n); }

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

/* The holding floor's scratch file and its block. */
enum { kBlock = 256 << 10 };
static int g_hold = -1;
static char* g_block;
static size_t g_used;

static void openHold(void) {
  const char* dir = getenv("TMPDIR");
  if (!dir || !*dir) dir = "/tmp";
  g_hold = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (g_hold < 0) {
    char name[4096];
    snprintf(name, sizeof name, "%s/chat-floor-XXXXXX", dir);
    g_hold = mkostemp(name, O_CLOEXEC);
    if (g_hold < 0) die("scratch file");
    unlink(name);
  }
  g_block = malloc(kBlock);
  if (!g_block) die("memory");
}

static void hold(const char* s, size_t n) {
  while (n > 0) {
    size_t take = kBlock - g_used < n ? kBlock - g_used : n;
    memcpy(g_block + g_used, s, take);
    g_used += take;
    s += take;
    n -= take;
    if (g_used == kBlock) {
      writeAll(g_hold, g_block, g_used);
      g_used = 0;
    }
  }
}

/* The held reply to standard output: sendfile where it can, else block by block. */
static void release(void) {
  writeAll(g_hold, g_block, g_used);
  if (lseek(g_hold, 0, SEEK_SET) < 0) die("rewind");
  for (;;) {
    ssize_t n = sendfile(1, g_hold, NULL, 1 << 30);
    if (n > 0) continue;
    if (n == 0) return;
    if (errno == EINTR) continue;
    if (errno == EINVAL || errno == ENOSYS) break;
    die("copy out");
  }
  for (;;) {
    ssize_t n = read(g_hold, g_block, kBlock);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) die("read back");
    if (n == 0) return;
    writeAll(1, g_block, (size_t)n);
  }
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
  if (argc == 6 && strcmp(argv[1], "--hold") == 0) {
    openHold();
    argv++;
    argc--;
  }
  if (argc != 5) die("usage: chat_floor [--hold] HOST PORT TOKEN PROMPT");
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
      if (g_hold >= 0) hold(at(), p);
      else fwrite(at(), 1, p, stdout);
    } else if (has(" kind=turn-end")) {
      drop(p);
      break;
    }
    drop(p);
  }
  if (g_hold >= 0) release();
  fflush(stdout);
  put("DETACH\n", 7);
  drop(frame());
  close(g_fd);
  return 0;
}

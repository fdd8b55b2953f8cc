/* The fake helper of bench_agents_dispatch: N "h.tab.out" lines of 1 KB (written 64 at a time),
 * the end marker, then it waits for its input to close. Small and linked with nothing, so its
 * start is the same small cost for the app and the bare reader.
 *
 *   dispatch_host N END_PID [desk-host] */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  long n = strtol(argv[1], NULL, 10), end = strtol(argv[2], NULL, 10);
  static char line[1024], block[64 * 1024];
  const char* head = "{\"t\":\"h.tab.out\",\"tab\":1,\"b64\":\"";
  size_t h = strlen(head);
  memcpy(line, head, h);
  memset(line + h, 'A', sizeof line - h - 3);
  memcpy(line + sizeof line - 3, "\"}\n", 3);
  for (int i = 0; i < 64; i++) memcpy(block + i * sizeof line, line, sizeof line);
  for (long i = 0; i < n / 64; i++) fwrite(block, 1, sizeof block, stdout);
  for (long i = 0; i < n % 64; i++) fwrite(line, 1, sizeof line, stdout);
  printf("{\"t\":\"h.shim\",\"pid\":%ld}\n", end);
  fflush(stdout);
  char b[4096];
  while (read(0, b, sizeof b) > 0) {
  }
  return 0;
}

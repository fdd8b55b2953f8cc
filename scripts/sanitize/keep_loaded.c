/* Preloaded into the tests of the AddressSanitizer run: a sanitized program keeps every library
 * it loaded mapped until it exits. LeakSanitizer looks for leaks at exit and names each frame
 * by the library that holds it; a library unloaded before that (Mesa's GL driver goes at
 * display close) leaves frames of no module, which no suppression can name. A program without
 * the sanitizer, the test's own shell, Python or X server, unloads as it always does. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stddef.h>

static int g_sanitized;
static int (*g_next)(void*);

__attribute__((constructor)) static void keep_loaded_init(void) {
  g_sanitized = dlsym(RTLD_DEFAULT, "__asan_init") != NULL;
  g_next = (int (*)(void*))dlsym(RTLD_NEXT, "dlclose");
}

int dlclose(void* handle) {
  if (!g_next) keep_loaded_init(); /* a library's constructor that closes one runs before ours */
  if (g_sanitized) return 0;
  return g_next ? g_next(handle) : -1;
}

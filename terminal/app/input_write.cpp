// What goes to a tab's program: bytes are queued on the UI thread and written by the tab's
// writer thread, so a program that stops reading never blocks the window.
#include "termapp/input_write.h"

#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "plat/error.h"
#include "plat/ptyjob.h"
#include "plat/tabio.h"
#include "termapp/tab.h"

void tab_write(Tab* t, const char* data, size_t len) {
  if (!t || !data || len == 0) return;
  if (t->term.nmarks > 0 && (memchr(data, '\r', len) || memchr(data, '\n', len))) t->term.cmd_seen = 1;
  if (!t->in_w.valid() || t->help) return;
  {
    std::lock_guard lk(t->wmu);
    t->wq.append(data, len);
  }
  t->wcv.notify_one();
}

// The writer: the queue's bytes to the program in order; a full program input waits here.
void write_loop(Tab* t, std::stop_token st) {
  const int fd = t->in_w.get();
  while (!st.stop_requested()) {
    std::string chunk;
    {
      std::unique_lock lk(t->wmu);
      if (!t->wcv.wait(lk, st, [t] { return !t->wq.empty(); })) return;
      chunk.swap(t->wq);
    }
    size_t off = 0;
    while (off < chunk.size()) {
      plat::IoResult r = plat::writeSome(fd, std::string_view(chunk).substr(off));
      if (r.n > 0) {
        off += static_cast<size_t>(r.n);
      } else if (r.err.is(plat::errWouldBlock)) {
        if (plat::waitWritable(fd, t->stop.fd(), -1) != plat::Wake::ready) return;
      } else {
        // The program is gone: what it was sent is dropped quietly.
        break;
      }
    }
  }
}

// The clipboard as paths for an agent's terminal: files as their quoted paths, a picture saved
// as PNG and then its quoted path.
#include "platgtk/plat.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/time.h>

#include "base/files.h"

namespace {

// A terminal reads the path between double quotes: a quote, a control byte or DEL inside it
// would end the quoting or act as a key, so such a path is left out.
bool path_plain(std::string_view p) {
  if (p.empty() || p.size() > 4095) return false;
  for (unsigned char c : p)
    if (c == '"' || c < 0x20 || c == 0x7F) return false;
  return true;
}

void add_path(std::string& out, std::string_view p) {
  if (!path_plain(p)) return;
  out += '"';
  out += p;
  out += "\" ";
}

constexpr size_t kMaxPixelBytes = 32u << 20;

struct Sizing {
  bool too_big = false;
};

void on_size(GdkPixbufLoader* l, int w, int h, gpointer data) {
  // Refused before any pixel is decoded: the loader is told to make a 1x1 picture instead.
  if (w <= 0 || h <= 0 || static_cast<unsigned long long>(w) * h * 4 > kMaxPixelBytes) {
    static_cast<Sizing*>(data)->too_big = true;
    gdk_pixbuf_loader_set_size(l, 1, 1);
  }
}

GdkPixbuf* decode(const guchar* bytes, gsize n) {
  Sizing s;
  GdkPixbufLoader* l = gdk_pixbuf_loader_new();
  g_signal_connect(l, "size-prepared", G_CALLBACK(on_size), &s);
  bool ok = gdk_pixbuf_loader_write(l, bytes, n, nullptr);
  ok = gdk_pixbuf_loader_close(l, nullptr) && ok;
  GdkPixbuf* pb = ok && !s.too_big ? gdk_pixbuf_loader_get_pixbuf(l) : nullptr;
  if (pb) g_object_ref(pb);
  g_object_unref(l);
  return pb;
}

std::string save_png(GdkPixbuf* pb, const char* dir) {
  if (!dir || base::makeDirs(dir)) return "";
  gchar* buf = nullptr;
  gsize n = 0;
  if (!gdk_pixbuf_save_to_buffer(pb, &buf, &n, "png", nullptr, nullptr)) return "";
  struct timeval tv {};
  gettimeofday(&tv, nullptr);
  struct tm t {};
  localtime_r(&tv.tv_sec, &t);
  std::string path;
  // Two pastes in one millisecond get the next free millisecond's name.
  for (int ms = static_cast<int>(tv.tv_usec / 1000), i = 0; i < 1000; i++, ms++) {
    char name[64];
    snprintf(name, sizeof name, "/%04d%02d%02d-%02d%02d%02d-%03d.png", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
             t.tm_hour, t.tm_min, t.tm_sec, ms % 1000);
    std::string p = std::string(dir) + name;
    if (!g_file_test(p.c_str(), G_FILE_TEST_EXISTS)) {
      path = p;
      break;
    }
  }
  bool ok = !path.empty() && !base::writeFileAtomic(path, std::string_view(buf, n));
  g_free(buf);
  return ok ? path : "";
}

}  // namespace

std::string plat_uri_list_paths(std::string_view list) {
  std::string out;
  size_t at = 0;
  while (at < list.size()) {
    size_t end = list.find('\n', at);
    if (end == std::string_view::npos) end = list.size();
    std::string line(list.substr(at, end - at));
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    // Only local files: g_filename_from_uri decodes the escapes and refuses another host.
    gchar* host = nullptr;
    gchar* path = g_filename_from_uri(line.c_str(), &host, nullptr);
    if (path && (!host || !*host || !g_ascii_strcasecmp(host, "localhost"))) add_path(out, path);
    g_free(path);
    g_free(host);
  }
  return out;
}

std::string plat_clip_paths(const char* pasted_dir) {
  GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (!cb) return "";
  GdkAtom* targets = nullptr;
  gint n = 0;
  if (!gtk_clipboard_wait_for_targets(cb, &targets, &n) || !targets) return "";
  std::string out;
  GdkAtom image = GDK_NONE;
  bool uris = false;
  for (gint i = 0; i < n; i++) {
    gchar* name = gdk_atom_name(targets[i]);
    if (name && !strcmp(name, "text/uri-list")) uris = true;
    if (name && !strcmp(name, "image/png")) image = targets[i];
    g_free(name);
  }
  if (image == GDK_NONE && gtk_targets_include_image(targets, n, FALSE)) {
    for (gint i = 0; i < n && image == GDK_NONE; i++) {
      GdkAtom one[1] = {targets[i]};
      if (gtk_targets_include_image(one, 1, FALSE)) image = targets[i];
    }
  }
  g_free(targets);
  if (uris) {
    GtkSelectionData* d = gtk_clipboard_wait_for_contents(cb, gdk_atom_intern_static_string("text/uri-list"));
    gint len = 0;
    const guchar* bytes = d ? gtk_selection_data_get_data_with_length(d, &len) : nullptr;
    if (bytes && len > 0) out = plat_uri_list_paths(std::string_view(reinterpret_cast<const char*>(bytes), len));
    if (d) gtk_selection_data_free(d);
    return out;
  }
  if (image == GDK_NONE) return "";
  GtkSelectionData* d = gtk_clipboard_wait_for_contents(cb, image);
  gint len = 0;
  const guchar* bytes = d ? gtk_selection_data_get_data_with_length(d, &len) : nullptr;
  GdkPixbuf* pb = bytes && len > 0 ? decode(bytes, static_cast<gsize>(len)) : nullptr;
  if (d) gtk_selection_data_free(d);
  if (!pb) return "";
  std::string path = save_png(pb, pasted_dir);
  g_object_unref(pb);
  add_path(out, path);
  return out;
}

/*
 * Writes and reads tar archives, with or without gzip, through libarchive, which is loaded at run
 * time. A writer is used as add(), then data() for a file's bytes, and close() at the end; a
 * reader alternates next() with read(). libarchive calls back into the given Writer or Reader, and
 * an error from there is kept in werr or rerr and reported ahead of libarchive's own message. If
 * the library cannot be loaded, the archive handle stays null and the calls return the load error.
 */
#include "base/tar.h"

#include <archive.h>
#include <archive_entry.h>

#include "plat/dl.h"

namespace base {

namespace {

// The size of the reader's buffer, 65536 bytes, and so the most that one callback asks of the
// Reader.
constexpr size_t kReadPiece = 64 << 10;
// Opened at the first archive, so the commands that never pack or unpack one never load it
// (and zlib with it).
constexpr const char* kArchiveLibrary = "libarchive.so.13";

// clang-format off
#define VXM_ARCHIVE_CALLS(X) \
  X(archive_error_string) \
  X(archive_set_error) \
  X(archive_write_new) \
  X(archive_write_set_format_pax_restricted) \
  X(archive_write_add_filter_gzip) \
  X(archive_write_set_bytes_per_block) \
  X(archive_write_open) \
  X(archive_write_header) \
  X(archive_write_data) \
  X(archive_write_close) \
  X(archive_write_free) \
  X(archive_entry_new) \
  X(archive_entry_free) \
  X(archive_entry_set_pathname) \
  X(archive_entry_set_mtime) \
  X(archive_entry_set_perm) \
  X(archive_entry_set_filetype) \
  X(archive_entry_set_symlink) \
  X(archive_entry_set_size) \
  X(archive_read_new) \
  X(archive_read_support_filter_gzip) \
  X(archive_read_support_format_tar) \
  X(archive_read_open) \
  X(archive_read_next_header) \
  X(archive_read_data) \
  X(archive_read_free) \
  X(archive_entry_pathname) \
  X(archive_entry_size) \
  X(archive_entry_perm) \
  X(archive_entry_mtime) \
  X(archive_entry_hardlink) \
  X(archive_entry_filetype) \
  X(archive_entry_symlink)
// clang-format on

struct archiveApi {
// Each name in the list becomes a pointer of the same name, typed from the libarchive header.
// decltype does not evaluate its operand, so nothing here needs linking against the library. A
// function used through lib() must be in the list.
#define VXM_ARCHIVE_SLOT(name) decltype(&::name) name = nullptr;
  VXM_ARCHIVE_CALLS(VXM_ARCHIVE_SLOT)
#undef VXM_ARCHIVE_SLOT
  std::string error;
};

// Loaded once; a failure is kept too, so every archive reports the same reason.
const archiveApi& lib() {
  // A local static is initialised once, even when several threads get here together.
  static const archiveApi loaded = [] {
    archiveApi a;
    plat::Library l = plat::openLibrary(kArchiveLibrary);
    if (!l.valid()) {
      a.error = "the archive library could not be loaded: " + l.error;
      return a;
    }
// Problems with a symbol are collected in a.error, which has to be checked before a pointer is
// called.
#define VXM_ARCHIVE_BIND(name) plat::bindSymbol(l, #name, a.name, a.error);
    VXM_ARCHIVE_CALLS(VXM_ARCHIVE_BIND)
#undef VXM_ARCHIVE_BIND
    return a;
  }();
  return loaded;
}

// The fallback text is used when there is no handle, or when libarchive has no message or an empty
// one.
Error archiveError(archive* a, const char* what) {
  const char* s = a ? lib().archive_error_string(a) : nullptr;
  return newError(std::string(s && *s ? s : what));
}

}  // namespace

// The address of this object is given to libarchive as callback data, so it lives on the heap and
// stays put. The Writer is only referenced and must outlive the TarWriter, whose destructor may
// still write.
struct TarWriter::impl {
  Writer& w;
  archive* a = nullptr;
  Error werr;
  bool closed = false;
  explicit impl(Writer& out) : w(out) {}
};

TarWriter::TarWriter(Writer& w, bool gzip) : p_(std::make_unique<impl>(w)) {
  const archiveApi& L = lib();
  if (!L.error.empty()) {
    p_->werr = newError(L.error);
    return;
  }
  p_->a = L.archive_write_new();
  // Format, filter and block size have to be set before the archive is opened.
  L.archive_write_set_format_pax_restricted(p_->a);
  if (gzip) L.archive_write_add_filter_gzip(p_->a);
  // Each block goes to the writer as it is made, never padded out to a tape block.
  L.archive_write_set_bytes_per_block(p_->a, 0);
  // The lambda captures nothing, so that it converts to the plain function pointer libarchive
  // takes; the object comes in through ud.
  auto write = [](archive* a, void* ud, const void* buf, size_t n) -> la_ssize_t {
    auto* self = static_cast<impl*>(ud);
    if (auto err = self->w.write(std::string_view(static_cast<const char*>(buf), n))) {
      if (!self->werr) self->werr = err;
      // The "%s" keeps a percent sign in the error text from being read as a format.
      lib().archive_set_error(a, EIO, "%s", err.text().c_str());
      return -1;
    }
    return static_cast<la_ssize_t>(n);
  };
  L.archive_write_open(p_->a, p_.get(), nullptr, write, nullptr);
}

TarWriter::~TarWriter() {
  if (!p_->a) return;
  // An error at this point is dropped, so a caller who needs to know that the archive is complete
  // must call close() first.
  if (!p_->closed) (void)close();
  lib().archive_write_free(p_->a);
}

Error TarWriter::add(const TarEntry& e) {
  if (!p_->a) return p_->werr;
  const archiveApi& L = lib();
  archive_entry* ent = L.archive_entry_new();
  L.archive_entry_set_pathname(ent, e.name.c_str());
  L.archive_entry_set_mtime(ent, e.mtime, 0);
  // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type: 0100644
  // becomes 0644.
  L.archive_entry_set_perm(ent, e.mode & 07777);
  switch (e.type) {
    case TarType::dir: L.archive_entry_set_filetype(ent, AE_IFDIR); break;
    case TarType::symlink:
      L.archive_entry_set_filetype(ent, AE_IFLNK);
      L.archive_entry_set_symlink(ent, e.link.c_str());
      break;
    // Types other than directory and symlink are written as regular files. The size goes into the
    // header, so it must be known before the first data() call.
    default:
      L.archive_entry_set_filetype(ent, AE_IFREG);
      L.archive_entry_set_size(ent, e.size);
      break;
  }
  int rc = L.archive_write_header(p_->a, ent);
  // libarchive keeps its own copy, so the entry can be freed before the result is looked at, which
  // covers both outcomes.
  L.archive_entry_free(ent);
  if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
    return p_->werr ? p_->werr : archiveError(p_->a, "cannot write the archive");
  return {};
}

Error TarWriter::data(std::string_view bytes) {
  if (!p_->a) return p_->werr;
  while (!bytes.empty()) {
    la_ssize_t n = lib().archive_write_data(p_->a, bytes.data(), bytes.size());
    // Zero counts as a failure too; otherwise the loop would never end once no more bytes are
    // taken.
    if (n <= 0) return p_->werr ? p_->werr : archiveError(p_->a, "cannot write the archive");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Error TarWriter::close() {
  if (!p_->a || p_->closed) return p_->werr;
  // Set before the call, so a close that fails is not tried again by the destructor. Later calls
  // just return werr.
  p_->closed = true;
  if (lib().archive_write_close(p_->a) != ARCHIVE_OK)
    return p_->werr ? p_->werr : archiveError(p_->a, "cannot end the archive");
  return p_->werr;
}

struct TarReader::impl {
  Reader& r;
  archive* a = nullptr;
  // libarchive reads straight from this buffer until it asks for the next piece, so it has to last
  // as long as the handle.
  std::string buf;
  Error rerr;
  explicit impl(Reader& in) : r(in), buf(kReadPiece, '\0') {}
};

TarReader::TarReader(Reader& r) : p_(std::make_unique<impl>(r)) {
  const archiveApi& L = lib();
  if (!L.error.empty()) {
    p_->rerr = newError(L.error);
    return;
  }
  p_->a = L.archive_read_new();
  L.archive_read_support_filter_gzip(p_->a);
  L.archive_read_support_format_tar(p_->a);
  auto read = [](archive* a, void* ud, const void** out) -> la_ssize_t {
    auto* self = static_cast<impl*>(ud);
    auto n = self->r.read(std::span<char>(self->buf.data(), self->buf.size()));
    if (!n) {
      self->rerr = n.error();
      lib().archive_set_error(a, EIO, "%s", n.error().text().c_str());
      return -1;
    }
    *out = self->buf.data();
    // A count of 0 tells libarchive that the input has ended.
    return static_cast<la_ssize_t>(*n);
  };
  L.archive_read_open(p_->a, p_.get(), nullptr, read, nullptr);
}

TarReader::~TarReader() {
  if (p_->a) lib().archive_read_free(p_->a);
}

// An empty optional means the end of the archive, while an error means it could not be read. Data
// of the previous entry that was not read is skipped by libarchive.
Result<std::optional<TarEntry>> TarReader::next() {
  if (!p_->a) return std::unexpected(p_->rerr);
  const archiveApi& L = lib();
  archive_entry* ent = nullptr;
  int rc = L.archive_read_next_header(p_->a, &ent);
  if (rc == ARCHIVE_EOF) return std::optional<TarEntry>();
  if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
    return std::unexpected(p_->rerr ? p_->rerr : archiveError(p_->a, "the archive cannot be read"));
  TarEntry e;
  const char* name = L.archive_entry_pathname(ent);
  e.name = name ? name : "";
  e.size = L.archive_entry_size(ent);
  e.mode = L.archive_entry_perm(ent);
  e.mtime = L.archive_entry_mtime(ent);
  // A hard link is recognised by its target, before the file type is considered, since the type
  // alone could pass it off as a regular file.
  if (L.archive_entry_hardlink(ent)) {
    e.type = TarType::other;
  } else {
    switch (L.archive_entry_filetype(ent)) {
      case AE_IFREG: e.type = TarType::file; break;
      case AE_IFDIR: e.type = TarType::dir; break;
      case AE_IFLNK: {
        e.type = TarType::symlink;
        const char* l = L.archive_entry_symlink(ent);
        e.link = l ? l : "";
        break;
      }
      default: e.type = TarType::other; break;
    }
  }
  return std::optional<TarEntry>(std::move(e));
}

// Returns 0 at the end of the current entry's data; next() then moves on to the following entry.
Result<size_t> TarReader::read(std::span<char> buf) {
  if (!p_->a) return std::unexpected(p_->rerr);
  la_ssize_t n = lib().archive_read_data(p_->a, buf.data(), buf.size());
  if (n < 0) return std::unexpected(p_->rerr ? p_->rerr : archiveError(p_->a, "the archive cannot be read"));
  return static_cast<size_t>(n);
}

}  // namespace base

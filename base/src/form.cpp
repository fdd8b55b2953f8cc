/*
 * Writes multipart/form-data bodies and reads them back into parts. Both ways of writing choose a
 * boundary with boundaryFor and build the text around the data with linesAround, so they share one
 * layout. formBody copies everything into one string and empties the parts as it goes, while
 * FormPieces keeps views into the caller's file data, which must stay in place as long as the
 * pieces are used. formParse takes the boundary from the content type and walks the body from one
 * boundary to the next.
 */
#include "base/form.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/text.h"

namespace base {

namespace {

// The form of a quoted name that browsers send: the three bytes that could end the quotes or
// the header become percent escapes.
std::string quotedName(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (char ch : s) {
    if (ch == '"') out += "%22";
    else if (ch == '\r') out += "%0D";
    else if (ch == '\n') out += "%0A";
    else out += ch;
  }
  out += '"';
  return out;
}

// Undoes the three escapes quotedName writes and leaves any other percent sign alone, so "a%22b"
// becomes a"b while "100%" and "%41" stay as they are.
std::string unquoteName(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%' && i + 2 < s.size()) {
      std::string_view h = s.substr(i + 1, 2);
      if (h == "22") {
        out += '"';
        // Two steps here and one by the loop pass the whole escape.
        i += 2;
        continue;
      }
      if (equalFold(h, "0D")) {
        out += '\r';
        i += 2;
        continue;
      }
      if (equalFold(h, "0A")) {
        out += '\n';
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::string oneLine(std::string_view s) {
  // With no line break the cut is npos and the whole string is kept; otherwise the rest is
  // dropped, so a content type cannot add a header line of its own.
  size_t cut = s.find_first_of("\r\n");
  return std::string(s.substr(0, cut));
}

// The value of `key` among the "; key=value" parameters of a header value, quotes taken off.
bool paramOf(std::string_view header, std::string_view key, std::string& out) {
  size_t i = 0;
  while (i < header.size()) {
    // The text before the first semicolon is the header's main value and is passed over. When no
    // parameter matches, `out` is left as it was.
    size_t semi = header.find(';', i);
    if (semi == std::string_view::npos) return false;
    i = semi + 1;
    while (i < header.size() && (header[i] == ' ' || header[i] == '\t')) i++;
    size_t eq = header.find('=', i);
    if (eq == std::string_view::npos) return false;
    std::string_view k = trimSpace(header.substr(i, eq - i));
    size_t v = eq + 1;
    std::string value;
    if (v < header.size() && header[v] == '"') {
      size_t close = header.find('"', v + 1);
      if (close == std::string_view::npos) return false;
      value = std::string(header.substr(v + 1, close - v - 1));
      // Going on behind the closing quote keeps a semicolon inside quotes from counting as a
      // separator, as in name="a;b"; filename="c".
      i = close + 1;
    } else {
      size_t end = header.find(';', v);
      value =
          std::string(trimSpace(header.substr(v, end == std::string_view::npos ? std::string_view::npos : end - v)));
      // The position stays on the semicolon, because the next round looks for it to find the next
      // parameter.
      i = end == std::string_view::npos ? header.size() : end;
    }
    if (equalFold(k, key)) {
      out = std::move(value);
      return true;
    }
  }
  return false;
}

}  // namespace

FormPart formField(std::string name, std::string value) {
  FormPart p;
  p.name = std::move(name);
  p.data = std::move(value);
  return p;
}

FormPart formFile(std::string name, std::string filename, std::string contentType, std::string data) {
  FormPart p;
  p.name = std::move(name);
  p.filename = std::move(filename);
  p.contentType = std::move(contentType);
  p.data = std::move(data);
  // Set outright, so a file with an empty name is still written with a filename parameter.
  p.isFile = true;
  return p;
}

namespace {

// One part as the body writes it; `file` says whether it carries a file name and a type.
struct partRef {
  // Views into the caller's parts; they hold only while those strings are neither changed nor
  // moved.
  std::string_view name, filename, contentType, data;
  bool file;
};

// A boundary that occurs in no part's data.
std::string boundaryFor(std::span<const partRef> parts) {
  // Only the data are searched. Line breaks are kept out of the header lines, and formParse takes
  // a boundary only at the very start of the body or after a line break.
  for (;;) {
    std::string boundary = "vxmform" + randomHex(16);
    bool clash = false;
    for (const auto& p : parts)
      if (p.data.find(boundary) != std::string_view::npos) clash = true;
    if (!clash) return boundary;
  }
}

// The lines before each part's data (the first one's, then each one's with the line break
// that ends the part before it), and last the closing boundary: the body is lines[0], data[0],
// lines[1], data[1], ..., lines[n].
std::vector<std::string> linesAround(std::span<const partRef> parts, const std::string& boundary) {
  std::vector<std::string> lines;
  lines.reserve(parts.size() + 1);
  for (size_t i = 0; i < parts.size(); i++) {
    const partRef& p = parts[i];
    // The line break before a boundary belongs to the boundary, not to the data it follows; the
    // first part has nothing before it.
    std::string l = i ? "\r\n" : "";
    l += "--" + boundary + "\r\n";
    l += "Content-Disposition: form-data; name=" + quotedName(p.name);
    if (p.file) {
      l += "; filename=" + quotedName(p.filename) + "\r\n";
      std::string type = oneLine(p.contentType);
      l += "Content-Type: " + (type.empty() ? std::string("application/octet-stream") : type) + "\r\n";
    } else {
      l += "\r\n";
    }
    l += "\r\n";
    lines.push_back(std::move(l));
  }
  // There is always one more entry than there are parts, which both callers rely on. A form
  // without parts is just the closing boundary, with no line break ahead of it.
  lines.push_back((parts.empty() ? "--" : "\r\n--") + boundary + "--\r\n");
  return lines;
}

}  // namespace

FormBody formBody(std::vector<FormPart>& parts) {
  std::vector<partRef> refs;
  refs.reserve(parts.size());
  // A part with a file name is written as a file even when isFile is not set.
  for (const auto& p : parts)
    refs.push_back({p.name, p.filename, p.contentType, p.data, p.isFile || !p.filename.empty()});
  const std::string boundary = boundaryFor(refs);
  const std::vector<std::string> lines = linesAround(refs, boundary);
  // The exact size is reserved, so the body does not grow and copy itself while it is filled.
  size_t size = 0;
  for (const auto& l : lines) size += l.size();
  for (const auto& p : parts) size += p.data.size();
  FormBody out;
  out.contentType = "multipart/form-data; boundary=" + boundary;
  out.body.reserve(size);
  for (size_t i = 0; i < parts.size(); i++) {
    out.body += lines[i];
    out.body += parts[i].data;
    // Swapping with an empty string gives the memory back at once, which clear() need not do. The
    // views in `refs` are stale from here on and are not read again.
    std::string().swap(parts[i].data);
  }
  out.body += lines.back();
  return out;
}

FormPieces::FormPieces(std::span<const FormFileRef> files) {
  std::vector<partRef> refs;
  refs.reserve(files.size());
  for (const auto& f : files) refs.push_back({f.name, f.filename, f.contentType, f.data, true});
  const std::string boundary = boundaryFor(refs);
  contentType_ = "multipart/form-data; boundary=" + boundary;
  // Made whole before any view is taken: the vector does not move its strings afterwards.
  lines_ = linesAround(refs, boundary);
  // At most one piece of lines and one of data for each file, and the closing boundary.
  pieces_.reserve(2 * files.size() + 1);
  for (size_t i = 0; i < files.size(); i++) {
    pieces_.push_back(lines_[i]);
    // An empty file adds no piece; its header lines followed by the next boundary already make a
    // part of no bytes.
    if (!files[i].data.empty()) pieces_.push_back(files[i].data);
  }
  pieces_.push_back(lines_.back());
  for (auto p : pieces_) size_ += p.size();
}

Result<std::vector<FormPart>> formParse(std::string_view contentType, std::string_view body, size_t maxParts) {
  size_t semi = contentType.find(';');
  if (!equalFold(trimSpace(contentType.substr(0, semi)), "multipart/form-data"))
    return std::unexpected(newError("not a multipart/form-data body"));
  std::string boundary;
  if (!paramOf(contentType, "boundary", boundary) || boundary.empty() || boundary.size() > 200)
    return std::unexpected(newError("the form names no boundary"));
  const std::string dash = "--" + boundary;
  // The line break is part of the delimiter, so "1\r\n--x" yields the data "1".
  const std::string delim = "\r\n" + dash;
  std::vector<FormPart> parts;
  // The first boundary may stand at the very start, without the line break before it.
  size_t at;
  if (body.substr(0, dash.size()) == dash) at = dash.size();
  else {
    size_t f = body.find(delim);
    if (f == std::string_view::npos) return std::unexpected(newError("the form has no boundary line"));
    at = f + delim.size();
  }
  for (;;) {
    // Two dashes right behind a boundary close the form; whatever follows them is ignored.
    if (body.substr(at, 2) == "--") return parts;
    size_t eol = body.find("\r\n", at);
    if (eol == std::string_view::npos) return std::unexpected(newError("the form ends inside a boundary line"));
    // The search starts at the line break that ends the boundary line, not after it. In
    // "--x\r\n\r\n2" the empty line is then found at eol itself, and the data start four bytes on,
    // at the "2".
    size_t hend = body.find("\r\n\r\n", eol);
    if (hend == std::string_view::npos) return std::unexpected(newError("the form ends inside a part's headers"));
    // A part without headers has its empty line right after the boundary line.
    std::string_view headers = hend == eol ? std::string_view() : body.substr(eol + 2, hend - eol - 2);
    size_t dstart = hend + 4;
    // Searching from the first data byte lets an empty part match at once, with dend equal to
    // dstart.
    size_t dend = body.find(delim, dstart);
    if (dend == std::string_view::npos) return std::unexpected(newError("the form ends inside a part"));
    // Checked before the part is added: maxParts parts pass and one more fails the whole form.
    if (parts.size() >= maxParts) return std::unexpected(newError("the form has too many parts"));
    FormPart p;
    size_t hi = 0;
    while (hi <= headers.size()) {
      size_t le = headers.find("\r\n", hi);
      std::string_view line = headers.substr(hi, le == std::string_view::npos ? std::string_view::npos : le - hi);
      size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string_view key = trimSpace(line.substr(0, colon));
        std::string_view value = trimSpace(line.substr(colon + 1));
        if (equalFold(key, "Content-Disposition")) {
          std::string v;
          if (paramOf(value, "name", v)) p.name = unquoteName(v);
          // The parameter's presence alone marks a file, even when the name in it is empty.
          if (paramOf(value, "filename", v)) {
            p.filename = unquoteName(v);
            p.isFile = true;
          }
        } else if (equalFold(key, "Content-Type")) {
          p.contentType = std::string(value);
        }
      }
      if (le == std::string_view::npos) break;
      hi = le + 2;
    }
    p.data = std::string(body.substr(dstart, dend - dstart));
    parts.push_back(std::move(p));
    at = dend + delim.size();
  }
}

}  // namespace base

// multipart/form-data bodies: the form uploads the clients send over `httpDo`, and the reading
// of one for whoever receives it.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

/// One part of a form: a plain field, or a file when `filename` is set.
struct FormPart {
  std::string name;
  std::string filename;     ///< a file part's name as sent; empty for a field
  std::string contentType;  ///< a file part's type; empty sends "application/octet-stream"
  std::string data;
  bool isFile = false;
};

/// A field of the form.
FormPart formField(std::string name, std::string value);
/// A file of the form.
FormPart formFile(std::string name, std::string filename, std::string contentType, std::string data);

/// A whole body and the Content-Type that names its boundary.
struct FormBody {
  std::string contentType;  ///< "multipart/form-data; boundary=..."
  std::string body;
};

/// The body of the parts in order. The boundary is random and occurs in no part; names and
/// file names have '"', CR and LF written as %22, %0D and %0A, and a part's type is cut at any
/// line break, so no value can add a header or a part. The parts' data are moved out.
FormBody formBody(std::vector<FormPart>& parts);

/// A file of the form whose bytes stay where the caller holds them.
struct FormFileRef {
  std::string_view name;
  std::string_view filename;
  std::string_view contentType;  ///< empty sends "application/octet-stream"
  std::string_view data;
};

/// The body `formBody` would make of these files, as pieces to send one after another: the
/// lines around the files are held here, the files' bytes where the caller holds them, so a
/// form of many large files is never copied into one string. The pieces point into this object,
/// which therefore stays where it was made (it is neither copied nor moved), and into the
/// files' data, which must outlive it.
class FormPieces {
 public:
  explicit FormPieces(std::span<const FormFileRef> files);
  FormPieces(const FormPieces&) = delete;
  FormPieces& operator=(const FormPieces&) = delete;

  const std::string& contentType() const { return contentType_; }
  const std::vector<std::string_view>& pieces() const { return pieces_; }
  /// The bytes of all the pieces.
  size_t size() const { return size_; }

 private:
  std::string contentType_;
  std::vector<std::string> lines_;
  std::vector<std::string_view> pieces_;
  size_t size_ = 0;
};

/// The parts of a body sent with the Content-Type `contentType`: an error for another type, no
/// boundary, or a body that does not end with the closing boundary. At most `maxParts` parts.
Result<std::vector<FormPart>> formParse(std::string_view contentType, std::string_view body, size_t maxParts = 1000);

}  // namespace base

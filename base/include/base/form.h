// multipart/form-data bodies: the form uploads the clients send over `httpDo`, and the reading
// of one for whoever receives it.
#pragma once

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

/// The parts of a body sent with the Content-Type `contentType`: an error for another type, no
/// boundary, or a body that does not end with the closing boundary. At most `maxParts` parts.
Result<std::vector<FormPart>> formParse(std::string_view contentType, std::string_view body, size_t maxParts = 1000);

}  // namespace base

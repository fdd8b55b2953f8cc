// The one exit-code table of vxm, the error types that choose a code, and the JSON error
// object every "--json" command prints.
#pragma once

#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/io.h"

namespace vxm {

struct client;

/// One row of the exit-code table.
struct exitCodeRow {
  int code;
  const char* slug;
  const char* text;
};
/// The table in its printed order (12 rows).
const std::vector<exitCodeRow>& exitCodeTable();
/// The slug of a table code ("failed" for a code not in the table).
std::string slugFor(int code);

/// An error that chooses its exit code; its text is the inner error's.
class codedError : public base::WrapNode {
 public:
  codedError(int code, std::string slug, bool retryable, base::Error err)
      : base::WrapNode(std::move(err)), code(code), slug(std::move(slug)), retryable(retryable) {}
  int code;
  std::string slug;
  bool retryable;
};

/// A remote program's own exit status, passed through as the process's exit code.
class exitError : public base::ErrorNode {
 public:
  explicit exitError(int code) : code(code) {}
  std::string text() const override { return "exit status " + std::to_string(code); }
  int code;
};

/// Marks an error whose JSON error object already went to stdout.
class jsonSaid : public base::WrapNode {
 public:
  using base::WrapNode::WrapNode;
};

/// A service reply whose status is not 2xx.
class apiError : public base::ErrorNode {
 public:
  int Status = 0;
  std::string Code;     ///< "error"
  std::string Message;  ///< "message"
  int Interval = 0;     ///< "interval", seconds
  std::string Ended;    ///< "ended"
  std::string text() const override;
};

/// Makes a codedError around `err`.
base::Error coded(int code, base::Error err, bool retryable = false);

/// A usage error (exit 2, "usage") with an fmt-formatted text; Error arguments are wrapped.
template <class... Args>
base::Error errUsage(fmt::format_string<Args...> f, Args&&... args) {
  return coded(2, base::errorf(f, std::forward<Args>(args)...));
}

/// The exit code and slug of an error (0 "ok" for none).
std::pair<int, std::string> exitCodeOf(const base::Error& err);

/// {"v":1,"error":{"code","exit_code","message","retryable"}} for the error.
nlohmann::json jsonErrorObj(const base::Error& err);
/// Writes the JSON error object and a newline; write failures are ignored.
void writeJSONError(base::Writer& w, const base::Error& err);
/// With `on` and an error: writes the JSON error object to the client's stdout and marks the
/// error as said (once; an already marked error is returned unchanged).
base::Error jsonOr(client& c, bool on, const base::Error& err);

/// Indented JSON and a newline, in one write.
base::Error printJSON(base::Writer& w, const nlohmann::json& v);
base::Error printJSON(base::Writer& w, const nlohmann::ordered_json& v);
/// Compact JSON and a newline, in one write.
base::Error writeJSON(base::Writer& w, const nlohmann::json& v);
base::Error writeJSON(base::Writer& w, const nlohmann::ordered_json& v);

/// `vxm help exit-codes`.
std::string exitCodesText();

}  // namespace vxm

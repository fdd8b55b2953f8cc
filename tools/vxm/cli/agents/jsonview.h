// A quick read-only view of one JSON text: the transcript reader walks megabytes of lines and
// wants only a handful of fields of each, so a line is checked and indexed over its own bytes,
// and strings are unescaped only when one is asked for. It takes and refuses exactly the texts
// base::jsonParse takes and refuses, and a duplicated key reads as its last value, as there.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vxm {

class jsonDoc;

/// One value of a jsonDoc, or none (a missing member; every test on it is false).
class jsonView {
 public:
  jsonView() = default;

  bool exists() const { return doc_ != nullptr; }
  bool isNull() const;
  bool isObject() const;
  bool isArray() const;
  bool isString() const;
  bool isBool() const;
  bool isNumber() const;

  /// The last member named `key` of an object; none for anything else.
  jsonView operator[](std::string_view key) const;
  /// The string's text, unescaped; empty for anything else.
  std::string str() const;
  /// A boolean's value; false for anything else.
  bool boolean() const;
  /// A number's value; 0 for anything else.
  double number() const;
  /// The same value as a nlohmann value (null when none).
  nlohmann::json json() const;

  /// The elements of an array (none for anything else), in order.
  class iterator {
   public:
    jsonView operator*() const { return jsonView(doc_, at_); }
    iterator& operator++();
    bool operator!=(const iterator& o) const { return at_ != o.at_; }

   private:
    friend class jsonView;
    iterator(const jsonDoc* d, uint32_t at) : doc_(d), at_(at) {}
    const jsonDoc* doc_;
    uint32_t at_;
  };
  iterator begin() const;
  iterator end() const;

 private:
  friend class jsonDoc;
  jsonView(const jsonDoc* d, uint32_t at) : doc_(d), at_(at) {}
  const jsonDoc* doc_ = nullptr;
  uint32_t at_ = 0;
};

/// One parsed JSON text. The text must outlive the document; parsing again reuses the storage.
class jsonDoc {
 public:
  /// Reads `text`; false when it is not exactly one JSON value (then root() is none).
  bool parse(std::string_view text);
  jsonView root() const { return ok_ ? jsonView(this, 0) : jsonView(); }

  enum class kind : uint8_t { null, boolFalse, boolTrue, number, string, array, object };
  struct node {
    kind k;
    bool escaped;       ///< a string holding backslash escapes
    uint32_t end;       ///< the index after this value and everything inside it
    uint32_t off, len;  ///< a string's bytes between its quotes, a number's bytes
  };

 private:
  friend class jsonView;
  bool value(size_t& p, int depth);
  bool string(size_t& p, node& n);
  bool number(size_t& p, node& n);
  std::string text(const node& n) const;

  std::string_view text_;
  std::vector<node> nodes_;
  bool ok_ = false;
};

}  // namespace vxm

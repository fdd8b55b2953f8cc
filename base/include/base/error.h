// Errors as values: an Error is either empty (no error) or a shared, immutable node with a
// text and the errors it wraps. Typed lookup (`as<T>`) and sentinel identity (`is`) walk the
// chain outermost first, depth first over several causes, like Go's errors.As and errors.Is.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace base {

class Error;

/// One link of an error chain. Subclass it for errors that carry fields (an HTTP status, an
/// exit code); `text` is what people read, `causes` what the error wraps.
class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  virtual std::string text() const = 0;
  virtual std::vector<Error> causes() const;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

  /// True when this holds an error.
  explicit operator bool() const { return node_ != nullptr; }
  /// The error's text; empty for no error.
  std::string text() const { return node_ ? node_->text() : std::string(); }
  const ErrorNode* node() const { return node_.get(); }
  /// The errors this one wraps directly.
  std::vector<Error> causes() const { return node_ ? node_->causes() : std::vector<Error>{}; }

  /// Same node: sentinel identity, not equal texts.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  std::shared_ptr<const ErrorNode> node_;
};

template <class T>
using Result = std::expected<T, Error>;

/// An error with a fixed text and no cause (a sentinel when kept in a constant).
Error newError(std::string text);
/// An error with the given text wrapping `causes` (Go's %w, several allowed).
Error wrapError(std::string text, std::vector<Error> causes);

/// Makes an error of a node type: `makeError<apiError>(status, code, ...)`.
template <class T, class... Args>
Error makeError(Args&&... args) {
  return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

namespace detail {
template <class A>
void collectCause(std::vector<Error>& out, const A& a) {
  if constexpr (std::is_same_v<std::decay_t<A>, Error>) {
    if (a) out.push_back(a);
  }
}
}  // namespace detail

/// fmt-formatted error text; every Error among the arguments is printed as its text and
/// becomes a cause (Go's %w). For the text alone without wrapping, pass `err.text()`.
template <class... Args>
Error errorf(fmt::format_string<Args...> f, Args&&... args) {
  std::vector<Error> causes;
  (detail::collectCause(causes, args), ...);
  std::string text = fmt::format(f, std::forward<Args>(args)...);
  return wrapError(std::move(text), std::move(causes));
}

/// Visits the chain outermost first, depth first; stops when `fn` returns true.
template <class Fn>
bool walkChain(const Error& e, Fn&& fn) {
  if (!e) return false;
  if (fn(e)) return true;
  for (const Error& c : e.causes())
    if (walkChain(c, fn)) return true;
  return false;
}

/// The first node of type T in the chain (outermost first), or null.
template <class T>
const T* as(const Error& e) {
  const T* found = nullptr;
  walkChain(e, [&](const Error& x) {
    found = dynamic_cast<const T*>(x.node());
    return found != nullptr;
  });
  return found;
}

/// True when `target` (a sentinel) is this error or anywhere in its chain.
bool is(const Error& e, const Error& target);

/// An error node that wraps exactly one cause and keeps its text; the base of marker types.
class WrapNode : public ErrorNode {
 public:
  explicit WrapNode(Error inner) : inner_(std::move(inner)) {}
  std::string text() const override { return inner_.text(); }
  std::vector<Error> causes() const override { return {inner_}; }
  const Error& inner() const { return inner_; }

 private:
  Error inner_;
};

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  auto format(const base::Error& e, fmt::format_context& ctx) const {
    std::string t = e.text();
    return fmt::formatter<std::string_view>::format(t, ctx);
  }
};

/*
 * Builds errors as nodes holding a text and their causes, and searches that tree for a given
 * error.
 */
#include "base/error.h"

namespace base {

std::vector<Error> ErrorNode::causes() const { return {}; }

namespace {
class TextNode final : public ErrorNode {
 public:
  TextNode(std::string text, std::vector<Error> causes) : text_(std::move(text)), causes_(std::move(causes)) {}
  std::string text() const override { return text_; }
  std::vector<Error> causes() const override { return causes_; }

 private:
  std::string text_;
  std::vector<Error> causes_;
};
}  // namespace

Error newError(std::string text) { return makeError<TextNode>(std::move(text), std::vector<Error>{}); }

Error wrapError(std::string text, std::vector<Error> causes) {
  return makeError<TextNode>(std::move(text), std::move(causes));
}

bool is(const Error& e, const Error& target) {
  // An empty target asks whether e is empty too. Otherwise nodes are compared by identity, so
  // equal texts do not match.
  if (!target) return !e;
  return walkChain(e, [&](const Error& x) { return x == target; });
}

}  // namespace base

/*
 * Builds and searches error chains that carry short text codes. A wrapper shows only its code as
 * message but exposes code and cause as children, so the lookups, which walk the chain through
 * base, still reach both.
 */
#include "failure/failure.h"

#include <memory>

namespace tavmin::failure {

namespace {

class CodedWrapper final : public base::ErrorNode {
 public:
  CodedWrapper(const Code& code, base::Error cause) : code_(code.error()), cause_(std::move(cause)) {}
  std::string Message() const override { return code_.Message(); }
  // The code comes first so that a depth-first search meets it before any code inside the cause.
  std::vector<base::Error> Unwrapped() const override { return {code_, cause_}; }

 private:
  base::Error code_;
  base::Error cause_;
};

}  // namespace

base::Error Code::error() const {
  if (text_.empty()) return base::Error();
  return base::Error(std::make_shared<CodeError>(text_));
}

bool CodeError::Matches(const base::ErrorNode& target) const {
  if (this == &target) return true;
  // A node of another type never matches, even when its message is the same text.
  auto* other = dynamic_cast<const CodeError*>(&target);
  return other != nullptr && other->text_ == text_;
}

base::Error Wrap(const Code& code, base::Error cause) {
  return base::Error(std::make_shared<CodedWrapper>(code, std::move(cause)));
}

Code Of(const base::Error& err) {
  if (const auto* node = base::As<CodeError>(err)) return Code(node->text());
  return Code();
}

bool Is(const base::Error& err, const Code& code) {
  if (code.empty()) return err.ok();
  return base::Is(err, code.error());
}

base::Error AccessFailed(std::string code) {
  return base::Error(std::make_shared<ErrAccessFailed>(std::move(code)));
}

std::optional<std::string> NativeFailureCode(const base::Error& err) {
  const base::ErrorNode* node = base::detail::FindNode(
      err, [](const base::ErrorNode& n, const void*) { return dynamic_cast<const NativeFailure*>(&n) != nullptr; },
      nullptr);
  if (node == nullptr) return std::nullopt;
  // NativeFailure does not derive from ErrorNode, so this is a cross-cast; the predicate above has
  // already shown that it succeeds.
  return dynamic_cast<const NativeFailure*>(node)->NativeFailureCode();
}

}  // namespace tavmin::failure

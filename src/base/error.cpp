/*
 * Builds errors as trees of immutable nodes and searches them. The constructors treat success
 * specially, so wrapping or joining successes never produces a failure, and the node kinds differ
 * in the text they compose and in what they list as wrapped. Is, IsErrno and the header's As all
 * go through FindNode, which walks the tree depth first and returns the first node its predicate
 * accepts.
 */
#include "base/error.h"

#include <cstring>

namespace tavmin::base {

std::vector<Error> ErrorNode::Unwrapped() const { return {}; }

namespace {

class TextError final : public ErrorNode {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }

 private:
  std::string text_;
};

// Lists outer before cause, so a search goes through everything under outer first, and both can be
// matched.
class WrapError final : public ErrorNode {
 public:
  WrapError(Error outer, Error cause) : outer_(std::move(outer)), cause_(std::move(cause)) {}
  std::string Message() const override { return outer_.Message() + ": " + cause_.Message(); }
  std::vector<Error> Unwrapped() const override { return {outer_, cause_}; }

 private:
  Error outer_;
  Error cause_;
};

// The context is plain text rather than an error, so only the cause can be matched.
class AnnotatedError final : public ErrorNode {
 public:
  AnnotatedError(std::string context, Error cause) : context_(std::move(context)), cause_(std::move(cause)) {}
  std::string Message() const override { return context_ + ": " + cause_.Message(); }
  std::vector<Error> Unwrapped() const override { return {cause_}; }

 private:
  std::string context_;
  Error cause_;
};

class JoinError final : public ErrorNode {
 public:
  explicit JoinError(std::vector<Error> errors) : errors_(std::move(errors)) {}
  std::string Message() const override {
    std::string out;
    for (const auto& e : errors_) {
      if (!out.empty()) out += '\n';
      out += e.Message();
    }
    return out;
  }
  std::vector<Error> Unwrapped() const override { return errors_; }

 private:
  std::vector<Error> errors_;
};

// Depth-first walk; the depth bound keeps a pathological chain from exhausting the stack.
const ErrorNode* Walk(const Error& err, bool (*pred)(const ErrorNode&, const void*), const void* arg,
                      int depth) {
  const ErrorNode* node = err.node();
  // An empty error has no node and matches nothing. The root is depth 0, so nodes down to depth
  // 256 are examined and anything deeper counts as not found.
  if (node == nullptr || depth > 256) return nullptr;
  if (pred(*node, arg)) return node;
  // The vector is a temporary copy, but its errors share nodes that the parent node also holds, so
  // a found pointer stays valid after the loop for as long as the caller keeps the root error.
  for (const Error& inner : node->Unwrapped()) {
    if (const ErrorNode* found = Walk(inner, pred, arg, depth + 1)) return found;
  }
  return nullptr;
}

}  // namespace

Error New(std::string text) { return Error(std::make_shared<TextError>(std::move(text))); }

// With one side a success the other is returned unchanged, with no extra node; two successes give
// success.
Error Wrap(Error outer, Error cause) {
  if (cause.ok()) return outer;
  if (outer.ok()) return cause;
  return Error(std::make_shared<WrapError>(std::move(outer), std::move(cause)));
}

Error Annotate(std::string_view context, Error cause) {
  if (cause.ok()) return cause;
  return Error(std::make_shared<AnnotatedError>(std::string(context), std::move(cause)));
}

Error NotePath(std::string path, Error cause) {
  if (cause.ok()) return cause;
  return Error(std::make_shared<PathNote>(std::move(path), std::move(cause)));
}

Error Join(std::vector<Error> errors) {
  // Dropping successes first keeps them from adding empty lines to the message. A single remaining
  // failure still gets a join node, whose text equals its own.
  std::erase_if(errors, [](const Error& e) { return e.ok(); });
  if (errors.empty()) return Error();
  return Error(std::make_shared<JoinError>(std::move(errors)));
}

std::string SystemError::Message() const {
  std::string out = op_;
  // The space goes in only after an operation: "open" and "/x" give "open /x", while a path alone
  // gives "/x".
  if (!path_.empty()) out += (out.empty() ? "" : " ") + path_;
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(errnum_, buf, sizeof buf);
  if (!out.empty()) out += ": ";
  out += text;
  return out;
}

Error Errno(int errnum, std::string op, std::string path) {
  return Error(std::make_shared<SystemError>(errnum, std::move(op), std::move(path)));
}

// Matching is by identity, so every call must return the same node. The local static is built on
// first use, which also makes it usable while other files' globals are being initialized.
const Error& Canceled() {
  static const Error err = New("context canceled");
  return err;
}

const Error& DeadlineExceeded() {
  static const Error err = New("context deadline exceeded");
  return err;
}

namespace detail {
const ErrorNode* FindNode(const Error& err, bool (*pred)(const ErrorNode&, const void*), const void* arg) {
  return Walk(err, pred, arg, 0);
}
}  // namespace detail

bool Is(const Error& err, const Error& target) {
  // A success target has no node to search for, so it matches only a success.
  if (target.ok()) return err.ok();
  return detail::FindNode(
             err, [](const ErrorNode& n, const void* t) { return n.Matches(*static_cast<const ErrorNode*>(t)); },
             target.node()) != nullptr;
}

bool IsErrno(const Error& err, int errnum) {
  return detail::FindNode(
             err,
             [](const ErrorNode& n, const void* e) {
               auto* sys = dynamic_cast<const SystemError*>(&n);
               return sys != nullptr && sys->errnum() == *static_cast<const int*>(e);
             },
             &errnum) != nullptr;
}

}  // namespace tavmin::base

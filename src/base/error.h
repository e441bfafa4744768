#pragma once
// Errors are values. An empty Error means success; otherwise it points at an immutable node
// that is shared by every copy. Nodes wrap other errors, and Is/As walk those chains the way
// callers expect: depth first, in the order each node lists what it wraps.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavmin::base {

class Error;

class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  virtual std::string Message() const = 0;
  // The errors this node wraps, in the order matching walks them. They must be members of the
  // node (not made on the fly): a walk hands out pointers into them.
  virtual std::vector<Error> Unwrapped() const;
  // Whether this node stands for target. Nodes are identities unless a kind compares by value.
  virtual bool Matches(const ErrorNode& target) const { return this == &target; }
};

class [[nodiscard]] Error {
 public:
  Error() noexcept = default;
  explicit Error(std::shared_ptr<const ErrorNode> node) noexcept : node_(std::move(node)) {}

  bool ok() const noexcept { return node_ == nullptr; }
  // True for a failure, so that `if (err)` reads as "if it failed".
  explicit operator bool() const noexcept { return node_ != nullptr; }

  std::string Message() const { return node_ ? node_->Message() : std::string(); }
  const ErrorNode* node() const noexcept { return node_.get(); }

 private:
  std::shared_ptr<const ErrorNode> node_;
};

// A new error with a fixed text. Kept in a constant it is a sentinel, matched by identity.
Error New(std::string text);

// "outer: cause"; matches both outer and cause.
Error Wrap(Error outer, Error cause);

// "context: cause"; matches cause. Adds where a failure happened without hiding what it was.
Error Annotate(std::string_view context, Error cause);

// cause, with the path it concerns kept beside it rather than in its text: the message is the
// cause's own (a text others match byte for byte stays exact), Is finds the cause, and a log line
// reads the path through As<PathNote>.
Error NotePath(std::string path, Error cause);

// Joins independent failures of one operation; successes are skipped and the join of none is
// success. The message lists each failure on its own line; the join matches each of them.
Error Join(std::vector<Error> errors);

class PathNote final : public ErrorNode {
 public:
  PathNote(std::string path, Error cause) : path_(std::move(path)), cause_(std::move(cause)) {}
  std::string Message() const override { return cause_.Message(); }
  std::vector<Error> Unwrapped() const override { return {cause_}; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  Error cause_;
};

// A failed system call: "op path: strerror(errnum)" (path left out when empty); with neither op
// nor path, the system's text alone.
class SystemError final : public ErrorNode {
 public:
  SystemError(int errnum, std::string op, std::string path)
      : errnum_(errnum), op_(std::move(op)), path_(std::move(path)) {}
  std::string Message() const override;
  int errnum() const { return errnum_; }
  const std::string& op() const { return op_; }
  const std::string& path() const { return path_; }

 private:
  int errnum_;
  std::string op_;
  std::string path_;
};

Error Errno(int errnum, std::string op, std::string path = {});

// The context errors.
const Error& Canceled();          // "context canceled"
const Error& DeadlineExceeded();  // "context deadline exceeded"

bool Is(const Error& err, const Error& target);

// The first node of type T in err's chain, or null.
template <class T>
const T* As(const Error& err);

// Whether err's chain holds a SystemError with this errno.
bool IsErrno(const Error& err, int errnum);

namespace detail {
const ErrorNode* FindNode(const Error& err, bool (*pred)(const ErrorNode&, const void*), const void* arg);
}  // namespace detail

template <class T>
const T* As(const Error& err) {
  const ErrorNode* found = detail::FindNode(
      err, [](const ErrorNode& n, const void*) { return dynamic_cast<const T*>(&n) != nullptr; }, nullptr);
  return dynamic_cast<const T*>(found);
}

}  // namespace tavmin::base

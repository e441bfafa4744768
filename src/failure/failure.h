#pragma once
// Failure codes: a failure that leaves a process or is stored is a short snake_case code whose
// text is the whole message. A code can be attached to a lower-level cause without hiding either.

#include <compare>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavmin::failure {

// A snake_case code. Converted to an error it is itself the error; codes compare by text.
class Code {
 public:
  Code() = default;
  explicit Code(std::string text) : text_(std::move(text)) {}

  const std::string& text() const { return text_; }
  bool empty() const { return text_.empty(); }

  // The error whose message is exactly the code; the empty code is success.
  base::Error error() const;
  operator base::Error() const { return error(); }  // NOLINT(google-explicit-constructor)

  friend bool operator==(const Code&, const Code&) = default;
  friend auto operator<=>(const Code&, const Code&) = default;

 private:
  std::string text_;
};

// The error node of a code, for callers that inspect chains with base::As.
class CodeError final : public base::ErrorNode {
 public:
  explicit CodeError(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }
  bool Matches(const base::ErrorNode& target) const override;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// A coded wrapper: its message is the code alone; it wraps the code first and the cause second.
base::Error Wrap(const Code& code, base::Error cause);

// The first code met walking err depth first; the empty code when there is none.
Code Of(const base::Error& err);

// Whether err is code or wraps it.
bool Is(const base::Error& err, const Code& code);

// Errors that name the helper's failure code for a native step; the engine reads it to name the
// cause of a failed apply, settle or verify.
class NativeFailure {
 public:
  virtual ~NativeFailure() = default;
  virtual std::string NativeFailureCode() const = 0;
};

// Returned by the privileged account-access client when the helper answers with a failure code.
class ErrAccessFailed final : public base::ErrorNode, public NativeFailure {
 public:
  explicit ErrAccessFailed(std::string code) : code_(std::move(code)) {}
  std::string Message() const override { return code_; }
  std::string NativeFailureCode() const override { return code_; }
  const std::string& code() const { return code_; }

 private:
  std::string code_;
};

base::Error AccessFailed(std::string code);

// The native failure code found anywhere in err's chain, if any.
std::optional<std::string> NativeFailureCode(const base::Error& err);

}  // namespace tavmin::failure

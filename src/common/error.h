// Error values.
//
// Every operation in QOR-99 that can fail returns `Result<T>`: the value, or an
// `Error` that carries a human-readable message. A failing step that calls
// another wraps the cause behind a prefix of its own ("salt derivation failed:
// <cause>"), so the final text reads from the outermost step to the root cause.
// A system error code, when the root cause has one, travels along with every
// wrapping so that callers can still test for it (for example "file not found").
//
// Errors are plain values; they may be copied and passed between threads.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace qor99 {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, std::error_code code = {})
      : message_(std::move(message)), code_(code) {}

  // "prefix: cause", keeping the cause's system code.
  static Error Wrap(std::string_view prefix, const Error& cause) {
    std::string text;
    text.reserve(prefix.size() + 2 + cause.message_.size());
    text.append(prefix).append(": ").append(cause.message_);
    return Error(std::move(text), cause.code_);
  }

  // An error for a failed system call, with the platform's own text as message.
  static Error FromErrno(int err) {
    std::error_code code(err, std::generic_category());
    return Error(code.message(), code);
  }

  const std::string& Message() const noexcept { return message_; }
  const std::error_code& Code() const noexcept { return code_; }

  // True when the root cause is the given system condition.
  bool Is(std::errc condition) const noexcept {
    return code_ && code_ == std::make_error_condition(condition);
  }

 private:
  std::string message_;
  std::error_code code_;
};

// The value of an operation that can fail, or its Error. It is std::expected
// in all but one respect: a call whose Result is dropped does not compile
// (with -Werror), since GCC 12's std::expected is not [[nodiscard]]. Being a
// type rather than an attribute on each declaration, this also covers lambdas
// and every function yet to be written.
template <class T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result() = default;
  // NOLINTNEXTLINE(google-explicit-constructor): converts like the base does
  Result(Base base) : Base(std::move(base)) {}
};

// `return Fail("message");` from a function returning Result<T>.
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

// `return Wrap("what failed", result.error());`
inline std::unexpected<Error> Wrap(std::string_view prefix, const Error& cause) {
  return std::unexpected<Error>(Error::Wrap(prefix, cause));
}

}  // namespace qor99

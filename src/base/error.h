#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace quelmaris {

// Conditions that callers test for through a whole chain of causes.
enum class Condition {
  NotExist,          // a file or record that was never there
  Canceled,          // the caller's context was canceled
  DeadlineExceeded,  // the caller's context ran out of time
  HelpRequested,     // -h / -help / --help given to a flag set
};

// An error value: the full text the user sees, plus an optional cause that stays reachable.
class Error {
 public:
  explicit Error(std::string text);
  Error(std::string text, Condition condition);

  // A failure reported by the operating system or a library as an error_code.
  // The text is "<what>: <system message>", or just the system message when what is empty.
  static Error FromSystem(std::error_code code, std::string_view what = {});

  // "<prefix>: <cause text>"; the cause stays reachable for Is() and Cause().
  static Error Wrap(std::string_view prefix, Error cause);
  // "<prefix>: <cause text>: <detail>", as for a failed tool run followed by its output; the
  // cause stays reachable as with Wrap.
  static Error Wrap(std::string_view prefix, Error cause, std::string_view detail);
  // "<cause text><suffix>", for messages that name the cause first; the cause stays reachable.
  static Error WrapBefore(Error cause, std::string_view suffix);

  const std::string& Text() const noexcept { return text_; }
  const Error* Cause() const noexcept { return cause_.get(); }
  std::error_code Code() const noexcept { return code_; }

  // True when this error or any of its causes carries the condition.
  bool Is(Condition condition) const noexcept;

 private:
  std::string text_;
  std::error_code code_;
  std::optional<Condition> condition_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;

// The outcome of an operation without a value: nullopt on success.
using Status = std::optional<Error>;

inline std::unexpected<Error> Fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> Fail(Error error) { return std::unexpected(std::move(error)); }

}  // namespace quelmaris

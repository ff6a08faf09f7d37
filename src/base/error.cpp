/*
 * Builds Error values and chains them. Each Wrap form makes a new Error whose text already
 * contains the full text of its cause, and keeps that cause behind a shared pointer, so copies of
 * the outer error share one chain. Is walks that chain from the outermost error inward.
 */
#include "base/error.h"

namespace quelmaris {

Error::Error(std::string text) : text_(std::move(text)) {}

Error::Error(std::string text, Condition condition)
    : text_(std::move(text)), condition_(condition) {}

Error Error::FromSystem(std::error_code code, std::string_view what) {
  std::string message = code.message();
  Error error(what.empty() ? message : std::string(what) + ": " + message);
  error.code_ = code;
  // Only a missing file or directory gets a condition; any other system code keeps just its text
  // and code.
  if (code == std::errc::no_such_file_or_directory) error.condition_ = Condition::NotExist;
  return error;
}

Error Error::Wrap(std::string_view prefix, Error cause) {
  Error error(std::string(prefix) + ": " + cause.text_);
  error.cause_ = std::make_shared<const Error>(std::move(cause));
  return error;
}

Error Error::Wrap(std::string_view prefix, Error cause, std::string_view detail) {
  Error error = Wrap(prefix, std::move(cause));
  error.text_.append(": ").append(detail);
  return error;
}

Error Error::WrapBefore(Error cause, std::string_view suffix) {
  Error error(cause.text_ + std::string(suffix));
  error.cause_ = std::make_shared<const Error>(std::move(cause));
  return error;
}

bool Error::Is(Condition condition) const noexcept {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->condition_ == condition) return true;
  }
  return false;
}

}  // namespace quelmaris

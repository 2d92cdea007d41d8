#pragma once

#include <expected>
#include <string>
#include <utility>

namespace agent {

// How a request to another computer failed, where the code that failed could tell: no connection
// (refused, unreachable, cut), no address for the name, no answer in time, no secure connection,
// or an answer that is not one. The window names the cause in the shop keeper's language by it,
// so it is carried beside the sentence rather than read back out of its words.
enum class ErrorKind { unknown, connect, dns, timeout, tls, reply };

// One plain English sentence meant for the shop keeper. It travels unchanged to the window,
// often behind a fixed beginning such as "Printer error: ".
struct Error {
  std::string text;
  ErrorKind kind = ErrorKind::unknown;

  Error() = default;
  explicit Error(std::string t, ErrorKind k = ErrorKind::unknown) : text(std::move(t)), kind(k) {}
  const std::string& message() const { return text; }
  bool operator==(const Error&) const = default;
};

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text, ErrorKind kind = ErrorKind::unknown) {
  return std::unexpected<Error>(Error(std::move(text), kind));
}

}  // namespace agent

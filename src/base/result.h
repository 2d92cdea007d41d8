#pragma once

#include <expected>
#include <string>
#include <utility>

namespace agent {

// One plain English sentence meant for the shop keeper. It travels unchanged to the window,
// often behind a fixed beginning such as "Printer error: ".
struct Error {
  std::string text;

  Error() = default;
  explicit Error(std::string t) : text(std::move(t)) {}
  const std::string& message() const { return text; }
  bool operator==(const Error&) const = default;
};

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }

}  // namespace agent

#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace agent {

// A command-line flag parser with the familiar single-or-double-dash rules:
// -name=value, -name value, and true/false flags that are true when named alone
// and take a value only after "=". Parsing stops at the first argument that is not
// a flag, or after "--".
class FlagSet {
 public:
  enum class Outcome { Ok, Help, Bad };

  struct Parsed {
    Outcome outcome = Outcome::Ok;
    std::string error;  // for Bad: one line such as "flag provided but not defined: -x"
  };

  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  void addInt(std::string name, int64_t* target, int64_t def, std::string usage);
  void addBool(std::string name, bool* target, bool def, std::string usage);
  void addString(std::string name, std::string* target, std::string def, std::string usage);

  Parsed parse(const std::vector<std::string>& args);

  // The usage text: a heading and each flag with its description and default, in the order defined.
  std::string usage() const;

  const std::vector<std::string>& rest() const { return rest_; }

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::variant<int64_t*, bool*, std::string*> target;
    std::string defText;
  };
  Flag* find(std::string_view name);
  std::string set(Flag& f, const std::string& value);

  std::string program_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
};

// Parses an integer with an optional sign and a base prefix: decimal (123, -7), hexadecimal after
// 0x (0x1f), octal after 0o or a leading 0 (0o17, 017), binary after 0b (0b101).
bool parseInt64(std::string_view s, int64_t& out, bool& outOfRange);
// Accepts 1, t, T, TRUE, true, True, 0, f, F, FALSE, false, False.
bool parseBool(std::string_view s, bool& out);

}  // namespace agent

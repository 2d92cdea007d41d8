#include "base/flags.h"

#include <limits>

namespace agent {

bool parseBool(std::string_view s, bool& out) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    out = false;
    return true;
  }
  return false;
}

bool parseInt64(std::string_view s, int64_t& out, bool& outOfRange) {
  outOfRange = false;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  int base = 10;
  bool prefixed = false;
  if (s.size() > 1 && s[0] == '0') {
    char c = static_cast<char>(s[1] | 0x20);
    if (c == 'x') base = 16, s.remove_prefix(2), prefixed = true;
    else if (c == 'o') base = 8, s.remove_prefix(2), prefixed = true;
    else if (c == 'b') base = 2, s.remove_prefix(2), prefixed = true;
    else base = 8, s.remove_prefix(1), prefixed = true;
  }
  if (s.empty()) return false;
  // Underscores may separate digits only in a prefixed literal, never at the ends or twice.
  uint64_t limit =
      neg ? uint64_t(std::numeric_limits<int64_t>::max()) + 1 : uint64_t(std::numeric_limits<int64_t>::max());
  uint64_t v = 0;
  char prev = '_';
  for (char c : s) {
    if (c == '_') {
      if (!prefixed || prev == '_') return false;
      prev = c;
      continue;
    }
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z') d = c - 'A' + 10;
    else return false;
    if (d >= base) return false;
    if (!outOfRange) {
      if (v > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) outOfRange = true;
      else v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
    prev = c;
  }
  if (prev == '_') return false;
  if (outOfRange) return false;
  out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

void FlagSet::addInt(std::string name, int64_t* target, int64_t def, std::string usage) {
  *target = def;
  flags_.push_back({std::move(name), std::move(usage), target, std::to_string(def)});
}

void FlagSet::addBool(std::string name, bool* target, bool def, std::string usage) {
  *target = def;
  flags_.push_back({std::move(name), std::move(usage), target, def ? "true" : ""});
}

void FlagSet::addString(std::string name, std::string* target, std::string def, std::string usage) {
  *target = def;
  std::string shown = def.empty() ? "" : "\"" + def + "\"";
  flags_.push_back({std::move(name), std::move(usage), target, shown});
}

FlagSet::Flag* FlagSet::find(std::string_view name) {
  for (auto& f : flags_)
    if (f.name == name) return &f;
  return nullptr;
}

std::string FlagSet::set(Flag& f, const std::string& value) {
  if (auto** b = std::get_if<bool*>(&f.target)) {
    if (!parseBool(value, **b)) return "invalid boolean value \"" + value + "\" for -" + f.name + ": parse error";
  } else if (auto** i = std::get_if<int64_t*>(&f.target)) {
    bool range = false;
    if (!parseInt64(value, **i, range))
      return "invalid value \"" + value + "\" for flag -" + f.name + ": " +
             (range ? "value out of range" : "parse error");
  } else {
    *std::get<std::string*>(f.target) = value;
  }
  return {};
}

FlagSet::Parsed FlagSet::parse(const std::vector<std::string>& args) {
  size_t i = 0;
  auto bad = [](std::string e) { return Parsed{Outcome::Bad, std::move(e)}; };
  while (i < args.size()) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return bad("bad flag syntax: " + a);
    ++i;
    bool hasValue = false;
    std::string value;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    Flag* f = find(name);
    if (!f) {
      if (name == "h" || name == "help") return Parsed{Outcome::Help, {}};
      return bad("flag provided but not defined: -" + name);
    }
    if (std::holds_alternative<bool*>(f->target)) {
      if (!hasValue) value = "true";
    } else if (!hasValue) {
      if (i >= args.size()) return bad("flag needs an argument: -" + name);
      value = args[i++];
    }
    if (auto e = set(*f, value); !e.empty()) return bad(e);
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

std::string FlagSet::usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& f : flags_) {
    out += "  -" + f.name;
    if (std::holds_alternative<int64_t*>(f.target)) out += " int";
    else if (std::holds_alternative<std::string*>(f.target)) out += " string";
    out += "\n    \t" + f.usage;
    if (!f.defText.empty() && f.defText != "0") out += " (default " + f.defText + ")";
    out += "\n";
  }
  return out;
}

}  // namespace agent

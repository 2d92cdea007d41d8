#include "platform/command_line.h"

namespace agent {

std::string quoteWindowsArg(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // 2n+1 backslashes before a quotation mark give n backslashes and the mark itself.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  // The closing mark must not be escaped by trailing backslashes: 2n of them give n.
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

std::string buildCommandLine(std::string_view program, const std::vector<std::string>& args) {
  std::string prog;
  for (char c : program)
    if (c != '"') prog.push_back(c);
  std::string line;
  if (prog.empty() || prog.find_first_of(" \t") != std::string::npos) {
    line = "\"" + prog + "\"";
  } else {
    line = prog;
  }
  for (const auto& a : args) {
    line.push_back(' ');
    line += quoteWindowsArg(a);
  }
  return line;
}

}  // namespace agent

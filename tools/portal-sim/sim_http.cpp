/*
 * Splits form-encoded text into decoded fields and wraps JSON in a reply plan. Names and values
 * are decoded only after the split. The readers of single fields are lenient: a missing field
 * reads as empty text and a malformed number as 0, so callers need no error path.
 */
#include "sim_http.h"

#include <cctype>

namespace agent::sim {

namespace {

std::string urlDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      // A % without two hex digits after it is kept, so "100%" decodes to itself.
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

Plan jsonPlan(const json::Json& j, int status) {
  Plan p;
  p.status = status;
  p.body = json::dump(j);
  return p;
}

Form parseForm(std::string_view s) {
  Form out;
  size_t i = 0;
  while (i < s.size()) {
    size_t amp = s.find('&', i);
    if (amp == std::string_view::npos) amp = s.size();
    std::string_view pair = s.substr(i, amp - i);
    i = amp + 1;
    if (pair.empty()) continue;
    // An escaped & or = is still escaped here and cannot split a pair. "a=1&a=2&b" gives a the
    // values 1 and 2, and b one empty value.
    size_t eq = pair.find('=');
    std::string name = urlDecode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? "" : urlDecode(pair.substr(eq + 1));
    out[name].push_back(value);
  }
  return out;
}

std::string first(const Form& form, const std::string& name) {
  auto it = form.find(name);
  return it == form.end() || it->second.empty() ? std::string() : it->second.front();
}

int64_t toInt(const std::string& s) {
  try {
    size_t used = 0;
    int64_t v = std::stoll(s, &used);
    // "12x" stops after two characters and gives 0; empty or overflowing text throws and gives 0
    // too.
    return used == s.size() ? v : 0;
  } catch (...) {
    return 0;
  }
}

}  // namespace agent::sim

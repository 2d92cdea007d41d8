// The customer's page choice: whatever the text, cleanPageRange gives either nothing or a list of
// numbers and number ranges ("2-4,7"), and cleaning a clean choice changes nothing. Only digits,
// "-" and "," ever reach the print program's settings.

#include <string>

#include "check.h"
#include "printing/print_settings.h"

using namespace agent;

namespace {

// number ("-" number)? ("," number ("-" number)?)*
bool isList(std::string_view s) {
  size_t i = 0;
  auto number = [&] {
    size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > from;
  };
  for (;;) {
    if (!number()) return false;
    if (i < s.size() && s[i] == '-') {
      ++i;
      if (!number()) return false;
    }
    if (i == s.size()) return true;
    if (s[i] != ',') return false;
    ++i;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  std::string_view in = fuzzInput(data, size);
  std::string out = cleanPageRange(in);
  if (out.empty()) return 0;
  FUZZ_CHECK(isList(out), "only a list of pages and page ranges comes out");
  FUZZ_CHECK(cleanPageRange(out) == out, "a clean choice stays as it is");
  return 0;
}

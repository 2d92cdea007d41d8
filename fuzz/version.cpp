// Version texts from the portal: the input is split at NUL bytes into up to three texts.
// versionNewer is a strict order on what it accepts: never both ways, never a text over itself,
// and a chain of newer versions is newer end to end.

#include <string_view>
#include <vector>

#include "check.h"
#include "server/server.h"

using namespace agent;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  std::string_view in = fuzzInput(data, size);
  std::vector<std::string_view> v;
  while (v.size() < 2) {
    size_t nul = in.find('\0');
    if (nul == std::string_view::npos) break;
    v.push_back(in.substr(0, nul));
    in.remove_prefix(nul + 1);
  }
  v.push_back(in);

  for (auto a : v) {
    FUZZ_CHECK(!versionNewer(a, a), "a version is not newer than itself");
    (void)versionNewer(a, "v5.2");
    (void)versionNewer("v5.2", a);
  }
  for (auto a : v)
    for (auto b : v) FUZZ_CHECK(!(versionNewer(a, b) && versionNewer(b, a)), "never newer both ways");
  if (v.size() == 3 && versionNewer(v[0], v[1]) && versionNewer(v[1], v[2]))
    FUZZ_CHECK(versionNewer(v[0], v[2]), "newer than newer is newer");
  return 0;
}

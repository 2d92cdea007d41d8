// Seals and opens settings files with this build's key, for tests and for support staff who need
// to move a settings file between machines of one deployment.
//
//   settings-tool seal IN OUT     plain JSON -> sealed file
//   settings-tool open IN OUT     sealed file -> plain JSON
//   settings-tool save-loop DIR   saves changing settings into DIR until killed (crash tests)

#include <cstdio>
#include <string>

#include "base/atomic_file.h"
#include "config/config.h"
#include "platform/system.h"

using namespace agent;

namespace {

int usage() {
  platWriteStderr("usage: settings-tool seal IN OUT | open IN OUT | save-loop DIR\n");
  return 2;
}

int transform(const std::string& in, const std::string& out, bool seal) {
  auto data = readFile(in);
  if (!data) {
    platWriteStderr(data.error().text + "\n");
    return 1;
  }
  auto result = seal ? encrypt(*data) : decrypt(*data);
  if (!result) {
    platWriteStderr(result.error().text + "\n");
    return 1;
  }
  if (auto w = writeFileAtomic(out, *result); !w) {
    platWriteStderr(w.error().text + "\n");
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto args = platArgs(argc, argv);
  if (args.size() == 3 && (args[0] == "seal" || args[0] == "open"))
    return transform(args[1], args[2], args[0] == "seal");
  if (args.size() == 2 && args[0] == "save-loop") {
    setDataDir(args[1]);
    Config c = loadConfig();
    // Each save differs in length as well as content, so a torn write could not pass for a whole one.
    for (int64_t i = 1;; ++i) {
      c.KioskID = i;
      c.ShopName = std::string(static_cast<size_t>(i % 200), 'n');
      if (auto r = saveConfig(c); !r) {
        platWriteStderr(r.error().text + "\n");
        return 1;
      }
    }
  }
  return usage();
}

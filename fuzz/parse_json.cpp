// Portal replies into each reply record: whatever the portal (or something in its place) sends,
// parseJSON either fills the record or fails with its sentence, and a filled record survives
// being written out and read back unchanged.

#include <map>
#include <string>

#include "api/portal.h"
#include "check.h"

using namespace agent;

namespace {

const std::string kPrefix = "the server sent back something unexpected: ";

template <class R>
void one(std::string_view body) {
  R rec;
  auto r = parseJSON(body, rec);
  if (!r) {
    const std::string& e = r.error().text;
    FUZZ_CHECK(e.starts_with(kPrefix), "a refusal starts with its fixed sentence");
    FUZZ_CHECK(e.size() <= kPrefix.size() + 203, "a refusal shows at most 200 bytes of the body");
    return;
  }
  json::Json written = json::write(rec);
  (void)json::dump(written);  // what the window would be sent must not throw
  R back;
  FUZZ_CHECK(json::read(written, back), "a written record reads back");
  FUZZ_CHECK(back == rec, "a written record reads back unchanged");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  std::string_view body = fuzzInput(data, size);
  one<PendingJob>(body);
  one<ShopInfo>(body);
  one<TodayOrder>(body);
  one<activateResult>(body);
  one<ShopDetails>(body);
  one<AgentRelease>(body);
  // mark_printed.php replies are read as a free-form table.
  std::map<std::string, json::Json> any;
  (void)parseJSON(body, any);
  return 0;
}

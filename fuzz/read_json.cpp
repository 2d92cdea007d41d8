// Request bodies of the window's JSON endpoints into each endpoint's request record: readJSON
// fills the record from the first JSON value of the body or answers "bad request", and what it
// filled survives being written out and read back unchanged.

#include "check.h"
#include "server/requests.h"
#include "server/server.h"

using namespace agent;

namespace {

template <class R>
void one(const HttpRequest& req) {
  R rec;
  auto r = readJSON(req, rec);
  if (!r) {
    FUZZ_CHECK(r.error().text == "bad request", "a refused body gets the one refusal");
    return;
  }
  json::Json written = json::write(rec);
  R back;
  FUZZ_CHECK(json::read(written, back), "a written record reads back");
  FUZZ_CHECK(json::write(back) == written, "a written record reads back unchanged");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  HttpRequest req{http::verb::post, "/api/x", 11};
  req.body().assign(fuzzInput(data, size));

  auto first = readFirstJSON(req.body());
  if (first) {
    (void)json::dump(*first);  // the test echo endpoint sends it back
  } else {
    FUZZ_CHECK(first.error().text == "bad request", "a refused body gets the one refusal");
  }

  one<PairRequest>(req);
  one<SaveRequest>(req);
  one<CounterApprovalRequest>(req);
  one<DecisionRequest>(req);
  one<ContinueRequest>(req);
  one<PrinterPrefsRequest>(req);
  return 0;
}

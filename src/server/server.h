#pragma once

// The local control server's request handling: the router, the access guard, the page and its
// static files, and the JSON reply helpers every endpoint uses.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "base/result.h"
#include "server/http_server.h"

namespace agent {

struct App;

// A synchronous handler: fills the reply in place.
using Handler = std::function<void(const HttpRequest&, HttpResponse&)>;

// The decoded path and query of a request target.
struct Target {
  std::string path;
  std::string rawQuery;
  bool ok = true;
};
Target parseTarget(std::string_view target);
// The first value of a query parameter, or nothing. Decodes %XX and "+" as a blank.
std::optional<std::string> queryValue(std::string_view rawQuery, std::string_view name);
// The clean form of a path: "." and ".." segments resolved, doubled slashes folded, a trailing
// slash kept.
std::string cleanPath(std::string_view path);

// Dispatches by path: exact entries, then the longest registered prefix ending in "/" (an entry
// "/" takes whatever no other entry takes). Paths not in clean form are redirected (301) to the
// clean path with the query kept; "/static" goes to "/static/". Methods are not distinguished.
class Router {
 public:
  void handle(const std::string& pattern, Handler h);
  // For handlers that wait on the portal or the system: each request runs on a thread of the
  // pool given to runWaitingOn (without one, on the thread that took the request), or is answered
  // kBusy at once when the pool has no room.
  void handleBlocking(const std::string& pattern, Handler h);
  void runWaitingOn(TaskPool& pool) { pool_ = &pool; }
  // For handlers that answer later through the reply, from any thread (a request held until
  // something changes; see the server's rules for held requests in http_server.h). The handler
  // runs on the thread that took the request and must return at once; it takes no thread of the
  // pool. An error that escapes it answers the request, unless it had answered already.
  void handleAsync(const std::string& pattern, AsyncHandler h);
  // Work a handler starts after its reply, on the same pool; false when there is no room for it.
  bool runLater(std::function<void()> task) const;
  void serve(std::shared_ptr<const HttpRequest> req, Reply reply) const;

 private:
  struct Entry {
    Handler handler;
    bool blocking = false;
    AsyncHandler async;
  };
  const Entry* match(const std::string& path, std::string* redirect) const;
  std::map<std::string, Entry> routes_;
  TaskPool* pool_ = nullptr;
};

// Registers every path of the local control server.
// The JSON endpoints of the window, apart from the page, its files, the state and quitting.
void registerEndpoints(App& app, Router& router);
void routes(App& app, Router& router);
// Wraps the router in the access guard; the result serves every request. The guard decides on
// the header alone, so the server refuses before reading a body; the handler asks again.
Service guard(App& app, const Router& router);
// The guard's decision for one request header, apart from the router: true when the request
// passes; else `res` holds the refusal (403, or 400 for a repeated X-Token). Always adds the
// security headers to `res` once the host check passed.
bool guardAllows(int port, const std::string& token, const HttpHeader& req, HttpResponse& res);

// True when the offered version text is newer than the running one (v5.10 > v5.2).
bool versionNewer(std::string_view offered, std::string_view running);
// The snapshot the window polls, as JSON text with a line end: built under the state lock and
// kept until what it shows changes. `state_rev`, its last key, is raised at every such change;
// `today_rev`, after `today`, whenever the day's list changed. Asked with the `today_rev` the
// asker has (`todayHave`), the text leaves `today` out when the list is still that one.
struct Snapshot {
  std::string text;
  uint64_t rev = 0;
  uint64_t todayRev = 0;
};
Snapshot snapshotFor(App& app, std::optional<uint64_t> todayHave);
// The whole snapshot, today's list in it.
std::string stateText(App& app);
json::Json stateJSON(App& app);
// "/api/state": the snapshot at once, or, asked with the revision the window has
// ("?ui=1&since=V"), once it is another one (or after Timing::statePoll), without taking a thread
// while it waits. "&today=R" leaves out the day's list the window has. "ui=1" is the window's
// heartbeat, and its held request counts as an open window.
void stateRoute(App& app, Router& router);

// The answer to a request that must wait when no task can be started for it now.
inline constexpr char kBusy[] = "The agent is busy; please try again.";

void textError(HttpResponse& res, http::status status, std::string_view message);
void jsonOut(HttpResponse& res, const json::Json& value);
void jsonOk(HttpResponse& res);
void jsonError(HttpResponse& res, std::string_view message);

// Reads the first JSON value of the body (which the server cut at 1 MiB) into a record.
template <class R>
Result<void> readJSON(const HttpRequest& req, R& rec);
Result<json::Json> readFirstJSON(std::string_view body);

// The page files, embedded at build time, by name under "ui" ("index.html", "fonts/x.woff2").
const std::string* embeddedFile(std::string_view name);
// Serves one embedded file whole, with the content type of its name; `body` lives as long as the
// program, and the reply shares it rather than copy it.
void serveFile(HttpResponse& res, std::string_view name, const std::string& body);

template <class R>
Result<void> readJSON(const HttpRequest& req, R& rec) {
  auto j = readFirstJSON(req.body());
  if (!j) return std::unexpected(j.error());
  if (!json::read(*j, rec)) return fail("bad request");
  return {};
}

}  // namespace agent

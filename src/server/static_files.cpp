#include <map>

#include "server/server.h"

namespace agent {

const std::map<std::string, std::string, std::less<>>& embeddedFiles();

const std::string* embeddedFile(std::string_view name) {
  const auto& files = embeddedFiles();
  auto it = files.find(name);
  return it == files.end() ? nullptr : &it->second;
}

namespace {

// The browser runs a script and applies a style sheet only with its own type, since every reply
// says "nosniff".
const char* contentType(std::string_view name) {
  if (name.ends_with(".html")) return "text/html; charset=utf-8";
  if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  if (name.ends_with(".woff2")) return "font/woff2";
  return "application/octet-stream";
}

}  // namespace

// Every reply is "no-store", so the browser keeps no copy to revalidate or to complete: a file is
// always sent whole, and a validator or a byte range would have nothing to work on. A reply to
// HEAD loses its body when the server finishes it and keeps the length.
void serveFile(HttpResponse& res, std::string_view name, const std::string& body) {
  res.result(http::status::ok);
  res.set(http::field::content_type, contentType(name));
  // Shared, not copied: the embedded files live as long as the program.
  res.body().share(body);
}

}  // namespace agent

#include <cstdint>
#include <map>

#include "base/crypto.h"
#include "base/text.h"
#include "server/server.h"

namespace agent {

const std::map<std::string, std::string, std::less<>>& embeddedFiles();

const std::string* embeddedFile(std::string_view name) {
  const auto& files = embeddedFiles();
  auto it = files.find(name);
  return it == files.end() ? nullptr : &it->second;
}

namespace {

std::string contentType(std::string_view name) {
  if (name.ends_with(".html")) return "text/html; charset=utf-8";
  if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  if (name.ends_with(".woff2")) return "font/woff2";
  return "application/octet-stream";
}

// A strong validator from the content; the files never change while the program runs.
std::string etagOf(const std::string& body) {
  auto d = crypto::sha1(body);
  std::string tag = "\"";
  tag += d ? hexEncode(d->substr(0, 8)) : std::to_string(body.size());
  tag += '"';
  return tag;
}

bool etagListMatches(std::string_view header, const std::string& etag) {
  std::string h = trim(header);
  if (h == "*") return true;
  size_t i = 0;
  while (i < h.size()) {
    size_t comma = h.find(',', i);
    std::string item = trim(std::string_view(h).substr(i, comma == std::string::npos ? std::string::npos : comma - i));
    if (item.starts_with("W/")) item.erase(0, 2);  // weak comparison for If-None-Match
    if (item == etag) return true;
    if (comma == std::string::npos) break;
    i = comma + 1;
  }
  return false;
}

struct ByteRange {
  uint64_t start, length;
};

// Parses "bytes=a-b,c-,-d". Returns false when the header is malformed (it is then ignored). Ranges
// that start beyond the end are dropped; when none remain, `unsatisfiable` is set.
bool parseRanges(std::string_view header, uint64_t size, std::vector<ByteRange>& out, bool& unsatisfiable) {
  unsatisfiable = false;
  std::string h = trim(header);
  if (!h.starts_with("bytes=")) return false;
  std::string_view spec = std::string_view(h).substr(6);
  while (!spec.empty()) {
    size_t comma = spec.find(',');
    std::string part = trim(spec.substr(0, comma));
    spec = comma == std::string_view::npos ? std::string_view() : spec.substr(comma + 1);
    if (part.empty()) continue;
    size_t dash = part.find('-');
    if (dash == std::string::npos) return false;
    std::string a = trim(std::string_view(part).substr(0, dash)), b = trim(std::string_view(part).substr(dash + 1));
    auto num = [](const std::string& s, uint64_t& v) {
      if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string::npos) return false;
      v = std::stoull(s);
      return true;
    };
    uint64_t x = 0, y = 0;
    if (a.empty()) {
      if (!num(b, y)) return false;
      if (y == 0) continue;
      if (y > size) y = size;
      out.push_back({size - y, y});
    } else {
      if (!num(a, x)) return false;
      if (!b.empty() && (!num(b, y) || y < x)) return false;
      if (x >= size) continue;
      uint64_t last = b.empty() || y >= size ? size - 1 : y;
      out.push_back({x, last - x + 1});
    }
  }
  // A header that names only ranges past the end is well formed but cannot be met.
  unsatisfiable = out.empty();
  return true;
}

}  // namespace

void serveFile(const HttpRequest& req, HttpResponse& res, std::string_view name, const std::string& body) {
  const std::string type = contentType(name);
  const std::string etag = etagOf(body);
  res.set(http::field::etag, etag);
  res.set(http::field::accept_ranges, "bytes");

  if (auto im = sv(req[http::field::if_match]); !im.empty() && !etagListMatches(im, etag)) {
    res.result(http::status::precondition_failed);
    res.body().clear();
    return;
  }
  if (auto inm = sv(req[http::field::if_none_match]); !inm.empty() && etagListMatches(inm, etag)) {
    if (req.method() == http::verb::get || req.method() == http::verb::head) {
      res.result(http::status::not_modified);
      res.body().clear();
      return;
    }
    res.result(http::status::precondition_failed);
    return;
  }
  res.set(http::field::content_type, type);
  res.result(http::status::ok);

  auto range = sv(req[http::field::range]);
  if (!range.empty() && req.method() == http::verb::get) {
    // A stale If-Range means the client's partial copy is outdated: send the whole file.
    auto ifRange = sv(req[http::field::if_range]);
    bool useRange = ifRange.empty() || trim(ifRange) == etag;
    std::vector<ByteRange> ranges;
    bool unsat = false;
    // Ranges that add up to more than the file are no real client's; overlapping ones would let
    // a short header multiply the file in memory. Such a request gets the whole file once.
    auto rangeBytes = [&ranges] {
      uint64_t n = 0;
      for (const auto& r : ranges) n += r.length;
      return n;
    };
    if (useRange && parseRanges(range, body.size(), ranges, unsat) && rangeBytes() <= body.size()) {
      if (unsat) {
        res.result(http::status::range_not_satisfiable);
        res.set(http::field::content_range, "bytes */" + std::to_string(body.size()));
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        res.body() = "invalid range: failed to overlap\n";
        return;
      }
      res.result(http::status::partial_content);
      if (ranges.size() == 1) {
        const auto& r = ranges[0];
        res.set(http::field::content_range, "bytes " + std::to_string(r.start) + "-" +
                                                std::to_string(r.start + r.length - 1) + "/" +
                                                std::to_string(body.size()));
        res.body() = body.substr(r.start, r.length);
        return;
      }
      auto token = crypto::randomBytes(12);
      std::string boundary = token ? hexEncode(*token) : "kovraboundary";
      std::string out;
      for (const auto& r : ranges) {
        out += "--" + boundary + "\r\nContent-Range: bytes " + std::to_string(r.start) + "-" +
               std::to_string(r.start + r.length - 1) + "/" + std::to_string(body.size()) +
               "\r\nContent-Type: " + type + "\r\n\r\n";
        out += body.substr(r.start, r.length);
        out += "\r\n";
      }
      out += "--" + boundary + "--\r\n";
      res.set(http::field::content_type, "multipart/byteranges; boundary=" + boundary);
      res.body() = std::move(out);
      return;
    }
  }
  res.body() = req.method() == http::verb::head ? std::string() : body;
  if (req.method() == http::verb::head) res.content_length(body.size());
}

}  // namespace agent

#include "api/portal.h"

#include "base/http_client.h"
#include "base/text.h"
#include "build_settings.h"

namespace agent {

namespace {

std::string formEscape(std::string_view s) { return percentEscape(s, true); }

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a \uXXXX escape starting at text[i] (the backslash), or -1.
int escapedUnit(const std::string& text, size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int d = hexDigit(text[k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// What a lenient decoder forgives and the JSON parser does not: a \u escape of half a surrogate
// pair becomes \ufffd (the same length, so it is done in place).
void repairReply(std::string& text) {
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (!inString) {
      if (c == '"') inString = true;
      continue;
    }
    if (c == '"') {
      inString = false;
    } else if (c == '\\') {
      int unit = escapedUnit(text, i);
      if (unit < 0) {
        ++i;  // a short escape such as \" or \n, or a malformed one the parser reports
        continue;
      }
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        int next = escapedUnit(text, i + 6);
        if (next >= 0xDC00 && next <= 0xDFFF) {
          i += 11;
          continue;
        }
      }
      if (unit >= 0xD800 && unit <= 0xDFFF) text.replace(i, 6, "\\ufffd");
      i += 5;
    }
  }
}

}  // namespace

Pairing pairingOf(const Config& cfg) { return Pairing{cfg.ServerURL(), cfg.KioskID, cfg.Secret}; }

std::string formEncode(const Form& form) {
  std::string out;
  for (const auto& [name, values] : form) {
    for (const auto& v : values) {
      if (!out.empty()) out.push_back('&');
      out += formEscape(name);
      out.push_back('=');
      out += formEscape(v);
    }
  }
  return out;
}

Result<void> checkPortalAddress(std::string_view url) {
  auto u = parseUrl(url);
  if (u && u->scheme == "http" && !isLoopbackHost(u->host)) return fail(kNeedHttps);
  return {};
}

Form form(const Pairing& pairing, const std::optional<Form>& fields) {
  Form f = fields.value_or(Form{});
  f["kiosk_id"] = {std::to_string(pairing.KioskID)};
  f["secret"] = {pairing.Secret};
  return f;
}

Result<std::string> httpDo(std::string_view method, const std::string& url, const std::optional<Form>& fields) {
  if (auto ok = checkPortalAddress(url); !ok) return std::unexpected(ok.error());
  ClientRequest req;
  req.method = std::string(method);
  req.url = url;
  req.sameHostOnly = true;
  if (fields) {
    req.body = formEncode(*fields);
    req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  }
  req.headers.emplace_back("User-Agent", kUserAgent);
  req.headers.emplace_back("Accept", "*/*");
  auto reply = httpClient().request(req);
  if (!reply) return std::unexpected(reply.error());
  return std::move(reply->body);
}

namespace detail {

std::optional<json::Json> decodeReply(std::string_view body) {
  if (size_t brace = body.find('{'); brace != std::string_view::npos) body.remove_prefix(brace);
  std::string text = toValidUtf8(body);
  // The parser would skip a byte-order mark in front of a bare value; a strict reader does not.
  if (startsWith(text, "\xEF\xBB\xBF")) return std::nullopt;
  repairReply(text);
  return json::parse(text);
}

Error unexpectedReply(std::string_view body) {
  std::string shown(body.substr(0, 200));
  if (body.size() > 200) shown += "...";
  return Error("the server sent back something unexpected: " + trim(shown));
}

std::string hideSecret(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  for (const std::string& s : {std::string(secret), formEscape(secret)}) {
    for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + 8))
      text.replace(at, s.size(), "[hidden]");
  }
  return text;
}

Result<std::string> postBody(const Pairing& pairing, std::string_view script, const std::optional<Form>& fields) {
  auto body = httpDo("POST", pairing.Server + "/api/" + std::string(script), form(pairing, fields));
  if (!body) return std::unexpected(Error(hideSecret(body.error().text, pairing.Secret)));
  return body;
}

}  // namespace detail

Result<activateResult> activate(std::string_view server, std::string_view shopID, std::string_view machineID) {
  std::string url = trimRight(server, "/") + "/api/activate.php";
  if (auto ok = checkPortalAddress(url); !ok) return std::unexpected(ok.error());
  Form f{{"shop_id", {std::string(shopID)}}, {"machine_id", {std::string(machineID)}}};
  auto body = httpDo("POST", url, f);
  if (!body) return fail("could not reach the server (" + body.error().text + ") - check the internet connection");
  activateResult res;
  if (auto r = parseJSON(*body, res); !r) {
    // The reply may carry the new secret even though it does not fit the record.
    std::string text = r.error().text;
    if (auto j = detail::decodeReply(*body); j && j->is_object())
      for (auto it = j->begin(); it != j->end(); ++it)
        if (json::keyEquals(it.key(), "secret") && it.value().is_string())
          text = detail::hideSecret(text, it.value().get<std::string>());
    return fail(text);
  }
  if (!res.Error.empty()) return fail(res.Error);
  if (res.Secret.empty()) return fail("Activation failed. Please check the Shop ID and try again.");
  return res;
}

Result<PendingJob> fetchPending(const Pairing& pairing, std::string_view machineID) {
  PendingJob job;
  auto r =
      post(pairing, "get_pending_job.php", Form{{"machine_id", {std::string(machineID)}}, {"caps", {"approval"}}}, job);
  if (!r) return std::unexpected(r.error());
  return job;
}

Result<PendingJob> decide(const Pairing& pairing, int64_t jobID, std::string_view decision) {
  PendingJob job;
  auto r = post(pairing, "job_decision.php",
                Form{{"job_id", {std::to_string(jobID)}}, {"decision", {std::string(decision)}}}, job);
  if (!r) return std::unexpected(r.error());
  return job;
}

Result<ShopInfo> shopInfo(const Pairing& pairing) {
  ShopInfo info;
  auto r = post(pairing, "shop_info.php", std::nullopt, info);
  if (!r) return std::unexpected(r.error());
  return info;
}

namespace {
struct ReportReply {
  bool Success = false;
  std::string Error;
  template <class V>
  void fields(V& v) {
    v("success", Success);
    v("error", Error);
  }
};
}  // namespace

Result<void> report(const Pairing& pairing, const std::optional<Form>& fields) {
  Form f = fields.value_or(Form{});
  f["agent_version"] = {build::kVersion};
  ReportReply reply;
  auto r = post(pairing, "agent_report.php", f, reply);
  if (!r) return r;
  if (!reply.Error.empty()) return fail(reply.Error);
  return {};
}

void markPrinted(const Pairing& pairing, int64_t jobID, bool printed) {
  std::map<std::string, json::Json> reply;
  (void)post(pairing, "mark_printed.php", Form{{"job_id", {std::to_string(jobID)}}, {"success", {printed ? "1" : "0"}}},
             reply);
}

}  // namespace agent

/*
 * Picks the fault, if any, that a request meets and works it into the planned reply. The queue is
 * searched first, and chaos rolls its dice only when no entry matches. The chosen fault then
 * rewrites body, status and headers and hands its timing and drop settings to the plan. Chaos
 * draws from one generator that moves on with each roll, so the order of requests shapes the
 * outcome.
 */
#include "sim_faults.h"

#include <algorithm>
#include <array>

#include "base/text.h"
#include "sim_scripts.h"

namespace agent::sim {

namespace {

std::string garbagePage() {
  return "<!DOCTYPE html>\n<html><head><title>502 Bad Gateway</title></head>\n<body>\n<h1>Bad Gateway</h1>\n"
         "<p>The proxy server received an invalid response from an upstream server. The upstream server may be "
         "down for maintenance, or its configuration may be wrong. Please try again in a few minutes.</p>\n"
         "<hr><address>web-frontend at portal.example Port 443</address>\n</body></html>\n";
}

}  // namespace

std::optional<Fault> Faults::take(const std::string& script) {
  std::optional<Fault> f;
  for (auto it = queue.begin(); it != queue.end(); ++it) {
    if (it->Script != script && it->Script != "*") continue;
    f = *it;
    // The copy in f is taken before the count goes down. An entry with Times 2 serves two requests
    // and is then erased; one with Times 0 stays until the queue is cleared. The break has to
    // follow, because erase invalidates the iterator.
    if (it->Times > 0 && --it->Times == 0) queue.erase(it);
    break;
  }
  if (!f) f = fromChaos(script);
  if (f && !f->BodyHex.empty()) {
    std::string bytes;
    if (hexDecode(f->BodyHex, bytes)) f->Body = bytes;
  }
  return f;
}

std::optional<Fault> Faults::fromChaos(const std::string& script) {
  if (chaos.Rate <= 0) return std::nullopt;
  if (!chaos.Scripts.empty() && std::find(chaos.Scripts.begin(), chaos.Scripts.end(), script) == chaos.Scripts.end())
    return std::nullopt;
  if (chaos.Scripts.empty() && !isPortalScript(script) && script != "files") return std::nullopt;
  // The roll lies in [0, 1), so a Rate of 1 hits each time and 0.25 about one time in four.
  // Requests that chaos does not cover return above without a roll and leave the random sequence
  // where it was.
  if (std::uniform_real_distribution<double>(0, 1)(chaosRng) >= chaos.Rate || chaos.Kinds.empty()) return std::nullopt;
  const std::string& kind = chaos.Kinds[chaosRng() % chaos.Kinds.size()];
  int64_t maxMs = std::max<int64_t>(0, chaos.MaxDelayMs);
  auto ms = [&] { return std::uniform_int_distribution<int64_t>(0, maxMs)(chaosRng); };
  Fault f{.Script = script};
  if (kind == "delay") f.DelayMs = ms();
  if (kind == "status") f.Status = std::array<int, 3>{500, 502, 503}[chaosRng() % 3];
  if (kind == "garbage") f.Garbage = true;
  if (kind == "junk") f.Junk = "Warning: Undefined variable $row in /var/www/api/" + script + " on line 42\n";
  if (kind == "slow") f.SlowMs = ms();
  if (kind == "drop") f.Drop = chaosRng() % 2 ? "before_reply" : "mid_body";
  if (kind == "invalid_credentials") f.InvalidCredentials = true;
  return f;
}

void Faults::clear() {
  queue.clear();
  chaos = Chaos{};
}

void Faults::setChaos(Chaos c) {
  chaos = c;
  chaosRng.seed(static_cast<uint64_t>(c.Seed));
}

// A mid_body drop is not listed, since it needs the script's own reply to cut short.
bool replacesReply(const Fault& f) { return f.Body || f.Garbage || f.InvalidCredentials || f.Drop == "before_reply"; }

void applyFault(const Fault& f, const std::string& acceptEncoding, Plan& p) {
  if (f.InvalidCredentials) {
    p.contentType = "application/json";
    p.body = json::dump(credentialsRefusal());
  }
  if (f.Garbage) {
    p.status = 502;
    p.contentType = "text/html";
    p.body = garbagePage();
  }
  if (f.Body) p.body = *f.Body;
  if (f.Status) p.status = static_cast<int>(f.Status);
  // Junk goes in before the compression below, so a gzipped reply still unpacks to junk followed
  // by the body.
  p.body = f.Junk + p.body;
  if (!f.Location.empty()) p.headers.emplace_back("Location", f.Location);
  if (f.Gzip && acceptEncoding.find("gzip") != std::string::npos) {
    p.body = gzipStored(p.body);
    p.headers.emplace_back("Content-Encoding", "gzip");
  }
  p.delayMs = f.DelayMs;
  p.slowMs = f.SlowMs;
  p.stallMs = f.StallMs;
  p.drop = f.Drop;
  p.cutAfter = f.CutAfter;
}

}  // namespace agent::sim

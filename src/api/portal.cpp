#include "api/portal.h"

#include <cmath>
#include <map>
#include <type_traits>
#include <unordered_map>

#include "base/http_client.h"
#include "base/mutex.h"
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

// A whole decimal number, with blanks around it allowed; nothing for anything else.
std::optional<int64_t> wholeNumber(std::string_view text) {
  std::string t = trim(text);
  if (t.empty() || t.size() > 20) return std::nullopt;
  size_t digits = t[0] == '-' || t[0] == '+' ? 1 : 0;
  if (digits == t.size() || t.find_first_not_of("0123456789", digits) != std::string::npos) return std::nullopt;
  try {
    return std::stoll(t);
  } catch (...) {
    return std::nullopt;  // out of range
  }
}

// A decimal number such as "2.00", "-1.5" or "3e2"; nothing for anything else (hex, inf, nan, "1,5").
std::optional<double> decimalNumber(std::string_view text) {
  std::string t = trim(text);
  if (t.empty() || t.size() > 64 || t.find_first_not_of("0123456789+-.eE") != std::string::npos) return std::nullopt;
  auto j = json::parse(t[0] == '+' ? t.substr(1) : t[0] == '.' ? "0" + t : t);
  if (!j || !j->is_number() || !std::isfinite(j->get<double>())) return std::nullopt;
  return j->get<double>();
}

template <class T>
struct Nullable : std::false_type {};
template <class T>
struct Nullable<std::optional<T>> : std::true_type {};
template <class T>
struct Plain {
  using type = T;
};
template <class T>
struct Plain<std::optional<T>> {
  using type = T;
};

// Rewrites one value the way portals built on PHP and SQL write it into the JSON kind of the field.
template <class F>
void loosenValue(json::Json& v) {
  using T = typename Plain<F>::type;
  if (Nullable<F>::value && v.is_string() && trim(v.get<std::string>()).empty()) {
    v = nullptr;
  } else if constexpr (std::is_same_v<T, int64_t>) {
    if (v.is_string()) {
      if (auto n = wholeNumber(v.get<std::string>())) v = *n;
    } else if (v.is_number_float()) {
      double d = v.get<double>();
      if (std::isfinite(d) && d == std::trunc(d) && std::abs(d) < 9e15) v = static_cast<int64_t>(d);
    }
  } else if constexpr (std::is_same_v<T, double>) {
    if (v.is_string())
      if (auto n = decimalNumber(v.get<std::string>())) v = *n;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (v.is_number_integer() && (v.get<int64_t>() == 0 || v.get<int64_t>() == 1)) v = v.get<int64_t>() == 1;
    if (v.is_string()) {
      // PHP writes false as empty text.
      std::string t = lower(trim(v.get<std::string>()));
      if (t == "0" || t == "false" || t.empty()) v = false;
      if (t == "1" || t == "true") v = true;
    }
  }
}

// Every key of the object that names a field of the record, loosened for that field.
template <class R>
void loosen(json::Json& obj, R& rec) {
  if (!obj.is_object()) return;
  auto visit = [&](const char* name, auto& field) {
    for (auto it = obj.begin(); it != obj.end(); ++it)
      if (json::keyEquals(it.key(), name)) loosenValue<std::remove_cvref_t<decltype(field)>>(it.value());
  };
  rec.fields(visit);
}

// What a key of a job is, in the words of a sentence about it.
std::string jobFieldWords(std::string_view key) {
  static const std::map<std::string, std::string> words = {{"error", "a message"},
                                                           {"order_no", "an order number"},
                                                           {"order_label", "an order label"},
                                                           {"file_url", "a file address"},
                                                           {"customer_mobile", "a mobile number"},
                                                           {"copies", "a number of copies"},
                                                           {"original_filename", "a file name"},
                                                           {"fit_mode", "a page fit"},
                                                           {"color_mode", "a colour choice"},
                                                           {"printer_type", "a print type"},
                                                           {"sides", "a choice of sides"},
                                                           {"quality", "a print quality"},
                                                           {"paper", "a paper size"},
                                                           {"custom_pages", "a choice of pages"},
                                                           {"pages", "a page count"},
                                                           {"price", "a price"},
                                                           {"needs_approval", "an approval flag"},
                                                           {"success", "a success flag"},
                                                           {"status", "a status"}};
  auto it = words.find(lower(key));
  return it == words.end() ? "a field \"" + std::string(key) + "\"" : it->second;
}

// The sentence about a job field whose value cannot be used.
std::string unusableField(std::string_view key) {
  std::string what;
  PendingJob job;
  auto visit = [&](const char* name, auto& field) {
    using T = typename Plain<std::remove_cvref_t<decltype(field)>>::type;
    if (!json::keyEquals(key, name)) return;
    if constexpr (std::is_same_v<T, int64_t>) what = "that is not a whole number";
    else if constexpr (std::is_same_v<T, double>) what = "that is not a number";
    else if constexpr (std::is_same_v<T, bool>) what = "that is neither yes nor no";
    else what = "that is not text";
  };
  job.fields(visit);
  return "The portal sent this order with " + jobFieldWords(key) + " " + what + ".";
}

// Loosens each record of a list under a key of the object; with `only`, the records keep just
// that key, the one their reader needs, so that nothing else in them can fail the whole reply.
template <class R>
void loosenList(json::Json& obj, std::string_view key, std::string_view only = {}) {
  if (!obj.is_object()) return;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (json::keyEquals(it.key(), key) && it.value().is_array())
      for (auto& e : it.value()) {
        R rec;
        loosen(e, rec);
        if (only.empty() || !e.is_object()) continue;
        json::Json kept = json::Json::object();
        for (auto f = e.begin(); f != e.end(); ++f)
          if (json::keyEquals(f.key(), only)) kept[f.key()] = f.value();
        e = std::move(kept);
      }
}

}  // namespace

Result<PendingJob> readPendingJob(std::string_view body) {
  auto j = detail::decodeReply(body);
  if (!j) return std::unexpected(detail::unexpectedReply(body));
  PendingJob job;
  loosen(*j, job);
  if (json::read(*j, job)) return job;
  if (!j->is_object()) return std::unexpected(detail::unexpectedReply(body));
  // Which field does not fit, if the job can still be told apart by its id.
  for (auto it = j->begin(); it != j->end(); ++it) {
    PendingJob one;
    if (json::read(json::Json{{it.key(), it.value()}}, one)) continue;
    if (job.JobID < 1 || json::keyEquals(it.key(), "job_id")) break;
    job.Unusable = unusableField(it.key());
    return job;
  }
  return std::unexpected(detail::unexpectedReply(body));
}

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
  return Error("the server sent back something unexpected: " + trim(shown), ErrorKind::reply);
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
  if (!body) return std::unexpected(Error(hideSecret(body.error().text, pairing.Secret), body.error().kind));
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

namespace {

// A job from a portal script's reply, with the pairing's secret kept out of any error text.
Result<PendingJob> postForJob(const Pairing& pairing, std::string_view script, const Form& fields) {
  auto body = detail::postBody(pairing, script, fields);
  if (!body) return std::unexpected(body.error());
  auto job = readPendingJob(*body);
  if (!job) return std::unexpected(Error(detail::hideSecret(job.error().text, pairing.Secret), job.error().kind));
  return job;
}

}  // namespace

Result<PendingJob> fetchPending(const Pairing& pairing, std::string_view machineID) {
  return postForJob(pairing, "get_pending_job.php",
                    Form{{"machine_id", {std::string(machineID)}}, {"caps", {"approval"}}});
}

Result<PendingJob> decide(const Pairing& pairing, int64_t jobID, std::string_view decision) {
  auto job = postForJob(pairing, "job_decision.php",
                        Form{{"job_id", {std::to_string(jobID)}}, {"decision", {std::string(decision)}}});
  // A decision's answer is only read for its verdict and a new record; one that does not fit is
  // as good as no answer.
  if (job && !job->Unusable.empty()) return std::unexpected(Error(job->Unusable));
  return job;
}

namespace {

// A scan of a reply's text that knows strings and nesting, enough to find where the day's list and
// each of its entries stand without parsing them. Anything it does not expect ends the scan; the
// reply is then read whole, as any other, and that reading decides what it means.
class ReplyScan {
 public:
  explicit ReplyScan(std::string_view text) : t_(text) {}

  // The span of the array under the object's one key "today" (in any case) and of each object in
  // it; none when the text is not such an object, or has the key twice, or holds an entry that is
  // not an object or nests deeper than any order does.
  bool findToday(std::pair<size_t, size_t>& list, std::vector<std::string_view>& entries) {
    blanks();
    if (i_ >= t_.size() || t_[i_] != '{' || !value(0)) return false;
    blanks();
    if (!list_ || i_ != t_.size()) return false;
    list = *list_;
    entries = std::move(entries_);
    return true;
  }

 private:
  static constexpr int kDeepest = 16;

  bool take(char c) {
    if (i_ < t_.size() && t_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  void blanks() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
  }
  bool string() {
    if (!take('"')) return false;
    while (i_ < t_.size()) {
      char c = t_[i_++];
      if (c == '"') return true;
      if (c == '\\') ++i_;
    }
    return false;
  }
  // One value. The top-level object's key "today" names the day's list, an array whose elements
  // must all be objects (`entries`); its span and theirs are noted.
  bool value(int depth, bool entries = false) {
    if (depth > kDeepest || i_ >= t_.size()) return false;
    char c = t_[i_];
    if (entries && c != '[') return false;
    if (c == '"') return string();
    if (c == '{' || c == '[') {
      char close = c == '{' ? '}' : ']';
      ++i_;
      blanks();
      if (take(close)) return true;
      for (;;) {
        blanks();
        bool today = false;
        if (c == '{') {
          size_t keyStart = i_;
          if (!string()) return false;
          if (depth == 0) {
            std::string_view key = t_.substr(keyStart + 1, i_ - keyStart - 2);
            // A key written with escapes is left to the parser, which reads what it stands for.
            if (key.find('\\') != std::string_view::npos) return false;
            today = json::keyEquals(key, "today");
            if (today && list_) return false;
          }
          blanks();
          if (!take(':')) return false;
          blanks();
        }
        size_t start = i_;
        if (entries && (i_ >= t_.size() || t_[i_] != '{')) return false;
        if (!value(depth + 1, today)) return false;
        if (today) list_ = {start, i_};
        if (entries) entries_.push_back(t_.substr(start, i_ - start));
        blanks();
        if (take(close)) return true;
        if (!take(',')) return false;
      }
    }
    // A number, true, false or null: its parser judges it.
    size_t start = i_;
    while (i_ < t_.size() && t_[i_] != ',' && t_[i_] != '}' && t_[i_] != ']' && t_[i_] != ' ' && t_[i_] != '\n' &&
           t_[i_] != '\r' && t_[i_] != '\t')
      ++i_;
    return i_ > start;
  }

  std::string_view t_;
  size_t i_ = 0;
  std::optional<std::pair<size_t, size_t>> list_;
  std::vector<std::string_view> entries_;
};

// The day's entries read before, by their text: a busy day's list comes whole after every order,
// and all but a few of its entries are as they were, mostly in the same places. The store keeps
// the last reply's text and its entries; each entry of the next reply is looked for where it
// stood (give or take the few places that new orders moved it), then anywhere in that reply.
struct TodayEntry {
  TodayOrder order;
  std::shared_ptr<const std::string> written;
};
struct TodayStore {
  Mutex mu;
  std::string text GUARDED_BY(mu);
  std::vector<std::pair<std::string_view, std::shared_ptr<const TodayEntry>>> entries GUARDED_BY(mu);  // into text
};
TodayStore& todayStore() {
  static TodayStore store;
  return store;
}

std::optional<ShopInfo> decodeShopInfo(std::string_view body) {
  // The awaiting jobs and today's orders come in the portal's own style, as a polled job does.
  auto j = detail::decodeReply(body);
  if (!j) return std::nullopt;
  loosenList<PendingJob>(*j, "awaiting", "job_id");
  loosenList<TodayOrder>(*j, "today");
  ShopInfo info;
  if (!json::read(*j, info)) return std::nullopt;
  return info;
}

// The reply read with its day's list taken entry by entry, each entry not seen in the last reply
// read on its own (as the whole reply would read it); none when the list cannot be told apart in
// the text or an entry cannot be read, and the whole reply is read instead.
std::optional<ShopInfo> decodeShopInfoByEntries(std::string_view body) {
  if (size_t brace = body.find('{'); brace != std::string_view::npos) body.remove_prefix(brace);
  std::pair<size_t, size_t> list;
  std::vector<std::string_view> texts;
  if (!ReplyScan(body).findToday(list, texts)) return std::nullopt;
  std::string rest(body.substr(0, list.first));
  rest += "[]";
  rest += body.substr(list.second);
  auto info = decodeShopInfo(rest);
  if (!info) return std::nullopt;
  auto& store = todayStore();
  MutexLock lock(store.mu);
  // The last reply's entries, views into store.text, which stays as it is until the end.
  const auto last = std::move(store.entries);
  std::optional<std::unordered_map<std::string_view, size_t>> anywhere;  // made when first needed
  auto find = [&](std::string_view text, size_t i, ptrdiff_t& shift) -> std::shared_ptr<const TodayEntry> {
    for (ptrdiff_t d : {ptrdiff_t{0}, ptrdiff_t{1}, ptrdiff_t{-1}, ptrdiff_t{2}, ptrdiff_t{-2}}) {
      ptrdiff_t at = static_cast<ptrdiff_t>(i) + shift + d;
      if (at >= 0 && at < static_cast<ptrdiff_t>(last.size()) && last[static_cast<size_t>(at)].first == text) {
        shift += d;
        return last[static_cast<size_t>(at)].second;
      }
    }
    if (!anywhere) {
      anywhere.emplace();
      for (size_t k = 0; k < last.size(); ++k) anywhere->emplace(last[k].first, k);
    }
    if (auto it = anywhere->find(text); it != anywhere->end()) {
      shift = static_cast<ptrdiff_t>(it->second) - static_cast<ptrdiff_t>(i);
      return last[it->second].second;
    }
    return nullptr;
  };
  std::vector<std::pair<size_t, std::shared_ptr<const TodayEntry>>> read;  // by offset into body
  read.reserve(texts.size());
  ptrdiff_t shift = 0;
  for (size_t i = 0; i < texts.size(); ++i) {
    auto entry = find(texts[i], i, shift);
    if (!entry) {
      auto j = detail::decodeReply(texts[i]);
      if (!j) return std::nullopt;
      auto e = std::make_shared<TodayEntry>();
      loosen(*j, e->order);
      if (!json::read(*j, e->order)) return std::nullopt;
      e->written = std::make_shared<const std::string>(json::dump(json::write(e->order)));
      entry = std::move(e);
    }
    read.emplace_back(static_cast<size_t>(texts[i].data() - body.data()), std::move(entry));
  }
  info->Today.reserve(read.size());
  info->TodayWritten.reserve(read.size());
  for (const auto& [at, entry] : read) {
    info->Today.push_back(entry->order);
    info->TodayWritten.push_back(entry->written);
  }
  // Kept for the next reply: this one's text, and its entries as views into the kept copy.
  store.text.assign(body);
  store.entries.clear();  // a moved-from vector is left valid but unspecified
  store.entries.reserve(read.size());
  for (size_t i = 0; i < read.size(); ++i)
    store.entries.emplace_back(std::string_view(store.text).substr(read[i].first, texts[i].size()),
                               std::move(read[i].second));
  return info;
}

Result<ShopInfo> readShopInfo(const Pairing& pairing, const std::string& body) {
  auto info = decodeShopInfoByEntries(body);
  if (!info) info = decodeShopInfo(body);
  if (!info)
    return std::unexpected(
        Error(detail::hideSecret(detail::unexpectedReply(body).text, pairing.Secret), ErrorKind::reply));
  return std::move(*info);
}

}  // namespace

Result<ShopInfo> shopInfo(const Pairing& pairing) {
  auto body = detail::postBody(pairing, "shop_info.php", std::nullopt);
  if (!body) return std::unexpected(body.error());
  return readShopInfo(pairing, *body);
}

Result<std::optional<ShopInfo>> shopInfoUnlessSeen(const Pairing& pairing, std::string& seen) {
  auto body = detail::postBody(pairing, "shop_info.php", std::nullopt);
  if (!body) {
    seen.clear();
    return std::unexpected(body.error());
  }
  if (!seen.empty() && *body == seen) return std::optional<ShopInfo>();
  auto info = readShopInfo(pairing, *body);
  if (info && info->Error.empty()) seen = std::move(*body);
  else seen.clear();
  if (!info) return std::unexpected(info.error());
  return std::optional<ShopInfo>(std::move(*info));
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

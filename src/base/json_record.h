#pragma once

// Reading and writing plain records as JSON objects.
//
// A record lists its fields once, in order, through a member template:
//
//   struct Point { int64_t X = 0; std::optional<double> Y;
//     template <class V> void fields(V& v) { v("x", X); v("y", Y); } };
//
// Reading matches object keys to field names without regard to letter case, ignores keys the
// record does not have, leaves a field untouched for a JSON null (an optional becomes empty),
// and fails on a value of the wrong kind (a quoted number or a fraction for an integer field).
// Writing emits every field in the listed order, an empty optional as null.

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace agent::json {

using Json = nlohmann::ordered_json;

template <class T, class = void>
struct IsRecord : std::false_type {};
struct NullVisitor {
  template <class F>
  void operator()(const char*, F&) {}
};
template <class T>
struct IsRecord<T, std::void_t<decltype(std::declval<T&>().fields(std::declval<NullVisitor&>()))>> : std::true_type {};

template <class T>
bool read(const Json& j, T& out);

inline bool keyEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

template <class R>
bool readRecord(const Json& j, R& rec) {
  if (j.is_null()) return true;
  if (!j.is_object()) return false;
  bool ok = true;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& key = it.key();
    const Json& val = it.value();
    // An exact match wins over one that differs only in case.
    bool exact = false;
    auto exactFinder = [&](const char* name, auto&) {
      if (key == name) exact = true;
    };
    rec.fields(exactFinder);
    bool done = false;
    auto reader = [&](const char* name, auto& field) {
      if (done) return;
      if (exact ? key == name : keyEquals(key, name)) {
        done = true;
        if (!read(val, field)) ok = false;
      }
    };
    rec.fields(reader);
  }
  return ok;
}

template <class T>
concept Scalar = std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_same_v<T, int64_t> ||
                 std::is_same_v<T, double>;
template <class T>
concept Optional = requires {
  typename T::value_type;
  requires std::is_same_v<T, std::optional<typename T::value_type>>;
};
template <class T>
concept Table = requires { typename T::mapped_type; };
template <class T>
concept List = requires(T& t) {
  typename T::value_type;
  t.push_back(std::declval<typename T::value_type>());
};

// A JSON null leaves a scalar as it was; any other kind than the field's fails.
template <Scalar T>
bool readScalar(const Json& j, T& out) {
  if (j.is_null()) return true;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return false;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return false;
  } else if constexpr (std::is_same_v<T, int64_t>) {
    if (!j.is_number_integer()) return false;
    if (j.is_number_unsigned() && j.template get<uint64_t>() > uint64_t(INT64_MAX)) return false;
  } else {
    if (!j.is_number()) return false;
  }
  out = j.template get<T>();
  return true;
}

// A JSON null empties the optional; a value is read over what it held.
template <Optional T>
bool readOptional(const Json& j, T& out) {
  if (j.is_null()) {
    out.reset();
    return true;
  }
  typename T::value_type v{};
  if (out) v = *out;
  if (!read(j, v)) return false;
  out = std::move(v);
  return true;
}

// Every key of the object, each value read over the one the table held; a bad value still leaves
// the others read.
template <Table T>
bool readTable(const Json& j, T& out) {
  if (j.is_null()) return true;
  if (!j.is_object()) return false;
  bool ok = true;
  for (auto it = j.begin(); it != j.end(); ++it) {
    typename T::mapped_type v{};
    if (auto f = out.find(it.key()); f != out.end()) v = f->second;
    if (!read(it.value(), v)) ok = false;
    out[it.key()] = std::move(v);
  }
  return ok;
}

// The array replaces the list.
template <List T>
bool readList(const Json& j, T& out) {
  if (j.is_null()) return true;
  if (!j.is_array()) return false;
  T list;
  bool ok = true;
  for (const auto& e : j) {
    typename T::value_type v{};
    if (!read(e, v)) ok = false;
    list.push_back(std::move(v));
  }
  out = std::move(list);
  return ok;
}

template <class T>
bool read(const Json& j, T& out) {
  // A free-form value first: Json itself looks like a list to the container tests below.
  if constexpr (std::is_same_v<T, Json>) {
    out = j;
    return true;
  } else if constexpr (IsRecord<T>::value) {
    return readRecord(j, out);
  } else if constexpr (Scalar<T>) {
    return readScalar(j, out);
  } else if constexpr (Optional<T>) {
    return readOptional(j, out);
  } else if constexpr (Table<T>) {
    return readTable(j, out);
  } else if constexpr (List<T>) {
    return readList(j, out);
  } else {
    static_assert(sizeof(T) == 0, "no JSON reading for this type");
  }
}

template <class T>
Json write(const T& v);

template <class R>
Json writeRecord(const R& rec) {
  Json o = Json::object();
  auto writer = [&](const char* name, const auto& field) { o[name] = write(field); };
  const_cast<R&>(rec).fields(writer);
  return o;
}

template <class T>
Json write(const T& v) {
  if constexpr (IsRecord<T>::value) {
    return writeRecord(v);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_same_v<T, int64_t> ||
                       std::is_same_v<T, double> || std::is_same_v<T, Json>) {
    return Json(v);
  } else if constexpr (requires {
                         typename T::value_type;
                         requires std::is_same_v<T, std::optional<typename T::value_type>>;
                       }) {
    return v ? write(*v) : Json(nullptr);
  } else if constexpr (requires { typename T::mapped_type; }) {
    Json o = Json::object();
    for (const auto& [k, e] : v) o[k] = write(e);
    return o;
  } else {
    Json a = Json::array();
    for (const auto& e : v) a.push_back(write(e));
    return a;
  }
}

// The deepest nesting of arrays and objects a parse accepts. Every record the agent reads is a few
// levels deep; the limit keeps a hostile text from running a thread out of stack, since copying,
// comparing and writing out a value go one call deeper for every level.
inline constexpr int kMaxDepth = 64;

namespace detail {

// Builds the value as the library's own reader does, but gives up at the first array or object
// that would go deeper than kMaxDepth, before anything of it is kept.
class DepthLimitedBuilder {
 public:
  explicit DepthLimitedBuilder(Json& out) : dom_(out, false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& s) { return dom_.number_float(v, s); }
  bool string(Json::string_t& v) { return dom_.string(v); }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
  bool key(Json::string_t& k) { return dom_.key(k); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t pos, const std::string& token, const Exception& e) {
    return dom_.parse_error(pos, token, e);
  }

 private:
  bool enter() { return ++depth_ <= kMaxDepth; }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  int depth_ = 0;
};

}  // namespace detail

// Parses text as exactly one JSON value; trailing text other than white space fails, and so does
// nesting deeper than kMaxDepth.
inline std::optional<Json> parse(std::string_view text) {
  Json out;
  detail::DepthLimitedBuilder builder(out);
  if (!Json::sax_parse(text.begin(), text.end(), &builder)) return std::nullopt;
  return out;
}

// The first JSON value of the text, with what follows it left alone; `end` gets the number of
// bytes read for it (one past a number, whose end shows only at the next byte). Nothing for text
// that does not begin with a whole value, or one nested deeper than kMaxDepth.
inline std::optional<Json> parseFirst(std::string_view text, std::size_t* end) {
  std::string copy(text);
  std::istringstream in(copy);
  Json out;
  detail::DepthLimitedBuilder builder(out);
  if (!Json::sax_parse(in, &builder, nlohmann::json::input_format_t::json, false)) return std::nullopt;
  auto at = in.tellg();
  *end = at < 0 ? copy.size() : static_cast<std::size_t>(at);
  return out;
}

// Compact text of a value; invalid UTF-8 in strings is replaced rather than thrown on.
inline std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace agent::json

// Reading JSON text: the nesting limit that keeps a hostile body or reply from running a thread out
// of stack, for whole texts and for the first value of a request body alike.

#include <gtest/gtest.h>

#include "base/json_record.h"

using namespace agent;

namespace {

std::string nested(int levels, char open = '[', char close = ']', const std::string& inside = "1") {
  return std::string(static_cast<size_t>(levels), open) + inside + std::string(static_cast<size_t>(levels), close);
}

std::string nestedObjects(int levels) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += "{\"a\":";
  s += "1";
  s += std::string(static_cast<size_t>(levels), '}');
  return s;
}

}  // namespace

TEST(JsonDepth, WholeTextsAndFirstValues) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {nested(json::kMaxDepth), true},
      {nested(json::kMaxDepth + 1), false},
      {nestedObjects(json::kMaxDepth), true},
      {nestedObjects(json::kMaxDepth + 1), false},
      {"{\"slots\":" + nested(json::kMaxDepth - 1) + "}", true},
      {"{\"slots\":" + nested(json::kMaxDepth) + "}", false},
      // Far past the limit, open and never closed, or closed: refused without a deep value built.
      {"{\"slots\":" + nested(20000) + "}", false},
      {"{\"slots\":" + std::string(200000, '['), false},
      // Depth that comes and goes stays within the limit.
      {"[" + nested(json::kMaxDepth - 1) + "," + nested(json::kMaxDepth - 1) + "]", true},
      // Brackets inside strings are text, not depth.
      {"{\"a\":\"" + std::string(5000, '[') + "\"}", true},
  };
  for (const auto& c : cases) {
    std::string shown = c.text.substr(0, 40);
    EXPECT_EQ(json::parse(c.text).has_value(), c.ok) << shown;
    size_t end = 0;
    EXPECT_EQ(json::parseFirst(c.text + " trailing", &end).has_value(), c.ok) << shown;
  }
}

TEST(JsonDepth, FirstValueEndsWhereItsTextEnds) {
  struct Case {
    std::string text;
    size_t end;
  } cases[] = {
      {R"({"a":1} and more)", 7},
      {"[1,[2]]{}", 7},
      {"  \"x\" ", 5},
      {"123 ", 4},  // a number shows its end only at the next byte
  };
  for (const auto& c : cases) {
    size_t end = 0;
    ASSERT_TRUE(json::parseFirst(c.text, &end)) << c.text;
    EXPECT_EQ(end, c.end) << c.text;
  }
  size_t end = 0;
  EXPECT_FALSE(json::parseFirst("", &end));
  EXPECT_FALSE(json::parseFirst("{\"a\":", &end));
  EXPECT_FALSE(json::parse("{\"a\":1} trailing"));
}

/*
 * Turns a failed property into a message on stderr and an abort, and lets a fuzz target read its
 * raw input bytes as text.
 */
#pragma once

// A broken property is a crash to libFuzzer: it keeps the input and stops.

#include <cstdio>
#include <cstdlib>
#include <string_view>

#define FUZZ_CHECK(cond, what)                                                                         \
  do {                                                                                                 \
    if (!(cond)) {                                                                                     \
      std::fprintf(stderr, "property broken at %s:%d: %s\n  (%s)\n", __FILE__, __LINE__, what, #cond); \
      std::abort();                                                                                    \
    }                                                                                                  \
  } while (0)

// Nothing is copied, so the view is good only as long as the fuzzer's buffer; a size of zero gives
// an empty view.
inline std::string_view fuzzInput(const unsigned char* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

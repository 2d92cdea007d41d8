#pragma once

// Shared by the platform tests: environment changes undone at the end of a test, the stand-in
// print program, and reading what it recorded.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform_common.h"
#include "support/temp_dir.h"

// Sets (or with nullopt removes) an environment variable and puts the old value back at the end.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& v) {
#ifdef _WIN32
    _putenv_s(name_.c_str(), v ? v->c_str() : "");
#else
    if (v) {
      setenv(name_.c_str(), v->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
#endif
  }
  std::string name_;
  std::optional<std::string> old_;
};

// The stand-in print program as the build made it. Under Wine a Linux absolute path is read on
// the drive that maps the Linux root.
inline std::filesystem::path fakePrintProgram() {
  std::string p = KPA_FAKE_PRINT;
#ifdef _WIN32
  if (!p.empty() && p[0] == '/') p = "Z:" + p;
#endif
  return agent::pathFromUtf8(p);
}

// A folder with the stand-in under the print program's name, recording into log.jsonl, and none
// of its other settings inherited from the test's own environment.
class FakePrintFolder {
 public:
  FakePrintFolder() { std::filesystem::copy_file(fakePrintProgram(), dir.path() / "SumatraPDF-3.6.1-64.exe"); }
  std::filesystem::path folder() const { return dir.path(); }
  std::filesystem::path program() const { return dir.path() / "SumatraPDF-3.6.1-64.exe"; }
  std::filesystem::path logFile() const { return dir.path() / "log.jsonl"; }

  // Every recorded call, one argument list each.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(logFile(), std::ios::binary);
    std::string line;
    while (std::getline(in, line))
      if (!line.empty()) out.push_back(nlohmann::json::parse(line).get<std::vector<std::string>>());
    return out;
  }

  TempDir dir;
  ScopedEnv log{"KPA_FAKE_PRINT_LOG", agent::pathToUtf8(dir.path() / "log.jsonl")};
  ScopedEnv exitCode{"KPA_FAKE_PRINT_EXIT", std::nullopt};
  ScopedEnv errText{"KPA_FAKE_PRINT_STDERR", std::nullopt};
  ScopedEnv outText{"KPA_FAKE_PRINT_STDOUT", std::nullopt};
  ScopedEnv sleepMs{"KPA_FAKE_PRINT_SLEEP_MS", std::nullopt};
  ScopedEnv repeat{"KPA_FAKE_PRINT_REPEAT", std::nullopt};
  ScopedEnv done{"KPA_FAKE_PRINT_DONE", std::nullopt};
};

// Polls until the condition holds or the time is up.
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

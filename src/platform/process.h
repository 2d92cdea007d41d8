#pragma once

// Starting outside programs: the system tools whose output the agent reads, the print program,
// the browser. One implementation per system: process_windows.cpp, process_posix.cpp.
//
// A program waited for runs without a window of its own (on Windows a hidden start-up window and
// CREATE_NO_WINDOW), with no standard input, and is ended together with what it started when its
// time limit passes. Its output is read while it runs, so a chatty program cannot stall on a full
// pipe. A detached start shows its normal window and is not waited for.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace agent {

enum class Capture {
  None,      // standard output and error go nowhere
  Stdout,    // standard output only; standard error goes nowhere
  Apart,     // standard output and standard error into two buffers
  Together,  // both into the one output buffer, in the order written
};

struct RunOptions {
  // Zero waits as long as the program runs.
  std::chrono::milliseconds limit{0};
  Capture capture = Capture::Stdout;
  // Added to the agent's environment, after it; a name already there is replaced.
  std::vector<std::pair<std::string, std::string>> env;
  // How long output is still read after the program ended, for helpers it left running that
  // hold on to its output; they are not waited for any longer.
  std::chrono::milliseconds drain{2000};
  // The most of each output stream that is kept; the rest is read (so the program never stalls
  // on a full pipe), counted and dropped.
  size_t keep = 64 * 1024;
  // Asked about every `every` while the program runs, on the caller's thread; false ends the
  // program (with what it started) as the time limit would, and the run fails as stopped.
  std::function<bool()> whileRunning;
  std::chrono::milliseconds every{250};
};

struct RunResult {
  std::string out;
  std::string err;
  // Success only when the program started, ended by itself within the limit and exited with 0.
  Result<void> status;
  bool timedOut = false;
  bool stopped = false;  // whileRunning said to end it
  // Bytes of output beyond `keep`, not in out and err.
  size_t outDropped = 0, errDropped = 0;
};

// The full path of a program: a bare name is looked up in the PATH folders (on Windows with the
// PATHEXT extensions that start directly, .com and .exe); a name with a folder part is taken as it is.
Result<std::filesystem::path> findProgram(const std::string& name);

RunResult run(const std::string& program, const std::vector<std::string>& args, const RunOptions& options = {});

// Standard output of a program that must end within `limit`; the output is only given when the
// program succeeded.
Result<std::string> runOut(std::chrono::milliseconds limit, const std::string& program,
                           const std::vector<std::string>& args);

// Starts a program with its normal window and returns at once; nothing of it is kept.
Result<void> startDetached(const std::string& program, const std::vector<std::string>& args);

// The text of a run error for an exit status, the same on every system.
std::string exitStatusText(long long status);
std::string timedOutText(std::chrono::milliseconds limit);
inline constexpr char kStoppedText[] = "the program was stopped before it ended";
// Captured output for a message: trimmed, and when some was dropped, how much.
std::string keptOutputText(const std::string& text, size_t dropped);

}  // namespace agent

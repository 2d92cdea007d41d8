// A stand-in for the print program in tests. It appends its arguments as one JSON array line to
// the file named by KPA_FAKE_PRINT_LOG, then writes KPA_FAKE_PRINT_STDERR and KPA_FAKE_PRINT_STDOUT,
// sleeps KPA_FAKE_PRINT_SLEEP_MS milliseconds and exits with KPA_FAKE_PRINT_EXIT (default 0).
// KPA_FAKE_PRINT_REPEAT writes both texts that many times, standard error first, so a caller
// that reads one stream to its end before the other is caught stalling. KPA_FAKE_PRINT_DONE names
// a file that gets a line just before the end, so a test can tell when a run it did not wait for
// is over. KPA_FAKE_PRINT_FAIL_ON makes it fail for runs with an argument that holds that text (a
// page choice of the print settings, say), as a printer refuses some jobs and not others. With
// KPA_FAKE_PRINT_SPAWN set it first starts a copy of itself (with the one argument --kpa-child,
// which records and sleeps like its parent), to check that a time limit ends what a program started
// as well. KPA_FAKE_PRINT_RUN names a program it runs (and waits for) through the agent's own
// command runner after recording, as the agent runs the print program, so that a test can end it
// from outside and see what becomes of that program. KPA_FAKE_PRINT_HOLD names a file it keeps
// open while it sleeps, on Windows without letting others delete or replace it, as a virus scanner
// or a backup program does for a moment; once the file is open it appends a line to the file that
// KPA_FAKE_PRINT_HELD names.

#ifdef _WIN32
#include <windows.h>
#endif

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "platform/platform_common.h"
#include "platform/process.h"
#include "platform/system.h"

namespace {

// A file kept open for as long as the object lives.
class HeldFile {
 public:
  explicit HeldFile(const std::filesystem::path& p) {
#ifdef _WIN32
    // Read and write sharing only: a rename over the file, or its deletion, is refused meanwhile.
    h_ = CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
#else
    in_.open(p, std::ios::binary);
#endif
  }
  ~HeldFile() {
#ifdef _WIN32
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
#endif
  }
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  bool open() const {
#ifdef _WIN32
    return h_ != INVALID_HANDLE_VALUE;
#else
    return in_.is_open();
#endif
  }

 private:
#ifdef _WIN32
  HANDLE h_ = INVALID_HANDLE_VALUE;
#else
  std::ifstream in_;
#endif
};

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  // platArgs splits the command line as the real program does (CommandLineToArgvW on Windows).
  auto args = agent::platArgs(argc, argv);
  bool child = args.size() == 1 && args[0] == "--kpa-child";
  if (env("KPA_FAKE_PRINT_SPAWN") && !child)
    (void)agent::startDetached(agent::pathToUtf8(agent::platExePath()), {"--kpa-child"});
  if (const char* log = env("KPA_FAKE_PRINT_LOG")) {
    std::ofstream f(agent::pathFromUtf8(log), std::ios::app | std::ios::binary);
    f << nlohmann::json(args).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  }
  if (const char* program = env("KPA_FAKE_PRINT_RUN")) {
    agent::RunOptions o;
    o.capture = agent::Capture::None;
    o.env = {{"KPA_FAKE_PRINT_RUN", ""}};
    (void)agent::run(program, {"--kpa-child"}, o);
  }
  std::optional<HeldFile> held;
  if (const char* hold = env("KPA_FAKE_PRINT_HOLD")) {
    held.emplace(agent::pathFromUtf8(hold));
    if (const char* mark = env("KPA_FAKE_PRINT_HELD"))
      std::ofstream(agent::pathFromUtf8(mark), std::ios::app | std::ios::binary)
          << (held->open() ? "held\n" : "not held\n");
  }
  const char* repeat = env("KPA_FAKE_PRINT_REPEAT");
  long long times = repeat ? std::strtoll(repeat, nullptr, 10) : 1;
  if (const char* e = env("KPA_FAKE_PRINT_STDERR"))
    for (long long i = 0; i < times; ++i) agent::platWriteStderr(e);
  if (const char* o = env("KPA_FAKE_PRINT_STDOUT"))
    for (long long i = 0; i < times; ++i) agent::platWriteStdout(o);
  if (const char* s = env("KPA_FAKE_PRINT_SLEEP_MS"))
    std::this_thread::sleep_for(std::chrono::milliseconds(std::strtoll(s, nullptr, 10)));
  if (const char* done = env("KPA_FAKE_PRINT_DONE"))
    std::ofstream(agent::pathFromUtf8(done), std::ios::app | std::ios::binary) << "done\n";
  // KPA_FAKE_PRINT_FAIL_ON: fail (exit 1, "failed on purpose") when any argument contains it.
  if (const char* needle = env("KPA_FAKE_PRINT_FAIL_ON"))
    for (const auto& a : args)
      if (a.find(needle) != std::string::npos) {
        agent::platWriteStderr("failed on purpose");
        return 1;
      }
  const char* code = env("KPA_FAKE_PRINT_EXIT");
  return code ? static_cast<int>(std::strtol(code, nullptr, 10)) : 0;
}

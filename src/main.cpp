// Process start-up: flags, data folder, settings, the single-instance port, the lock file,
// the signal watcher, the sync loop, the print lanes and the local control server; and the one
// shutdown that a signal, Quit and the end of the session share.

#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <thread>

#include "base/flags.h"
#include "config/config.h"
#include "platform/platform.h"
#include "platform/platform_common.h"
#include "platform/system.h"
#include "server/http_server.h"
#include "server/server.h"
#include "startup/quit.h"
#include "startup/startup.h"
#include "worker/app.h"

using namespace agent;

namespace {

std::string windowURL(int64_t port, const std::string& token) {
  return "http://127.0.0.1:" + std::to_string(port) + "/?t=" + token;
}

std::atomic<bool> lockWritten{false};

// The end of the process, whoever asks first (a signal, Quit, the end of the Windows session): the
// orders in hand are settled with the print server and told to the portal as far as the time
// allows, the lock file goes, and the process ends. A second caller waits for the first.
[[noreturn]] void endAgent(App& app) {
  static std::once_flag once;
  std::call_once(once, [&app] {
    runGuarded("shutdown", [&app] { app.shutdown(); });
    removeLock();
    // At the end of a Windows session, Windows ends the process once its end-of-session message is
    // answered; the answer waits for this.
    platShutdownDone();
    platExit(0);
  });
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// The shortcuts, the App with the machine identity, the autostart entry and the jobs an earlier run
// left: everything that asks the system, run once the lock file tells a second start where this one
// is.
std::unique_ptr<App> makeApp(Config& cfg, const char* argv0, int port, const std::string& token) {
  ensureShortcutsOnce(cfg, argv0);
  auto app = newApp(cfg);
  auto exe = platExePath();
  app->exePath = exe.empty() ? std::filesystem::path(argv0) : exe;
  app->port = port;
  app->token = token;
  keepAutoStart(cfg, app->exePath);
  app->openJournal(dataDir() / kJournalFileName);
  return app;
}

void startTasks(App& app) {
  app.quit = [&app] { endAgent(app); };
  std::thread([&app] {
    keepRunning("signal watcher", [&app] {
      platWaitForSignal();
      endAgent(app);
    });
  }).detach();
  std::thread([&app] { keepRunning("sync loop", [&app] { app.loop(); }); }).detach();
  std::thread([&app] { keepRunning("print lanes", [&app] { app.printLoop(); }); }).detach();
}

int runAgent(int argc, char** argv) {
  const char* argv0 = argc > 0 && argv[0] ? argv[0] : "";
  Flags flags;
  FlagSet fs(*argv0 ? std::filesystem::path(argv0).filename().string() : "kovra-print-agent");
  defineFlags(fs, flags);
  auto parsed = fs.parse(platArgs(argc, argv));
  if (parsed.outcome == FlagSet::Outcome::Help) {
    platWriteStderr(fs.usage());
    return 0;
  }
  if (parsed.outcome == FlagSet::Outcome::Bad) {
    platWriteStderr(parsed.error + "\n" + fs.usage());
    return 2;
  }

  setDataDir(pickDataDir(flags.dataDir));
  if (flags.quit) return quitCommand();
  // Room for the local server's connections beside the agent's own files and sockets.
  platRaiseDescriptorLimit();
  Config cfg = loadConfig();
  if (!flags.server.empty() && !cfg.Configured()) cfg.Server = flags.server;

  // Made before the port is claimed, so that nothing stands between claiming it and the lock file.
  std::string token = newToken();
  HttpServer server;
  if (flags.port < 0 || flags.port > 65535 || !server.listen(static_cast<int>(flags.port))) {
    // Another agent (or another program) has the port: show the running agent's window instead.
    if (auto lock = readLock(); lock && flags.windowWanted())
      platOpenWindow(windowURL(lock->Port, lock->Token), kWindowWidth, kWindowHeight);
    return 0;
  }
  // The lock goes first, before any question to the system: a second start from now on finds this
  // agent, however long the rest of start-up takes.
  writeLock(server.port(), token, platProcessId());
  lockWritten = true;
  // A signal during the rest of start-up waits for the watcher, which removes the lock.
  platCatchSignals();
  auto app = makeApp(cfg, argv0, server.port(), token);
  startTasks(*app);

  Router router;
  routes(*app, router);
  router.runWaitingOn(server.tasks());
  Service handler = guard(*app, router);

  if (flags.windowWanted()) {
    std::string url = windowURL(app->port, app->token);
    std::thread([url] {
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      runGuarded("window opener", [&url] { platOpenWindow(url, kWindowWidth, kWindowHeight); });
    }).detach();
  }

  platWriteStdout(std::string("Kovra Print Agent ") + kVersion + " listening on " + app->baseURL() +
                  " (data: " + pathToUtf8(dataDir()) + ")\n");

  server.serve(handler);
  endAgent(*app);
}

}  // namespace

int main(int argc, char** argv) {
  int status = 1;
  // The last guard: an error that escapes start-up (outside every task's own guard) is one line on
  // standard error and a lock file that no longer points at a running agent is taken away.
  if (runGuarded("agent", [&] { status = runAgent(argc, argv); })) return status;
  if (lockWritten) removeLock();
  platExit(1);
}

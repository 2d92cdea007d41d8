// Process start-up: flags, data folder, settings, the single-instance port, the lock file,
// the signal watcher, the sync loop and the local control server.

#include <chrono>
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

}  // namespace

int main(int argc, char** argv) {
  Flags flags;
  FlagSet fs(argc > 0 && argv[0] ? std::filesystem::path(argv[0]).filename().string() : "kovra-print-agent");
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
  Config cfg = loadConfig();
  if (!flags.server.empty() && !cfg.Configured()) cfg.Server = flags.server;

  HttpServer server;
  if (flags.port < 0 || flags.port > 65535 || !server.listen(static_cast<int>(flags.port))) {
    // Another agent (or another program) has the port: show the running agent's window instead.
    if (auto lock = readLock(); lock && flags.windowWanted())
      platOpenWindow(windowURL(lock->Port, lock->Token), kWindowWidth, kWindowHeight);
    return 0;
  }

  ensureShortcutsOnce(cfg, argc > 0 && argv[0] ? argv[0] : "");
  auto app = newApp(cfg);
  {
    auto exe = platExePath();
    app->exePath = exe.empty() ? std::filesystem::path(argc > 0 && argv[0] ? argv[0] : "") : exe;
  }
  keepAutoStart(cfg, app->exePath);
  app->openJournal(dataDir() / kJournalFileName);
  app->port = server.port();
  app->token = newToken();
  writeLock(app->port, app->token, platProcessId());

  platCatchSignals();
  std::thread([] {
    keepRunning("signal watcher", [] {
      platWaitForSignal();
      removeLock();
      platExit(0);
    });
  }).detach();

  std::thread([&app] { keepRunning("sync loop", [&app] { app->loop(); }); }).detach();
  std::thread([&app] { keepRunning("print thread", [&app] { app->printLoop(); }); }).detach();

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
  removeLock();
  platExit(0);
}

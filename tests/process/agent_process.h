/*
 * Lays out a throwaway folder tree and runs the real agent inside it, with an environment that
 * points its home, temp and desktop folders there. The constructor writes shell stubs under the
 * browsers' names, start launches the agent with what options builds, and startServing goes on to
 * read the port from its output. The stubs append to one log, which browserCalls reads back. The
 * data folder is only named here, so a test that needs it beforehand creates it.
 */
#pragma once

// A sandbox for starting the real agent: its own data folder, home folder and PATH, with
// stand-ins for the browser programs that record how they were called.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "support/subprocess.h"
#include "support/temp_dir.h"

class AgentSandbox {
 public:
  AgentSandbox() {
    std::filesystem::create_directories(dir / "home" / "Desktop");
    std::filesystem::create_directories(dir / "bin");
    std::filesystem::create_directories(dir / "tmp");
    for (const char* name :
         {"chromium", "chromium-browser", "google-chrome", "microsoft-edge", "xdg-open", "xdotool"}) {
      auto p = dir / "bin" / name;
      // Appends one line per call, the stub's own name and then its arguments: xdg-open called
      // with "a b" logs "xdg-open a b".
      std::ofstream(p) << "#!/bin/sh\nprintf '%s\\n' \"$(basename \"$0\") $*\" >> '" << browserLog().string() << "'\n";
      std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    }
  }

  std::filesystem::path dataDir() const { return dir / "data"; }
  std::filesystem::path browserLog() const { return dir / "browser.log"; }
  std::string browserCalls() const { return Subprocess::slurp(browserLog()); }

  Subprocess::Options options(const std::string& tag) const {
    Subprocess::Options o;
    std::string home = (dir / "home").string();
    // The stubs' folder leads PATH, so they win over installed browsers of the same names.
    o.env = {{"HOME", home},
             {"XDG_CONFIG_HOME", home + "/.config"},
             {"XDG_DATA_HOME", home + "/.local/share"},
             {"XDG_DESKTOP_DIR", home + "/Desktop"},
             {"TMPDIR", (dir / "tmp").string()},
             {"PATH", (dir / "bin").string() + ":/usr/bin:/bin"},
             {"DISPLAY", ""}};
    o.outFile = dir / (tag + ".out");
    o.errFile = dir / (tag + ".err");
    return o;
  }

  std::unique_ptr<Subprocess> start(const std::string& tag, std::vector<std::string> args) const {
    args.insert(args.begin(), KPA_AGENT_EXE);
    return std::make_unique<Subprocess>(args, options(tag));
  }

  // Starts an agent and waits for its banner; returns the port it listens on (0 on failure).
  int startServing(std::unique_ptr<Subprocess>& proc, const std::string& tag, std::vector<std::string> args) const {
    proc = start(tag, std::move(args));
    int port = 0;
    // An agent that exits ends the wait early, with port still 0.
    waitFor(
        [&] {
          std::smatch m;
          std::string out = proc->out();
          // The space after the digits keeps a half-written banner from matching, such as 401 of
          // port 40123.
          static const std::regex re("listening on http://127\\.0\\.0\\.1:(\\d+) ");
          if (std::regex_search(out, m, re)) port = std::stoi(m[1]);
          return port != 0 || proc->wait(std::chrono::milliseconds(0)).has_value();
        },
        std::chrono::seconds(20));
    return port;
  }

  std::string lockText() const { return Subprocess::slurp(dataDir() / "agent.lock"); }

  TempDir dir;
};

#pragma once

// -quit: asks the agent that runs from a data folder to end, for the installer and for deployers'
// scripts. The running agent is found through its lock file and quits through its own local API,
// so it removes its lock file as on any Quit, and the jobs in its hands stay listed for the next
// start, which reports them.

#include <chrono>

#include "base/result.h"

namespace agent {

struct QuitTiming {
  std::chrono::milliseconds answer{10000};  // connecting, sending the request and its reply
  std::chrono::milliseconds end{30000};     // from the reply until the process has ended
};

// Quits the agent of the data folder (set before) and waits for its process to end. No error means
// no agent of that folder runs any more: it has ended, or none was running (no lock file, or a lock
// whose port is closed or answered by another program, as after a crash or a power cut). The error
// is a sentence saying which agent did not answer or did not end.
Result<void> quitRunningAgent(const QuitTiming& timing = {});

// The whole -quit run: the sentence of a failure on standard error; returns the exit status, 0 when
// no agent of the folder runs any more, 1 when one still does.
int quitCommand();

}  // namespace agent

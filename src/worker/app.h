#pragma once

// The agent's live state: one App for the process, shared by the sync loop, the print thread and
// the request tasks of the local control server; the orders it holds; and the worker steps that
// move an order from the portal to the printer.
//
// Locks: `mu` (the state lock) guards every field below that changes after start-up, the
// run-time fields of the live Config and every visible field of every order; it is held only for
// short in-memory work, never across a portal call, a download, a print or a wait. `printMu` is
// held by one print run from start to end. When both are needed, printMu is taken first.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/portal.h"
#include "base/signal.h"
#include "config/config.h"
#include "platform/platform.h"
#include "worker/journal.h"

namespace agent {

// Every pause and limit of the worker, with the system's numbers. Tests pass shorter ones.
struct Timing {
  std::chrono::milliseconds notPairedPause{1000};
  std::chrono::milliseconds offlinePause{5000};   // after a poll that did not reach the portal
  std::chrono::milliseconds refusedPause{15000};  // after a poll the portal refused
  std::chrono::milliseconds refreshAfter{15000};  // shop refresh in an idle cycle
  std::chrono::milliseconds reportAfter{600000};  // report in an idle cycle
  std::chrono::milliseconds idleWait{3000};       // longest wait at the end of an idle cycle
  std::chrono::milliseconds windowBeat{8000};     // a heartbeat this recent means the window is open
  std::chrono::milliseconds flipWait{900000};     // longest wait for Continue between two sides
  PlatformTiming platform;
};

inline constexpr int kRecentKept = 15;
inline constexpr char kNotFlipping[] = "This order is not waiting for the pages to be flipped.";
inline constexpr char kInvalidCredentials[] = "Invalid kiosk credentials";
inline constexpr char kCredentialsSentence[] =
    "This Shop ID is no longer valid on the server. Choose \"Change shop\" and enter the new Shop ID.";

using Clock = std::chrono::system_clock;

struct Step {
  std::string Name;
  std::string State;  // "todo", "active", "done", "error", "skipped"
  std::string Time;   // clock text of the last move into active, done or error

  template <class V>
  void fields(V& v) {
    v("name", Name);
    v("state", State);
    v("time", Time);
  }
};

// One print order. The first thirteen fields are what the window sees.
struct Order {
  int64_t JobID = 0;
  std::string Label;
  std::string Filename;
  std::string Type;
  std::optional<int64_t> Pages;
  int64_t Copies = 0;
  std::optional<double> Price;
  std::string Mobile;
  std::string Color;
  std::vector<Step> Steps;
  std::string Status;
  std::string Message;
  std::string Received;

  PendingJob job;               // what the print run works from
  std::filesystem::path file;   // the downloaded copy; empty until the download succeeded
  Signal cont;                  // Continue of manual double-sided printing

  // Guards against stale portal answers (see App::refreshInfo and App::decision).
  int64_t kioskID = 0;       // the pairing the job was handed out to
  uint64_t handedOutAt = 0;  // event number of the poll that handed the job out
  uint64_t decidedAt = 0;    // event number of the last decision that came back without an answer
  bool deciding = false;     // a decision for this order is on its way to the portal
  std::string doubtful;      // a decision sent whose answer was lost: the portal may have taken it

  template <class V>
  void fields(V& v) {
    v("job_id", JobID);
    v("label", Label);
    v("filename", Filename);
    v("type", Type);
    v("pages", Pages);
    v("copies", Copies);
    v("price", Price);
    v("mobile", Mobile);
    v("color", Color);
    v("steps", Steps);
    v("status", Status);
    v("message", Message);
    v("received", Received);
  }

  // Sets a step's state; active, done and error stamp its time. The caller holds the state lock
  // whenever the order can be seen by other tasks.
  void step(int index, const std::string& state);
};

using OrderPtr = std::shared_ptr<Order>;

struct App {
  std::mutex mu;
  std::mutex printMu;
  std::condition_variable printWake;  // with mu: an order joined `queued`
  Config& cfg;
  std::string machineID;
  std::string token;
  int port = 0;
  bool online = false;
  std::optional<Clock::time_point> lastSync;
  std::string lastErr;
  std::string errCode;
  std::optional<ShopInfo> info;
  std::vector<std::string> printers;
  std::string defPrint;
  std::vector<std::pair<std::string, PrinterState>> printerStates;  // from the same refresh as printers
  std::vector<OrderPtr> approvals;
  std::vector<OrderPtr> queued;
  OrderPtr active;
  std::vector<OrderPtr> recent;
  std::optional<std::chrono::steady_clock::time_point> winBeat;
  std::filesystem::path tempDir;
  Signal kick;
  int64_t slotsRev = 0;

  Timing timing;
  std::filesystem::path printProgramFolder;  // empty: beside the agent
  std::filesystem::path exePath;             // for the shortcuts and the autostart entry
  uint64_t events = 0;                       // numbers portal answers in the order they arrived

  App(Config& c, Timing t) : cfg(c), timing(t) {}

  // The state lock for a change to anything the snapshot shows: it marks a kept snapshot stale.
  class Edit {
   public:
    explicit Edit(App& a) : lock_(a.mu) { ++a.stateRev; }

   private:
    std::lock_guard<std::mutex> lock_;
  };
  uint64_t stateRev = 0;           // under mu: raised by every Edit
  std::string stateText;           // under mu: the last snapshot written out
  uint64_t stateTextRev = ~uint64_t{0};

  // The sync loop: runs until stop(), which only tests call.
  void loop();
  // One cycle of it; returns the pause before the next (zero: at once). For tests.
  std::chrono::milliseconds syncOnce(Clock::time_point& lastRefresh, Clock::time_point& lastReport);

  OrderPtr newOrder(const PendingJob& job) const;
  void failOrder(const OrderPtr& o, int stepIndex, const std::string& message);
  void finish(const OrderPtr& o);
  void triggerSync() { kick.set(); }
  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port); }

  void handlePending(const PendingJob& job, uint64_t handedOutAt = 0, int64_t kioskID = 0);
  Result<void> decision(int64_t jobID, const std::string& decision);
  void refreshInfo();
  void refreshPrinters();
  void ensureWindow();

  Result<void> download(Order& o);
  // Queues the order; the print thread takes the queue in order, one run at a time.
  void enqueue(const OrderPtr& o);
  void process(const OrderPtr& o);
  // The shop keeper's Continue after turning the pages. It counts only while that order waits for
  // it; any other time (a second click, or one while the first side still prints) it is refused
  // and leaves nothing behind that could send the next side onto unturned paper.
  Result<void> continueFlip(int64_t jobID);
  // The print thread: takes queued orders one at a time until stop().
  void printLoop();
  // Ends loop() and printLoop() after what they are doing now (tests only; the agent never stops).
  void stop();
  bool stopped() const { return stopping_; }

  // Keeps the jobs in hand in this file from now on; what an earlier run left there is reported
  // by the sync loop.
  void openJournal(const std::filesystem::path& file);
  // Tells the portal whether a job was printed; true when the portal has taken it.
  bool reportOutcome(int64_t jobID, bool printed);
  // Sends the outcomes the portal has not taken yet: from an earlier run, or reports that failed.
  void sendUnreported();

  std::unique_ptr<Journal> journal = std::make_unique<Journal>();

  // The next event number; call under the state lock.
  uint64_t stamp() { return ++events; }

 private:
  void removeFile(Order& o);
  // Waits the given time, or less when stop() is called.
  void pause(std::chrono::milliseconds d);

  std::atomic<bool> stopping_{false};
  std::mutex stopMu_;
  std::condition_variable stopCv_;
};

std::unique_ptr<App> newApp(Config& cfg, Timing timing = {});

}  // namespace agent

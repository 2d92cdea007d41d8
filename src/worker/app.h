#pragma once

// The agent's live state: one App for the process, shared by the sync loop, the print lanes and
// the request tasks of the local control server; the orders it holds; and the worker steps that
// move an order from the portal to the printer.
//
// Locks: `mu` (the state lock) guards every field below that changes after start-up, the
// run-time fields of the live Config and every visible field of every order; it is held only for
// short in-memory work, never across a portal call, a download, a print or a wait. Readers share
// it (App::Read) and may change nothing; every change takes it alone (App::Edit). Orders of one
// printer print one at a time on that printer's lane; lanes of different printers run side by
// side. The rules are written into the declarations (GUARDED_BY, REQUIRES, EXCLUDES) and checked
// by clang.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/portal.h"
#include "base/http_client.h"
#include "base/mutex.h"
#include "base/signal.h"
#include "config/config.h"
#include "platform/platform.h"
#include "worker/codes.h"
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
  // A window that seems open (its request is held, or its heartbeat is recent) asks again within
  // this long after a change it is shown, or it is taken for closed.
  std::chrono::milliseconds windowAnswer{3000};
  // The window's state request is held this long at most while nothing changes.
  std::chrono::milliseconds statePoll{25000};
  // A held state request is answered this long after the change that ends the wait, so that the
  // rest of a burst of changes (an order's steps one after another) goes with it.
  std::chrono::milliseconds changeGather{5};
  std::chrono::milliseconds flipWait{900000};  // longest wait for Continue between two sides
  std::chrono::milliseconds laneIdle{60000};   // a printer's lane ends after this long without an order
  // The print queue is looked over at least this often, so an order whose printer changed with the
  // settings while it waited finds its new printer's lane.
  std::chrono::milliseconds queueLook{1000};
  // At a stop: how long the print runs get to leave their jobs, and how long the outcomes then get
  // to reach the portal before the process ends (what does not is reported at the next start).
  // Together within the few seconds Windows gives a program when the user logs off.
  std::chrono::milliseconds stopPrints{2000};
  std::chrono::milliseconds stopReports{2000};
  // A job left at a print server that could not be asked how it ended (not running yet, say, when
  // the agent starts at log-in): asked again this often by the sync loop, and reported not printed
  // once the server has not answered for the limit.
  std::chrono::milliseconds unsettledPause{15000};
  std::chrono::milliseconds unsettledLimit{600000};
  PlatformTiming platform;
};

inline constexpr int kRecentKept = 15;
// Added to the failure of an order whose job the print server may still print, since it did not
// answer when the print run gave up on it.
inline constexpr char kAwaitingServerNote[] =
    "The portal is told whether it printed once the print server answers about the job.";
inline constexpr char kPrintedAfterAll[] = "Printed after all: the print server, back again, says the job completed.";
inline constexpr char kCancelledAfterAll[] =
    "Once the print server was back, the job was taken out of its queue: it will not print.";
// Said when a job in hand is reported not printed because its print server did not answer about
// it for the whole limit: the job may still print once the server is back.
std::string unsettledGivenUpText(int64_t jobID, std::chrono::milliseconds limit);
inline constexpr char kNotFlipping[] = "This order is not waiting for the pages to be flipped.";
inline constexpr char kInvalidCredentials[] = "Invalid kiosk credentials";
inline constexpr char kCredentialsSentence[] =
    "This Shop ID is no longer valid on the server. Choose \"Change shop\" and enter the new Shop ID.";

using Clock = std::chrono::system_clock;        // times of day, shown or sent; never an interval
using SteadyClock = std::chrono::steady_clock;  // every interval and limit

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

// The visible fields of an order are guarded by the state lock of the App that holds it, which
// the compiler cannot name from inside the order. They are marked with this stand-in instead,
// which every state lock of an App takes together with the App's mutex, shared for App::Read and
// alone for App::Edit, so an order's field read while no state lock is held, or written under a
// reader's hold, is reported. A process has one App.
class CAPABILITY("order state") OrderState {};
inline OrderState orderState;

// What an order is from the moment it is made, before any other task can see it; never changed.
struct OrderFacts {
  int64_t JobID = 0;
  std::string Label;
  std::string Filename;
  std::string Type;
  std::optional<int64_t> Pages;
  int64_t Copies = 0;
  std::optional<double> Price;
  std::string Mobile;
  std::string Color;
  std::string Received;
};

// What the window sees of an order, in the order of its keys.
struct OrderView {
  OrderFacts facts;
  std::vector<Step> Steps;
  std::string Status;
  std::string Message;
  std::string MessageCode;

  template <class V>
  void fields(V& v) {
    v("job_id", facts.JobID);
    v("label", facts.Label);
    v("filename", facts.Filename);
    v("type", facts.Type);
    v("pages", facts.Pages);
    v("copies", facts.Copies);
    v("price", facts.Price);
    v("mobile", facts.Mobile);
    v("color", facts.Color);
    v("steps", Steps);
    v("status", Status);
    v("message", Message);
    v("message_code", MessageCode);
    v("received", facts.Received);
  }
};

// One print order.
struct Order : OrderFacts {
  // The pairing the job was handed out to: its outcome goes there, whatever the settings say by then.
  Pairing pairing;
  uint64_t handedOutAt = 0;  // event number of the poll that handed the job out

  // What moves while the order is in the App's lists.
  std::vector<Step> Steps GUARDED_BY(orderState);
  std::string Status GUARDED_BY(orderState);
  std::string Message GUARDED_BY(orderState);
  Code MessageCode GUARDED_BY(orderState) = Code::none;  // the code of Message, set with it
  PendingJob job GUARDED_BY(orderState);                 // what the print run works from
  std::filesystem::path file GUARDED_BY(orderState);     // the downloaded copy; empty until then
  // Guards against stale portal answers (see App::refreshInfo and App::decision).
  uint64_t decidedAt GUARDED_BY(orderState) = 0;  // the last decision that came back without an answer
  bool deciding GUARDED_BY(orderState) = false;   // a decision for this order is on its way
  std::string doubtful GUARDED_BY(orderState);    // a decision whose answer was lost: the portal may have it
  // The portal handed the job out to print while a decision for it was on its way; the decision's
  // answer settles which of the two stands.
  std::optional<PendingJob> handout GUARDED_BY(orderState);
  // While the file downloads: the bytes so far, and the whole size (0 when the server did not say).
  uint64_t gotBytes GUARDED_BY(orderState) = 0;
  uint64_t totalBytes GUARDED_BY(orderState) = 0;

  Signal cont;  // Continue of manual double-sided printing; a lock of its own

  OrderView view() const REQUIRES_SHARED(orderState);
  // The message and its code, set together; quiet() clears both.
  void say(const Sentence& s) REQUIRES(orderState);
  void quiet() REQUIRES(orderState);
  // Sets a step's state; active, done and error stamp its time.
  void step(int index, const std::string& state) REQUIRES(orderState);
};

using OrderPtr = std::shared_ptr<Order>;

struct App {
  // The settings lock: held by a change of the settings from reading them to saving them and taking
  // them into memory, so that changes land one at a time and in the same order in the file and in
  // memory. Taken before the state lock.
  Mutex settingsMu ACQUIRED_BEFORE(mu);
  SharedMutex mu;
  CondVar printWake;  // with mu: an order joined `queued`, a run ended, or stop() was called
  Config& cfg GUARDED_BY(mu);
  // Set before the tasks start, read only afterwards.
  std::string machineID;
  std::string token;
  int port = 0;
  std::filesystem::path tempDir;
  Timing timing;
  std::filesystem::path printProgramFolder;                        // empty: beside the agent
  std::filesystem::path exePath;                                   // for the shortcuts and the autostart entry
  std::unique_ptr<Journal> journal = std::make_unique<Journal>();  // a lock of its own
  // What Quit does (set by start-up: the whole shutdown of the process); empty in tests.
  std::function<void()> quit;
  // How one file is printed and how a job left at the print server is settled: the platform's, but
  // tests may put a print server of their own here. Set before the tasks start.
  std::function<Result<PrintDone>(const std::string& printer, const std::string& settings, const std::string& file,
                                  const PrintWatch& watch)>
      printFile;
  std::function<JobFate(const PrintJobRef&)> settleJob;

  bool online GUARDED_BY(mu) = false;
  std::optional<Clock::time_point> lastSync GUARDED_BY(mu);
  std::string lastErr GUARDED_BY(mu);
  Code lastErrCode GUARDED_BY(mu) = Code::none;  // the code of lastErr, set with it
  std::string errCode GUARDED_BY(mu);
  // The latest shop information. Its list of today's orders is kept only as todayText.
  std::optional<ShopInfo> info GUARDED_BY(mu);
  // Today's orders as the snapshot's JSON list, with the failure reasons of this computer's
  // orders, written once at each shop refresh that brought it; shared with the snapshots that
  // send it. Shown only while there is shop information.
  std::shared_ptr<const std::string> todayText GUARDED_BY(mu);
  std::vector<std::string> printers GUARDED_BY(mu);
  std::string defPrint GUARDED_BY(mu);
  std::vector<std::pair<std::string, PrinterState>> printerStates GUARDED_BY(mu);  // from the refresh of printers
  std::vector<OrderPtr> incoming GUARDED_BY(mu);  // taken from the portal, their files downloading
  std::vector<OrderPtr> approvals GUARDED_BY(mu);
  std::vector<OrderPtr> queued GUARDED_BY(mu);
  std::vector<OrderPtr> printing GUARDED_BY(mu);  // orders whose print run is under way, in the order they began
  std::vector<OrderPtr> recent GUARDED_BY(mu);
  std::optional<std::chrono::steady_clock::time_point> winBeat GUARDED_BY(mu);
  // The window's state requests: the last one's arrival (with a signal for each), and how many
  // are held now, which count as an open window while they are.
  std::optional<std::chrono::steady_clock::time_point> winAsked GUARDED_BY(mu);
  std::optional<std::chrono::steady_clock::time_point> winOpened GUARDED_BY(mu);  // by ensureWindow
  Signal windowAsked;
  std::atomic<int> windowsHeld{0};
  int64_t slotsRev GUARDED_BY(mu) = 0;
  uint64_t events GUARDED_BY(mu) = 0;            // numbers portal answers in the order they arrived
  uint64_t repeatedHandOuts GUARDED_BY(mu) = 0;  // jobs handed out again while still in hand, not taken twice
  Signal kick;                                   // wakes the sync loop; a lock of its own

  App(Config& c, Timing t);

  // The state lock shared with other readers: the App's fields and those of its orders, read only.
  class SCOPED_CAPABILITY Read {
   public:
    explicit Read(App& a) ACQUIRE_SHARED(a.mu, orderState) NO_THREAD_SAFETY_ANALYSIS : a_(a) { a_.mu.lock_shared(); }
    ~Read() RELEASE() NO_THREAD_SAFETY_ANALYSIS { a_.mu.unlock_shared(); }
    Read(const Read&) = delete;
    Read& operator=(const Read&) = delete;

   private:
    App& a_;
  };
  // The state lock alone, for a change to anything the snapshot shows: it marks a kept snapshot
  // stale, and once it has let go of the lock the watchers of the state look again.
  class SCOPED_CAPABILITY Edit {
   public:
    explicit Edit(App& a) ACQUIRE(a.mu, orderState) NO_THREAD_SAFETY_ANALYSIS : a_(a) {
      a_.mu.lock();
      ++a_.stateRev;
    }
    ~Edit() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
      a_.mu.unlock();
      a_.edited();
    }
    Edit(const Edit&) = delete;
    Edit& operator=(const Edit&) = delete;

   private:
    App& a_;
  };
  // The state lock alone for one who waits on printWake and changes nothing the snapshot shows.
  class SCOPED_CAPABILITY Hold {
   public:
    explicit Hold(App& a) ACQUIRE(a.mu, orderState) NO_THREAD_SAFETY_ANALYSIS : a_(a) { a_.mu.lock(); }
    ~Hold() RELEASE() NO_THREAD_SAFETY_ANALYSIS { a_.mu.unlock(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    App& a_;
  };
  // Raised by every Edit, whether it changed anything or not; the snapshot's own revision
  // (`state_rev`) is decided by what it shows.
  uint64_t stateRev GUARDED_BY(mu) = 0;

  // Tells `fn` after every Edit (once the state lock is free again) and every change of the
  // journal's error: the held state requests look whether the snapshot changed. `fn` runs on the
  // thread that made the change and must return at once. The number ends the watch.
  uint64_t watchEdits(std::function<void()> fn) EXCLUDES(watchMu_);
  void unwatchEdits(uint64_t id) EXCLUDES(watchMu_);
  void edited() EXCLUDES(watchMu_);

  // The sync loop: runs until stop().
  void loop() EXCLUDES(mu);
  // One cycle of it; returns the pause before the next (zero: at once). For tests.
  // The two times are those of the loop's last shop refresh and last report; none before the first.
  std::chrono::milliseconds syncOnce(std::optional<SteadyClock::time_point>& lastRefresh,
                                     std::optional<SteadyClock::time_point>& lastReport) EXCLUDES(mu);

  // A new order for a job, not yet in any list.
  OrderPtr newOrder(const PendingJob& job) const REQUIRES(orderState);
  // Ends the order as not printed with the sentence (see the journal's failure reasons too).
  void failOrder(const OrderPtr& o, int stepIndex, const Sentence& why) EXCLUDES(mu);
  void finish(const OrderPtr& o) EXCLUDES(mu);
  void triggerSync() { kick.set(); }
  // The portal address and the pairing, copied together under the state lock for one portal call.
  Pairing pairing() EXCLUDES(mu);
  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port); }

  // A job handed out by the portal; `taken` is the pairing it was handed out to (none: the current).
  void handlePending(const PendingJob& job, uint64_t handedOutAt = 0, std::optional<Pairing> taken = std::nullopt)
      EXCLUDES(mu);
  Result<void> decision(int64_t jobID, const std::string& decision) EXCLUDES(mu);
  void refreshInfo() EXCLUDES(mu);
  // The shop information for the refresh, and the day's list as text when it is the one the state
  // has already (see ShopSeen).
  Result<ShopInfo> readShop(const Pairing& asked, std::shared_ptr<const std::string>& today) EXCLUDES(mu, shopSeen_.mu);
  void refreshPrinters() EXCLUDES(mu);
  // Brings the window to the front, or opens one when none is open: an order waits for approval
  // since `changedAt` (a time taken while the state lock was held for that change).
  void ensureWindow(SteadyClock::time_point changedAt) EXCLUDES(mu);
  // True once a window's state request arrives at or after `since`, within the limit.
  bool windowAskedSince(SteadyClock::time_point since, std::chrono::milliseconds limit) EXCLUDES(mu);

  // Fetches the file of a job into the temp folder; the path of the copy, or why not (the part of
  // the window's sentence after "Could not get the file: ", with its code). The watch hears how
  // far it has come.
  std::expected<std::filesystem::path, Sentence> download(const PendingJob& job, const DownloadWatch& watch = {});
  // What a download of this order tells the window about its progress.
  DownloadWatch progressOf(const OrderPtr& o) EXCLUDES(mu);
  // The shop keeper's Continue after turning the pages, for the order of that job among those
  // printing. It counts only while that order waits for it; any other time (a second click, or one
  // while the first side still prints) it is refused and leaves nothing behind that could send the
  // next side onto unturned paper.
  Result<void> continueFlip(int64_t jobID) EXCLUDES(mu);
  // Starts a lane for every printer that queued orders wait for, until stop(); ends the lanes then.
  void printLoop() EXCLUDES(mu);
  // Ends loop() and printLoop() after what they are doing now; print runs go on to their end.
  void stop() EXCLUDES(mu, stopMu_);
  bool stopped() const { return stopping_; }
  // The end of the process (a signal, Quit, log-off): print runs leave their jobs at the print
  // server at once, each job they left is settled there (a completed one counts as printed, any
  // other is cancelled and counts as not printed), and the outcomes are sent as far as the time
  // allows. Jobs not yet sent to a printer stay listed, for the next start to report.
  void shutdown() EXCLUDES(mu);
  // True when an order of that job is printing (for the shop refresh, which leaves those alone).
  bool isPrinting(const OrderPtr& o) const REQUIRES_SHARED(mu);

  // Keeps the jobs in hand in this file from now on. What an earlier run left there is settled
  // with the print server first and then reported by the sync loop.
  void openJournal(const std::filesystem::path& file);
  // Tells the portal, with the pairing the job was taken with, whether it was printed; true when the
  // portal has taken it.
  bool reportOutcome(const Pairing& to, int64_t jobID, bool printed) EXCLUDES(mu);
  // Sends the outcomes the portal has not taken yet: from an earlier run, or reports that failed.
  void sendUnreported() EXCLUDES(mu);

  // The next event number.
  uint64_t stamp() REQUIRES(mu) { return ++events; }

  // The last snapshot written out, kept until the state changes, and its revisions. Its own lock,
  // so that readers who share the state lock can fill it (the local server's, server/state.cpp).
  struct SnapshotCache {
    Mutex mu;
    // What it was made from: the state's edits, the journal's error, the print path.
    uint64_t edits GUARDED_BY(mu) = 0;
    uint64_t journalRev GUARDED_BY(mu) = 0;
    std::string printPath GUARDED_BY(mu);
    // Its keys before the day's list and after it, as JSON members; the list; none until the first.
    std::string head GUARDED_BY(mu), tail GUARDED_BY(mu);
    std::shared_ptr<const std::string> today GUARDED_BY(mu);
    uint64_t stateRev GUARDED_BY(mu) = 0;  // raised when anything it shows changed
    uint64_t todayRev GUARDED_BY(mu) = 0;  // raised when the day's list changed
    // The whole text, and the text without the day's list; each made when first asked for.
    std::string full GUARDED_BY(mu), lean GUARDED_BY(mu);
  } snapshot;

 private:
  // What a print run takes from the state when it begins.
  struct RunInput {
    SlotTable slots;
    PendingJob job;
    std::filesystem::path file;
  };

  // The waiting order goes to print with the job's newest record.
  void takeApproved(const OrderPtr& waiting, const PendingJob& job) REQUIRES(mu, orderState);
  // A new order for a job handed out: shown while its file downloads, then queued or waiting.
  void takeNew(const PendingJob& job, uint64_t handedOutAt, const Pairing& taken) EXCLUDES(mu);
  // An order of this job is downloading, queued or printing.
  bool inHand(int64_t jobID) const REQUIRES_SHARED(mu);
  // What the portal answered to a decision: nothing (the answer was lost), a refusal of the
  // pairing, a refusal of the decision, or its acceptance.
  enum class Answer { lost, none, refused, accepted };
  // Where a decision leaves its order: waiting still, queued to print, ended (rejected or already
  // handled), or to be failed with `why`.
  struct Settled {
    enum { waits, prints, ends, fails } how;
    Sentence why{};
    bool rejected = false;
  };
  Settled settleDecision(const OrderPtr& o, const std::string& choice, Answer answer, const PendingJob* reply)
      REQUIRES(mu, orderState);
  // The approvals the portal no longer awaits, by its list of the awaiting ones as it was when the
  // refresh was sent.
  void settleApprovals(const std::set<int64_t>& awaiting, uint64_t sentAt, std::vector<OrderPtr>& cancelled,
                       std::vector<OrderPtr>& approved) REQUIRES(mu, orderState);
  // Puts the order at the end of the print queue, out of the approvals; the caller wakes the print
  // lanes (printWake) after letting go of the lock. Each printer's lane takes its orders in order,
  // one run at a time.
  void queueLocked(const OrderPtr& o) REQUIRES(mu, orderState);
  // Moves the order from wherever it is to the front of the recent list.
  void finishLocked(const OrderPtr& o) REQUIRES(mu);
  void removeFile(const OrderPtr& o) EXCLUDES(mu);
  // Waits the given time, or less when stop() is called.
  void pause(std::chrono::milliseconds d) EXCLUDES(stopMu_);

  // The lane an order prints on: its printer as the slot choice gives it now; the default printer,
  // and an order without a slot, have lanes of their own.
  std::string laneOf(const Order& o) const REQUIRES_SHARED(mu, orderState);
  // One printer's lane: prints that printer's orders one after another, until it has been idle for
  // a while or stop() is called.
  void runLane(const std::string& lane) EXCLUDES(mu);
  // Moves the order from the queue to the orders printing and takes what its run needs.
  RunInput beginRun(const OrderPtr& o) REQUIRES(mu, orderState);
  // The print run of an order that beginRun took; reports every outcome through the order.
  void process(const OrderPtr& o, const RunInput& in) EXCLUDES(mu);
  // Runs the print program or the print server once for the order; false when the order has
  // failed (or the process is stopping and the job is left to be settled).
  bool printOnce(const OrderPtr& o, const std::string& printer, const std::string& settings,
                 const std::filesystem::path& file, bool last, std::string& note) EXCLUDES(mu);
  // The manual double-sided flip between two sides; false when the order has failed.
  bool waitForFlip(const OrderPtr& o, int64_t copy, int64_t copies) EXCLUDES(mu);
  // The end of a run that printed: temp file, report, recent list.
  void finishPrinted(const OrderPtr& o, const std::string& note) EXCLUDES(mu);
  // Settles the jobs that print runs left at the print server.
  void settleLeftJobs();
  // Asks again about the jobs in hand whose print server could not be asked, when their pause has
  // passed; an answer gives the entry its outcome (sent by sendUnreported), and the limit without
  // one reports it not printed (and it is still asked about, to be cancelled). Run by the sync loop.
  void settleUnsettled();

  // A print run that failed without taking its job out of the print server's queue (the server had
  // stopped answering): the order fails in the window, and its outcome waits for the server's word.
  void failAwaitingServer(const OrderPtr& o, const std::string& message, const PrintJobRef& job) EXCLUDES(mu);

  // The jobs in hand whose print server could not be asked how they ended: since when, and when to
  // ask next; and the order of this run it belongs to, with its failure, when there is one.
  struct Unsettled {
    int64_t kioskID = 0;
    int64_t jobID = 0;
    PrintJobRef job;
    SteadyClock::time_point since, next;
    // Reported not printed after the limit; still asked, so that the job is cancelled should the
    // server come back while the agent runs.
    bool givenUp = false;
    std::weak_ptr<Order> order{};
    std::string failure{};
  };
  // What the print server's word (or the limit) makes of an unsettled job, in the jobs-in-hand list
  // and in the window.
  void settledLater(const Unsettled& u, JobFate fate) EXCLUDES(mu);
  Mutex unsettledMu_;
  std::vector<Unsettled> unsettled_ GUARDED_BY(unsettledMu_);

  std::map<std::string, std::thread> lanes_ GUARDED_BY(mu);
  std::vector<std::thread> endedLanes_ GUARDED_BY(mu);  // lanes that have ended, to be joined
  int inPrint_ GUARDED_BY(mu) = 0;                      // runs inside the print program or the print server
  std::atomic<bool> printStop_{false};                  // shutdown(): print runs leave their jobs
  // Read without a lock by the loops that test it; set under stopMu_, so that a pause() between its
  // test and its wait cannot miss it.
  std::atomic<bool> stopping_{false};
  // The text of the last shop information read, for the pairing and the failure notes it was read
  // with: the same answer again is not read again (refreshInfo).
  struct ShopSeen {
    Mutex mu;
    std::string text GUARDED_BY(mu);
    Pairing pairing GUARDED_BY(mu);
    uint64_t notesRev GUARDED_BY(mu) = 0;
  } shopSeen_;
  Mutex watchMu_;
  std::vector<std::pair<uint64_t, std::function<void()>>> watchers_ GUARDED_BY(watchMu_);
  uint64_t lastWatch_ GUARDED_BY(watchMu_) = 0;
  std::atomic<bool> watched_{false};  // someone watches: an Edit need not take watchMu_ otherwise
  Mutex stopMu_;
  CondVar stopCv_;  // with stopMu_: stopping_ was set
};

std::unique_ptr<App> newApp(Config& cfg, Timing timing = {});

}  // namespace agent

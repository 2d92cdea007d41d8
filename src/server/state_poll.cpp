// "/api/state" and the window's requests held until the snapshot changes.
//
// A held request is kept as its Reply in a list that one thread of its own looks after for every
// window: the App tells it after each change (App::watchEdits, once the state lock is free), and
// it wakes for that or for the earliest request whose time is up, never on a clock of its own. A
// change is answered a moment later (Timing::changeGather), so that the rest of a burst goes with
// it, and every held request gets the same text.

#include <algorithm>
#include <thread>

#include "base/mutex.h"
#include "base/text.h"
#include "platform/system.h"
#include "server/server.h"
#include "worker/app.h"

namespace agent {

namespace {

// A revision as the window sends it: decimal digits only; anything else counts as none.
std::optional<uint64_t> revisionOf(const std::optional<std::string>& text) {
  return text ? decimalNumber(*text) : std::nullopt;
}

HttpResponse answer(unsigned version, std::string text) {
  HttpResponse res{http::status::ok, version};
  res.set(http::field::content_type, "application/json");
  res.body() = std::move(text);
  return res;
}

class StatePoll {
 public:
  explicit StatePoll(App& app) : app_(app) {
    thread_ = std::thread([this] { keepRunning("state poll", [this] { run(); }); });
    watch_ = app_.watchEdits([this] { changed(); });
  }
  ~StatePoll() {
    app_.unwatchEdits(watch_);
    {
      MutexLock lock(mu_);
      stopping_ = true;
    }
    wake_.notifyAll();
    thread_.join();
    // What is still held goes without an answer: its connection closes, and the window asks again.
    MutexLock lock(mu_);
    for (auto& h : held_) letGo(h);
    held_.clear();
  }
  StatePoll(const StatePoll&) = delete;
  StatePoll& operator=(const StatePoll&) = delete;

  void handle(const HttpRequest& req, Reply reply) EXCLUDES(mu_) {
    Target t = parseTarget(sv(req.target()));
    bool window = queryValue(t.rawQuery, "ui") == std::optional<std::string>("1");
    auto since = revisionOf(queryValue(t.rawQuery, "since"));
    auto today = revisionOf(queryValue(t.rawQuery, "today"));
    if (window) {
      auto now = SteadyClock::now();
      {
        MutexLock lock(app_.mu);
        app_.winBeat = now;
        app_.winAsked = now;
      }
      app_.windowAsked.set();
    }
    Snapshot s = snapshotFor(app_, today);
    if (!since || *since != s.rev) return reply(answer(req.version(), std::move(s.text)));
    if (window) ++app_.windowsHeld;
    {
      MutexLock lock(mu_);
      held_.push_back(
          Held{std::move(reply), req.version(), *since, today, window, SteadyClock::now() + app_.timing.statePoll});
      // Looked at once more: a change may have come between the snapshot above and this.
      changes_ = true;
    }
    wake_.notifyAll();
  }

 private:
  struct Held {
    Reply reply;
    unsigned version = 11;
    uint64_t since = 0;
    std::optional<uint64_t> today;
    bool window = false;
    SteadyClock::time_point until;
  };

  // After every edit of the state: cheap, on the thread that edited.
  void changed() EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      changes_ = true;
      if (held_.empty()) return;
    }
    wake_.notifyAll();
  }

  void letGo(Held& h) {
    if (h.window) --app_.windowsHeld;
    h.reply = nullptr;
  }

  void run() EXCLUDES(mu_) {
    for (;;) {
      std::vector<Held> batch;
      {
        MutexLock lock(mu_);
        if (!waitForWork()) return;
        batch.swap(held_);
      }
      std::vector<Held> kept;
      // Should the batch fail half-way, the requests not yet answered or kept go without an answer.
      if (!runGuarded("state poll", [&] { answerChanged(batch, kept); }))
        for (auto& h : batch)
          if (h.reply) letGo(h);
      MutexLock lock(mu_);
      for (auto& h : kept) held_.push_back(std::move(h));
    }
  }

  // Waits for a change while requests are held, or for the first of them whose time is up; false
  // when the poll stops.
  bool waitForWork() REQUIRES(mu_) {
    for (;;) {
      if (stopping_) return false;
      auto now = SteadyClock::now();
      auto due = SteadyClock::time_point::max();
      for (const auto& h : held_) due = std::min(due, h.until);
      if (!held_.empty() && changes_) break;
      if (due <= now) return true;
      if (held_.empty()) wake_.wait(mu_);
      else wake_.waitFor(mu_, std::chrono::ceil<std::chrono::milliseconds>(due - now));
    }
    // The rest of a burst goes with this change.
    auto end = SteadyClock::now() + app_.timing.changeGather;
    for (auto now = SteadyClock::now(); !stopping_ && now < end; now = SteadyClock::now())
      wake_.waitFor(mu_, std::chrono::ceil<std::chrono::milliseconds>(end - now));
    changes_ = false;
    return !stopping_;
  }

  // Answers every request of the batch whose revision is no longer the snapshot's, or whose time
  // is up, and moves the others to `kept`.
  void answerChanged(std::vector<Held>& batch, std::vector<Held>& kept) {
    std::optional<Snapshot> lean, full;  // the two texts a batch can need, made once each
    auto now = SteadyClock::now();
    bool stamped = false;
    for (auto& h : batch) {
      std::optional<Snapshot>& s = h.today ? lean : full;
      if (!s || (h.today && s->todayRev != *h.today)) s = snapshotFor(app_, h.today);
      if (s->rev == h.since && h.until > now) {
        kept.push_back(std::move(h));
        continue;
      }
      if (h.window && !stamped) {
        // The answer is a heartbeat too: the window that gets it was open until now.
        MutexLock lock(app_.mu);
        app_.winBeat = now;
        stamped = true;
      }
      Reply reply = std::move(h.reply);
      letGo(h);
      reply(answer(h.version, s->text));
    }
  }

  App& app_;
  Mutex mu_;
  CondVar wake_;
  std::vector<Held> held_ GUARDED_BY(mu_);
  bool changes_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread thread_;
  uint64_t watch_ = 0;
};

}  // namespace

void stateRoute(App& app, Router& router) {
  auto poll = std::make_shared<StatePoll>(app);
  router.handleAsync("/api/state", [poll](std::shared_ptr<const HttpRequest> req, Reply reply) {
    poll->handle(*req, std::move(reply));
  });
}

}  // namespace agent

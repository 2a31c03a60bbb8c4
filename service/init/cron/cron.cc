/*
 * Runs jobs at fixed intervals: one loop thread watches the entries, and each run gets a thread of
 * its own. AddFunc stores an entry, Start sets the first activations and launches the loop, and
 * StartRun and FinishRun bracket a run. mu_ guards the entries, runs and counters, and cv_ wakes
 * the loop or the destructor. Stop ends the loop without waiting for running jobs; the signal it
 * returns fires once none is left.
 */
#include "service/init/cron/cron.h"

#include <atomic>
#include <exception>

#include "service/logger/logger.h"
#include "service/util/clock/duration.h"

namespace ostrel::init::cron {
namespace {

using std::chrono::nanoseconds;

constexpr std::string_view kEveryPrefix = "@every ";

}  // namespace

StopSignal::StopSignal() : state_(std::make_shared<State>()) {}

bool StopSignal::Fired() const {
  const State& s = *state_;
  util::sync::MutexLock lk(s.mu);
  return s.fired;
}

std::string StopSignal::Err() const { return Fired() ? "context canceled" : ""; }

bool StopSignal::WaitFor(std::chrono::milliseconds timeout) const {
  State& s = *state_;
  util::sync::MutexLock lk(s.mu);
  return s.cv.WaitFor(s.mu, timeout,
                      [&s]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(s.mu) { return s.fired; });
}

void StopSignal::Fire() const {
  State& s = *state_;
  {
    util::sync::MutexLock lk(s.mu);
    s.fired = true;
  }
  s.cv.NotifyAll();
}

Cron::Cron(const util::clock::Clock& clock) : clock_(clock) {}

Cron::~Cron() {
  (void)Stop();
  util::sync::MutexLock lk(mu_);
  // Running jobs still hold their threads; wait for them and join every one.
  cv_.Wait(mu_, [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return active_ == 0; });
  // Every run is marked done by now. The join still matters, because a run notifies cv_ after
  // releasing mu_, so the members must outlive its thread.
  ReapFinished();
}

Result<Cron::EntryID> Cron::AddFunc(std::string_view spec, Job job) {
  if (spec.substr(0, kEveryPrefix.size()) != kEveryPrefix) {
    return errors::Errorf("unsupported schedule \"{}\": only \"@every <duration>\" is accepted",
                          spec);
  }
  auto interval = util::clock::ParseGoDuration(spec.substr(kEveryPrefix.size()));
  if (!interval.ok()) {
    return errors::Errorf("failed to parse duration {}: {}", spec, interval.error().Text());
  }
  nanoseconds every = *interval;
  if (every >= std::chrono::seconds(1)) {
    // From one second up the fraction is cut off: 1500ms becomes 1s, while 500ms stays as it is.
    every = std::chrono::duration_cast<std::chrono::seconds>(every);
  }
  if (every <= nanoseconds(0)) {
    return errors::Errorf("failed to parse duration {}: the interval must be positive", spec);
  }
  if (!job) return errors::Errorf("cron: no job given for \"{}\"", spec);

  util::sync::MutexLock lk(mu_);
  Entry entry;
  entry.id = next_id_++;
  entry.interval = every;
  entry.job = std::move(job);
  entry.running = std::make_shared<std::atomic<bool>>(false);
  if (started_) entry.next = NextActivation(clock_.Now(), every);
  entries_.push_back(std::move(entry));
  // Wakes the loop, whose current wait may be longer than the new interval.
  cv_.NotifyAll();
  return entries_.back().id;
}

void Cron::Start() {
  util::sync::MutexLock lk(mu_);
  if (started_ || stopping_) return;
  started_ = true;
  const auto now = clock_.Now();
  for (auto& e : entries_) e.next = NextActivation(now, e.interval);
  loop_ = std::thread([this] { Loop(); });
}

StopSignal Cron::Stop() {
  std::thread loop;
  {
    util::sync::MutexLock lk(mu_);
    stopping_ = true;
    loop = std::move(loop_);  // exactly one caller joins it
  }
  cv_.NotifyAll();
  // Joined without holding mu_, which the loop needs in order to see stopping_ and return.
  if (loop.joinable()) loop.join();
  util::sync::MutexLock lk(mu_);
  if (active_ == 0) stopped_.Fire();
  return stopped_;
}

// With an interval of 5s, 10.7s gives 15s. Below one second nothing is dropped: 10.7s plus 500ms
// gives 11.2s.
util::clock::TimePoint NextActivation(util::clock::TimePoint t, nanoseconds interval) {
  if (interval < std::chrono::seconds(1)) return t + interval;
  // Whole-second activations: drop the fraction of the current second, then add the interval.
  const auto whole = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch());
  return util::clock::TimePoint(
      std::chrono::duration_cast<util::clock::TimePoint::duration>(whole + interval));
}

Cron::Stats Cron::GetStats() {
  util::sync::MutexLock lk(mu_);
  return stats_;
}

void Cron::Loop() {
  // A wait never exceeds this, so a clock that jumps is noticed soon.
  constexpr auto kMaxWait = std::chrono::seconds(1);
  util::sync::MutexLock lk(mu_);
  // mu_ is released only during the wait below, so no run can start once Stop has set stopping_.
  while (!stopping_) {
    ReapFinished();
    const auto now = clock_.Now();
    bool any = false;
    util::clock::TimePoint earliest{};
    for (auto& e : entries_) {
      if (e.next <= now) {
        StartRun(e);
        // Counted from now, not from the old activation, so missed activations are not made up:
        // after a long delay an entry starts one run.
        e.next = NextActivation(now, e.interval);
      }
      if (!any || e.next < earliest) earliest = e.next;
      any = true;
    }
    auto wait = any ? std::chrono::duration_cast<nanoseconds>(earliest - now) : kMaxWait;
    if (wait > kMaxWait) wait = kMaxWait;
    if (wait > nanoseconds(0)) cv_.WaitFor(mu_, wait);
  }
}

void Cron::StartRun(Entry& entry) {
  bool expected = false;
  if (!entry.running->compare_exchange_strong(expected, true)) {
    ++stats_.skipped;  // the previous run is still going
    return;
  }
  ++stats_.started;
  ++active_;
  runs_.emplace_back();
  auto run = std::prev(runs_.end());
  // job and running are copied because entries_ may reallocate during the run, while a list
  // iterator stays valid as other runs come and go. The caller holds mu_, so FinishRun cannot mark
  // the run done before its thread is stored.
  run->thread = std::thread([this, run, job = entry.job, running = entry.running] {
    // An exception leaving the thread function would end the process, and FinishRun must still be
    // reached.
    try {
      job();
    } catch (const std::exception& e) {
      logger::Errorf("cron job failed: {}", e.what());
    } catch (...) {
      logger::Errorf("cron job failed");
    }
    running->store(false);
    FinishRun(run);
  });
}

void Cron::FinishRun(std::list<Run>::iterator run) {
  {
    util::sync::MutexLock lk(mu_);
    run->done = true;
    // active_ also drops to 0 between ordinary runs, so stopping_ decides whether the signal
    // fires.
    if (--active_ == 0 && stopping_) stopped_.Fire();
  }
  cv_.NotifyAll();
}

// Callers hold mu_. FinishRun does not take it again after setting done, so the join cannot block
// on it.
void Cron::ReapFinished() {
  for (auto it = runs_.begin(); it != runs_.end();) {
    if (it->done) {
      // A finished run only has to leave its function; joining it here is short.
      it->thread.join();
      it = runs_.erase(it);
    } else {
      ++it;
    }
  }
}

Result<Provided<std::shared_ptr<Cron>>> InitCron() {
  auto c = std::make_shared<Cron>();
  c->Start();
  // The cleanup shares ownership of c, so the scheduler lives at least as long as the cleanup
  // does.
  auto clean = [c] {
    const StopSignal done = c->Stop();
    if (done.Fired()) logger::Errorf("cron stop error: {}", done.Err());
  };
  return Provided<std::shared_ptr<Cron>>{c, clean};
}

}  // namespace ostrel::init::cron

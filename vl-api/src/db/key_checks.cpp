#include "db/key_checks.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <numeric>
#include <optional>
#include <system_error>
#include <thread>

#include <sqlite3.h>

#include "common/fatal.h"
#include "common/thread_exit.h"

namespace vl_api {
namespace {

vl::Result<void, DbError> run_sql(Connection& c, std::string_view sql) {
  auto statement = c.prepare(sql);
  if (!statement) return vl::Err(std::move(statement).error());
  return statement->run();
}

bool in_transaction(const Connection& c) { return sqlite3_get_autocommit(c.handle()) == 0; }

// Runs one writing statement inside a savepoint of its own, so that its
// failure undoes it alone and leaves the group's other work in place.
template <typename Statement>
auto alone(Connection& c, Statement&& statement) -> decltype(statement()) {
  if (auto opened = run_sql(c, "SAVEPOINT key_check"); !opened) return vl::Err(std::move(opened).error());
  auto result = statement();
  // SQLite may have ended the whole transaction, and the savepoint with it.
  if (!in_transaction(c)) return result;
  if (!result) {
    if (auto undone = run_sql(c, "ROLLBACK TO key_check"); !undone) return result;
  }
  if (auto released = run_sql(c, "RELEASE key_check"); !released && result) {
    return vl::Err(std::move(released).error());
  }
  return result;
}

KeyCheck failed(KeyCheck::Outcome outcome, const DbError& error) {
  KeyCheck check;
  check.outcome = outcome;
  check.error = error.to_string();
  return check;
}

KeyCheck check_one(Connection& c, const std::string& digest) {
  auto found = find_active_key(c, digest);
  if (!found) return failed(KeyCheck::Outcome::ValidateFailed, found.error());
  if (!*found) return KeyCheck{};
  if (auto touched = alone(c, [&] { return touch_api_key(c, digest); }); !touched) {
    return failed(KeyCheck::Outcome::ValidateFailed, touched.error());
  }
  KeyCheck check;
  check.record = std::move(**found);
  const std::string day = utc_day(std::chrono::system_clock::now());
  auto count = alone(c, [&] { return check_and_increment_usage(c, check.record->id, day); });
  if (!count) {
    KeyCheck refused = failed(KeyCheck::Outcome::CountFailed, count.error());
    refused.record = std::move(check.record);
    return refused;
  }
  check.count = *count;
  check.outcome = KeyCheck::Outcome::Passed;
  return check;
}

}  // namespace

std::vector<KeyCheck> run_key_checks(Connection& c, std::vector<std::string> digests, const MoreKeyChecks& more,
                                     const KeyCheckRan& ran) {
  std::vector<KeyCheck> results(digests.size());
  std::vector<std::size_t> to_run(digests.size());
  std::iota(to_run.begin(), to_run.end(), std::size_t{0});
  // Each pass either commits or drops the check whose failure ended the
  // transaction, so the passes end.
  while (!to_run.empty()) {
    if (auto begun = run_sql(c, "BEGIN IMMEDIATE"); !begun) {
      for (const std::size_t i : to_run) results[i] = failed(KeyCheck::Outcome::ValidateFailed, begun.error());
      return results;
    }
    std::vector<std::size_t> in_this;
    std::optional<std::size_t> ended_at;
    for (std::size_t k = 0;; ++k) {
      if (k == to_run.size()) {
        // Checks that came while these ran join them before the commit.
        const std::size_t before = digests.size();
        if (!more || more(digests) == 0) break;
        results.resize(digests.size());
        for (std::size_t i = before; i < digests.size(); ++i) to_run.push_back(i);
      }
      const std::size_t i = to_run[k];
      results[i] = check_one(c, digests[i]);
      if (!in_transaction(c)) {
        ended_at = k;
        break;
      }
      in_this.push_back(i);
    }
    if (ended_at) {
      // The check that failed keeps its answer; the work of those before it
      // was undone with the transaction, so they run again.
      in_this.insert(in_this.end(), to_run.begin() + static_cast<std::ptrdiff_t>(*ended_at) + 1, to_run.end());
      to_run = std::move(in_this);
      continue;
    }
    if (ran) {
      for (const std::size_t i : in_this) ran(i, results[i]);
    }
    if (auto committed = run_sql(c, "COMMIT"); !committed) {
      if (in_transaction(c)) (void)run_sql(c, "ROLLBACK");
      for (const std::size_t i : in_this) results[i] = failed(KeyCheck::Outcome::ValidateFailed, committed.error());
    }
    return results;
  }
  return results;
}

using Clock = std::chrono::steady_clock;

// One check, from its arrival to its answer. The lane and the timer both may
// answer it; whichever settles it first does, and the other leaves it.
struct KeyCheckLane::Waiting {
  std::string digest;
  Done done;
  Ran ran;
  Clock::time_point deadline;
  std::atomic<bool> settled{false};

  bool settle() { return !settled.exchange(true, std::memory_order_acq_rel); }
};

struct KeyCheckLane::Pending {
  explicit Pending(std::chrono::milliseconds wait) : max_wait(wait) {}

  const std::chrono::milliseconds max_wait;  // the database's, for every check
  mutable std::mutex mutex;
  std::condition_variable wake;
  // Arrival order, which is deadline order: first the group in progress,
  // then those waiting for one.
  Group in_turn;
  std::deque<std::shared_ptr<Waiting>> waiting;
  bool scheduled = false;  // a group's job is in the write lane
  bool closing = false;
  std::thread timer;

  // Takes up to `most` of the waiting checks, in arrival order, into the
  // turn when they are to run.
  Group take(std::size_t most, bool to_run = true) {
    Group taken;
    const std::lock_guard lock(mutex);
    const std::size_t n = std::min(most, waiting.size());
    taken.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      taken.push_back(std::move(waiting.front()));
      waiting.pop_front();
      if (to_run) in_turn.push_back(taken.back());
    }
    return taken;
  }

  void end_turn() {
    Group ended;
    const std::lock_guard lock(mutex);
    ended.swap(in_turn);
  }

  std::optional<Clock::time_point> earliest_locked() const {
    for (const auto& w : in_turn) {
      if (!w->settled.load(std::memory_order_acquire)) return w->deadline;
    }
    if (!waiting.empty()) return waiting.front()->deadline;
    return std::nullopt;
  }

  // Answers each check whose deadline passes before its own answer came.
  // Every deadline is its arrival, under the lock, plus the same wait, so
  // with none pending the next cannot come before now plus that wait: the
  // timer sleeps that long and an arrival never has to wake it, which would
  // cost a thread switch per check when they come one at a time.
  void timer_main() {
    std::unique_lock lock(mutex);
    while (!closing) {
      const Clock::time_point deadline = earliest_locked().value_or(Clock::now() + max_wait);
      // Later arrivals have later deadlines: nothing makes this one earlier.
      if (wake.wait_until(lock, deadline, [&] { return closing; })) break;
      const auto now = Clock::now();
      Group expired;
      for (const auto& w : in_turn) {
        if (w->deadline <= now && w->settle()) expired.push_back(w);
      }
      while (!waiting.empty() && waiting.front()->deadline <= now) {
        if (waiting.front()->settle()) expired.push_back(std::move(waiting.front()));
        waiting.pop_front();
      }
      if (expired.empty()) continue;
      lock.unlock();
      const DbError timed_out = DbError::pool_timed_out();
      for (const auto& w : expired) answer(*w, failed(KeyCheck::Outcome::ValidateFailed, timed_out));
      expired.clear();
      lock.lock();
    }
  }

  // Runs the check's `done` (settled by the caller) and lets go of it. Its
  // failure is reported as the pool reports a job's and ends nothing else.
  static void answer(Waiting& w, KeyCheck check) {
    Done done = std::move(w.done);
    try {
      done(std::move(check));
    } catch (...) {
      vl::write_failure_line("key check's answer failed");
    }
  }
};

vl::Result<std::shared_ptr<KeyCheckLane>, DbError> KeyCheckLane::create(Database db, std::size_t max_group) {
  auto pending = std::make_shared<Pending>(db.max_wait());
  try {
    // The thread holds what it works on, so whichever of it and the lane ends
    // last lets go of it.
    pending->timer = std::thread([pending] {
      pending->timer_main();
      vl::release_thread_state();
    });
  } catch (const std::system_error&) {
    return vl::Err(DbError::configuration("cannot start the key checks' timer thread"));
  }
  return std::shared_ptr<KeyCheckLane>(
      new KeyCheckLane(std::move(db), std::max<std::size_t>(1, max_group), std::move(pending)));
}

KeyCheckLane::~KeyCheckLane() {
  std::deque<std::shared_ptr<Waiting>> abandoned;
  {
    const std::lock_guard lock(pending_->mutex);
    pending_->closing = true;
    abandoned.swap(pending_->waiting);
  }
  pending_->wake.notify_all();
  // The last handle may go on the timer's own thread, through what a check's
  // answer held.
  if (pending_->timer.get_id() == std::this_thread::get_id()) {
    pending_->timer.detach();
  } else if (pending_->timer.joinable()) {
    pending_->timer.join();
  }
}

void KeyCheckLane::check(std::string_view key, Done done, Ran ran) {
  // The digest is worked out here, on the caller's thread, not on the one
  // database thread that runs the whole group.
  auto waiting = std::make_shared<Waiting>();
  waiting->digest = key_digest(key);
  waiting->done = std::move(done);
  waiting->ran = std::move(ran);
  {
    const std::lock_guard lock(pending_->mutex);
    // Taken under the lock, so that no deadline comes before the end of the
    // timer's sleep (timer_main).
    waiting->deadline = Clock::now() + pending_->max_wait;
    pending_->waiting.push_back(std::move(waiting));
    if (pending_->scheduled) return;
    pending_->scheduled = true;
  }
  start();
}

bool KeyCheckLane::idle_for_test() const {
  const std::lock_guard lock(pending_->mutex);
  return !pending_->scheduled && pending_->waiting.empty() && pending_->in_turn.empty();
}

void KeyCheckLane::next() {
  {
    const std::lock_guard lock(pending_->mutex);
    if (pending_->waiting.empty()) {
      pending_->scheduled = false;
      return;
    }
  }
  start();
}

void KeyCheckLane::start() {
  try {
    schedule();
  } catch (...) {
    // The checks waiting go to the next one scheduled, or to the timer.
    const std::lock_guard lock(pending_->mutex);
    pending_->scheduled = false;
    throw;
  }
}

bool KeyCheckLane::run_group(Connection& c) {
  Group group = pending_->take(max_group_);
  if (group.empty()) return false;
  std::vector<KeyCheck> results;
  try {
    std::vector<std::string> digests;
    digests.reserve(group.size());
    for (const auto& w : group) digests.push_back(w->digest);
    const MoreKeyChecks more = [&](std::vector<std::string>& more_digests) {
      Group joining = pending_->take(max_group_ - group.size());
      for (auto& w : joining) {
        more_digests.push_back(w->digest);
        group.push_back(std::move(w));
      }
      return joining.size();
    };
    const KeyCheckRan ran = [&](std::size_t i, const KeyCheck& check) {
      // One the timer has answered has no use for it.
      if (group[i]->ran && !group[i]->settled.load(std::memory_order_acquire)) group[i]->ran(check);
    };
    results = run_key_checks(c, std::move(digests), more, ran);
  } catch (...) {
    // Nothing of the group was committed: its checks end unanswered, as a
    // failing handler's requests do, and the pool rolls the transaction back.
    for (const auto& w : group) {
      if (w->settle()) {
        const Done dropped = std::move(w->done);
      }
    }
    pending_->end_turn();
    throw;
  }
  // The commit has returned: every check of the group gets what it found,
  // whatever another's answer does.
  std::exception_ptr failure;
  for (std::size_t i = 0; i < group.size(); ++i) {
    if (!group[i]->settle()) continue;
    Done done = std::move(group[i]->done);
    try {
      done(std::move(results[i]));
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  pending_->end_turn();
  if (failure) std::rethrow_exception(failure);
  return true;
}

void KeyCheckLane::schedule() {
  auto self = shared_from_this();
  db_.run_write(
      [self](Connection& c) -> vl::Result<void, DbError> {
        // The group is taken when the lane gets to it, not when it was
        // scheduled: everything that arrived meanwhile goes into this commit.
        // Groups that keep coming follow each other here, on this thread and
        // connection, up to a bound that gives the lane's other writers their
        // turn. Checks that arrive while a group's statements run join it
        // before its commit, up to the cap: without that, requests fell into
        // two cohorts that took turns, each committing while the other's
        // clients came back.
        try {
          for (std::size_t round = 0; round < kGroupsPerTurn; ++round) {
            if (!self->run_group(c)) break;
          }
        } catch (...) {
          // The lane goes on whatever its job does; the pool reports the
          // failure.
          self->next();
          throw;
        }
        return {};
      },
      [self](vl::Result<void, DbError> outcome) {
        Group group;
        if (!outcome) group = self->pending_->take(self->max_group_, /*to_run=*/false);
        self->next();
        for (const auto& w : group) {
          if (w->settle()) Pending::answer(*w, failed(KeyCheck::Outcome::ValidateFailed, outcome.error()));
        }
      });
}

}  // namespace vl_api

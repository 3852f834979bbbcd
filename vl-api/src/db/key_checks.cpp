#include "db/key_checks.h"

#include <algorithm>
#include <chrono>
#include <numeric>

#include <sqlite3.h>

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

std::shared_ptr<KeyCheckLane> KeyCheckLane::create(Database db, std::size_t max_group) {
  return std::shared_ptr<KeyCheckLane>(new KeyCheckLane(std::move(db), std::max<std::size_t>(1, max_group)));
}

void KeyCheckLane::check(std::string_view key, Done done, Ran ran) {
  // The digest is worked out here, on the caller's thread, not on the one
  // database thread that runs the whole group.
  Waiting waiting{key_digest(key), std::move(done), std::move(ran)};
  {
    std::lock_guard lock(mutex_);
    waiting_.push_back(std::move(waiting));
    if (scheduled_) return;
    scheduled_ = true;
  }
  schedule();
}

std::vector<KeyCheckLane::Waiting> KeyCheckLane::take(std::size_t most) {
  std::vector<Waiting> taken;
  std::lock_guard lock(mutex_);
  const std::size_t n = std::min(most, waiting_.size());
  taken.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    taken.push_back(std::move(waiting_.front()));
    waiting_.pop_front();
  }
  return taken;
}

void KeyCheckLane::next() {
  {
    std::lock_guard lock(mutex_);
    if (waiting_.empty()) {
      scheduled_ = false;
      return;
    }
  }
  schedule();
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
        for (std::size_t round = 0; round < kGroupsPerTurn; ++round) {
          std::vector<Waiting> group = self->take(self->max_group_);
          if (group.empty()) break;
          std::vector<std::string> digests;
          digests.reserve(group.size());
          for (Waiting& w : group) digests.push_back(std::move(w.digest));
          const MoreKeyChecks more = [&](std::vector<std::string>& more_digests) {
            std::vector<Waiting> joining = self->take(self->max_group_ - group.size());
            for (Waiting& w : joining) {
              more_digests.push_back(std::move(w.digest));
              group.push_back(std::move(w));
            }
            return joining.size();
          };
          const KeyCheckRan ran = [&](std::size_t i, const KeyCheck& check) {
            if (group[i].ran) group[i].ran(check);
          };
          std::vector<KeyCheck> results = run_key_checks(c, std::move(digests), more, ran);
          for (std::size_t i = 0; i < group.size(); ++i) group[i].done(std::move(results[i]));
        }
        return {};
      },
      [self](vl::Result<void, DbError> outcome) {
        std::vector<Waiting> group;
        if (!outcome) group = self->take(self->max_group_);
        self->next();
        for (Waiting& w : group) w.done(failed(KeyCheck::Outcome::ValidateFailed, outcome.error()));
      });
}

}  // namespace vl_api

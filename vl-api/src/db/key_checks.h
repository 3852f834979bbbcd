// The API-key layer's database work: find the key, note its use, count the
// request. Checks that wait together are committed together: the write lane
// takes every check waiting when its turn comes, and those that arrive before
// its commit (up to a cap, so that no commit waits on an unbounded list), runs
// them in arrival order inside one transaction, commits once, and only then
// answers them. A commit costs the disk a flush; one per request capped the
// service at the disk's flush rate.
//
// Each check still behaves as if its statements had committed alone: a
// statement that fails undoes only itself (a savepoint around it), the
// check's earlier statements stay, and the check reports the step that
// failed. Where SQLite ends the whole transaction on a failure (full disk,
// I/O error, out of memory, busy), the other checks of the group run again
// in a new one instead of being answered for work that was undone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/api_keys.h"
#include "db/connection.h"
#include "db/database.h"

namespace vl_api {

// What one check found, stage by stage.
struct KeyCheck {
  enum class Outcome {
    Passed,          // found and counted: `record` and `count` are set
    NotFound,        // no active key with that digest; nothing was counted
    ValidateFailed,  // the lookup, the last_used_at update or the group's commit failed
    CountFailed,     // the usage count failed; last_used_at was updated
  };
  Outcome outcome = Outcome::NotFound;
  std::optional<ApiKeyRecord> record;
  std::int64_t count = 0;  // the day's count, this request included
  std::string error;       // the database error's text, for the two failures
};

// Appends the digests of checks that arrived while a group ran, and gives how
// many it appended.
using MoreKeyChecks = std::function<std::size_t(std::vector<std::string>& digests)>;

// Told of each check of a group right before its commit, inside the
// transaction: the check's index and what it found, which that commit may yet
// undo. All the checks are told at once, after the last one's statements, so
// that a server loop woken for the first of its checks finds the others
// already waiting rather than being woken again for each. A check whose
// transaction SQLite ended is told only in the one that goes on to commit.
using KeyCheckRan = std::function<void(std::size_t index, const KeyCheck& check)>;

// Runs one check per digest (key_digest) in order, in one BEGIN IMMEDIATE
// transaction, each counted on the UTC day of the moment it runs, and commits
// once. Before the commit, `more` (when given) is asked for checks that
// arrived meanwhile, until it has none: they join the group and its commit,
// which costs the disk one flush however many it holds. A failed BEGIN or
// COMMIT fails every check of the group with its error (the transaction is
// rolled back). Gives one result per digest, the ones `more` added included,
// in order.
std::vector<KeyCheck> run_key_checks(Connection& c, std::vector<std::string> digests, const MoreKeyChecks& more = {},
                                     const KeyCheckRan& ran = {});

class KeyCheckLane : public std::enable_shared_from_this<KeyCheckLane> {
 public:
  static constexpr std::size_t kMaxGroup = 256;
  // Groups run back to back in one turn of the write lane.
  static constexpr std::size_t kGroupsPerTurn = 8;
  using Done = std::function<void(KeyCheck)>;
  using Ran = std::function<void(const KeyCheck&)>;

  // Fails when the lane's timer thread cannot be started.
  static vl::Result<std::shared_ptr<KeyCheckLane>, DbError> create(Database db, std::size_t max_group = kMaxGroup);
  ~KeyCheckLane();
  KeyCheckLane(const KeyCheckLane&) = delete;
  KeyCheckLane& operator=(const KeyCheckLane&) = delete;

  // Checks `key`. `done` runs on a database thread once the commit holding
  // the check's statements has returned; a lane that cannot get a connection
  // fails the check with the pool's error. `ran`, when given, runs on that
  // thread right before the commit that is to hold the check's statements,
  // inside the group's transaction (KeyCheckRan): what it found may yet be
  // undone.
  //
  // A check not answered within the database's max_wait() of this call, be
  // it still waiting or in a group whose commit has not returned, gets the
  // pool's time-out error then, on the lane's timer thread: its caller never
  // waits longer, whatever the database does. A group's work that throws
  // drops the checks it has not answered, unanswered; the lane goes on.
  // Safe from any thread.
  void check(std::string_view key, Done done, Ran ran = {});

  // No check waiting, in a group, or with its job in the write lane.
  bool idle_for_test() const;

 private:
  struct Pending;
  struct Waiting;
  using Group = std::vector<std::shared_ptr<Waiting>>;

  KeyCheckLane(Database db, std::size_t max_group, std::shared_ptr<Pending> pending)
      : db_(std::move(db)), max_group_(max_group), pending_(std::move(pending)) {}
  // Hands a group's job to the write lane.
  void schedule();
  void start();
  // Runs one group on the lane's connection, answers it, and gives whether
  // there was one.
  bool run_group(Connection& c);
  // Schedules the next group, or notes that the lane is idle.
  void next();

  const Database db_;
  const std::size_t max_group_;
  // The checks not yet answered, shared with the timer thread.
  const std::shared_ptr<Pending> pending_;
};

}  // namespace vl_api

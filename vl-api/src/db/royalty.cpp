/*
 * Stores royalty splits, each a row with its recipients in a second table, and reads them back for
 * the API key that owns them. Creation runs as one transaction through the write lane. Reads run
 * through db.run and fetch the split rows first, then each split's recipients by its row id, which
 * the records themselves do not carry. Marking a split distributed is a single conditional update,
 * and to_json shapes the records for responses, writing absent optional fields as null.
 */
#include "db/royalty.h"

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "db/api_keys.h"

namespace vl_api {
namespace {

// Recipients come back in the order they were inserted, which is the order
// the caller gave them in.
constexpr std::string_view kSelectRecipients =
    "SELECT recipient_address, percentage, amount_distributed FROM royalty_recipients WHERE split_id = ? ORDER BY id";

// Columns 1 to 7 of a split row, after its row id in column 0.
RoyaltySplitRecord split_from_row(const Statement& row) {
  // Text columns that are NULL become empty strings, except distributed_at, which stays absent
  // until the split is distributed.
  RoyaltySplitRecord split;
  split.distribution_id = row.column_text(1).value_or("");
  split.name = row.column_text(2).value_or("");
  split.total_percentage = row.column_int64(3);
  split.signature = row.column_text(4).value_or("");
  split.status = row.column_text(5).value_or("");
  split.distributed_at = row.column_text(6);
  split.created_at = row.column_text(7).value_or("");
  return split;
}

// Steps until the statement reports no more rows; an empty list means the split has no recipients,
// not an error. A NULL amount_distributed leaves the field unset, which to_json writes as null.
vl::Result<std::vector<RoyaltyRecipientRecord>, DbError> select_recipients(Connection& c, std::int64_t split_row_id) {
  auto select = c.prepare(kSelectRecipients);
  if (!select) return vl::Err(std::move(select).error());
  select->bind(1, split_row_id);
  std::vector<RoyaltyRecipientRecord> recipients;
  for (;;) {
    auto row = select->step();
    if (!row) return vl::Err(std::move(row).error());
    if (!*row) return recipients;
    RoyaltyRecipientRecord recipient;
    recipient.address = select->column_text(0).value_or("");
    recipient.percentage = select->column_int64(1);
    if (!select->column_is_null(2)) recipient.amount_distributed = select->column_int64(2);
    recipients.push_back(std::move(recipient));
  }
}

// The statements of one creation, inside the caller's transaction.
vl::Result<void, DbError> write_split(Connection& c, const NewRoyaltySplit& split, const std::string& distribution_id) {
  {
    auto insert = c.prepare(
        "INSERT INTO royalty_splits (distribution_id, api_key_id, name, total_percentage, signature) "
        "VALUES (?, ?, ?, ?, ?)");
    if (!insert) return vl::Err(std::move(insert).error());
    insert->bind(1, std::string_view(distribution_id))
        .bind(2, split.key_id)
        .bind(3, std::string_view(split.name))
        .bind(4, split.total_percentage)
        .bind(5, std::string_view(split.signature));
    if (auto done = insert->run(); !done) return vl::Err(std::move(done).error());
  }
  // Same connection, straight after the insert, inside the transaction.
  const std::int64_t split_row_id = c.last_insert_rowid();
  // Each recipient row points at the split by that row id. The first failed insert returns its
  // error and leaves the rows already written for the caller's rollback.
  for (const auto& [address, percentage] : split.recipients) {
    // Borrowed from the connection's cache each time: giving it back resets it.
    auto insert =
        c.prepare("INSERT INTO royalty_recipients (split_id, recipient_address, percentage) VALUES (?, ?, ?)");
    if (!insert) return vl::Err(std::move(insert).error());
    insert->bind(1, split_row_id).bind(2, std::string_view(address)).bind(3, percentage);
    if (auto done = insert->run(); !done) return vl::Err(std::move(done).error());
  }
  return {};
}

}  // namespace

// An unset amount becomes JSON null rather than being left out, so every recipient object has the
// same three keys.
nlohmann::json RoyaltyRecipientRecord::to_json() const {
  return {
      {"address", address},
      {"amount_distributed", amount_distributed ? nlohmann::json(*amount_distributed) : nlohmann::json(nullptr)},
      {"percentage", percentage},
  };
}

nlohmann::json RoyaltySplitRecord::to_json() const {
  // Starts as an explicit array so a split without recipients serializes as [] rather than null.
  nlohmann::json list = nlohmann::json::array();
  for (const RoyaltyRecipientRecord& recipient : recipients) list.push_back(recipient.to_json());
  return {
      {"created_at", created_at},
      {"distributed_at", distributed_at ? nlohmann::json(*distributed_at) : nlohmann::json(nullptr)},
      {"distribution_id", distribution_id},
      {"name", name},
      {"recipients", std::move(list)},
      {"signature", signature},
      {"status", status},
      {"total_percentage", total_percentage},
  };
}

vl::Result<std::string, DbError> insert_royalty_split(Connection& c, const NewRoyaltySplit& split) {
  // The id is made before the transaction and returned only after COMMIT succeeds, so a caller
  // never receives an id whose rows were undone.
  std::string distribution_id = "dist_" + random_hex(16);
  // IMMEDIATE takes the write lock up front, so the commit cannot fail for a
  // reader that holds a shared lock it would have to upgrade past.
  if (auto begun = c.execute("BEGIN IMMEDIATE"); !begun) return vl::Err(std::move(begun).error());
  auto written = write_split(c, split, distribution_id);
  // A failed COMMIT takes the place of the write's success, so the error returned below is the
  // commit's.
  if (written) {
    if (auto committed = c.execute("COMMIT"); committed)
      return distribution_id;
    else
      written = std::move(committed);
  }
  // Some failures (a full disk, an I/O error) end the transaction themselves;
  // the rest leave it open on this pooled connection for the next user.
  if (sqlite3_get_autocommit(c.handle()) == 0) (void)c.execute("ROLLBACK");
  return vl::Err(std::move(written).error());
}

vl::Result<std::vector<RoyaltySplitRecord>, DbError> select_royalty_splits(Connection& c, std::int64_t key_id) {
  // Each split's row id is kept beside it because select_recipients needs it and the record has no
  // field for it. The split statement is finished, at the closing brace, before any recipient
  // query is prepared.
  std::vector<std::pair<std::int64_t, RoyaltySplitRecord>> rows;
  {
    // created_at has whole seconds only: the row id keeps the newest first
    // among splits of the same second.
    auto select = c.prepare(
        "SELECT id, distribution_id, name, total_percentage, signature, status, distributed_at, created_at "
        "FROM royalty_splits WHERE api_key_id = ? ORDER BY created_at DESC, id DESC");
    if (!select) return vl::Err(std::move(select).error());
    select->bind(1, key_id);
    for (;;) {
      auto row = select->step();
      if (!row) return vl::Err(std::move(row).error());
      if (!*row) break;
      rows.emplace_back(select->column_int64(0), split_from_row(*select));
    }
  }
  std::vector<RoyaltySplitRecord> splits;
  splits.reserve(rows.size());
  // A failure fetching any split's recipients fails the whole call; no partial list is returned.
  for (auto& [row_id, split] : rows) {
    auto recipients = select_recipients(c, row_id);
    if (!recipients) return vl::Err(std::move(recipients).error());
    split.recipients = std::move(recipients).value();
    splits.push_back(std::move(split));
  }
  return splits;
}

// Matching on key_id as well means a distribution id owned by another key reads as not found, an
// empty optional, just like an unknown id.
vl::Result<std::optional<RoyaltySplitRecord>, DbError> select_royalty_split(Connection& c,
                                                                            std::string_view distribution_id,
                                                                            std::int64_t key_id) {
  std::int64_t row_id = 0;
  RoyaltySplitRecord split;
  {
    auto select = c.prepare(
        "SELECT id, distribution_id, name, total_percentage, signature, status, distributed_at, created_at "
        "FROM royalty_splits WHERE distribution_id = ? AND api_key_id = ? LIMIT 1");
    if (!select) return vl::Err(std::move(select).error());
    select->bind(1, distribution_id).bind(2, key_id);
    auto row = select->step();
    if (!row) return vl::Err(std::move(row).error());
    if (!*row) return std::optional<RoyaltySplitRecord>{};
    row_id = select->column_int64(0);
    split = split_from_row(*select);
  }
  auto recipients = select_recipients(c, row_id);
  if (!recipients) return vl::Err(std::move(recipients).error());
  split.recipients = std::move(recipients).value();
  return std::optional<RoyaltySplitRecord>(std::move(split));
}

vl::Result<std::int64_t, DbError> update_split_distributed(Connection& c, std::string_view distribution_id) {
  // The status condition makes marking final: of two concurrent requests,
  // only one changes the row.
  auto update = c.prepare(
      "UPDATE royalty_splits SET status = 'distributed', distributed_at = datetime('now') "
      "WHERE distribution_id = ? AND status = 'active'");
  if (!update) return vl::Err(std::move(update).error());
  update->bind(1, distribution_id);
  if (auto done = update->run(); !done) return vl::Err(std::move(done).error());
  // The rows changed: non-zero for the call that marked an active split, and 0 for an unknown id
  // or a split already distributed. This lets the caller tell which of two concurrent requests did
  // the marking.
  return c.changes();
}

void create_royalty_split(const Database& db, NewRoyaltySplit split,
                          std::function<void(vl::Result<std::string, DbError>)> done) {
  // One lane job: the whole transaction runs on one connection.
  db.run_write([split = std::move(split)](Connection& c) { return insert_royalty_split(c, split); }, std::move(done));
}

void get_royalty_splits(const Database& db, std::int64_t key_id,
                        std::function<void(vl::Result<std::vector<RoyaltySplitRecord>, DbError>)> done) {
  // Reads use db.run rather than the write lane; the key id is copied into the job.
  db.run([key_id](Connection& c) { return select_royalty_splits(c, key_id); }, std::move(done));
}

void get_royalty_split_by_id(const Database& db, std::string distribution_id, std::int64_t key_id,
                             std::function<void(vl::Result<std::optional<RoyaltySplitRecord>, DbError>)> done) {
  db.run([distribution_id = std::move(distribution_id),
          key_id](Connection& c) { return select_royalty_split(c, distribution_id, key_id); },
         std::move(done));
}

void mark_split_distributed(const Database& db, std::string distribution_id,
                            std::function<void(vl::Result<std::int64_t, DbError>)> done) {
  // Runs on the write lane like creation; the changed-row count reaches `done` on a pool thread.
  db.run_write([distribution_id =
                    std::move(distribution_id)](Connection& c) { return update_split_distributed(c, distribution_id); },
               std::move(done));
}

}  // namespace vl_api

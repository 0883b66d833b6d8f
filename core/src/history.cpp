// Daily snapshots and the income per month.
#include <sqlite3.h>

#include <cstdio>
#include <map>

#include "kvx_history.h"
#include "kvx_money.h"
#include "kvx_text.h"

namespace kvx {
namespace {

// An empty sum means "unknown" and stays so: one unreadable amount, or a total that Plus cannot
// give, makes the whole sum unknown instead of too small.
void Add(std::optional<int64_t>* sum, const std::optional<Money>& amount) {
  if (!*sum || !amount) {
    *sum = std::nullopt;
    return;
  }
  const std::optional<Money> total = Money::FromCents(**sum).Plus(*amount);
  *sum = total ? std::optional<int64_t>(total->Cents()) : std::nullopt;
}

bool Fail(sqlite3* db, const char* what, std::string* error) {
  if (error) *error = std::string(what) + ": " + sqlite3_errmsg(db);
  return false;
}

// Unknown goes into the table as NULL, so that it stays distinct from a true 0; ColumnCents turns
// it back into an empty optional.
void BindCents(sqlite3_stmt* st, int k, const std::optional<int64_t>& v) {
  if (v) sqlite3_bind_int64(st, k, *v);
  else sqlite3_bind_null(st, k);
}

std::optional<int64_t> ColumnCents(sqlite3_stmt* st, int k) {
  if (sqlite3_column_type(st, k) == SQLITE_NULL) return std::nullopt;
  return sqlite3_column_int64(st, k);
}

// Accepts exactly YYYY-MM. The digits are tested before std::stoi, which would throw on other
// text. On false the outputs may hold nothing useful: "2024-13" writes 13 and then fails.
bool ParseMonth(const std::string& m, int* year, int* month) {
  if (m.size() != 7 || m[4] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6})
    if (m[i] < '0' || m[i] > '9') return false;
  *year = std::stoi(m.substr(0, 4));
  *month = std::stoi(m.substr(5, 2));
  return *month >= 1 && *month <= 12;
}

}  // namespace

// Counts one point into the day's figures. The kvx:: prefix is needed because this method's own
// name hides the free Add.
void PointFigures::Add(const _TPointstruct& p) {
  const std::optional<Money> balance = Money::Read(FieldText(p.account));
  kvx::Add(&account_cents, balance);
  if (p.fee_due) kvx::Add(&income_cents, Money::Read(FieldText(p.fee)));
  // Only negative balances count as debt. An unreadable balance goes in too, since it might be
  // one, and makes the debt unknown along with the account sum.
  if (!balance || balance->Cents() < 0) kvx::Add(&debt_cents, balance);
  // The range test guards the index into by_stage; a status outside 0 to 3 is still counted, in
  // other_stage.
  if (p.status >= 0 && p.status <= 3) ++by_stage[p.status];
  else ++other_stage;
  ++points;
}

// Writes one row per day: a second snapshot of the same day overwrites all figures of the first,
// so a repeated run does not count twice.
bool RecordSnapshot(Journal* journal, const DailySnapshot& snap, std::string* error) {
  sqlite3* db = journal->db();
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db,
                         "INSERT INTO snapshots (day, points, stage0, stage1, stage2, stage3,"
                         " other_stage, account_cents, debt_cents, income_cents)"
                         " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)"
                         " ON CONFLICT(day) DO UPDATE SET points = excluded.points,"
                         " stage0 = excluded.stage0, stage1 = excluded.stage1,"
                         " stage2 = excluded.stage2, stage3 = excluded.stage3,"
                         " other_stage = excluded.other_stage,"
                         " account_cents = excluded.account_cents,"
                         " debt_cents = excluded.debt_cents, income_cents = excluded.income_cents",
                         -1, &st, nullptr) != SQLITE_OK) {
    return Fail(db, "snapshot", error);
  }
  const PointFigures& f = snap.figures;
  sqlite3_bind_text(st, 1, snap.day.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int64(st, 2, f.points);
  // Stages 0 to 3 go to parameters ?3 to ?6, so the parameter order must follow the column list of
  // the INSERT.
  for (int k = 0; k < 4; ++k) sqlite3_bind_int64(st, 3 + k, f.by_stage[k]);
  sqlite3_bind_int64(st, 7, f.other_stage);
  BindCents(st, 8, f.account_cents);
  BindCents(st, 9, f.debt_cents);
  BindCents(st, 10, f.income_cents);
  const int rc = sqlite3_step(st);
  sqlite3_finalize(st);
  return rc == SQLITE_DONE || Fail(db, "snapshot", error);
}

bool WriteDailySnapshot(const std::string& install_dir, const std::string& day,
                        const TPointList& points, std::string* error) {
  DailySnapshot snap;
  snap.day = day;
  // The figures are summed up before the journal is opened; if opening fails, nothing is recorded
  // and error comes from Open.
  for (const _TPointstruct& p : points) snap.figures.Add(p);
  Journal journal;
  return journal.Open(Journal::PathIn(install_dir), error) &&
         RecordSnapshot(&journal, snap, error);
}

// Reads the snapshots from the day `since` on, that day included, oldest first. The days are
// compared as text, which is date order for YYYY-MM-DD.
bool QuerySnapshots(Journal* journal, const std::string& since, std::vector<DailySnapshot>* out,
                    std::string* error) {
  sqlite3* db = journal->db();
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db,
                         "SELECT day, points, stage0, stage1, stage2, stage3, other_stage,"
                         " account_cents, debt_cents, income_cents FROM snapshots"
                         " WHERE day >= ?1 ORDER BY day",
                         -1, &st, nullptr) != SQLITE_OK) {
    return Fail(db, "snapshots", error);
  }
  sqlite3_bind_text(st, 1, since.c_str(), -1, SQLITE_TRANSIENT);
  // Cleared only once the statement is prepared. If a later step fails, the rows read so far stay
  // in out, so callers must heed the result.
  out->clear();
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    DailySnapshot s;
    s.day = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    s.figures.points = sqlite3_column_int64(st, 1);
    for (int k = 0; k < 4; ++k) s.figures.by_stage[k] = sqlite3_column_int64(st, 2 + k);
    s.figures.other_stage = sqlite3_column_int64(st, 6);
    s.figures.account_cents = ColumnCents(st, 7);
    s.figures.debt_cents = ColumnCents(st, 8);
    s.figures.income_cents = ColumnCents(st, 9);
    out->push_back(std::move(s));
  }
  sqlite3_finalize(st);
  return rc == SQLITE_DONE || Fail(db, "snapshots", error);
}

// Counts months as one number, so that year ends need no special case; a negative n goes forward.
// "2024-01" with n = 1 gives 2024 * 12 + 0 - 1 = 24287, which is year 2023, rest 11, so "2023-12".
// Returns "" for a malformed month or a result outside the years 0000 to 9999.
std::string MonthBefore(const std::string& month, int n) {
  int y = 0, m = 0;
  if (!ParseMonth(month, &y, &m)) return "";
  int index = y * 12 + (m - 1) - n;
  if (index < 0 || index >= 10000 * 12) return "";
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d", index / 12, index % 12 + 1);
  return buf;
}

bool IncomeByMonth(Journal* journal, const std::string& first, const std::string& last,
                   std::vector<MonthAmount>* out, std::string* error) {
  int y0, m0, y1, m1;
  // Both months have passed ParseMonth when they are compared, so they have the same width and
  // text order is date order.
  if (!ParseMonth(first, &y0, &m0) || !ParseMonth(last, &y1, &m1) || first > last) {
    if (error) *error = "months " + first + " to " + last + ": no range of months";
    return false;
  }
  sqlite3* db = journal->db();
  sqlite3_stmt* st = nullptr;
  // A payment raises the account, its reversal lowers it by the same amount.
  if (sqlite3_prepare_v2(db,
                         "SELECT substr(time, 1, 7) AS month, new_cents - old_cents FROM events"
                         " WHERE kind IN ('payment', 'reversal') AND field = 'account'"
                         " AND old_cents IS NOT NULL AND new_cents IS NOT NULL"
                         " AND time >= ?1 AND time < ?2",
                         -1, &st, nullptr) != SQLITE_OK) {
    return Fail(db, "income", error);
  }
  // The month after the last one is the excluded upper bound. For "2024-03" to "2024-04" the query
  // takes times from "2024-03" up to, but not including, "2024-05"; a time such as "2024-03-01"
  // sorts after its own prefix "2024-03".
  const std::string after_last = MonthBefore(last, -1);
  sqlite3_bind_text(st, 1, first.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 2, after_last.c_str(), -1, SQLITE_TRANSIENT);
  std::map<std::string, Money> by_month;
  int rc;
  bool in_range = true;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    const std::string month = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    const std::optional<Money> sum =
        by_month[month].Plus(Money::FromCents(sqlite3_column_int64(st, 1)));
    // The loop reads on after an overflow, and the error is reported once the statement is
    // finalized.
    if (!sum) in_range = false;
    else by_month[month] = *sum;
  }
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) return Fail(db, "income", error);
  if (!in_range) {
    if (error) *error = "income: a month's sum lies beyond the range of amounts";
    return false;
  }
  // The result is replaced only after every check has passed; on failure out keeps its old
  // content.
  out->clear();
  // Walks the months rather than the map, so that a month without payments appears with 0. The
  // test for an empty m ends the loop when MonthBefore runs out of years: "" sorts before any
  // month and would never exceed last.
  for (std::string m = first; !m.empty() && m <= last; m = MonthBefore(m, -1)) {
    auto it = by_month.find(m);
    out->push_back({m, it == by_month.end() ? 0 : it->second.Cents()});
  }
  return true;
}

}  // namespace kvx

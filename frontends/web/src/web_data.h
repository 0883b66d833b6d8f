// The installation as the web pages read it: loaded once and kept until one
// of its files changes, with an index of the points for searching, filtering,
// sorting and paging over large databases.
#ifndef KVX_WEB_DATA_H_
#define KVX_WEB_DATA_H_

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kvx_admin/stats.h"
#include "kvx_admin/store.h"

namespace kvx::web {

// One point as the list shows it.
struct PointRow {
  uint32_t index = 0;      // position in Store::points
  std::string name;        // "first last", UTF-8
  std::string address;     // mailaka
  std::string search;      // name and address in lower case, for the search
  int32_t stage = 0;       // dunning stage
  int64_t balance = 0;     // cents
  int64_t fee = 0;         // cents
  bool fee_due = false;
  std::string paid_till;   // ISO date or empty
};

enum class SortKey { kName, kAddress, kBalance, kStage };

struct PointQuery {
  std::string text;           // part of the name or the address
  int stage = -1;             // -1: every stage
  bool debtors = false;       // balance below 0
  bool passive = false;       // stage 3
  bool fee_payers = false;    // pay a monthly fee
  SortKey sort = SortKey::kAddress;
  bool descending = false;
  size_t page = 1;            // 1-based
  size_t per_page = 50;
};

struct QueryResult {
  size_t matches = 0;               // rows that pass the query
  std::vector<const PointRow*> rows;  // the rows of the page asked for
};

struct Debtor {
  const PointRow* row;
  int64_t months_owed;  // whole fees the debt amounts to, rounded up; 0 without a fee
};

// An immutable picture of the installation's files.
class Snapshot {
 public:
  Store store;
  Statistics stats;
  std::vector<PointRow> rows;  // in Store::points order

  QueryResult Query(const PointQuery& q) const;
  // Points in debt, the largest debt first, at most `limit`.
  std::vector<Debtor> Debtors(size_t limit) const;
  // Index in Store::points of the point with this address; -1 when none.
  long Find(const std::string& address) const;

  void BuildIndex();

 private:
  std::vector<uint32_t> by_name_, by_address_, by_balance_, by_stage_;
};

// Money text to cents (kvx::Money's reading; 0 for an empty text or one
// out of range).
int64_t Cents(const std::string& money_text);
// Cents as a money text ("-12,30").
std::string MoneyText(int64_t cents);

// Reloads the installation when a file under it changed (inode, size and
// modification time of setup.dat, setup.net, setup.key and the point
// database). Safe to use from several threads.
class Installation {
 public:
  explicit Installation(std::string dir) : dir_(std::move(dir)) {}
  const std::string& dir() const { return dir_; }
  // The current picture; null with a message when the files cannot be read.
  std::shared_ptr<const Snapshot> Current(std::string* error);
  // A picture for the page of the point with mailaka `address`: the current
  // picture while it is current, else the installation with only the points
  // that have that address (as text or as read), found in one pass through
  // the point database. Its stats are not computed.
  std::shared_ptr<const Snapshot> OnePoint(const std::string& address, std::string* error);

  // Takes `store` as the current picture without reading the files again:
  // the installation as this server's own change has just written it. Only
  // under the edit locks of that change, so that no other program can have
  // written since (they all take them): the files' identities are taken
  // now, and any later change of a file by anyone makes Current() read it
  // again.
  void Adopt(Store store);

 private:
  struct FileId {
    ino_t ino = 0;
    off_t size = -1;
    int64_t mtime_ns = 0;
    bool operator==(const FileId&) const = default;
  };
  std::vector<FileId> Identify(const std::string& db_path) const;

  std::string dir_;
  std::mutex mutex_;
  std::shared_ptr<const Snapshot> current_;
  std::vector<FileId> ids_;
};

}  // namespace kvx::web

#endif  // KVX_WEB_DATA_H_

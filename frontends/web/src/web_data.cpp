/*
 * Keeps the installation in memory for the web pages and answers list, search and debt queries
 * from it. A request compares the files' identities with those of the kept snapshot and reloads
 * when they differ, while pages that hold the old snapshot go on using it. A snapshot needs its
 * points before its index, because queries walk orders sorted beforehand instead of sorting per
 * request.
 */
#include "web_data.h"

#include <algorithm>
#include <cstring>

#include "kvx_money.h"
#include "kvx_platform.h"
#include "kvx_point_names.h"
#include "kvx_text.h"
#include "kvxsub.h"
#include "kvx_admin/records_json.h"

namespace kvx::web {
namespace {

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string PointName(const _TPointstruct& p) {
  std::string first = FieldString(p.firstname), last = FieldString(p.name);
  std::string name = first.empty() ? last : last.empty() ? first : first + " " + last;
  return Cp850ToUtf8(name);
}

// Addresses sort by their numbers; a text that is no address sorts first.
uint64_t AddressKey(const std::string& text) {
  _netaddr a{};
  if (!ParseAddress(text, &a)) return 0;
  // The zone takes the top bits, so 2:5/1 comes before 10:1/1, which text order would reverse.
  return (uint64_t{a.zone} << 48) | (uint64_t{a.net} << 32) | (uint64_t{a.node} << 16) | a.point;
}

}  // namespace

int64_t Cents(const std::string& money_text) {
  const std::optional<Money> m = Money::Read(money_text);
  return m ? m->Cents() : 0;
}

std::string MoneyText(int64_t cents) { return Money::FromCents(cents).Text(); }

// Needs store.points filled. It rebuilds rows, so PointRow pointers from earlier queries become
// invalid. The sorted orders hold row numbers, not rows.
void Snapshot::BuildIndex() {
  rows.clear();
  rows.reserve(store.points.size());
  std::vector<uint64_t> address_keys;
  address_keys.reserve(store.points.size());
  for (size_t i = 0; i < store.points.size(); ++i) {
    const _TPointstruct& p = store.points[i];
    PointRow r;
    r.index = static_cast<uint32_t>(i);
    r.name = PointName(p);
    r.address = FieldString(p.mailaka);
    // The line break keeps a one-line search text from matching across name and address. It also
    // sorts below a blank, so "ann" comes before "ann lee".
    r.search = Lower(r.name + "\n" + r.address);
    r.stage = p.status;
    r.balance = Cents(FieldString(p.account));
    r.fee = Cents(FieldString(p.fee));
    r.fee_due = p.fee_due != 0;
    r.paid_till = IsoDate(p.paid_till, false);
    address_keys.push_back(AddressKey(r.address));
    rows.push_back(std::move(r));
  }
  std::vector<uint32_t> all(rows.size());
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint32_t>(i);
  auto sorted = [&](auto less) {
    std::vector<uint32_t> v = all;
    std::stable_sort(v.begin(), v.end(), less);
    return v;
  };
  by_address_ = sorted([&](uint32_t a, uint32_t b) { return address_keys[a] < address_keys[b]; });
  by_name_ = sorted([&](uint32_t a, uint32_t b) {
    const std::string &x = rows[a].search, &y = rows[b].search;
    return x != y ? x < y : address_keys[a] < address_keys[b];
  });
  by_balance_ = sorted([&](uint32_t a, uint32_t b) {
    return rows[a].balance != rows[b].balance ? rows[a].balance < rows[b].balance
                                              : address_keys[a] < address_keys[b];
  });
  by_stage_ = sorted([&](uint32_t a, uint32_t b) {
    return rows[a].stage != rows[b].stage ? rows[a].stage < rows[b].stage
                                          : address_keys[a] < address_keys[b];
  });
}

// Walks the whole order even when the page is full, because matches counts all rows that pass.
// Page 3 of 50 gives first = 100 and collects matches 100 to 149, counted from 0. A page past the
// end has no rows but still the full count.
QueryResult Snapshot::Query(const PointQuery& q) const {
  const std::vector<uint32_t>* order = &by_address_;
  switch (q.sort) {
    case SortKey::kName: order = &by_name_; break;
    case SortKey::kAddress: order = &by_address_; break;
    case SortKey::kBalance: order = &by_balance_; break;
    case SortKey::kStage: order = &by_stage_; break;
  }
  const std::string needle = Lower(q.text);
  const size_t per_page = std::max<size_t>(1, q.per_page);
  const size_t first = (std::max<size_t>(1, q.page) - 1) * per_page;
  QueryResult page;
  auto visit = [&](uint32_t i) {
    const PointRow& r = rows[i];
    if (q.stage >= 0 && r.stage != q.stage) return;
    if (q.debtors && r.balance >= 0) return;
    if (q.passive && r.stage != 3) return;
    if (q.fee_payers && !r.fee_due) return;
    if (!needle.empty() && r.search.find(needle) == std::string::npos) return;
    if (page.matches >= first && page.rows.size() < per_page) page.rows.push_back(&r);
    ++page.matches;
  };
  if (q.descending) {
    for (auto it = order->rbegin(); it != order->rend(); ++it) visit(*it);
  } else {
    for (uint32_t i : *order) visit(i);
  }
  return page;
}

// by_balance_ rises from the most negative balance, so the loop can stop at the first balance of 0
// or more.
std::vector<Debtor> Snapshot::Debtors(size_t limit) const {
  std::vector<Debtor> out;
  for (uint32_t i : by_balance_) {
    const PointRow& r = rows[i];
    if (r.balance >= 0 || out.size() >= limit) break;
    const int64_t debt = -r.balance;
    // Adding fee - 1 rounds up: a debt of 1000 with a fee of 300 gives 1299 / 300 = 4 months.
    out.push_back({&r, r.fee > 0 ? (debt + r.fee - 1) / r.fee : 0});
  }
  return out;
}

// Compares the text exactly; of several points with the same address the first wins.
long Snapshot::Find(const std::string& address) const {
  for (const PointRow& r : rows) {
    if (r.address == address) return static_cast<long>(r.index);
  }
  return -1;
}

// A file that stat() cannot reach keeps the default size of -1, so its appearing or vanishing
// changes the list just as an edit does.
std::vector<Installation::FileId> Installation::Identify(const std::string& db_path) const {
  std::vector<FileId> ids;
  for (const std::string& path : {InstallFile(dir_, "setup.dat"), InstallFile(dir_, "setup.net"),
                                  InstallFile(dir_, "setup.key"), db_path}) {
    struct stat st {};
    FileId id;
    if (::stat(path.c_str(), &st) == 0) {
      id.ino = st.st_ino;
      id.size = st.st_size;
      id.mtime_ns = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
    }
    ids.push_back(id);
  }
  return ids;
}

// The lock is held through the load, so requests arriving meanwhile wait and share the result
// rather than load again.
std::shared_ptr<const Snapshot> Installation::Current(std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (current_ && Identify(current_->store.PointPath()) == ids_) return current_;
  // The old picture goes before the new one is read (pages that still show
  // it keep it): one picture of a large database in memory, not two.
  current_.reset();
  auto snap = std::make_shared<Snapshot>();
  // Identify before reading: a change during the read makes the next call
  // read again rather than keep a half-old picture.
  Store probe;
  std::string db_path;
  if (LoadSetupOnly(dir_, &probe, error)) db_path = probe.PointPath();
  std::vector<FileId> ids = Identify(db_path);
  if (!LoadStore(dir_, &snap->store, error)) {
    current_.reset();
    return nullptr;
  }
  snap->stats = ComputeStatistics(snap->store);
  snap->BuildIndex();
  current_ = snap;
  ids_ = std::move(ids);
  return current_;
}

// The lock covers just the check; the slow read runs without it. The result must not become
// current_, as it lacks the other points.
std::shared_ptr<const Snapshot> Installation::OnePoint(const std::string& address,
                                                       std::string* error) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (current_ && Identify(current_->store.PointPath()) == ids_) return current_;
  }
  auto snap = std::make_shared<Snapshot>();
  if (!LoadStoreButPoints(dir_, &snap->store, error)) return nullptr;
  // Every point under the address, as the point's chart names it.
  _netaddr a;
  // Brings the address into the spelling FormatAddress() gives; a text that does not parse is
  // compared as it stands.
  const std::string as_read = ParsePointAddress(address, &a) ? FormatAddress(a) : address;
  std::vector<_TPointstruct> points;
  if (!ReadPointsWhere(
          &snap->store, [&](const _TPointstruct& p) { return PointAddressText(p) == as_read; },
          &points, error)) {
    return nullptr;
  }
  // Row numbers now refer to this short list, not to places in the database.
  snap->store.points = std::move(points);
  snap->BuildIndex();
  return snap;
}

// Statistics and index are built before locking, so readers wait only for the file check and the
// swap.
void Installation::Adopt(Store store) {
  auto snap = std::make_shared<Snapshot>();
  snap->store = std::move(store);
  snap->stats = ComputeStatistics(snap->store);
  snap->BuildIndex();
  std::lock_guard<std::mutex> lock(mutex_);
  // Must come before the move below, which leaves snap null.
  ids_ = Identify(snap->store.PointPath());
  current_ = std::move(snap);
}

}  // namespace kvx::web

// The data files of an installation as the tool sees them: loaded whole,
// points in file order, and saved through the atomic writers while the
// running flag is held.
//
// Contract: loading completes a save that a crash interrupted (when nobody
// holds the daily run's lock) and then reads; it takes no lock of its own and
// returns false with a message naming the file that is missing, short or of a
// wrong version. Writing goes through EditSession, never directly.
#ifndef KVX_ADMIN_STORE_H_
#define KVX_ADMIN_STORE_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kvx_records.h"

namespace kvx {

// Exit codes of kvx (documented in docs/kvx.md).
enum ExitCode {
  kExitOk = 0,
  kExitFailed = 1,    // a file or the message base could not be read or written
  kExitRefused = 2,   // the command line or the input was refused; nothing written
  kExitBusy = 3,      // another program holds the running flag
  kExitCannotOpen = 4,  // the installation cannot be opened for writing: the
                        // directory is missing, not a directory or not
                        // writable (its lock files cannot be made)
};

struct Store {
  std::string dir;              // the installation directory
  _TGlobsetup setup{};
  std::vector<_TNet> nets;      // setup.net, file order
  std::vector<_TKeyword> keywords;  // setup.key, file order
  uint32_t db_header_value = 0;
  std::vector<_TPointstruct> points;  // the point database, file order

  std::string SetupPath() const;
  std::string NetPath() const;
  std::string KeywordPath() const;
  std::string PointPath() const;  // db_path as stored
};

// Where a packaged node keeps its installation (the service uses it too).
inline constexpr char kDefaultInstallDir[] = "/var/lib/korvex";

// The installation directory: `dir_option` when given, else KVX_PATH, else
// kDefaultInstallDir. (The error stays for callers that check it.)
bool ResolveDir(const std::string& dir_option, std::string* dir, std::string* error);

// Reads setup.dat, setup.net, setup.key and the point database. A missing
// setup.net or setup.key is empty; a partial record at the end of a file is
// left out. False with a message naming the file when a file is missing,
// too short or carries a wrong version tag.
//
// Before reading, both complete a save that a crash interrupted
// (kvx_recovery.h) when no other program holds the daily run's lock, and
// say on standard error what they did.
bool LoadSetupOnly(const std::string& dir, Store* store, std::string* error);
bool LoadStore(const std::string& dir, Store* store, std::string* error);
// LoadStore without the point database: `store->points` stays empty.
bool LoadStoreButPoints(const std::string& dir, Store* store, std::string* error);

// For a command that reads one point: passes once through the point
// database that `store`'s setup names and keeps the points that fit `spec`
// (code page 850; PointFitsSpec), in file order, and the header value;
// FindPoint over them names the point. Holds a slice of the file at a time,
// never all of it. False with LoadStore's messages for the database.
// `positions` (may be null) receives each kept point's record number.
bool ReadPointsFitting(Store* store, std::string_view spec, std::vector<_TPointstruct>* fits,
                       std::string* error, std::vector<size_t>* positions = nullptr);
// The same pass keeping the points for which `keep` is true (every point
// when `keep` is empty: LoadStore's reading).
bool ReadPointsWhere(Store* store, const std::function<bool(const _TPointstruct&)>& keep,
                     std::vector<_TPointstruct>* kept, std::string* error,
                     std::vector<size_t>* positions = nullptr);

// The records of a point database file's bytes (a partial record at the
// end left out); false when the version tag is wrong.
bool ParsePointFileBytes(const std::string& bytes, uint32_t* header_value,
                         std::vector<_TPointstruct>* points);

// What RecoverOnOpen did, one "kvx: ..." line each on standard error.
void ReportRecovery(const std::vector<std::string>& done);
// The recovery of a program that only reads (the loads do it themselves),
// reported on standard error.
void RecoverBeforeReading(const std::string& dir);

// The bytes of each data file as it is saved.
std::string SetupFileBytes(const Store& store);
std::string NetFileBytes(const Store& store);
std::string KeywordFileBytes(const Store& store);
std::string PointFileBytes(const Store& store);

// Atomic saves of the single files (the caller holds the running flag).
bool SaveSetup(const Store& store, std::string* error);
bool SaveNets(const Store& store, std::string* error);
bool SaveKeywords(const Store& store, std::string* error);
bool SavePoints(const Store& store, std::string* error);

}  // namespace kvx

#endif  // KVX_ADMIN_STORE_H_

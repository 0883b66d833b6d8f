/*
 * Moves an installation between its files and a Store in memory. The setup is read first, because
 * it names the point database; nets and keywords follow, and the points come last, in slices.
 * Records are copied byte for byte in both directions, so the layout of the record structs is the
 * file format. Each save builds the whole file in memory and hands it to AtomicWriteFile. An
 * interrupted save is completed, where possible, before the setup is read.
 */
#include "kvx_admin/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "kvx_i18n.h"
#include "kvx_admin/install.h"
#include "kvx_lists.h"
#include "kvx_point_names.h"
#include "kvx_platform.h"
#include "kvx_recovery.h"
#include "kvx_text.h"
#include "records_io.h"

namespace kvx {
namespace {

// The header text up to its first NUL equals `tag`.
bool HeaderIs(const std::string& bytes, const char* tag) {
  // The view spans the full header whatever the length of `bytes`, so callers check the size
  // first.
  std::string_view head(bytes.data(), KVX_FILE_HEADER_SIZE);
  return head.substr(0, head.find('\0')) == tag;
}

// Takes whole records from `start` on and drops a partial one at the end. With 10-byte records,
// start 14 and 37 bytes, it reads at 14 and 24 and leaves out the last 3 bytes.
template <typename Rec>
void ReadRecords(const std::string& bytes, size_t start, std::vector<Rec>* out) {
  out->clear();
  for (size_t at = start; at + sizeof(Rec) <= bytes.size(); at += sizeof(Rec)) {
    Rec r;
    // Copied rather than cast, since a record in the file need not be aligned for its type.
    std::memcpy(&r, bytes.data() + at, sizeof r);
    out->push_back(r);
  }
}

}  // namespace

std::string Store::SetupPath() const { return InstallFile(dir, "setup.dat"); }
std::string Store::NetPath() const { return InstallFile(dir, "setup.net"); }
std::string Store::KeywordPath() const { return InstallFile(dir, "setup.key"); }
// Unlike the other paths this one comes from the setup record, so the setup must be loaded before
// it is asked for.
std::string Store::PointPath() const { return FieldString(setup.db_path); }

// The option wins, then KVX_PATH, then the tests' default, then the built-in directory. A variable
// that is set but empty counts as not set. Whether the directory exists is not checked here;
// LoadSetupOnly reports that.
bool ResolveDir(const std::string& dir_option, std::string* dir, std::string* error) {
  if (!dir_option.empty()) {
    *dir = dir_option;
    return true;
  }
  const char* env = std::getenv("KVX_PATH");
  // The project's tests name a default directory of their own, so that no
  // test depends on (or touches) an installation of the machine.
  const char* test_default = std::getenv("KVX_TEST_DEFAULT_DIR");
  *dir = env != nullptr && *env != '\0'                       ? env
         : test_default != nullptr && *test_default != '\0' ? test_default
                                                            : kDefaultInstallDir;
  return true;
}

void ReportRecovery(const std::vector<std::string>& done) {
  if (done.empty()) return;
  // Pending normal output goes out first, so that the messages on stderr appear after it.
  Console::Out().Flush();
  for (const std::string& line : done) std::fprintf(stderr, "kvx: %s\n", line.c_str());
}

void RecoverBeforeReading(const std::string& dir) {
  // A program that only reads completes an interrupted save too, when no
  // other program holds the daily run's lock (an edit did it already).
  std::vector<std::string> recovered;
  std::string recover_error;
  // A failed recovery is only a warning: the caller goes on to read the files as they are.
  if (!RecoverOnOpen(dir, false, &recovered, &recover_error)) {
    Console::Out().Flush();
    std::fprintf(stderr, "kvx: warning: %s\n", recover_error.c_str());
  }
  ReportRecovery(recovered);
}

bool LoadSetupOnly(const std::string& dir, Store* store, std::string* error) {
  // Set first, because SetupPath builds on it.
  store->dir = dir;
  RecoverBeforeReading(dir);
  const std::string path = store->SetupPath();
  std::string bytes;
  if (!ReadFileBytes(path, &bytes)) {
    *error = Format(_("%s: cannot be read"), path.c_str());
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
      *error += _(" (no installation there: create one with kvx init DIR, or name it with "
                  "--dir DIR or KVX_PATH)");
    }
    return false;
  }
  // A longer file passes, and only the struct's size is taken from it.
  if (bytes.size() < sizeof(_TGlobsetup)) {
    *error = Format(_("%s: %zu bytes, a setup file has %zu"), path.c_str(), bytes.size(),
                    sizeof(_TGlobsetup));
    return false;
  }
  // The setup is overwritten before its tag is checked, so after a failure its content must not be
  // used.
  std::memcpy(&store->setup, bytes.data(), sizeof store->setup);
  if (FieldText(store->setup.version) != KVX_VERSION_TAG) {
    *error = Format(_("%s: no valid version tag (\"%s\" expected)"), path.c_str(), KVX_VERSION_TAG);
    return false;
  }
  return true;
}

bool LoadStore(const std::string& dir, Store* store, std::string* error) {
  if (!LoadStoreButPoints(dir, store, error)) return false;
  // Read a slice at a time into the list: the points once in memory, not
  // the file's bytes beside them.
  std::vector<_TPointstruct> points;
  // The points go to a local list because ReadPointsWhere empties store->points while it parses
  // the header. After a failure the store has no points.
  if (!ReadPointsWhere(store, nullptr, &points, error)) return false;
  store->points = std::move(points);
  return true;
}

// Only the setup is required. A net or keyword file that is missing, unreadable or shorter than a
// header gives an empty list without an error, while a wrong tag fails the load.
bool LoadStoreButPoints(const std::string& dir, Store* store, std::string* error) {
  if (!LoadSetupOnly(dir, store, error)) return false;
  std::string bytes;

  store->nets.clear();
  if (ReadFileBytes(store->NetPath(), &bytes) && bytes.size() >= KVX_FILE_HEADER_SIZE) {
    if (!HeaderIs(bytes, KVX_VERSION_TAG)) {
      *error = Format(_("%s: no valid version tag (\"%s\" expected)"), store->NetPath().c_str(),
                      KVX_VERSION_TAG);
      return false;
    }
    ReadRecords(bytes, KVX_FILE_HEADER_SIZE, &store->nets);
  }

  store->keywords.clear();
  if (ReadFileBytes(store->KeywordPath(), &bytes) && bytes.size() >= KVX_FILE_HEADER_SIZE) {
    if (!HeaderIs(bytes, KVX_KEYWORD_VERSION_TAG)) {
      *error = store->KeywordPath() +
               ": no valid version tag (\"" KVX_KEYWORD_VERSION_TAG "\" expected)";
      return false;
    }
    ReadRecords(bytes, KVX_FILE_HEADER_SIZE, &store->keywords);
  }
  store->points.clear();
  return true;
}

bool ReadPointsFitting(Store* store, std::string_view spec, std::vector<_TPointstruct>* fits,
                       std::string* error, std::vector<size_t>* positions) {
  const std::string node_aka(FieldText(store->setup.mailaka));
  return ReadPointsWhere(
      store, [&](const _TPointstruct& p) { return PointFitsSpec(p, node_aka, spec); }, fits, error,
      positions);
}

// Collects the records that `keep` accepts, or all of them when it is empty. `positions` receives
// each one's zero-based place in the file, rejected records counted too. The setup must be loaded;
// db_header_value is set and store->points emptied on the way. After a read error `fits` may hold
// part of the records.
bool ReadPointsWhere(Store* store, const std::function<bool(const _TPointstruct&)>& keep,
                     std::vector<_TPointstruct>* fits, std::string* error,
                     std::vector<size_t>* positions) {
  fits->clear();
  if (positions) positions->clear();
  size_t number = 0;
  const std::string db = store->PointPath();
  const int fd = open(db.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  // Opening a directory for reading succeeds, so it has to be ruled out separately.
  if (fd < 0 || fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    if (fd >= 0) close(fd);
    *error = db + ": the point database cannot be read";
    return false;
  }
  // Without a filter the count follows from the file size. The comparison keeps the difference
  // from going negative, which the cast would turn into a huge number.
  if (!keep && st.st_size > KVX_FILE_HEADER_SIZE + 4) {
    fits->reserve(static_cast<size_t>(st.st_size - (KVX_FILE_HEADER_SIZE + 4)) /
                  sizeof(_TPointstruct));
  }
  // A slice of records at a time; the partial record at the end is left
  // out as by the loader.
  constexpr size_t kSlice = 512 * sizeof(_TPointstruct);
  std::string buffer(kSlice, '\0');
  size_t have = 0;
  uint64_t offset = 0;
  bool header_read = false;
  for (;;) {
    // New bytes go behind the `have` bytes carried over. Those are fewer than a slice, so there is
    // room to read and a result of 0 means the end of the file.
    const ssize_t n = pread(fd, buffer.data() + have, buffer.size() - have, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      *error = Format(_("%s: the point database cannot be read"), db.c_str());
      return false;
    }
    offset += static_cast<uint64_t>(n);
    have += static_cast<size_t>(n);
    size_t at = 0;
    if (!header_read) {
      // A short read may bring less than the header; only at the end of the file is a shorter one
      // passed to the parser.
      if (have < KVX_FILE_HEADER_SIZE + 4 && n > 0) continue;
      // Just the header bytes are passed, so this checks the tag and sets the header value but
      // finds no records.
      if (!ParsePointFileBytes(buffer.substr(0, std::min<size_t>(have, KVX_FILE_HEADER_SIZE + 4)),
                               &store->db_header_value, &store->points)) {
        close(fd);
        *error = Format(_("%s: no valid version tag (\"%s\" expected)"), db.c_str(), KVX_VERSION_TAG);
        return false;
      }
      header_read = true;
      at = KVX_FILE_HEADER_SIZE + 4;
    }
    _TPointstruct p;
    for (; at + sizeof p <= have; at += sizeof p) {
      std::memcpy(&p, buffer.data() + at, sizeof p);
      if (!keep || keep(p)) {
        fits->push_back(p);
        if (positions) positions->push_back(number);
      }
      ++number;
    }
    // Must come before the buffer is shifted: in a file that ends with its header, `at` lies
    // beyond `have` and the subtraction would wrap around.
    if (n == 0) break;
    // Moves the cut record to the front, where the next read completes it. The header shifts the
    // records, so even a full first slice ends inside one.
    buffer.erase(0, at);
    have -= at;
    buffer.resize(kSlice);
  }
  close(fd);
  return true;
}

// Compares only the first three bytes with the tag. A file that ends before the 4-byte value is
// valid, with value 0 and no points.
bool ParsePointFileBytes(const std::string& bytes, uint32_t* header_value,
                         std::vector<_TPointstruct>* points) {
  if (bytes.size() < KVX_FILE_HEADER_SIZE || bytes.compare(0, 3, KVX_VERSION_TAG) != 0) {
    return false;
  }
  *header_value = 0;
  if (bytes.size() >= KVX_FILE_HEADER_SIZE + 4) {
    std::memcpy(header_value, bytes.data() + KVX_FILE_HEADER_SIZE, 4);
  }
  ReadRecords(bytes, KVX_FILE_HEADER_SIZE + 4, points);
  return true;
}

namespace {

// A file header: the version tag, NUL-padded.
std::string Header(std::string_view tag) {
  // The tag must not be longer than the header, or the records would start at the wrong place.
  std::string h(KVX_FILE_HEADER_SIZE, '\0');
  h.replace(0, tag.size(), tag);
  return h;
}

template <typename Rec>
void AppendRecords(const std::vector<Rec>& records, std::string* out) {
  for (const Rec& r : records) out->append(reinterpret_cast<const char*>(&r), sizeof r);
}

}  // namespace

std::string SetupFileBytes(const Store& store) {
  _TGlobsetup copy = store.setup;
  // "1.2" and its NUL; the bytes behind them stay as they were.
  std::memcpy(copy.version, KVX_VERSION_TAG, sizeof KVX_VERSION_TAG);
  return std::string(reinterpret_cast<const char*>(&copy), sizeof copy);
}

std::string NetFileBytes(const Store& store) {
  std::string bytes = Header(KVX_VERSION_TAG);
  AppendRecords(store.nets, &bytes);
  return bytes;
}

std::string KeywordFileBytes(const Store& store) {
  std::string bytes = Header(KVX_KEYWORD_VERSION_TAG);
  AppendRecords(store.keywords, &bytes);
  return bytes;
}

// Puts the value read from the header back between tag and records, so that it survives a load and
// a save.
std::string PointFileBytes(const Store& store) {
  std::string bytes = Header(KVX_VERSION_TAG);
  bytes.append(reinterpret_cast<const char*>(&store.db_header_value), 4);
  AppendRecords(store.points, &bytes);
  return bytes;
}

bool SaveSetup(const Store& store, std::string* error) {
  return AtomicWriteFile(store.SetupPath(), SetupFileBytes(store), error);
}

bool SaveNets(const Store& store, std::string* error) {
  return AtomicWriteFile(store.NetPath(), NetFileBytes(store), error);
}

bool SaveKeywords(const Store& store, std::string* error) {
  return AtomicWriteFile(store.KeywordPath(), KeywordFileBytes(store), error);
}

// Writes to the path in the store's setup, so a db_path changed in memory decides where the points
// go.
bool SavePoints(const Store& store, std::string* error) {
  return AtomicWriteFile(store.PointPath(), PointFileBytes(store), error);
}

}  // namespace kvx

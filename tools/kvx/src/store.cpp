/*
 * Loads an installation's binary files into a Store and writes them back one by one. The setup
 * comes first because it names the point database; the network and keyword files lie under fixed
 * names in the installation directory. Records are copied byte for byte between file and struct,
 * so the struct layout is the file format. The network and keyword files may be missing, the setup
 * and the point database may not.
 */
#include "store.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "install.h"
#include "kvx_lists.h"
#include "kvx_platform.h"
#include "kvx_text.h"
#include "records_io.h"

namespace kvx {
namespace {

// The header text up to its first NUL equals `tag`.
bool HeaderIs(const std::string& bytes, const char* tag) {
  // `bytes` must hold at least KVX_FILE_HEADER_SIZE bytes; the callers test that first. A header
  // without a NUL is compared in full.
  std::string_view head(bytes.data(), KVX_FILE_HEADER_SIZE);
  return head.substr(0, head.find('\0')) == tag;
}

template <typename Rec>
void ReadRecords(const std::string& bytes, size_t start, std::vector<Rec>* out) {
  out->clear();
  // An incomplete record at the end is dropped: with records of 100 bytes, 250 bytes after `start`
  // give two. A `start` beyond the end gives none.
  for (size_t at = start; at + sizeof(Rec) <= bytes.size(); at += sizeof(Rec)) {
    Rec r;
    std::memcpy(&r, bytes.data() + at, sizeof r);
    out->push_back(r);
  }
}

}  // namespace

std::string Store::SetupPath() const { return InstallFile(dir, "setup.dat"); }
std::string Store::NetPath() const { return InstallFile(dir, "setup.net"); }
std::string Store::KeywordPath() const { return InstallFile(dir, "setup.key"); }
// Depends on the loaded setup, not on `dir`, so it is meaningful only after LoadSetupOnly has
// succeeded.
std::string Store::PointPath() const { return FieldString(setup.db_path); }

bool ResolveDir(const std::string& dir_option, std::string* dir, std::string* error) {
  if (!dir_option.empty()) {
    *dir = dir_option;
    return true;
  }
  // A variable that is set but empty counts as unset.
  const char* env = std::getenv("KVX_PATH");
  *dir = env != nullptr && *env != '\0' ? env : kDefaultInstallDir;
  return true;
}

bool LoadSetupOnly(const std::string& dir, Store* store, std::string* error) {
  // SetupPath builds on `dir`, so this comes first.
  store->dir = dir;
  const std::string path = store->SetupPath();
  std::string bytes;
  if (!ReadFileBytes(path, &bytes)) {
    *error = path + ": cannot be read";
    // The error_code overload keeps exists() from throwing. The hint is added only when the file
    // is absent, not when it exists but cannot be read.
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
      *error += " (no installation there: create one with kvx init DIR, or name it with "
                "--dir DIR or KVX_PATH)";
    }
    return false;
  }
  // A longer file is accepted and its extra bytes are ignored.
  if (bytes.size() < sizeof(_TGlobsetup)) {
    *error = path + ": " + std::to_string(bytes.size()) + " bytes, a setup file has " +
             std::to_string(sizeof(_TGlobsetup));
    return false;
  }
  std::memcpy(&store->setup, bytes.data(), sizeof store->setup);
  if (FieldText(store->setup.version) != KVX_VERSION_TAG) {
    *error = path + ": no valid version tag (\"" KVX_VERSION_TAG "\" expected)";
    return false;
  }
  return true;
}

// On false the store can be mixed: if the point database fails, the new setup, networks and
// keywords stand beside the points held before. Callers must discard it.
bool LoadStore(const std::string& dir, Store* store, std::string* error) {
  if (!LoadSetupOnly(dir, store, error)) return false;
  std::string bytes;

  store->nets.clear();
  // A file that is missing or shorter than its header counts as an empty list; a full header with
  // the wrong tag is an error.
  if (ReadFileBytes(store->NetPath(), &bytes) && bytes.size() >= KVX_FILE_HEADER_SIZE) {
    if (!HeaderIs(bytes, KVX_VERSION_TAG)) {
      *error = store->NetPath() + ": no valid version tag (\"" KVX_VERSION_TAG "\" expected)";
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

  const std::string db = store->PointPath();
  if (!ReadFileBytes(db, &bytes)) {
    *error = db + ": the point database cannot be read";
    return false;
  }
  // Only the first three bytes are compared here, so further header text after the tag is
  // accepted, unlike in HeaderIs.
  if (bytes.size() < KVX_FILE_HEADER_SIZE || bytes.compare(0, 3, KVX_VERSION_TAG) != 0) {
    *error = db + ": no valid version tag (\"" KVX_VERSION_TAG "\" expected)";
    return false;
  }
  store->db_header_value = 0;
  // Four bytes between the header and the first record hold this value. A file ending before them
  // loads with 0 and no points.
  if (bytes.size() >= KVX_FILE_HEADER_SIZE + 4) {
    std::memcpy(&store->db_header_value, bytes.data() + KVX_FILE_HEADER_SIZE, 4);
  }
  ReadRecords(bytes, KVX_FILE_HEADER_SIZE + 4, &store->points);
  return true;
}

bool SaveSetup(const Store& store, std::string* error) {
  return WriteSetupFile(store.SetupPath(), store.setup, error);
}

bool SaveNets(const Store& store, std::string* error) {
  TNetList list;
  // WriteNetFile takes the library's list type, so each record is copied to the heap for it.
  for (const _TNet& n : store.nets) list.PushBack(new _TNet(n));
  return WriteNetFile(store.NetPath(), list, error);
}

bool SaveKeywords(const Store& store, std::string* error) {
  return WriteKeywordFile(store.KeywordPath(), store.keywords, error);
}

bool SavePoints(const Store& store, std::string* error) {
  TPointList list;
  for (const _TPointstruct& p : store.points) list.PushBack(new _TPointstruct(p));
  // Writing the header value back as loaded keeps it unchanged across a load and save.
  return WritePointFile(store.PointPath(), store.db_header_value, list, error);
}

}  // namespace kvx

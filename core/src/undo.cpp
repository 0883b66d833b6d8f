#include "kvx_undo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "kvx_fingerprint.h"
#include "kvx_platform.h"
#include "kvx_recovery.h"
#include "local_time_text.h"

namespace kvx {
namespace {

namespace fs = std::filesystem;

constexpr char kManifest[] = "manifest";
// Written into a set before its files are put back, removed with the set
// once they are: a set that still has it after a failure or a crash was
// being restored, and the files tell how far that came.
constexpr char kRestoring[] = "restoring";

// Paths and names in the manifest: one per line and tab-separated, so line
// ends, tabs and backslashes are escaped.
std::string Escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else out += c;
  }
  return out;
}

std::string Unescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      ++i;
      out += text[i] == 'n' ? '\n' : text[i] == 't' ? '\t' : text[i];
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string UndoRoot(std::string_view install_dir) { return InstallFile(install_dir, kUndoDir); }

// The set directories, oldest first (their names are zero-padded numbers).
std::vector<std::string> SetNames(const std::string& root) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() == 6 && name.find_first_not_of("0123456789") == std::string::npos &&
        entry.is_directory(ec)) {
      names.push_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

bool ParseUndoManifest(std::string_view text, UndoManifest* m) {
  *m = UndoManifest();
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    const size_t tab = line.find('\t');
    const std::string key = line.substr(0, tab);
    const std::string rest = tab == std::string::npos ? "" : line.substr(tab + 1);
    if (key == "command") m->command = Unescape(rest);
    else if (key == "time") m->time = rest;
    else if (key == "done") m->done = true;
    else if (key == "letter") {
      // letter <identity fingerprint> <to> <dest>
      const size_t t1 = rest.find('\t');
      const size_t t2 = t1 == std::string::npos ? t1 : rest.find('\t', t1 + 1);
      if (t2 == std::string::npos) return false;
      m->letters.push_back({rest.substr(0, t1), Unescape(rest.substr(t1 + 1, t2 - t1 - 1)),
                            Unescape(rest.substr(t2 + 1))});
    }
    else if (key == "records") {
      // records <after fingerprint> <path>
      const size_t t1 = rest.find('\t');
      if (t1 == std::string::npos) return false;
      const std::string path = Unescape(rest.substr(t1 + 1));
      if (path.empty() || path[0] != '/') return false;
      m->files.push_back({true, rest.substr(0, t1), path, true});
    }
    else if (key == "kept") {
      // kept <fingerprint of the kept records>, for the records line before
      if (m->files.empty() || !m->files.back().records) return false;
      m->files.back().kept = rest;
    }
    else if (key == "file") {
      // file <0|1> <after fingerprint> <path>
      const size_t t1 = rest.find('\t');
      const size_t t2 = t1 == std::string::npos ? t1 : rest.find('\t', t1 + 1);
      if (t2 == std::string::npos) return false;
      const std::string path = Unescape(rest.substr(t2 + 1));
      if (path.empty() || path[0] != '/') return false;  // Begin writes absolute paths
      m->files.push_back({rest.substr(0, t1) == "1", rest.substr(t1 + 1, t2 - t1 - 1), path});
    }
  }
  return true;
}

namespace {

using Manifest = UndoManifest;

bool ReadManifest(const std::string& set_dir, Manifest* m) {
  std::string text;
  if (!ReadFileBytes(set_dir + "/" + kManifest, &text)) return false;
  return ParseUndoManifest(text, m);
}

// The kept records of file `i` of a set: offset, size and old bytes each.
std::string RecordsName(size_t i) { return std::to_string(i) + ".records"; }

std::string RecordsBlob(const std::vector<RecordChange>& changes) {
  std::string out;
  for (const RecordChange& c : changes) {
    const uint64_t offset = c.offset;
    const uint32_t size = static_cast<uint32_t>(c.old_bytes.size());
    out.append(reinterpret_cast<const char*>(&offset), sizeof offset);
    out.append(reinterpret_cast<const char*>(&size), sizeof size);
    out += c.old_bytes;
  }
  return out;
}

// `kept`: the blob's fingerprint as the manifest holds it (empty in a set of
// an earlier version, which synced the blob before its manifest).
bool ReadRecords(const std::string& set_dir, size_t i, const std::string& kept,
                 std::vector<RecordChange>* out) {
  std::string blob;
  if (!ReadFileBytes(set_dir + "/" + RecordsName(i), &blob)) return false;
  if (!kept.empty() && BytesFingerprint(blob) != kept) return false;
  std::string_view rest(blob);
  out->clear();
  while (!rest.empty()) {
    RecordChange c;
    uint32_t size = 0;
    if (rest.size() < sizeof c.offset + sizeof size) return false;
    std::memcpy(&c.offset, rest.data(), sizeof c.offset);
    std::memcpy(&size, rest.data() + sizeof c.offset, sizeof size);
    rest.remove_prefix(sizeof c.offset + sizeof size);
    if (rest.size() < size) return false;
    c.old_bytes.assign(rest.data(), size);
    rest.remove_prefix(size);
    out->push_back(std::move(c));
  }
  return true;
}

std::vector<std::pair<uint64_t, uint32_t>> Slots(const std::vector<RecordChange>& records) {
  std::vector<std::pair<uint64_t, uint32_t>> slots;
  for (const RecordChange& c : records)
    slots.emplace_back(c.offset, static_cast<uint32_t>(c.old_bytes.size()));
  return slots;
}

// What file `i` of a set holds now, as its manifest's fingerprint counts it.
std::string FingerprintNow(const std::string& set_dir, size_t i, const UndoManifestFile& f) {
  if (!f.records) return FileFingerprint(f.path);
  std::vector<RecordChange> records;
  if (!ReadRecords(set_dir, i, f.kept, &records)) return "unreadable";
  return SlotsFingerprint(f.path, Slots(records));
}

// The bytes that putting file `i` of a set back gives: the kept copy, or
// the file as it is with the kept records in their places.
bool KeptBytes(const std::string& set_dir, size_t i, const UndoManifestFile& f, std::string* out) {
  if (!f.records) return ReadFileBytes(set_dir + "/" + std::to_string(i), out);
  std::vector<RecordChange> records;
  if (!ReadRecords(set_dir, i, f.kept, &records) || !ReadFileBytes(f.path, out)) return false;
  for (const RecordChange& c : records) {
    if (c.offset + c.old_bytes.size() > out->size()) return false;
    out->replace(c.offset, c.old_bytes.size(), c.old_bytes);
  }
  return true;
}

// Takes a set out of the list at once (a renamed directory is no set), then
// removes what it holds.
void DropSet(const std::string& set_dir) {
  const std::string gone = set_dir + ".gone";
  std::error_code ec;
  if (rename(set_dir.c_str(), gone.c_str()) == 0) {
    fs::remove_all(gone, ec);
  } else {
    fs::remove_all(set_dir, ec);
  }
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The set's files were put back: every file it kept holds the kept bytes.
// The files that the set's command had created are removed then.
bool SetWasRestored(const std::string& set_dir, const Manifest& m, std::string* error) {
  for (size_t i = 0; i < m.files.size(); ++i) {
    const UndoManifestFile& f = m.files[i];
    if (!f.existed) continue;
    if (f.records) {
      std::vector<RecordChange> records;
      std::string bytes;
      if (!ReadRecords(set_dir, i, f.kept, &records) || !ReadFileBytes(f.path, &bytes)) return false;
      for (const RecordChange& c : records) {
        if (bytes.compare(c.offset, c.old_bytes.size(), c.old_bytes) != 0) return false;
      }
    } else if (FileFingerprint(f.path) != FileFingerprint(set_dir + "/" + std::to_string(i))) {
      return false;
    }
  }
  for (const UndoManifestFile& f : m.files) {
    if (!f.existed && unlink(f.path.c_str()) != 0 && errno != ENOENT) {
      *error = f.path + ": " + std::strerror(errno);
      return false;
    }
  }
  return true;
}

// A set that a failed or interrupted restore left marked: dropped when its
// files are back, else unmarked, so that it is the next undo's again.
bool SettleSet(const std::string& set_dir, std::vector<std::string>* done, std::string* error) {
  if (!Exists(set_dir + "/" + kRestoring)) return true;
  Manifest m;
  if (!ReadManifest(set_dir, &m) || !m.done) return true;  // no set; Begin removes it
  std::string unlink_error;
  if (SetWasRestored(set_dir, m, &unlink_error)) {
    DropSet(set_dir);
    if (done) done->push_back("completed the interrupted undo of \"" + m.command + "\"");
    return true;
  }
  if (!unlink_error.empty()) {
    *error = unlink_error;
    return false;
  }
  if (unlink((set_dir + "/" + kRestoring).c_str()) != 0 && errno != ENOENT) {
    *error = set_dir + "/" + kRestoring + ": " + std::strerror(errno);
    return false;
  }
  if (done)
    done->push_back("the interrupted undo of \"" + m.command + "\" was not done; it can be repeated");
  return true;
}


}  // namespace

UndoSet::~UndoSet() {
  if (!set_dir_.empty()) {
    std::error_code ec;
    fs::remove_all(set_dir_, ec);
  }
}

namespace {

// Writes a file that is new in a set, synced when `sync`.
bool WriteNewFile(const std::string& path, std::string_view bytes, bool sync, std::string* error) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  bool ok = fd >= 0;
  // The set's owner: the installation's, whoever runs the command.
  if (ok) GiveToOwnerOf(fd, DirectoryOf(path));
  for (size_t done = 0; ok && done < bytes.size();) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  if (ok && sync) ok = fdatasync(fd) == 0;
  if (!ok) *error = path + ": " + std::strerror(errno);
  if (fd >= 0 && close(fd) != 0 && ok) {
    ok = false;
    *error = path + ": " + std::strerror(errno);
  }
  return ok;
}

}  // namespace

bool UndoSet::MakeSetDir(std::string_view install_dir, std::string_view command,
                         std::string* error) {
  install_dir_ = install_dir;
  command_ = command;
  existed_.clear();
  slots_.clear();
  const std::string root = UndoRoot(install_dir);
  if ((mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) ||
      !GivePathToOwnerOf(root, std::string(install_dir))) {
    *error = root + ": " + std::strerror(errno);
    return false;
  }
  // Sets left unfinished by a program that died are no use to anyone, nor
  // the rest of a set that was being dropped.
  std::error_code gone_ec;
  for (const auto& entry : fs::directory_iterator(root, gone_ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".gone") == 0) {
      std::error_code ec;
      fs::remove_all(entry.path(), ec);
    }
  }
  std::vector<std::string> names = SetNames(root);
  for (const std::string& name : names) {
    Manifest m;
    if (!ReadManifest(root + "/" + name, &m) || !m.done) {
      std::error_code ec;
      fs::remove_all(root + "/" + name, ec);
    }
  }
  names = SetNames(root);
  const long next = names.empty() ? 1 : std::stol(names.back()) + 1;
  char name[16];
  std::snprintf(name, sizeof name, "%06ld", next % 1000000);
  const std::string dir = root + "/" + name;
  if (mkdir(dir.c_str(), 0700) != 0) {
    *error = dir + ": " + std::strerror(errno);
    return false;
  }
  set_dir_ = dir;
  if (!GivePathToOwnerOf(dir, std::string(install_dir))) {
    *error = dir + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

namespace {

// Absolute, so that a restore from another working directory finds them.
std::string Absolute(const std::string& p) {
  std::error_code ec;
  const fs::path abs = fs::absolute(p, ec);
  return ec ? p : abs.string();
}

}  // namespace

bool UndoSet::Begin(std::string_view install_dir, const std::vector<std::string>& paths,
                    std::string_view command, std::string* error) {
  paths_.clear();
  for (const std::string& p : paths) paths_.push_back(Absolute(p));
  if (!MakeSetDir(install_dir, command, error)) return false;
  for (size_t i = 0; i < paths_.size(); ++i) {
    std::string bytes;
    const bool exists = ReadFileBytes(paths_[i], &bytes);
    existed_.push_back(exists);
    if (exists && !AtomicWriteFile(set_dir_ + "/" + std::to_string(i), bytes, error)) return false;
  }
  return true;
}

bool UndoSet::BeginRecords(std::string_view install_dir, const std::string& path,
                           const std::vector<RecordChange>& changes, std::string_view command,
                           std::string* error) {
  paths_ = {Absolute(path)};
  if (!MakeSetDir(install_dir, command, error)) return false;
  existed_ = {true};
  slots_ = Slots(changes);
  // Not synced: the manifest, synced once, carries the blob's fingerprint,
  // so a blob that a power failure cut short is never put back.
  const std::string blob = RecordsBlob(changes);
  kept_ = BytesFingerprint(blob);
  return WriteNewFile(set_dir_ + "/" + RecordsName(0), blob, false, error);
}

bool UndoSet::Finish(std::string* error) {
  if (set_dir_.empty()) {
    if (error) *error = "no undo set was begun";
    return false;
  }
  std::string manifest = "command\t" + Escape(command_) + "\ntime\t" + LocalTimeText() + "\n";
  if (!slots_.empty()) {
    manifest += "records\t" + SlotsFingerprint(paths_[0], slots_) + "\t" + Escape(paths_[0]) + "\n";
    manifest += "kept\t" + kept_ + "\n";
  } else {
    for (size_t i = 0; i < paths_.size(); ++i) {
      manifest += std::string("file\t") + (existed_[i] ? "1" : "0") + "\t" +
                  FileFingerprint(paths_[i]) + "\t" + Escape(paths_[i]) + "\n";
    }
  }
  for (const UndoLetter& l : letters_)
    manifest += "letter\t" + l.identity + "\t" + Escape(l.to) + "\t" + Escape(l.dest) + "\n";
  manifest += "done\n";
  // The set counts from the manifest's rename on. Its directory is not
  // synced: a power failure may lose the newest set (the change then has no
  // undo), never leave a set that puts back what was not kept.
  const std::string temp = set_dir_ + "/" + kManifest + ".new";
  std::string write_error;
  if (!WriteNewFile(temp, manifest, true, &write_error) ||
      rename(temp.c_str(), (set_dir_ + "/" + kManifest).c_str()) != 0) {
    if (write_error.empty()) write_error = set_dir_ + "/" + kManifest + ": " + std::strerror(errno);
    if (error) *error = write_error;
    return false;
  }
  set_dir_.clear();  // kept from now on
  const std::string root = UndoRoot(install_dir_);
  std::vector<std::string> names = SetNames(root);
  for (size_t i = 0; i + kUndoKeep < names.size(); ++i) {
    std::error_code ec;
    fs::remove_all(root + "/" + names[i], ec);
  }
  return true;
}

bool SettleInterruptedUndo(std::string_view install_dir, std::vector<std::string>* done,
                           std::string* error) {
  const std::string root = UndoRoot(install_dir);
  for (const std::string& name : SetNames(root)) {
    if (!SettleSet(root + "/" + name, done, error)) return false;
  }
  return true;
}

bool HasInterruptedUndo(std::string_view install_dir) {
  const std::string root = UndoRoot(install_dir);
  for (const std::string& name : SetNames(root)) {
    if (Exists(root + "/" + name + "/" + kRestoring)) return true;
  }
  return false;
}

UndoOutcome RestoreLastUndo(std::string_view install_dir, bool force, UndoReport* report,
                            std::string* error, Journal* journal, const UndoEventsFor& events_for) {
  *report = UndoReport();
  // What an earlier restore left open is settled first: a set whose files
  // are back is no longer the last one.
  if (!SettleInterruptedUndo(install_dir, nullptr, error)) return UndoOutcome::kFailed;
  const std::string root = UndoRoot(install_dir);
  std::vector<std::string> names = SetNames(root);
  Manifest m;
  std::string set_dir;
  while (!names.empty()) {
    set_dir = root + "/" + names.back();
    m = Manifest();
    if (ReadManifest(set_dir, &m) && m.done) break;
    names.pop_back();  // unfinished: not a set to restore
    set_dir.clear();
  }
  if (set_dir.empty()) return UndoOutcome::kNothing;
  report->command = m.command;
  report->time = m.time;
  report->letters = m.letters;

  for (size_t i = 0; i < m.files.size(); ++i) {
    if (FingerprintNow(set_dir, i, m.files[i]) != m.files[i].after)
      report->changed.push_back(m.files[i].path);
  }
  if (!report->changed.empty() && !force) return UndoOutcome::kChanged;

  // The kept files go back as one commit; files the command had created are
  // removed after it.
  std::vector<std::pair<std::string, std::string>> contents;
  for (size_t i = 0; i < m.files.size(); ++i) {
    const UndoManifestFile& f = m.files[i];
    if (!f.existed) continue;
    std::string bytes;
    if (!KeptBytes(set_dir, i, f, &bytes)) {
      *error = set_dir + "/" + std::to_string(i) + ": the kept copy of " + f.path +
               " cannot be read";
      return UndoOutcome::kFailed;
    }
    contents.emplace_back(f.path, std::move(bytes));
    report->restored.push_back(f.path);
  }
  // From here on the set is being restored: should this end half way, the
  // next program (or the next undo) finds the mark and settles the set by
  // the files (SettleInterruptedUndo).
  const std::string mark = set_dir + "/" + kRestoring;
  if (!AtomicWriteFile(mark, m.command + "\n", error)) {
    report->restored.clear();
    return UndoOutcome::kFailed;
  }
  std::vector<JournalEvent> events;
  if (events_for) events = events_for(contents);
  if (!contents.empty()) {
    bool decided = false;
    if (!WriteFilesWithEvents(std::string(install_dir), contents, journal, &events, &decided,
                              error)) {
      if (!decided) {
        report->restored.clear();
        unlink(mark.c_str());  // nothing was put back: the set stays the last one
      }
      return UndoOutcome::kFailed;
    }
    events.clear();
  }
  for (const UndoManifestFile& f : m.files) {
    if (f.existed) continue;
    if (unlink(f.path.c_str()) != 0 && errno != ENOENT) {
      *error = f.path + ": " + std::strerror(errno);
      return UndoOutcome::kFailed;
    }
    report->removed.push_back(f.path);
  }
  // Only files the command had created: nothing was committed above.
  if (!events.empty() && journal != nullptr && !journal->Record(&events, error)) {
    *error = "the files were put back, but the journal could not record it: " + *error;
    DropSet(set_dir);
    return UndoOutcome::kFailed;
  }
  DropSet(set_dir);
  return UndoOutcome::kRestored;
}

}  // namespace kvx

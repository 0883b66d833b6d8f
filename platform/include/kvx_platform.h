// The Linux layer of Korvex: paths, the clock, the kernel's random source,
// the console with code page 850 texts, the running flag, atomic saves,
// text-mode reading and starting programs in the background.
//
// Everything that touches the operating system goes through here, so the rest
// of the system is plain record and text handling.
#ifndef KVX_PLATFORM_H_
#define KVX_PLATFORM_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kvx {

// ---------------------------------------------------------------------------
// Paths.
// An installation file: `dir` + "/" + `name`. A name is appended even when it
// is absolute (a doubled "/" reads as one).
std::string InstallFile(std::string_view dir, std::string_view name);

// ---------------------------------------------------------------------------
// Clock: the C library's local time, so that libfaketime can set it.
struct LocalTime {
  int year;        // full year
  int month;       // 1..12
  int day;         // 1..31
  int hour;        // 0..23
  int minute;
  int second;
  int hundredths;  // 0..99
};
// The one clock of the process: every copy of this layer in a program
// (libkvxsub.so has its own) reads the program's clock.
LocalTime Now();
// Tests may replace the clock inside one process; nullptr restores it.
void SetClockForTesting(std::function<LocalTime()> clock);
// While it lives, Now() gives `t` on the calling thread only: a preview runs
// the daily jobs on their day while the program's other threads keep the
// real time.
class ThreadDay {
 public:
  explicit ThreadDay(const LocalTime& t);
  ~ThreadDay();
  ThreadDay(const ThreadDay&) = delete;
  ThreadDay& operator=(const ThreadDay&) = delete;

 private:
  LocalTime time_;
  const LocalTime* outer_;
};

// ---------------------------------------------------------------------------
// Randomness from the kernel (getrandom). Never seeded from the clock.
void RandomBytes(void* buffer, size_t size);
// A uniformly drawn number in [0, bound), bound > 0.
uint32_t RandomBelow(uint32_t bound);

// ---------------------------------------------------------------------------
// Texts. All texts of the system are code page 850 bytes.
std::string Cp850ToUtf8(std::string_view cp850);
// Characters without a code page 850 form become '?'. Invalid UTF-8 bytes
// are taken as Latin-1.
std::string Utf8ToCp850(std::string_view utf8);

// Showing outside bytes. A message, a template or a letter may hold any byte;
// every text of them goes through VisibleText before a program of ours shows
// it, so that no control character reaches a terminal or a page: they are
// written in caret notation (ESC as "^[", NUL as "^@", DEL as "^?"). Bytes
// from 0x80 up are code page 850 letters and stay. In kBody, CR ends a line
// (shown as a line break), a LF is dropped after a CR and kept alone, and TAB
// stays; in kLine every control character is shown, CR and LF included.
enum class VisibleMode { kLine, kBody };
std::string VisibleText(std::string_view cp850, VisibleMode mode);

// The console: standard output with the cursor control of a progress line.
// On a terminal: column 1 is CR, clear-to-end is ESC [ K, column n is
// ESC [ n G. Elsewhere (pipe, file, cron): clear and column n write nothing,
// column 1 writes an LF when the current line holds text.
class Console {
 public:
  // `fd` is where the bytes go; `tty` and `utf8` decide the two behaviours.
  Console(int fd, bool tty, bool utf8);
  // The process's standard output, set up from isatty() and the locale.
  static Console& Out();

  void Write(std::string_view cp850);
  void Printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void Column1();
  void ClearToEol();
  void GotoColumn(int column);
  void Flush();

  bool tty() const { return tty_; }
  bool utf8() const { return utf8_; }

  // While `sink` is set, the bytes that the calling thread writes go there
  // (after the code page conversion) instead of to the file descriptor; null
  // ends the capture. A preview runs the daily jobs this way and keeps their
  // report apart from its own, also while other threads print.
  void CaptureInto(std::string* sink) { capture_ = sink; }

 private:
  void Raw(std::string_view bytes);
  int fd_;
  bool tty_;
  bool utf8_;
  bool line_has_text_ = false;
  std::string buffer_;
  static thread_local std::string* capture_;
};

// Shorthand for Console::Out().Printf(...).
void Say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// ---------------------------------------------------------------------------
// The running flag of the programs that edit the data files: an advisory lock
// on DIR/kvx.sem.

// The batch side. When the file is missing or nobody holds it, returns false
// at once. Otherwise calls `on_wait` (which prints the waiting message),
// waits without a time limit until the holder ends, and returns true.
bool WaitForRunningFlag(std::string_view install_dir, const std::function<void()>& on_wait);

// flock(fd, op), repeated when a signal interrupts it.
int FlockRetrying(int fd, int op);

// The editing side: holds an exclusive lock on DIR/kvx.sem (created if
// needed) for its lifetime.
class RunningFlag {
 public:
  RunningFlag() = default;
  ~RunningFlag();
  RunningFlag(const RunningFlag&) = delete;
  RunningFlag& operator=(const RunningFlag&) = delete;
  // With `wait` false, fails at once when another program holds the flag.
  bool Acquire(std::string_view install_dir, bool wait, std::string* error);
  void Release();
  bool held() const { return fd_ >= 0; }
  // The last Acquire failed because another program holds the flag.
  bool busy() const { return busy_; }

 private:
  int fd_ = -1;
  bool busy_ = false;
};

// ---------------------------------------------------------------------------
// Owners. The files of an installation belong to the owner and group of the
// directory they lie in (for the installation itself: the service's user).
// What a program run as root creates or replaces there is given to them, so
// that no `sudo kvx ...` leaves a file the service cannot read or write.
// Another user can give no file away; InstallationOwnerRefusal stops it
// before it writes. Both return false (errno set) when the change failed,
// and true without doing anything for a process that is not root.
bool GiveToOwnerOf(int fd, const std::string& dir);
bool GivePathToOwnerOf(const std::string& path, const std::string& dir);

// Empty when this process may write in the installation `dir` with its files
// staying its owner's: it is root, or that owner, or `dir` does not exist.
// Otherwise the message to show: who owns it and how to run `command` as
// that user ("sudo -u OWNER COMMAND").
std::string InstallationOwnerRefusal(const std::string& dir, std::string_view command);

// The directory part of `path` ("." when it has none).
std::string DirectoryOf(const std::string& path);

// ---------------------------------------------------------------------------
// Atomic saves: a temporary file beside the target, written whole, fsync'ed
// and renamed over the target. The target keeps its permission bits; a new
// file is created 0600. Run as root, the file is given to the owner and
// group of its directory (GiveToOwnerOf). On any failure the old file stays as it was and the
// temporary file is removed.
class AtomicFile {
 public:
  AtomicFile() = default;
  ~AtomicFile();  // aborts when not committed
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // A symbolic link is saved through: its target file is replaced.
  bool Open(const std::string& path, std::string* error);
  bool Write(const void* data, size_t size);  // buffered; false after a failure
  bool Commit(std::string* error);
  void Abort();
  // Writes, syncs and closes the temporary without replacing the target yet;
  // CommitTogether renames it (or Abort removes it).
  bool Prepare(std::string* error);
  const std::string& path() const { return path_; }
  const std::string& temp() const { return temp_; }
  bool prepared() const { return prepared_; }

 private:
  friend bool CommitTogether(const std::string&, const std::vector<AtomicFile*>&, std::string*,
                             std::string_view, const std::function<bool(std::string*)>&);
  bool FlushBuffer();
  bool prepared_ = false;
  std::string path_;
  std::string temp_;
  int fd_ = -1;
  bool failed_ = false;
  std::string error_;
  std::string buffer_;
};

// Writes a whole file atomically.
bool AtomicWriteFile(const std::string& path, std::string_view data, std::string* error);

// The commit list's name in the installation directory.
inline constexpr char kCommitListFile[] = "kvx-commit.lst";

// Replaces several prepared files as one. The list of temporaries and targets
// is synced to `dir`/kvx-commit.lst before the first rename and removed after
// the last, so a crash in between is completed by RecoverInstallation. On a
// failure before the list is written nothing is replaced.
//
// `id` (letters, digits and '-'; NewCommitId) goes into the list, so that
// what the caller keeps elsewhere for this commit (the journal's pending
// events) can be tied to it. `before_removal` runs after the last rename and
// before the list is removed; when it fails, the list stays, the call
// returns false, and the next start completes the commit with that id.
bool CommitTogether(const std::string& dir, const std::vector<AtomicFile*>& files,
                    std::string* error, std::string_view id = {},
                    const std::function<bool(std::string*)>& before_removal = nullptr);

// A fresh commit id: the process id and random hex digits.
std::string NewCommitId();

// True when process `pid` runs and is not this process (a pid named in a file
// that is this process's own is a dead process's, reused).
bool OtherProcessRuns(long pid);

// The commit list's text: a first line "kvx-commit PID" or "kvx-commit PID
// ID", then one line per file, "TEMPORARY<TAB>TARGET". Parse refuses
// anything else, and any temporary that is not TARGET.kvx-PID-XXXXXX, so a
// damaged or foreign list renames nothing.
std::string CommitListText(long pid, const std::vector<std::pair<std::string, std::string>>& files,
                           std::string_view id = {});
bool ParseCommitList(std::string_view text, long* pid,
                     std::vector<std::pair<std::string, std::string>>* files,
                     std::string* id = nullptr);

// Run first by every program that opens the installation, under the daily
// run's lock: completes an interrupted commit of `dir` (rolls it forward) and
// removes the temporaries of our saves in `dir` whose process no longer runs.
// `done` receives one line per action, for the log; false (with `error`) when
// a commit list could not be completed. `complete` runs with the list's id
// (empty for a list without one) after the renames and before the list is
// removed; when it fails, the list stays for the next start.
bool RecoverInstallation(
    const std::string& dir, std::vector<std::string>* done, std::string* error,
    const std::function<bool(const std::string& id, std::string* error)>& complete = nullptr);
// Removes the temporaries of our saves in `dir` whose process no longer runs.
void RemoveStaleTemporaries(const std::string& dir, std::vector<std::string>* removed);

// Reads a whole file as bytes; false when it cannot be opened or read.
bool ReadFileBytes(const std::string& path, std::string* out);

// Applies the text-mode rules to bytes read from a file: a CR standing before
// an LF is dropped, a byte 26 ends the text.
std::string TextModeDecode(std::string_view bytes);

// ---------------------------------------------------------------------------
// Starts `program` in the background: arguments are the program itself and
// the words of `params` split at blanks and tabs (no shell reads them). The
// program runs in its own session with standard input, output and error on
// /dev/null and is not waited for. Returns 0, or the errno of the failure.
int SpawnDetached(const std::string& program, std::string_view params);

}  // namespace kvx

#endif  // KVX_PLATFORM_H_

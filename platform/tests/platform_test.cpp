/*
 * These tests run the platform layer against real pipes, files, locks and child processes and
 * check what is left on disk as well as the return values. Console output is collected through a
 * pipe and compared byte for byte. The file tests start with single saves and go on to several
 * files committed together and to recovery after a crash, which is staged by hand from a dead
 * process id and matching file names. Forked children serve where a limit or a finished process is
 * needed that the test process cannot provide itself.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "kvx_platform.h"
#include "kvx_testing.h"

namespace {

using kvx::testing::ReadFile;
using kvx::testing::TempDir;
using kvx::testing::WriteFile;

// Captures what a Console writes into a pipe.
class Captured {
 public:
  // The console gets tty and utf8 as plain arguments, so a pipe can stand for a terminal. Nothing
  // reads until Take, so the whole output must fit into the pipe's buffer.
  Captured(bool tty, bool utf8) {
    EXPECT_EQ(pipe(fds_), 0);
    console_ = std::make_unique<kvx::Console>(fds_[1], tty, utf8);
  }
  ~Captured() {
    close(fds_[0]);
    close(fds_[1]);
  }
  kvx::Console& operator*() { return *console_; }
  kvx::Console* operator->() { return console_.get(); }
  std::string Take() {
    // The read loop ends only at end of file, which comes once the write end is closed; without
    // this, read would block forever. The console cannot be used after Take.
    close(fds_[1]);
    // Keeps the destructor from closing a descriptor number that has been given out again in the
    // meantime.
    fds_[1] = -1;
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  int fds_[2];
  std::unique_ptr<kvx::Console> console_;
};

// A progress text, overwritten by the next, then an outcome on the same line.
void ProgressSequence(kvx::Console& c) {
  c.Write("  1 Anna");
  c.ClearToEol();
  c.Column1();
  c.Write("  2 Bernd");
  c.GotoColumn(9);
  c.Write(" - 1. Mahnung wurde erstellt\n");
  c.Column1();
  c.Write("Fertig.\n");
}

// On a terminal each call becomes its control sequence. In a pipe ClearToEol and GotoColumn leave
// no trace, and Column1 becomes a line end only when the line has text: after "  1 Anna" it writes
// "\n", after the finished "erstellt\n" it writes nothing.
TEST(Console, TerminalAndPipeProgressLines) {
  Captured tty(true, false);
  ProgressSequence(*tty);
  EXPECT_EQ(tty.Take(), "  1 Anna\x1b[K\r  2 Bernd\x1b[9G - 1. Mahnung wurde erstellt\n\rFertig.\n");

  Captured pipe(false, false);
  ProgressSequence(*pipe);
  EXPECT_EQ(pipe.Take(), "  1 Anna\n  2 Bernd - 1. Mahnung wurde erstellt\nFertig.\n");
}

// Neither console is a terminal, so the conversion depends on the utf8 flag alone: byte 84 becomes
// C3 A4 with it and stays 84 without it.
TEST(Console, CodePage850ToUtf8OnlyUnderUtf8) {
  const std::string cp850 = "Datens\x84tze f\x81r mu\xE1 \x8E\x99\x9A";
  Captured utf8(false, true);
  utf8->Write(cp850);
  EXPECT_EQ(utf8.Take(), "Datens\xC3\xA4tze f\xC3\xBCr mu\xC3\x9F \xC3\x84\xC3\x96\xC3\x9C");
  Captured raw(false, false);
  raw->Printf("%s %d", cp850.c_str(), 7);
  EXPECT_EQ(raw.Take(), cp850 + " 7");
}

// Getting all 255 bytes back shows that no two of them share a character. NUL is left out of the
// range.
TEST(Cp850, EveryByteRoundTrips) {
  std::string all;
  for (int b = 1; b < 256; ++b) all.push_back(static_cast<char>(b));
  std::string utf8 = kvx::Cp850ToUtf8(all);
  EXPECT_EQ(kvx::Utf8ToCp850(utf8), all);
  EXPECT_EQ(kvx::Utf8ToCp850("\xE2\x82\xAC"), "?");        // the euro sign has no cp850 form
  EXPECT_EQ(kvx::Utf8ToCp850("\xFC"), "\x81");              // a Latin-1 byte, not UTF-8
  EXPECT_EQ(kvx::Utf8ToCp850("a\xC3"), "a\xC7");            // cut sequence: taken as Latin-1
}

TEST(TextMode, CrBeforeLfDroppedAndCtrlZEnds) {
  // Only the CR directly before the LF goes, so "\r\r\n" keeps one. The literal is split after
  // \x1a because the "a" and "f" of "after" would otherwise be read as further hex digits.
  EXPECT_EQ(kvx::TextModeDecode("a\r\nb\rc\r\r\nd\x1a" "after"), "a\nb\rc\r\nd");
  EXPECT_EQ(kvx::TextModeDecode("\r"), "\r");
}

TEST(AtomicFile, ReplacesWholeAndKeepsPermissions) {
  TempDir dir;
  const std::string path = dir / "points.dat";
  std::string error;
  ASSERT_TRUE(kvx::AtomicWriteFile(path, "new file", &error)) << error;
  struct stat st;
  stat(path.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "a new data file holds passwords";
  chmod(path.c_str(), 0640);
  // 3 << 20 is 3 MiB, and the size check below shows that it arrived whole. The mode set by chmod
  // must carry over to the replacement instead of falling back to 0600.
  ASSERT_TRUE(kvx::AtomicWriteFile(path, std::string(3 << 20, 'x'), &error));
  stat(path.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(ReadFile(path).size(), 3u << 20);
}

TEST(AtomicFile, FailureLeavesTheOldFileAndNoTemporary) {
  TempDir dir;
  const std::string path = dir / "setup.dat";
  WriteFile(path, "old contents");
  std::string error;
  EXPECT_FALSE(kvx::AtomicWriteFile(dir / "no/such/dir", "x", &error));
  EXPECT_FALSE(error.empty());

  // A file size limit makes the write fail half way.
  pid_t pid = fork();
  // The limit is set in a child because a lowered hard limit would stay with the test process.
  // With SIGXFSZ ignored, the write past 4096 bytes returns an error instead of killing the child.
  // The exit code is 0 when the save reported failure, and _exit skips the test framework's
  // cleanup in the copy.
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl = {4096, 4096};
    setrlimit(RLIMIT_FSIZE, &rl);
    std::string e;
    _exit(kvx::AtomicWriteFile(path, std::string(1 << 20, 'y'), &e) ? 1 : 0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the save must report its failure";
  EXPECT_EQ(ReadFile(path), "old contents");
  // One entry, setup.dat itself, means that neither failed save left a temporary behind.
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1);
}

TEST(RunningFlag, HolderMakesTheBatchWait) {
  TempDir dir;
  int waits = 0;
  auto on_wait = [&] { ++waits; };
  EXPECT_FALSE(kvx::WaitForRunningFlag(dir.path(), on_wait));  // no file: no wait
  EXPECT_FALSE(std::filesystem::exists(dir / "kvx.sem")) << "the batch never creates it";

  kvx::RunningFlag flag;
  std::string error;
  ASSERT_TRUE(flag.Acquire(dir.path(), false, &error)) << error;
  kvx::RunningFlag second;
  // Two flags in one process still exclude each other, since each Acquire opens the file anew and
  // flock ties the lock to that open.
  EXPECT_FALSE(second.Acquire(dir.path(), false, &error));
  EXPECT_NE(error.find("another Korvex program"), std::string::npos);

  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    flag.Release();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(kvx::WaitForRunningFlag(dir.path(), on_wait));
  // The clock starts after the thread does, so part of the 200 ms may already be over; 150 allows
  // for that.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
  release.join();
  EXPECT_EQ(waits, 1);
  EXPECT_FALSE(kvx::WaitForRunningFlag(dir.path(), on_wait));  // free again
}

TEST(Spawn, DetachedWithWordsAndNoShell) {
  TempDir dir;
  const std::string script = dir / "prog.sh";
  const std::string out = dir / "args.txt";
  // The script prints each argument followed by "|", then its session id. It writes to a .tmp name
  // and renames it at the end, so the loop that waits for the file never reads half of it.
  WriteFile(script, "#!/bin/sh\nprintf '%s|' \"$@\" > \"$KVX_SPAWN_OUT.tmp\"; ps -o sid= -p $$ >> \"$KVX_SPAWN_OUT.tmp\"; mv \"$KVX_SPAWN_OUT.tmp\" \"$KVX_SPAWN_OUT\"\n");
  chmod(script.c_str(), 0755);
  setenv("KVX_SPAWN_OUT", out.c_str(), 1);
  EXPECT_EQ(kvx::SpawnDetached(script, "  one\ttwo  $(touch x) ;three"), 0);
  // Nobody waits for the child, so its result is polled for: 100 rounds of 20 ms, about two
  // seconds at most.
  for (int i = 0; i < 100 && !std::filesystem::exists(out); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::string args = ReadFile(out);
  // Takes the text up to the "|" behind ";three", leaving out the session id. "$(touch" and "x)"
  // arrive as two words because the parameters are split at blanks and tabs alone.
  EXPECT_EQ(args.substr(0, args.find('|', args.find(";three")) + 1), "one|two|$(touch|x)|;three|");
  // Its own session: the session id is the child's, not ours.
  EXPECT_NE(std::stoi(args.substr(args.rfind('|') + 1)), getsid(0));
  EXPECT_FALSE(std::filesystem::exists(dir / "x"));

  EXPECT_EQ(kvx::SpawnDetached(dir / "missing", "a"), ENOENT);
  EXPECT_EQ(kvx::SpawnDetached("prog.sh", ""), ENOENT) << "no PATH search for a bare name";
}


namespace commit_tests {

using kvx::testing::FileExists;

// A process id that no longer runs: a child that has ended and been reaped.
long DeadPid() {
  // The waitpid matters: until it is reaped, an ended child is a zombie and its process id still
  // counts as existing.
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

// A good list has a header with the process id and an optional id, then one line per file:
// temporary, tab, target, line end. The temporary must be the target's name plus ".kvx-", the same
// process id, "-" and six characters, so /d/p with process 42 allows /d/p.kvx-42-aB3dE9 but not
// /d/p.kvx-43-aB3dE9.
TEST(CommitList, ParsesOnlyOurTemporariesOfTheNamedProcess) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"kvx-commit 42\n/d/points.dat.kvx-42-aB3dE9\t/d/points.dat\n/d/setup.dat.kvx-42-000000\t/d/setup.dat\n", true},
      {"kvx-commit 42\n/d/points.dat.kvx-42-aB3dE9\t/d/points.dat", false},   // cut short
      {"kvx-commit 42\n", false},                                             // nothing to do
      {"kvx-commit 042\n/d/p.kvx-42-aB3dE9\t/d/p\n", false},                  // not as we write it
      {"kvx-commit 42\n/d/p.kvx-43-aB3dE9\t/d/p\n", false},                   // another process's
      {"kvx-commit 42\n/etc/passwd\t/d/p\n", false},                          // not a temporary
      {"kvx-commit 42\n/d/q.kvx-42-aB3dE9\t/d/p\n", false},                   // another file's
      {"kvx-commit 42\n/d/p.kvx-42-aB3dE\t/d/p\n", false},                    // short suffix
      {"kvx-commit 42\n/d/p.kvx-42-aB3dE9\t/d/p\tx\n", false},                // a third field
      {"kvx-commit x\n/d/p.kvx-42-aB3dE9\t/d/p\n", false},
      {"commit 42\n/d/p.kvx-42-aB3dE9\t/d/p\n", false},
      {"kvx-commit 42 42-00ff\n/d/p.kvx-42-aB3dE9\t/d/p\n", true},        // with its id
      {"kvx-commit 42 \n/d/p.kvx-42-aB3dE9\t/d/p\n", false},              // an empty id
      {"kvx-commit 42 a b\n/d/p.kvx-42-aB3dE9\t/d/p\n", false},           // not an id
      {"kvx-commit 42 a'b\n/d/p.kvx-42-aB3dE9\t/d/p\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    long pid = 0;
    std::vector<std::pair<std::string, std::string>> files;
    std::string id;
    EXPECT_EQ(kvx::ParseCommitList(c.text, &pid, &files, &id), c.ok);
    if (c.ok) {
      EXPECT_EQ(pid, 42);
      // Writing the parsed parts out again must give the same text, which shows that no field was
      // lost or changed, the optional id included.
      EXPECT_EQ(kvx::CommitListText(pid, files, id), c.text);
    }
  }
}

TEST(CommitTogether, ReplacesAllFilesAndLeavesNothingBehind) {
  TempDir dir;
  WriteFile(dir / "a.dat", "old a");
  WriteFile(dir / "b.dat", "old b");
  kvx::AtomicFile a, b;
  std::string error;
  ASSERT_TRUE(a.Open(dir / "a.dat", &error)) << error;
  ASSERT_TRUE(b.Open(dir / "b.dat", &error)) << error;
  a.Write("new a", 5);
  b.Write("new b", 5);
  // Both files are prepared before either is replaced, so a failure up to here leaves both old
  // files in place.
  ASSERT_TRUE(a.Prepare(&error) && b.Prepare(&error)) << error;
  EXPECT_EQ(ReadFile(dir / "a.dat"), "old a") << "nothing is replaced before the commit";
  ASSERT_TRUE(kvx::CommitTogether(dir.path(), {&a, &b}, &error)) << error;
  EXPECT_EQ(ReadFile(dir / "a.dat"), "new a");
  EXPECT_EQ(ReadFile(dir / "b.dat"), "new b");
  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  // Exactly these two names: the temporaries and the commit list must be gone too.
  EXPECT_EQ(names, (std::vector<std::string>{"a.dat", "b.dat"}));
}

TEST(RecoverInstallation, RollsAnInterruptedCommitForwardAndRemovesStaleTemporaries) {
  TempDir dir;
  // Recovery tells leftovers from work in progress by whether the process in the name still runs,
  // so the staged crash needs an id that does not.
  const long dead = DeadPid();
  const std::string tag = ".kvx-" + std::to_string(dead) + "-";
  // The crash came after a.dat's rename and before b.dat's.
  WriteFile(dir / "a.dat", "new a");
  WriteFile(dir / "b.dat", "old b");
  WriteFile(dir / ("b.dat" + tag + "Bbbbbb"), "new b");
  WriteFile(dir / "kvx-commit.lst",
            kvx::CommitListText(dead, {{dir / ("a.dat" + tag + "Aaaaaa"), dir / "a.dat"},
                                       {dir / ("b.dat" + tag + "Bbbbbb"), dir / "b.dat"}}));
  // Left by a save that never came to commit, and one of a running process.
  WriteFile(dir / ("points.dat" + tag + "Xxxxxx"), "half");
  // The parent is a process that is still running and is not this one, so its temporary must
  // survive.
  const std::string live = dir / ("points.dat.kvx-" + std::to_string(getppid()) + "-Yyyyyy");
  WriteFile(live, "in progress");
  WriteFile(dir / "points.dat.kvx-notes", "not ours");

  std::vector<std::string> done;
  std::string error;
  ASSERT_TRUE(kvx::RecoverInstallation(dir.path(), &done, &error)) << error;
  EXPECT_EQ(ReadFile(dir / "a.dat"), "new a");
  EXPECT_EQ(ReadFile(dir / "b.dat"), "new b");
  EXPECT_FALSE(FileExists(dir / "kvx-commit.lst"));
  EXPECT_FALSE(FileExists(dir / ("points.dat" + tag + "Xxxxxx")));
  EXPECT_TRUE(FileExists(live));
  EXPECT_TRUE(FileExists(dir / "points.dat.kvx-notes"));
  ASSERT_EQ(done.size(), 2u);
  // Only b.dat still had its temporary. The one for a.dat is missing, which recovery must take as
  // already renamed and not as an error.
  EXPECT_EQ(done[0], "completed the interrupted save of " + (dir / "b.dat"));

  // A damaged list renames nothing and says so.
  WriteFile(dir / ("a.dat" + tag + "Cccccc"), "newer a");
  // /etc/passwd is not a temporary name made from a.dat, so the whole list is refused. The
  // well-named "newer a" file beside it must not be moved into place either.
  WriteFile(dir / "kvx-commit.lst", "kvx-commit " + std::to_string(dead) + "\n/etc/passwd\t" + (dir / "a.dat") + "\n");
  EXPECT_FALSE(kvx::RecoverInstallation(dir.path(), &done, &error));
  EXPECT_NE(error.find("damaged"), std::string::npos) << error;
  EXPECT_EQ(ReadFile(dir / "a.dat"), "new a");
}

TEST(AtomicFile, SavesThroughASymbolicLink) {
  TempDir dir;
  mkdir((dir / "real").c_str(), 0700);
  WriteFile(dir / "real/points.dat", "old");
  ASSERT_EQ(symlink((dir / "real/points.dat").c_str(), (dir / "points.dat").c_str()), 0);
  std::string error;
  ASSERT_TRUE(kvx::AtomicWriteFile(dir / "points.dat", "new", &error)) << error;
  struct stat st;
  // lstat looks at the link itself; stat would follow it and report a regular file in either case.
  ASSERT_EQ(lstat((dir / "points.dat").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced by a regular file";
  EXPECT_EQ(ReadFile(dir / "real/points.dat"), "new");
}

}  // namespace commit_tests
}  // namespace

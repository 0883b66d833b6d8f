#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "kvx_run_lock.h"
#include "kvx_testing.h"

namespace kvx {
namespace {

using testing::TempDir;

// flock belongs to the open file: a second RunLock in the same process
// competes like a second program.
TEST(RunLock, ExcludesOthersAndWaitsWhenAsked) {
  TempDir dir;
  RunLock first;
  std::string error;
  ASSERT_EQ(first.Acquire(dir.path(), false, &error), LockResult::kHeld) << error;
  EXPECT_TRUE(testing::FileExists(dir / kRunLockFile));

  RunLock second;
  EXPECT_EQ(second.Acquire(dir.path(), false, &error), LockResult::kBusy);
  // No daily run's mark: another editor.
  EXPECT_NE(error.find("another program"), std::string::npos) << error;

  std::atomic<bool> waited{false}, got{false};
  std::thread t([&] {
    std::string e;
    if (second.Acquire(dir.path(), true, &e, [&] { waited = true; }) == LockResult::kHeld) got = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(got);
  first.Release();
  t.join();
  EXPECT_TRUE(waited);
  EXPECT_TRUE(got);
}

TEST(EditLocks, BusyWhileTheDailyRunOrAnotherEditorHoldsALock) {
  TempDir dir;
  std::string error;
  {
    RunLock batch;
    ASSERT_EQ(batch.Acquire(dir.path(), false, &error), LockResult::kHeld);
    EditLocks edit;
    EXPECT_EQ(edit.Acquire(dir.path(), false, &error), LockResult::kBusy);
    EXPECT_NE(error.find("changing the installation"), std::string::npos) << error;
  }
  {
    RunningFlag other;  // an interactive program without the run lock
    ASSERT_TRUE(other.Acquire(dir.path(), false, &error));
    EditLocks edit;
    EXPECT_EQ(edit.Acquire(dir.path(), false, &error), LockResult::kBusy);
    EXPECT_NE(error.find("editing"), std::string::npos) << error;
    // The run lock was given back: the daily run is not kept waiting.
    RunLock batch;
    EXPECT_EQ(batch.Acquire(dir.path(), false, &error), LockResult::kHeld);
  }
  EditLocks edit;
  ASSERT_EQ(edit.Acquire(dir.path(), false, &error), LockResult::kHeld) << error;
  EXPECT_TRUE(edit.held());
  RunLock batch;
  EXPECT_EQ(batch.Acquire(dir.path(), false, &error), LockResult::kBusy);
  EXPECT_EQ(edit.Acquire(dir / "missing", false, &error), LockResult::kFailed);
}

// A program that only reads holds the run lock for the moment it takes to
// complete an interrupted save: the daily run and an editor that come then
// wait for it instead of reporting a busy installation.
TEST(RunLock, AReadersRecoveryIsWaitedForAndTheDailyRunIsNot) {
  TempDir dir;
  std::string error;
  for (bool edit : {false, true}) {
    SCOPED_TRACE(edit ? "an editor" : "the daily run");
    RunLock reader;
    ASSERT_EQ(reader.AcquireForRecovery(dir.path()), LockResult::kHeld);
    std::thread done([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      reader.Release();
    });
    const auto start = std::chrono::steady_clock::now();
    bool waited = false;
    EditLocks editor;
    RunLock batch;
    const LockResult got = edit ? editor.Acquire(dir.path(), false, &error)
                                : batch.Acquire(dir.path(), true, &error, [&] { waited = true; });
    done.join();
    EXPECT_EQ(got, LockResult::kHeld) << error;
    EXPECT_FALSE(waited) << "the daily run said it waits for another run";
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
    // While it is held, a reader does not take it for a recovery.
    RunLock second_reader;
    EXPECT_EQ(second_reader.AcquireForRecovery(dir.path()), LockResult::kBusy);
  }
  // A real holder is reported at once.
  RunLock batch;
  ASSERT_EQ(batch.Acquire(dir.path(), false, &error), LockResult::kHeld);
  const auto start = std::chrono::steady_clock::now();
  EditLocks editor;
  EXPECT_EQ(editor.Acquire(dir.path(), false, &error), LockResult::kBusy);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

// A page that shows whether the daily run is at work looks at the run lock
// all the time; an editor starting meanwhile must never take a look for a
// holder, and the look still sees a real one.
TEST(RunLock, ALookAtTheDailyRunIsNeverTakenForIt) {
  TempDir dir;
  std::atomic<bool> looking{true};
  std::atomic<int> seen_held{0};
  std::thread looker([&] {
    while (looking) seen_held += DailyRunHeld(dir.path()) ? 1 : 0;
  });
  std::string error;
  int busy = 0;
  for (int k = 0; k < 2000; ++k) {
    EditLocks edit;
    if (edit.Acquire(dir.path(), false, &error) != LockResult::kHeld) ++busy;
  }
  looking = false;
  looker.join();
  EXPECT_EQ(busy, 0) << error;

  EXPECT_FALSE(DailyRunHeld(dir.path()));
}

// Only a daily run counts, not an editor holding the run lock: this
// process's own change, or another program's without the daily run's mark.
TEST(RunLock, OnlyTheDailyRunsMarkCountsAsTheDailyRun) {
  TempDir dir;
  std::string error;
  {
    RunLock own;
    ASSERT_EQ(own.Acquire(dir.path(), false, &error), LockResult::kHeld);
    ASSERT_TRUE(own.MarkDailyRun());
    EXPECT_FALSE(DailyRunHeld(dir.path())) << "this process's own lock";
  }
  for (const bool mark : {false, true}) {
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      RunLock other;
      char c = other.Acquire(dir.path(), false, nullptr) == LockResult::kHeld &&
                       (!mark || other.MarkDailyRun())
                   ? 'y'
                   : 'n';
      if (write(ready[1], &c, 1) != 1 || read(done[0], &c, 1) < 0) _exit(1);
      _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    EXPECT_EQ(DailyRunHeld(dir.path()), mark) << (mark ? "the daily run" : "an editor");
    ASSERT_EQ(write(done[1], "x", 1), 1);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_FALSE(DailyRunHeld(dir.path())) << "after its end";
    for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
  }
}

}  // namespace
}  // namespace kvx

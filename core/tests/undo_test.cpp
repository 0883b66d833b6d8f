/*
 * Runs undo sets against real files in a temporary directory. A change begins a set, writes its
 * files and finishes the set; RestoreLastUndo then takes back the newest finished set, so repeated
 * calls walk backwards through the changes. Sets come in two kinds, whole files through Begin and
 * single records of one file through BeginRecords, and both refuse to overwrite later changes
 * unless forced. The manifest parser and the fingerprints that this checking rests on are also
 * tested by themselves.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "kvx_fingerprint.h"
#include "kvx_testing.h"
#include "kvx_undo.h"

namespace kvx {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

class UndoTest : public ::testing::Test {
 protected:
  // One command's change: the set, then the writes.
  void Change(const std::string& what, const std::vector<std::pair<std::string, std::string>>& writes) {
    // Begin gets every path before the first write, because afterwards the old contents could no
    // longer be read.
    std::vector<std::string> paths;
    for (const auto& w : writes) paths.push_back(w.first);
    UndoSet set;
    std::string error;
    // A failing ASSERT leaves only this helper, not the test that called it, so the test's own
    // checks still run.
    ASSERT_TRUE(set.Begin(dir.path(), paths, what, &error)) << error;
    for (const auto& w : writes) WriteFile(w.first, w.second);
    // Finish has to follow the writes: the state the files have now is what a later undo compares
    // them with to notice a change made since.
    ASSERT_TRUE(set.Finish(&error)) << error;
  }
  // Each test gets a new fixture and so an empty directory; no set is carried over from one test
  // to another.
  TempDir dir;
};

TEST_F(UndoTest, PutsBackTheLastSetByteForByteThenTheOneBefore) {
  const std::string a = dir / "points.dat", b = dir / "setup.dat", c = dir / "setup.key";
  // The explicit length of 7 keeps the NUL bytes and what follows them; without it the string
  // would end after "1.2".
  const std::string original_a("1.2\0\0\xff\x01", 7);
  WriteFile(a, original_a);
  WriteFile(b, "setup-1");
  Change("kvx points pay .2 5,00", {{a, "a-2"}});
  // setup.key does not exist yet, so undoing this set has to remove it rather than write an old
  // content back.
  Change("kvx import doc.json", {{a, "a-3"}, {b, "setup-3"}, {c, "new keywords"}});

  UndoReport report;
  std::string error;
  ASSERT_EQ(RestoreLastUndo(dir.path(), false, &report, &error), UndoOutcome::kRestored) << error;
  EXPECT_EQ(report.command, "kvx import doc.json");
  EXPECT_EQ(report.restored, (std::vector<std::string>{a, b}));
  EXPECT_EQ(report.removed, (std::vector<std::string>{c}));
  EXPECT_EQ(ReadFile(a), "a-2");
  EXPECT_EQ(ReadFile(b), "setup-1");
  EXPECT_FALSE(testing::FileExists(c));

  // A restored set is used up, so the same call now reaches the older one. It needs no force,
  // because the first undo left points.dat at "a-2", just what the older change had written.
  ASSERT_EQ(RestoreLastUndo(dir.path(), false, &report, &error), UndoOutcome::kRestored) << error;
  EXPECT_EQ(report.command, "kvx points pay .2 5,00");
  EXPECT_EQ(ReadFile(a), original_a);
  EXPECT_EQ(RestoreLastUndo(dir.path(), false, &report, &error), UndoOutcome::kNothing);
}

TEST_F(UndoTest, ALaterChangeIsNotThrownAwayUnlessForced) {
  const std::string a = dir / "points.dat";
  WriteFile(a, "before");
  Change("kvx points pay .2 5,00", {{a, "paid"}});
  WriteFile(a, "paid, then the daily run");  // kvx_com saved after kvx
  UndoReport report;
  std::string error;
  // The refusal must keep the set as well as the file: the forced call below restores this same
  // set.
  ASSERT_EQ(RestoreLastUndo(dir.path(), false, &report, &error), UndoOutcome::kChanged);
  EXPECT_EQ(report.changed, std::vector<std::string>{a});
  EXPECT_EQ(ReadFile(a), "paid, then the daily run");
  ASSERT_EQ(RestoreLastUndo(dir.path(), true, &report, &error), UndoOutcome::kRestored) << error;
  EXPECT_EQ(ReadFile(a), "before");
}

TEST_F(UndoTest, KeepsTheNewestSetsAndDropsUnfinishedOnes) {
  const std::string a = dir / "points.dat";
  WriteFile(a, "0");
  // Change i replaces i-1 with i, so its set holds i-1. Three more changes are made than are kept,
  // which pushes out the sets of changes 1 to 3.
  for (int i = 1; i <= kUndoKeep + 3; ++i) Change("change " + std::to_string(i), {{a, std::to_string(i)}});
  {
    // A command that died before it finished leaves no set behind.
    UndoSet dead;
    std::string error;
    // The set is destroyed at the end of this block without Finish. It must neither count as a
    // restorable set nor push out a finished one.
    ASSERT_TRUE(dead.Begin(dir.path(), {a}, "died", &error));
  }
  int restored = 0;
  UndoReport report;
  std::string error;
  while (RestoreLastUndo(dir.path(), false, &report, &error) == UndoOutcome::kRestored) ++restored;
  EXPECT_EQ(restored, kUndoKeep);
  // The oldest set left is that of change 4, which holds "3".
  EXPECT_EQ(ReadFile(a), "3");
}

// A change of records in place keeps only the old records; putting them
// back leaves every other record as it is now.
TEST_F(UndoTest, ARecordSetKeepsTheChangedRecordsAndPutsOnlyThemBack) {
  // The file is HEAD at 0 to 3, record A at 4 to 11, record B at 12 to 19, then the filler from 20
  // on.
  const std::string a = dir / "points.dat";
  const std::string big(100000, 'x');
  WriteFile(a, "HEAD" + std::string(8, 'A') + std::string(8, 'B') + big);
  auto in_place = [&](const char* what, uint64_t offset, const std::string& old_bytes,
                      const std::string& new_bytes) {
    UndoSet set;
    std::string error;
    ASSERT_TRUE(set.BeginRecords(dir.path(), a, {{offset, old_bytes, new_bytes}}, what, &error))
        << error;
    std::string bytes = ReadFile(a);
    // Old and new bytes have the same length, so nothing behind the record moves and the offsets
    // of the other sets stay valid.
    bytes.replace(offset, new_bytes.size(), new_bytes);
    WriteFile(a, bytes);
    ASSERT_TRUE(set.Finish(&error)) << error;
  };
  in_place("pay A", 4, std::string(8, 'A'), std::string(8, 'a'));
  in_place("pay A again", 4, std::string(8, 'a'), std::string(8, '1'));
  in_place("pay B", 12, std::string(8, 'B'), std::string(8, 'b'));
  // The sets hold the records, not the file.
  uintmax_t kept = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir / "undo"))
    if (e.is_regular_file()) kept += e.file_size();
  // One copy of the file alone would take 100020 bytes, so the limit fails as soon as any set
  // keeps the whole file.
  EXPECT_LT(kept, 3000u);

  // Another record written since (by the daily run) is no reason to refuse
  // and stays; the same record written since is.
  std::string now = ReadFile(a);
  // Offset 30 lies in the filler, at its index 10, outside both records; the last comparison of
  // the whole file expects the "y" there.
  now[30] = 'y';
  WriteFile(a, now);
  UndoReport report;
  std::string error;
  ASSERT_EQ(RestoreLastUndo(dir.path(), false, &report, &error), UndoOutcome::kRestored) << error;
  EXPECT_EQ(report.command, "pay B");
  EXPECT_EQ(ReadFile(a).substr(4, 16), std::string(8, '1') + std::string(8, 'B'));
  now = ReadFile(a);
  // Offset 4 is the first byte of record A, which the newest set left, "pay A again", covers.
  now[4] = '2';
  WriteFile(a, now);
  ASSERT_EQ(RestoreLastUndo(dir.path(), false, &report, &error), UndoOutcome::kChanged);
  EXPECT_EQ(report.changed, std::vector<std::string>{a});
  // Forcing puts the "a" bytes back over the whole record. That is what "pay A" had written, so
  // the next undo passes without force.
  ASSERT_EQ(RestoreLastUndo(dir.path(), true, &report, &error), UndoOutcome::kRestored) << error;
  ASSERT_EQ(RestoreLastUndo(dir.path(), false, &report, &error), UndoOutcome::kRestored) << error;
  EXPECT_EQ(report.command, "pay A");
  EXPECT_EQ(ReadFile(a), "HEAD" + std::string(8, 'A') + std::string(8, 'B') + big.substr(0, 10) +
                             "y" + big.substr(11));
  // A file that got shorter than a kept record is no file to put it into.
  in_place("pay B", 12, std::string(8, 'B'), std::string(8, 'b'));
  // The record would need bytes 12 to 19 and the file now has 4. Force overrides a changed
  // content, but not a missing place for the record.
  WriteFile(a, "HEAD");
  EXPECT_EQ(RestoreLastUndo(dir.path(), false, &report, &error), UndoOutcome::kChanged);
  EXPECT_EQ(RestoreLastUndo(dir.path(), true, &report, &error), UndoOutcome::kFailed);
}

// The kept records are not synced by themselves: their fingerprint is in the
// manifest, and records that a power failure cut short or emptied are never
// put back (nor is a change that wrote them taken for one that kept none).
TEST_F(UndoTest, KeptRecordsThatDoNotMatchTheManifestAreNotPutBack) {
  const std::string a = dir / "points.dat";
  WriteFile(a, "HEAD" + std::string(8, 'A'));
  for (const std::string& damaged : {std::string(), std::string(12, '\0'), std::string("xyz")}) {
    {
      // The inner block ends the set's life before its files are damaged below.
      UndoSet set;
      std::string error;
      ASSERT_TRUE(set.BeginRecords(dir.path(), a, {{4, std::string(8, 'A'), std::string(8, 'a')}},
                                   "pay", &error))
          << error;
      WriteFile(a, "HEAD" + std::string(8, 'a'));
      ASSERT_TRUE(set.Finish(&error)) << error;
    }
    std::string set_dir;
    // Relies on this round's set being the only entry under undo, which the cleanup at the end of
    // each round provides.
    for (const auto& e : std::filesystem::directory_iterator(dir / "undo")) set_dir = e.path().string();
    WriteFile(set_dir + "/0.records", damaged);
    UndoReport report;
    std::string error;
    // Forced, so that the refusal cannot come merely from a changed points.dat; the damaged
    // records themselves must stop it.
    EXPECT_NE(RestoreLastUndo(dir.path(), true, &report, &error), UndoOutcome::kRestored);
    EXPECT_EQ(ReadFile(a), "HEAD" + std::string(8, 'a'));
    std::filesystem::remove_all(dir / "undo");
    WriteFile(a, "HEAD" + std::string(8, 'A'));
  }
}

TEST(UndoManifest, ReadsWhatFinishWritesAndRefusesTheRest) {
  struct Case {
    const char* text;
    bool ok;
    size_t files;
  };
  // Fields are separated by tabs and a newline inside a value is written as backslash and n. A
  // records line counts as a file, while a kept line only adds to the records line before it and
  // does not count. Texts without a done line parse too; done is reported as a flag.
  const Case cases[] = {
      {"command\tkvx import a\\nb\ntime\tT\nfile\t1\tsha256:x\t/d/p\\nq\ndone\n", true, 1},
      {"file\t1\tsha256:x\trelative/path\n", false, 0},  // never written by Begin
      {"file\t1\tsha256:x\n", false, 0},
      {"records\trecords:x\t/d/points.dat\nfile\t1\tsha256:x\t/d/p\n", true, 2},
      {"records\trecords:x\trelative\n", false, 0},
      {"records\trecords:x\t/d/points.dat\nkept\tsha256:y\n", true, 1},
      {"kept\tsha256:y\nrecords\trecords:x\t/d/points.dat\n", false, 0},  // kept of no records
      {"", true, 0},
  };
  for (const Case& c : cases) {
    UndoManifest m;
    EXPECT_EQ(ParseUndoManifest(c.text, &m), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(m.files.size(), c.files) << c.text;
  }
  UndoManifest m;
  ASSERT_TRUE(ParseUndoManifest(cases[0].text, &m));
  EXPECT_EQ(m.command, "kvx import a\nb");
  EXPECT_EQ(m.files[0].path, "/d/p\nq");
  EXPECT_TRUE(m.done);
}

TEST(Fingerprint, FollowsEveryByte) {
  TempDir dir;
  WriteFile(dir / "f", std::string("ab\0c", 4));
  const std::string fp = FileFingerprint(dir / "f");
  EXPECT_EQ(fp.rfind("sha256:", 0), 0u);
  // Seven characters for "sha256:" and 64 hex digits for the 32 bytes of the digest.
  EXPECT_EQ(fp.size(), 7u + 64u);
  EXPECT_EQ(fp, BytesFingerprint(std::string("ab\0c", 4)));
  // The two differ only after the NUL, so a fingerprint that stopped there would not tell them
  // apart.
  EXPECT_NE(fp, BytesFingerprint(std::string("ab\0d", 4)));
  EXPECT_EQ(BytesFingerprint(""),
            "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(FileFingerprint(dir / "missing"), kNoFile);
}

}  // namespace
}  // namespace kvx

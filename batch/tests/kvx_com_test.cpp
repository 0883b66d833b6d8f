// kvx_com as a whole program: exit codes, console bytes, the once-a-day rule
// and what it leaves in the data files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "installation.h"
#include "kvx_platform.h"

namespace kvx::testing {
namespace {

const std::string kBanner = "KVX V1.3 Kommandozeilenmodul\n";

// Expected start of the output for a run that has loaded both the setup and the database. It is
// the same for a full run and for one that finds the day already done, since that is decided after
// loading.
std::string Header(const Installation& inst, int count) {
  return kBanner + "Setupdatei geladen\nDie Datenbank enth\x84lt " + std::to_string(count) +
         " Datens\x84tze.\nBearbeite " + (inst.dir / "points.dat") + ".\n";
}

// Reads setup.dat back as a struct. The size check is an EXPECT because the ASSERT macros return
// without a value and cannot be used in a function that returns one. The std::min keeps the copy
// within both the file's bytes and the struct.
_TGlobsetup LoadSetupFile(const Installation& inst) {
  _TGlobsetup s;
  std::string b = ReadFile(inst.dir / "setup.dat");
  EXPECT_EQ(b.size(), sizeof s);
  std::memcpy(&s, b.data(), std::min(b.size(), sizeof s));
  return s;
}

// Calls RunProgram directly, because RunBatch would set KVX_PATH itself.
TEST(KvxCom, MissingKvxPathEndsWithCode2) {
  RunResult r = RunProgram({BinDir() + "/kvx_com"}, RunOptions{.unset = {"KVX_PATH"}});
  EXPECT_EQ(r.exit_code, 2);
  // The byte \xE1 is the sharp s in the DOS code page, which is the encoding used when no UTF-8
  // locale is set.
  EXPECT_EQ(r.out,
            "Die Umgebungsvariable \"KVX_PATH\" wurde nicht definiert !\n"
            "Sie mu\xE1 auf den Installationspfad von KVX weisen.\n");
  // Under a UTF-8 locale the same text arrives as UTF-8.
  RunOptions utf8{.env = {{"LC_ALL", "C.UTF-8"}}, .unset = {"KVX_PATH"}};
  EXPECT_NE(RunProgram({BinDir() + "/kvx_com"}, utf8).out.find("Sie mu\xC3\x9F auf"), std::string::npos);
}

// Follows one installation through a full run, a second run on the same day that must leave the
// files alone, and a run on the next day.
TEST(KvxCom, FirstRunOfTheDayIsFullSecondOnlyAnswers) {
  Installation inst;
  inst.points.push_back(Installation::Point("Anna", "A", "2:240/100.1"));
  inst.Write();

  RunResult first = inst.RunBatch();
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  EXPECT_EQ(first.out.substr(0, Header(inst, 1).size()), Header(inst, 1));
  const std::string saved = "Ge\x84nderte Setupdatei wurde gespeichert.\n";
  // Guards the subtraction below: with output shorter than the expected ending, the unsigned
  // difference would wrap around.
  ASSERT_GE(first.out.size(), saved.size());
  EXPECT_EQ(first.out.substr(first.out.size() - saved.size()), saved);
  _TGlobsetup s = LoadSetupFile(inst);
  // Unary plus turns the field into a plain int, so a failure prints a number and not a character.
  EXPECT_EQ(+s.last_run.day, 16);
  EXPECT_EQ(+s.last_run.month, 12);
  EXPECT_EQ(+s.last_run.year, 2026);
  // The setup file differs from what was written only in last_run.
  _TGlobsetup expected = inst.setup;
  // Takes over the one field that is allowed to change, so the comparison of raw bytes covers
  // everything else in the struct.
  expected.last_run = s.last_run;
  EXPECT_TRUE(Bytes(&s, sizeof s) == Bytes(&expected, sizeof expected));

  const std::string setup_before = ReadFile(inst.dir / "setup.dat");
  const std::string points_before = ReadFile(inst.dir / "points.dat");
  struct stat st_before, st_after;
  // The inode number is kept because equal contents alone would not reveal that the file had been
  // replaced by a new one with the same bytes.
  stat((inst.dir / "setup.dat").c_str(), &st_before);
  // Late on the same date, so the run still counts as today's. Exit code 2 is shared with the case
  // of a missing KVX_PATH.
  RunResult second = inst.RunBatch({}, RunOptions{.faketime = "2026-12-16 23:59:00"});
  EXPECT_EQ(second.exit_code, 2);
  EXPECT_EQ(second.out.substr(0, Header(inst, 1).size()), Header(inst, 1));
  EXPECT_EQ(second.out.find("gespeichert"), std::string::npos);
  EXPECT_TRUE(ReadFile(inst.dir / "setup.dat") == setup_before);
  EXPECT_TRUE(ReadFile(inst.dir / "points.dat") == points_before);
  stat((inst.dir / "setup.dat").c_str(), &st_after);
  EXPECT_EQ(st_before.st_ino, st_after.st_ino) << "setup.dat was rewritten";

  // The next day is a full run again.
  EXPECT_EQ(inst.RunBatch({}, RunOptions{.faketime = "2026-12-17 00:00:01"}).exit_code, 0);
}

// The exit code shows the decision: 0 for a full run, 2 when the stored date is today, and 7 when
// it lies in the future. For years, 96 is read as 1996, whereas 126 is not read as 1900 + 126 and
// so does not match 2026.
TEST(KvxCom, LastRunDecision) {
  struct Case {
    _CDATE last_run;
    const char* now;
    int exit_code;
  } cases[] = {
      {{0, 0, 0}, kToday, 0},                  // never run
      {{16, 12, 2026}, kToday, 2},             // already today
      {{16, 12, 2025}, kToday, 0},             // a year ago
      {{17, 12, 2026}, kToday, 7},             // clock set back: nothing is done
      {{3, 5, 96}, "1996-05-03 08:00:00", 2},  // two-digit year counts from 1900
      {{16, 12, 126}, kToday, 0},              // 126 is not 2026
      {{16, 13, 2026}, kToday, 0},             // impossible date never equals today
  };
  for (const Case& c : cases) {
    Installation inst;
    inst.setup.last_run = c.last_run;
    inst.setup.fee_month = 0;  // never deducted: nothing is deducted now either
    inst.setup.fee_year = 0;
    inst.Write();
    RunResult r = inst.RunBatch({}, RunOptions{.faketime = c.now});
    // The casts make day and month print as numbers in the message.
    EXPECT_EQ(r.exit_code, c.exit_code) << int(c.last_run.day) << "." << int(c.last_run.month)
                                        << "." << c.last_run.year << " at " << c.now;
  }
}

// Saving reverses the order of the records and clears ui_link, and must carry every other byte
// through unchanged, including reserved areas and a text field without a terminator.
TEST(KvxCom, PointDatabaseOrderReservedBytesAndUiLink) {
  Installation inst;
  inst.setup.fee_month = 11;  // one month due: the deduction marks the database changed
  for (const char* name : {"A", "B", "C"}) {
    _TPointstruct p = Installation::Point(name, "X", "2:240/100.1");
    // Gives each byte a value that depends on its position and its record: for "A" the first two
    // are 65 and 72. Shifted, cleared or swapped bytes would therefore show up in the comparison.
    for (size_t i = 0; i < sizeof p.res_671; ++i) p.res_671[i] = static_cast<uint8_t>(i * 7 + name[0]);
    std::memset(p.res_1362, 0xA5, sizeof p.res_1362);
    std::memset(p.remark, 'r', sizeof p.remark);  // no NUL inside the field at all
    // A value other than zero, so that the zero expected after saving proves the field was
    // cleared.
    p.ui_link = 0xDEADBEEF;
    inst.points.push_back(p);
  }
  inst.Write();
  RunResult r = inst.RunBatch();
  ASSERT_EQ(r.exit_code, 0) << r.out;

  // Saved as C, B, A, each record otherwise unchanged but for ui_link.
  Installation expected_file;
  // This second installation only serves to build the expected bytes through PointBytes and is
  // never written or run. Copying the header value states that these four bytes must survive the
  // save.
  expected_file.db_header_value = inst.db_header_value;
  for (auto it = inst.points.rbegin(); it != inst.points.rend(); ++it) {
    _TPointstruct p = *it;
    p.ui_link = 0;
    expected_file.points.push_back(p);
  }
  EXPECT_TRUE(ReadFile(inst.dir / "points.dat") == expected_file.PointBytes());
}

TEST(KvxCom, EmptyDatabaseAndPartialRecords) {
  Installation inst;
  // Makes a month due in December, so the empty database goes through the deduction as well.
  inst.setup.fee_month = 11;
  inst.Write();
  RunResult r = inst.RunBatch();
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("Die Datenbank enth\x84lt 0 Datens\x84tze.\n"), std::string::npos);
  // The 14 bytes are the 10-byte version header plus the 4-byte header value, with no records
  // behind them.
  EXPECT_EQ(ReadFile(inst.dir / "points.dat"), inst.PointBytes());  // the same 14 bytes

  Installation partial;
  partial.points.push_back(Installation::Point("A", "", "2:240/100.1"));
  partial.points.push_back(Installation::Point("B", "", "2:240/100.2"));
  partial.setup.log_on = 1;
  partial.Write();
  // Replaces the file that Write made with the same two records plus 100 stray bytes, too few for
  // a whole record. The log is switched on above because that is where the dropped rest is
  // reported.
  WriteFile(partial.dir / "points.dat", partial.PointBytes() + std::string(100, 'x'));
  r = partial.RunBatch();
  EXPECT_NE(r.out.find("enth\x84lt 2 Datens\x84tze"), std::string::npos) << r.out;
  // Dropped, but not without a word.
  EXPECT_NE(ReadFile(partial.dir / "kvx.log")
                .find("KVX Unvollst\x84ndiger Datensatz am Ende der Datenbank verworfen (100 Bytes)\n"),
            std::string::npos);
}

TEST(KvxCom, VersionChecksAndMissingFiles) {
  struct Case {
    const char* what;
    std::function<void(Installation&)> spoil;
    int exit_code;
    std::string out_tail;  // what the output ends with
    bool saved;            // setup.dat rewritten
  };
  const std::string db_bad = "Diese Datenbankdatei hat keine g\x81ltige Versionskennung!";
  // An unusable setup file or a setup.net with a wrong version ends with code 1, as does a missing
  // database. A database with a wrong version ends with 0, but the setup is then not saved, so the
  // day is not marked as done. A setup.net shorter than its header does not stop the run, and a
  // fourth character after "1.2" is accepted in the database. Lengths are passed explicitly where
  // a literal contains NULs.
  std::vector<Case> cases = {
      {"setup version 1.3", [](Installation& i) { Put(i.setup.version, "1.3"); i.Write(); }, 1,
       "Fehler: Die Setupdatei Hat keine g\x81ltige Versionskennung!\n"
       "Fehler: Konnte die Setupdatei \"" + std::string("DIR/setup.dat") + "\" nicht laden!", false},
      {"setup too short",
       [](Installation& i) { WriteFile(i.dir / "setup.dat", i.SetupBytes().substr(0, 7156)); }, 1,
       "\" nicht laden!", false},
      {"setup missing", [](Installation& i) { unlink((i.dir / "setup.dat").c_str()); }, 1,
       "Fehler: Die Setupdatei konnte nicht geladen werden!!\n", false},
      {"setup.net version", [](Installation& i) { WriteFile(i.dir / "setup.net", std::string("1.20\0\0\0\0\0\0", 10)); },
       1, "Die Setupdatei f\x81r die AKA's hat keine g\x81ltige Versionskennung!\n", false},
      {"setup.net shorter than its header", [](Installation& i) { WriteFile(i.dir / "setup.net", "1.3"); },
       0, "gespeichert.\n", true},
      {"database version 1.3",
       [](Installation& i) { WriteFile(i.dir / "points.dat", std::string("1.3\0\0\0\0\0\0\0\0\0\0\0", 14)); },
       0, db_bad, false},
      {"database header 1.2 and a fourth character",
       [](Installation& i) { WriteFile(i.dir / "points.dat", std::string("1.2X\0\0\0\0\0\0\0\0\0\0", 14)); },
       0, "gespeichert.\n", true},
      {"database shorter than its header",
       [](Installation& i) { WriteFile(i.dir / "points.dat", "1.2"); }, 0, db_bad, false},
      {"database missing", [](Installation& i) { unlink((i.dir / "points.dat").c_str()); }, 1,
       "Fehler: Konnte die Datenbank nicht laden\n", false},
  };
  for (Case& c : cases) {
    Installation inst;
    inst.setup.log_on = 1;
    inst.Write();
    // Runs after Write, so each case starts from a complete installation and changes only what it
    // names.
    c.spoil(inst);
    // Read after the damage is done, so the comparison at the end sees only what the run itself
    // changed.
    const std::string setup_before = ReadFile(inst.dir / "setup.dat");
    RunResult r = inst.RunBatch();
    EXPECT_EQ(r.exit_code, c.exit_code) << c.what << "\n" << r.out;
    std::string tail = c.out_tail;
    // DIR stands for the scratch directory, whose path is known only once the installation exists.
    // Endings without it stay as they are.
    if (size_t p = tail.find("DIR"); p != std::string::npos) tail.replace(p, 3, inst.dir.path());
    ASSERT_GE(r.out.size(), tail.size()) << c.what;
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << c.what;
    EXPECT_EQ(ReadFile(inst.dir / "setup.dat") != setup_before, c.saved) << c.what;
  }
}

TEST(KvxCom, SetupNameFromTheCommandLine) {
  Installation inst;
  inst.Write();
  WriteFile(inst.dir / "other.dat", inst.SetupBytes());
  RunResult r = inst.RunBatch({"other.dat"});
  ASSERT_EQ(r.exit_code, 0);
  // The constructor zeroes last_run, so a day of 0 means the run with other.dat did not enter its
  // date here.
  EXPECT_EQ(LoadSetupFile(inst).last_run.day, 0) << "setup.dat must not be touched";

  // Two arguments: the default name; an absolute name is still appended.
  Installation two;
  two.Write();
  EXPECT_EQ(two.RunBatch({"a.dat", "b.dat"}).exit_code, 0);
  // The directory is put in front of the absolute path too, which gives a file that does not
  // exist. The later date rules out that the run ends early because the day is already done.
  RunResult abs = two.RunBatch({two.dir / "setup.dat"}, RunOptions{.faketime = "2026-12-18 10:00:00"});
  EXPECT_EQ(abs.exit_code, 1);
  EXPECT_NE(abs.out.find("konnte nicht geladen werden"), std::string::npos);
}

TEST(KvxCom, LogFileEntries) {
  Installation inst;
  inst.setup.log_on = 1;
  // Matches the month of the faked date, so no deduction is due and the run has nothing to book.
  inst.setup.fee_month = 5;  // the run's month
  inst.Write();
  // Existing content must stay in front, which shows that the log is appended to. The line is 13
  // bytes long, the length compared below.
  WriteFile(inst.dir / "kvx.log", "earlier line\n");
  ASSERT_EQ(inst.RunBatch({}, RunOptions{.faketime = "2026-05-03 07:05:09"}).exit_code, 0);
  std::string log = ReadFile(inst.dir / "kvx.log");
  EXPECT_EQ(log.substr(0, 13), "earlier line\n");
  // The single-digit day, minute and second show the zero padding. The time is written with dots,
  // the month in German, and the line starts with a blank where an error would have its mark. The
  // 57 dashes form the separator line.
  EXPECT_NE(log.find("  03 Mai 07.05.09 KVX " + std::string(57, '-') + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("  03 Mai 07.05.09 KVX Die Datenbank enth\x84lt 0 Datens\x84tze.\n"), std::string::npos);
}

TEST(KvxCom, AFileSizeLimitKeepsTheOldFiles) {
  Installation inst;
  // Makes a deduction due, so the run would have to rewrite the database if it had the room.
  inst.setup.fee_month = 11;
  for (int i = 0; i < 8; ++i) inst.points.push_back(Installation::Point("P", "", "2:240/100.1"));
  inst.Write();
  const std::string before = ReadFile(inst.dir / "points.dat");
  const std::string setup_before = ReadFile(inst.dir / "setup.dat");
  // A file size limit of 8 KiB leaves no room for the run's records (nor
  // for the 11 KiB database): the run stops before it writes anything (the
  // program ignores SIGXFSZ itself), and the next run deducts the month.
  RunOptions opt;
  // RunBatch is bypassed here because the program is started through a shell, so the date and
  // KVX_PATH have to be set by hand.
  opt.faketime = kToday;
  opt.env["KVX_PATH"] = inst.dir.path();
  // Bash counts the limit in units of 1024 bytes. The argument after the command string becomes
  // $0, and exec replaces the shell, so the exit code is that of kvx_com itself.
  RunResult r = RunProgram({"/bin/bash", "-c", "ulimit -f 8; exec \"$0\"", BinDir() + "/kvx_com"}, opt);
  EXPECT_EQ(r.exit_code, 6) << r.out << r.err;
  EXPECT_NE(r.out.find("Kein Platz f\x81r die Aufzeichnungen des Laufs"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("File too large"), std::string::npos) << r.out;
  EXPECT_TRUE(ReadFile(inst.dir / "points.dat") == before);
  EXPECT_TRUE(ReadFile(inst.dir / "setup.dat") == setup_before);
  // No temporary or reserve file may be left behind. The trailing dot in "points.dat." keeps the
  // database itself from matching.
  for (const auto& e : std::filesystem::directory_iterator(inst.dir.path())) {
    EXPECT_EQ(e.path().filename().string().find("points.dat."), std::string::npos) << e.path();
    EXPECT_EQ(e.path().filename().string().find("kvx_com.reserve"), std::string::npos) << e.path();
  }
}

TEST(KvxCom, WaitsWhileTheInteractiveProgramRuns) {
  Installation inst;
  inst.Write();
  // No flag file: no wait, no message.
  EXPECT_EQ(inst.RunBatch().out.find("Warte"), std::string::npos);

  // Taken after the first run, so it already holds that run's date and any later change comes from
  // the waiting one.
  const std::string setup_before = ReadFile(inst.dir / "setup.dat");
  RunningFlag flag;
  std::string error;
  // Held by the test process itself, which plays the part of the interactive program. This is done
  // before the thread starts, so the batch is certain to find the flag taken.
  ASSERT_TRUE(flag.Acquire(inst.dir.path(), false, &error)) << error;
  std::atomic<bool> done{false};
  RunResult r;
  std::thread batch([&] {
    // A date after the first run's, so that this run is a full one and ends with 0. The result r
    // is read only after the join and needs no lock.
    r = inst.RunBatch({}, RunOptions{.faketime = "2026-12-20 10:00:00"});
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // An EXPECT on purpose: an ASSERT would leave the function with the thread still joinable, and
  // its destructor would then end the whole test program.
  EXPECT_FALSE(done) << "kvx_com went on while the flag was held";
  EXPECT_TRUE(ReadFile(inst.dir / "setup.dat") == setup_before);
  // Has to come before the join, because the batch waits for the flag and the join waits for the
  // batch.
  flag.Release();
  batch.join();
  EXPECT_EQ(r.exit_code, 0);
  // 47 is the length of the waiting line including its line break. The message comes right after
  // the banner, before the setup is reported as loaded.
  EXPECT_EQ(r.out.substr(0, kBanner.size() + 47),
            kBanner + "Warte bis das Hauptprogramm beendet wird ...ok\n");
}

}  // namespace
}  // namespace kvx::testing

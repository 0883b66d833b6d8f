// The checker and the repair: damaged Squish and JAM bases (by hand and from
// the fuzz corpus) and *.MSG directories with what strangers leave there.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "kvx_areacheck.h"
#include "test_util.h"

namespace kvx::msgapi::test {
namespace {

namespace fs = std::filesystem;

// Overwrites four bytes in place, low byte first. The file is opened without O_CREAT or O_TRUNC,
// so it must already exist and everything around the patch stays as it was.
void Patch32(const std::string& path, long ofs, uint32_t v) {
  int fd = open(path.c_str(), O_WRONLY);
  unsigned char b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  ASSERT_EQ(pwrite(fd, b, 4, ofs), 4);
  close(fd);
}

// Flattens a check result into one line for assertion messages. Each finding starts with its level
// as a bare number, and an unreadable area is marked first.
std::string Describe(const AreaCheck& c) {
  std::string r = c.readable ? "" : "unreadable; ";
  for (const AreaFinding& f : c.findings) r += std::to_string(int(f.level)) + ": " + f.text + "; ";
  return r;
}

// Reads a little-endian 32-bit value. The caller must make sure that ofs + 3 lies inside the
// string. The top byte is widened to uint32_t before the shift, because a value of 0x80 or more
// shifted by 24 would not fit an int.
uint32_t Get32At(const std::string& b, size_t ofs) {
  return uint8_t(b[ofs]) | (uint8_t(b[ofs + 1]) << 8) | (uint8_t(b[ofs + 2]) << 16) |
         (uint32_t(uint8_t(b[ofs + 3])) << 24);
}

// Collects the subjects of the messages that can really be read through the API. Messages that
// fail to read are skipped, and an area that does not open gives an empty set, so the result can
// be compared before and after a repair even on a broken base. Equal subjects collapse into one
// entry.
std::set<std::string> Subjects(const std::string& base, uint16_t type = MSGTYPE_SQUISH) {
  std::set<std::string> out;
  HAREA a = MsgOpenArea(base.c_str(), MSGAREA_NORMAL, type);
  if (a == nullptr) return out;
  for (uint32_t n = 1; n <= MsgNumMsg(a); ++n) {
    Stored s;
    if (ReadOne(a, n, &s)) out.insert(s.hdr.subj);
  }
  MsgCloseArea(a);
  return out;
}

// Gives each test a scratch directory and an open message API. Build() may run many times in one
// test, once per damage case, and leaves a fresh, intact base in base_ for the case to spoil.
class Repair : public ::testing::Test {
 protected:
  void SetUp() override { StartApi(); }
  void TearDown() override { MsgCloseApi(); }

  // Five messages m1..m5 (m<i> has 200 * i bytes of text), the second
  // killed; for Squish the frame offsets of m1, m3, m4, m5.
  void Build(uint16_t type = MSGTYPE_SQUISH) {
    // The serial number gives every build its own file names, so files and backups left by an
    // earlier case cannot leak into the next one.
    base_ = dir_ / ("area" + std::to_string(serial_++));
    HAREA a = MsgOpenArea(base_.c_str(), MSGAREA_CREATE, type);
    ASSERT_NE(a, nullptr);
    for (int i = 1; i <= 5; ++i) {
      XMSG x = SampleHeader();
      snprintf(x.subj, sizeof x.subj, "m%d", i);
      // Length and fill character both depend on i: m3 is 600 times 'd'. The JAM test later uses
      // the length to prove that a text still belongs to its subject.
      ASSERT_EQ(WriteOne(a, x, std::string(200 * i, char('a' + i)), "\x01PID: T 1"), 0);
    }
    ASSERT_EQ(MsgKillMsg(a, 2), 0);
    MsgCloseArea(a);
    // Only Squish bases have the .sqi file read below; for JAM, frame_ is not filled by this call.
    if (type != MSGTYPE_SQUISH) return;
    std::ifstream in(base_ + ".sqi", std::ios::binary);
    std::string sqi((std::istreambuf_iterator<char>(in)), {});
    // Four live messages at 12 bytes per index record make 48 bytes. The killed m2 has no record,
    // so frame_[1] belongs to m3 and frame_[3] to m5.
    ASSERT_EQ(sqi.size(), 48u);
    for (int i = 0; i < 4; ++i)
      frame_[i] = uint8_t(sqi[i * 12]) | (uint8_t(sqi[i * 12 + 1]) << 8) |
                  (uint8_t(sqi[i * 12 + 2]) << 16) | (uint32_t(uint8_t(sqi[i * 12 + 3])) << 24);
  }

  ScratchDir dir_;
  int serial_ = 0;

 public:
  // Public because the damage functions reach these members through a Repair pointer. A test body
  // lives in a class derived from Repair, and C++ would not let it use protected members through a
  // pointer to the base class.
  std::string base_;
  uint32_t frame_[4] = {};
};

// Each case builds a good base, spoils one thing, then demands that the checker notices, that the
// repair leaves a clean area with exactly the expected messages, and that the area can still be
// written to.
TEST_F(Repair, SquishDamageIsFoundAndRepairedKeepingEveryIntactMessage) {
  // m2 is absent because Build() killed it; a repair that brought it back would fail the
  // comparison of subjects.
  const std::set<std::string> all = {"m1", "m3", "m4", "m5"};
  struct Case {
    const char* what;
    // Takes the fixture, as the damage needs both the base name and the frame offsets of the base
    // just built.
    std::function<void(Repair*)> damage;
    std::set<std::string> kept;  // what the repaired area holds
  } cases[] = {
      {"index file lost", [](Repair* t) { truncate((t->base_ + ".sqi").c_str(), 0); }, all},
      {"index cut, count kept", [](Repair* t) { truncate((t->base_ + ".sqi").c_str(), 12); }, all},
      {"index record names the header",
       [](Repair* t) { Patch32(t->base_ + ".sqi", 12, 8); }, all},
      {"count one too high", [](Repair* t) {
         // Both header fields get 5 while the base holds four messages.
         Patch32(t->base_ + ".sqd", 4, 5);
         Patch32(t->base_ + ".sqd", 8, 5);
       }, all},
      {"free chain names a message",
       [](Repair* t) { Patch32(t->base_ + ".sqd", 112, t->frame_[1]); }, all},
      {"base header overwritten", [](Repair* t) { Patch32(t->base_ + ".sqd", 0, 0xFFFFFFFF); }, all},
      {"signature of m3 destroyed",
       [](Repair* t) { Patch32(t->base_ + ".sqd", t->frame_[1], 0); },
       {"m1", "m4", "m5"}},
      {"data file cut inside m5",
       [](Repair* t) { truncate((t->base_ + ".sqd").c_str(), t->frame_[3] + 300); },
       {"m1", "m3", "m4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Build();
    // The undamaged base has to be clean first, or a later finding could not be credited to the
    // damage.
    ASSERT_TRUE(CheckSquish(base_).Clean()) << Describe(CheckSquish(base_));
    c.damage(this);
    AreaCheck before = CheckSquish(base_);
    EXPECT_FALSE(before.Clean());
    EXPECT_TRUE(before.Damaged()) << Describe(before);
    AreaRepair rep = RepairSquish(base_);
    ASSERT_TRUE(rep.ok) << rep.error;
    EXPECT_EQ(rep.kept, c.kept.size());
    AreaCheck after = CheckSquish(base_);
    EXPECT_TRUE(after.Clean()) << Describe(after);
    EXPECT_EQ(after.messages, c.kept.size());
    EXPECT_EQ(Subjects(base_), c.kept);
    // The originals are kept byte for byte.
    ASSERT_EQ(rep.backups.size(), 2u);
    for (const std::string& b : rep.backups) EXPECT_TRUE(fs::exists(b)) << b;
    // The repaired base takes new letters after the kept ones.
    HAREA a = MsgOpenArea(base_.c_str(), MSGAREA_NORMAL, MSGTYPE_SQUISH);
    ASSERT_NE(a, nullptr);
    XMSG x = SampleHeader();
    snprintf(x.subj, sizeof x.subj, "new");
    ASSERT_EQ(WriteOne(a, x, "new\r", ""), 0);
    Stored s;
    ASSERT_TRUE(ReadOne(a, MsgNumMsg(a), &s));
    EXPECT_STREQ(s.hdr.subj, "new");
    // Message ids must rise strictly, including from the last kept message to the new one; the
    // loop starts at 2 because each id is compared with its predecessor.
    for (uint32_t n = 2; n <= MsgNumMsg(a); ++n)
      EXPECT_GT(MsgMsgnToUid(a, n), MsgMsgnToUid(a, n - 1));
    MsgCloseArea(a);
  }
}

// The fuzz corpus holds bases of every shape; a repair makes each of them
// clean without losing a message that could be read before.
TEST_F(Repair, EveryFuzzCorpusBaseBecomesClean) {
  int seen = 0;
  std::vector<fs::path> seeds;
  for (const char* corpus : {"/fuzz/corpus/msgapi_squish", "/fuzz/corpus/msgapi_repair"})
    for (const auto& e : fs::directory_iterator(std::string(KVX_SOURCE_DIR) + corpus)) seeds.push_back(e.path());
  for (const fs::path& entry : seeds) {
    SCOPED_TRACE(entry.string());
    std::ifstream in(entry, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), {});
    // A seed starts with a four-byte length, so anything shorter cannot be split into files.
    if (data.size() < 4) continue;
    size_t sqd_len = uint8_t(data[0]) | (uint8_t(data[1]) << 8) | (uint8_t(data[2]) << 16) |
                     (size_t(uint8_t(data[3])) << 24);
    // The length comes from fuzz data and may exceed what is there. With a 104-byte seed that
    // claims 1000, sqd_len becomes 100 and the .sqi file is written empty.
    sqd_len = std::min(sqd_len, data.size() - 4);
    base_ = dir_ / ("corpus" + std::to_string(seen++));
    std::ofstream(base_ + ".sqd", std::ios::binary) << data.substr(4, sqd_len);
    std::ofstream(base_ + ".sqi", std::ios::binary) << data.substr(4 + sqd_len);
    // Taken before the repair, as the measure of what must survive it.
    std::set<std::string> readable = Subjects(base_);
    AreaRepair rep = RepairSquish(base_);
    ASSERT_TRUE(rep.ok) << rep.error;
    EXPECT_TRUE(CheckSquish(base_).Clean()) << Describe(CheckSquish(base_));
    std::set<std::string> kept = Subjects(base_);
    // Only a subset is required: the repair may make further messages readable, but it may not
    // lose one that was readable before.
    for (const std::string& s : readable) EXPECT_TRUE(kept.count(s)) << s;
  }
  // Guards against a test that passes because no seed was long enough to be tried.
  EXPECT_GT(seen, 0);
}

// A JAM base: five messages m1..m5 (JAM numbers 1..5), the second killed,
// a lastread record; every kind of damage the checker names, and what the
// repair keeps. Numbers stay, so that lastread pointers stay right.
TEST_F(Repair, JamDamageIsFoundAndRepairedKeepingNumbersAndEveryIntactMessage) {
  const std::set<std::string> all = {"m1", "m3", "m4", "m5"};
  // Offsets of the headers of numbers 1, 3, 4, 5 (from the index).
  auto hdr = [](const std::string& base, int num) { return Get32At(Slurp(base + ".jdx"), size_t(num - 1) * 8 + 4); };
  // Index records are 8 bytes with the header offset in the second half, and the killed number 2
  // keeps its slot. The damages below count slots from zero: 3 * 8 + 4 = 28 is the offset field of
  // number 4, and 2 * 8 + 4 = 20 that of number 3.
  auto patch = [](const std::string& path, size_t ofs, uint32_t v) { Patch32(path, long(ofs), v); };
  // Patches in the .jhr file are relative to a message's own header. The subfields follow its 76
  // fixed bytes, and a subfield's length sits 4 bytes in, so +76 + 4 hits the length of the first
  // subfield.
  struct Case {
    const char* what;
    std::function<void(const std::string&)> damage;
    // False for cases where the checker must report something, so the area is not clean, yet must
    // not call it damaged.
    bool damaged;                // else only untidy
    std::set<std::string> kept;  // what the repaired area holds
  } cases[] = {
      {"partial index record",
       [](const std::string& b) { Spit(b + ".jdx", Slurp(b + ".jdx") + "\x01\x02\x03"); }, true, all},
      {"index cut after the first record",
       [](const std::string& b) { truncate((b + ".jdx").c_str(), 8); }, false, all},
      {"index record names the base header",
       [&](const std::string& b) { patch(b + ".jdx", 3 * 8 + 4, 8); }, true, all},
      {"index offset beyond the header file",
       [&](const std::string& b) { patch(b + ".jdx", 2 * 8 + 4, 0x7FFFFFF0); }, true, all},
      {"two index records name one header",
       [&](const std::string& b) { patch(b + ".jdx", 3 * 8 + 4, hdr(b, 3)); }, true, all},
      {"a header carries another number",
       [&](const std::string& b) { patch(b + ".jhr", hdr(b, 4) + 48, 9); }, true, all},
      {"an index record names an old copy of another message",
       [&](const std::string& b) {
         // m3 rewritten with a longer recipient moves; its old copy loses
         // the deleted mark, and number 4's record names it.
         uint32_t old = hdr(b, 3);
         // The old offset has to be read before this rewrite, since afterwards the index record of
         // number 3 names the new copy.
         HAREA a = MsgOpenArea(b.c_str(), MSGAREA_NORMAL, MSGTYPE_JAM);
         // Message 2 here is m3: the API counts live messages, and the killed m2 is not among
         // them.
         HMSG m = MsgOpenMsg(a, MOPEN_RW, 2);
         XMSG x;
         MsgReadMsg(m, &x, 0, 0, nullptr, 0, nullptr);
         snprintf(x.to, sizeof x.to, "A recipient with a longer name");
         // Only the header is handed over. The text must survive the rewrite, as the loop after
         // the repair expects m3 to have its 600 bytes.
         MsgWriteMsg(m, 0, &x, nullptr, 0, 0, 0, nullptr);
         MsgCloseMsg(m);
         MsgCloseArea(a);
         // Clears the top bit, the deleted mark, and leaves the other attribute bits alone, so the
         // old copy looks like a live message.
         patch(b + ".jhr", old + 52, Get32At(Slurp(b + ".jhr"), old + 52) & 0x7FFFFFFFu);
         // Now no index record names the real header of m4. The case still expects all four
         // messages, so the repair cannot rely on the index alone to find headers.
         patch(b + ".jdx", 3 * 8 + 4, old);
       }, true, all},
      {"active count as a tosser leaves it past 127",
       [&](const std::string& b) { patch(b + ".jhr", 12, 0xFEFEFE82); }, false, all},
      {"base header signature destroyed",
       [&](const std::string& b) { patch(b + ".jhr", 0, 0); }, true, all},
      {"reply links in a loop",
       [&](const std::string& b) {
         // Number 3 points to 4 and number 4 back to 3. The repair has to end the loop without
         // dropping either message.
         patch(b + ".jhr", hdr(b, 3) + 32, 4);
         patch(b + ".jhr", hdr(b, 4) + 32, 3);
       }, true, all},
      {"header signature of m3 destroyed",
       [&](const std::string& b) { patch(b + ".jhr", hdr(b, 3), 0); }, true, {"m1", "m4", "m5"}},
      {"subfield length past its header",
       [&](const std::string& b) { patch(b + ".jhr", hdr(b, 3) + 76 + 4, 5000); }, true,
       {"m1", "m4", "m5"}},
      {"subfields past the end of the file",
       [&](const std::string& b) { patch(b + ".jhr", hdr(b, 5) + 8, 0x00FFFFFF); }, true,
       {"m1", "m3", "m4"}},
      {"text file cut inside m5",
       [](const std::string& b) { truncate((b + ".jdt").c_str(), int64_t(Slurp(b + ".jdt").size()) - 100); },
       true, {"m1", "m3", "m4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Build(MSGTYPE_JAM);
    // An arbitrary but recognisable pattern, so that any rewrite of the lastread file shows up in
    // the comparison after the repair.
    const std::string lastread(16, '\x07');
    Spit(base_ + ".jlr", lastread);
    AreaCheck clean = CheckJam(base_);
    ASSERT_TRUE(clean.Clean()) << Describe(clean);
    ASSERT_EQ(clean.messages, 4u);
    c.damage(base_);
    AreaCheck before = CheckJam(base_);
    EXPECT_FALSE(before.Clean());
    EXPECT_EQ(before.Damaged(), c.damaged) << Describe(before);
    // Goes through the entry point that picks the repair by area type, while the corpus test calls
    // RepairJam directly.
    AreaRepair rep = RepairArea(MSGTYPE_JAM, base_);
    ASSERT_TRUE(rep.ok) << rep.error;
    EXPECT_EQ(rep.kept, c.kept.size());
    AreaCheck after = CheckJam(base_);
    EXPECT_TRUE(after.Clean()) << Describe(after);
    EXPECT_EQ(after.messages, c.kept.size());
    EXPECT_EQ(Subjects(base_, MSGTYPE_JAM), c.kept);
    // Three backups for a base of four files: the lastread file is not replaced, and the check
    // below wants its bytes unchanged.
    ASSERT_EQ(rep.backups.size(), 3u);
    for (const std::string& b : rep.backups) EXPECT_TRUE(fs::exists(b)) << b;
    EXPECT_EQ(Slurp(base_ + ".jlr"), lastread);
    // Every message keeps its JAM number; the text file holds only their texts.
    HAREA a = MsgOpenArea(base_.c_str(), MSGAREA_NORMAL, MSGTYPE_JAM);
    ASSERT_NE(a, nullptr);
    size_t text = 0;
    for (uint32_t n = 1; n <= MsgNumMsg(a); ++n) {
      Stored s;
      ASSERT_TRUE(ReadOne(a, n, &s));
      // The digit in the subject is the number the message was stored under, so m4 must still have
      // id 4 even though it is the third live message.
      EXPECT_EQ(MsgMsgnToUid(a, n), uint32_t(s.hdr.subj[1] - '0')) << s.hdr.subj;
      EXPECT_EQ(s.text.size(), 200u * uint32_t(s.hdr.subj[1] - '0'));
      text += s.text.size();
    }
    // With all four messages kept this is 200 + 600 + 800 + 1000 = 2600 bytes; the 400 bytes of
    // the killed m2 must be gone from the file.
    EXPECT_EQ(Slurp(base_ + ".jdt").size(), text);
    // New letters get the next numbers.
    XMSG x = SampleHeader();
    snprintf(x.subj, sizeof x.subj, "new");
    ASSERT_EQ(WriteOne(a, x, "new\r", ""), 0);
    // The next number is 6 even in the cases where m5 was lost, so the number of a dropped message
    // is not given out again.
    EXPECT_EQ(MsgMsgnToUid(a, MsgNumMsg(a)), 6u);
    MsgCloseArea(a);
    EXPECT_TRUE(CheckJam(base_).Clean()) << Describe(CheckJam(base_));
  }
}

// The JAM counterpart of the Squish corpus test: each seed is split into the files of a base,
// repaired, and compared with what was readable before.
TEST_F(Repair, EveryJamFuzzCorpusBaseBecomesClean) {
  int seen = 0;
  std::vector<fs::path> seeds;
  for (const char* corpus : {"/fuzz/corpus/msgapi_jam", "/fuzz/corpus/msgapi_repair_jam"})
    for (const auto& e : fs::directory_iterator(std::string(KVX_SOURCE_DIR) + corpus)) seeds.push_back(e.path());
  for (const fs::path& entry : seeds) {
    SCOPED_TRACE(entry.string());
    std::string data = Slurp(entry);
    if (data.size() < 8) continue;
    // Two lengths lead the seed, and each is cut to the bytes still left, so the subtractions
    // cannot wrap. A 108-byte seed claiming 60 and 500 gives a .jhr of 60 bytes, a .jdt of 40 and
    // an empty .jdx.
    size_t jhr = std::min<size_t>(Get32At(data, 0), data.size() - 8);
    size_t jdt = std::min<size_t>(Get32At(data, 4), data.size() - 8 - jhr);
    base_ = dir_ / ("jamcorpus" + std::to_string(seen++));
    Spit(base_ + ".jhr", data.substr(8, jhr));
    Spit(base_ + ".jdt", data.substr(8 + jhr, jdt));
    Spit(base_ + ".jdx", data.substr(8 + jhr + jdt));
    Spit(base_ + ".jlr", "");
    std::set<std::string> readable = Subjects(base_, MSGTYPE_JAM);
    AreaRepair rep = RepairJam(base_);
    ASSERT_TRUE(rep.ok) << rep.error;
    EXPECT_TRUE(CheckJam(base_).Clean()) << Describe(CheckJam(base_));
    std::set<std::string> kept = Subjects(base_, MSGTYPE_JAM);
    for (const std::string& s : readable) EXPECT_TRUE(kept.count(s)) << s;
  }
  EXPECT_GT(seen, 0);
}

// Plants four kinds of strays beside two good messages: a message file that is too short, a name
// outside the number range, a FIFO and a temporary file of a dead process. All but the
// out-of-range name must be moved aside.
TEST_F(Repair, MsgDirectoryLeftoversAreMovedAsideAndForeignNamesStay) {
  std::string net = dir_ / "net";
  HAREA a = MsgOpenArea(net.c_str(), MSGAREA_CRIFNEC, MSGTYPE_SDM);
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(WriteOne(a, SampleHeader(), "one\r", ""), 0);
  ASSERT_EQ(WriteOne(a, SampleHeader(), "two\r", ""), 0);
  MsgCloseArea(a);
  std::ofstream(net + "/5.msg") << "short";
  std::ofstream(net + "/70000.msg") << "foreign";
  // Opening a FIFO for reading blocks until a writer appears, so a checker or repair that simply
  // opened every *.msg file would hang here.
  ASSERT_EQ(mkfifo((net + "/6.msg").c_str(), 0600), 0);
  // A child that exits at once supplies a process id that was real but is no longer running. It
  // uses _exit so that it does not run the exit handlers or flush the buffers copied from the test
  // process.
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  // Until it is waited for, the dead child remains as a zombie and its id still counts as
  // existing.
  waitpid(gone, nullptr, 0);
  std::string temp = ".kvx-" + std::to_string(gone) + "-0.tmp";
  std::ofstream(net + "/" + temp) << "half";

  AreaCheck check = CheckMsgDir(net);
  EXPECT_TRUE(check.Damaged());
  EXPECT_EQ(check.messages, 2u);
  std::string said = Describe(check);
  // Only the prefix of the temporary name is looked for, since the rest depends on the process id.
  for (const char* name : {"5.msg", "6.msg", "70000.msg", ".kvx-"})
    EXPECT_NE(said.find(name), std::string::npos) << name << " in " << said;

  AreaRepair rep = RepairMsgDir(net);
  ASSERT_TRUE(rep.ok) << rep.error;
  ASSERT_EQ(rep.backups.size(), 1u);
  for (const std::string& moved : {std::string("5.msg"), std::string("6.msg"), temp}) {
    // symlink_status looks at the directory entry itself, without following a link. The backup is
    // a directory here, and the moved files keep their names inside it.
    EXPECT_FALSE(fs::exists(fs::symlink_status(net + "/" + moved))) << moved;
    EXPECT_TRUE(fs::exists(fs::symlink_status(rep.backups[0] + "/" + moved))) << moved;
  }
  EXPECT_TRUE(fs::exists(net + "/70000.msg"));
  AreaCheck after = CheckMsgDir(net);
  // The directory must count as clean although 70000.msg is still in it: the checker mentions a
  // foreign name, but that alone must not spoil the result.
  EXPECT_TRUE(after.Clean()) << Describe(after);
  EXPECT_EQ(after.messages, 2u);
}

}  // namespace
}  // namespace kvx::msgapi::test

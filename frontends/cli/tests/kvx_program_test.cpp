// kvx run as a sysop runs it, on installations made by kvx init or written
// byte for byte, together with kvx_com.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "installation.h"
#include "kvx_platform.h"
#include "kvx_run.h"
#include "kvx_testing.h"
#include "kvx_admin/records_json.h"
#ifdef KVX_HAVE_CHART
#include <cairo.h>
#endif

namespace kvx::testing {
namespace {

using json = nlohmann::ordered_json;

RunResult Kvx(const std::string& dir, std::vector<std::string> args, const std::string& stdin_text = "") {
  return RunKvx(dir, std::move(args), kToday, stdin_text);
}

RunResult Batch(const std::string& dir) { return RunBatch(dir); }

std::vector<std::string> Snapshot(const std::string& dir) { return DataFileBytes(dir); }

void ExpectSameFiles(const std::vector<std::string>& before, const std::string& dir) {
  const std::vector<std::string> after = Snapshot(dir);
  for (size_t i = 0; i < before.size(); ++i) {
    EXPECT_FALSE(before[i].empty()) << kDataFiles[i];
    EXPECT_TRUE(before[i] == after[i]) << kDataFiles[i] << " changed";
  }
}

// The demo installation as of the test day.
class DemoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RunResult r = InitInstallation(dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  json Export() {
    RunResult r = Kvx(dir.path(), {"export"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return json::parse(r.out);
  }
  // The point with this address in an exported document.
  static json PointAt(const json& doc, const std::string& aka) {
    for (const json& p : doc["points"])
      if (p["mailaka"] == aka) return p;
    return json();
  }
  TempDir dir;
};

TEST_F(DemoTest, ExportThenImportGivesBackEveryFile) {
  const std::vector<std::string> before = Snapshot(dir.path());
  RunResult exp = Kvx(dir.path(), {"export", "-o", dir / "doc.json"});
  ASSERT_EQ(exp.exit_code, 0) << exp.err;
  RunResult imp = Kvx(dir.path(), {"import", dir / "doc.json"});
  ASSERT_EQ(imp.exit_code, 0) << imp.err;
  ExpectSameFiles(before, dir.path());
  const json doc = json::parse(ReadFile(dir / "doc.json"));
  EXPECT_EQ(doc["points"][5]["name"], "Unvollst\xC3\xA4ndig");  // code page 850 shown as UTF-8
}

TEST(OddBytes, ExportThenImportGivesBackEveryFile) {
  Installation inst;
  std::mt19937 rng(7);
  auto fill = [&rng](void* p, size_t n) {
    for (size_t i = 0; i < n; ++i) static_cast<unsigned char*>(p)[i] = static_cast<unsigned char>(rng());
  };
  // Reserved ranges, the interactive program's templates and the bytes
  // behind the texts' NULs all hold something.
  fill(inst.setup.res_0, sizeof inst.setup.res_0);
  fill(inst.setup.res_1088, sizeof inst.setup.res_1088);
  fill(inst.setup.templates[4], sizeof inst.setup.templates[4]);
  fill(inst.setup.version + 4, sizeof inst.setup.version - 4);
  fill(inst.setup.db_path + inst.dir.path().size() + 12, 20);
  inst.setup.attr_crash = -5;
  for (int k = 0; k < 3; ++k) {
    _TPointstruct p;
    fill(&p, sizeof p);
    Put(p.mailaka, "2:240/100." + std::to_string(k + 1));
    inst.points.push_back(p);
  }
  _TNet net;
  fill(&net, sizeof net);
  inst.nets.push_back(net);
  inst.Write();
  _TKeyword kw;
  fill(&kw, sizeof kw);
  WriteFile(inst.dir / "setup.key", std::string("1.3\0\0\0\0\0\0\0", 10) + Bytes(&kw, sizeof kw));

  const std::vector<std::string> before = Snapshot(inst.dir.path());
  RunResult exp = Kvx(inst.dir.path(), {"export", "-o", inst.dir / "doc.json"});
  ASSERT_EQ(exp.exit_code, 0) << exp.err;
  // Into a fresh directory whose files are then compared.
  for (const char* f : kDataFiles) std::remove((inst.dir / f).c_str());
  RunResult imp = Kvx(inst.dir.path(), {"import", inst.dir / "doc.json"});
  ASSERT_EQ(imp.exit_code, 0) << imp.err;
  ExpectSameFiles(before, inst.dir.path());
}

TEST_F(DemoTest, ABrokenDocumentChangesNoFile) {
  json doc = Export();
  doc["setup"]["name"] = std::string(60, 'M');
  doc["networks"][0]["uplink"] = "2:240";
  doc["points"][1]["born"] = "1975-02-29";
  doc["points"][2]["account"] = "viel";
  WriteFile(dir / "bad.json", doc.dump());
  const std::vector<std::string> before = Snapshot(dir.path());

  RunResult r = Kvx(dir.path(), {"import", dir / "bad.json"});
  EXPECT_EQ(r.exit_code, 2);
  for (const char* expected :
       {"setup, field name: ", "network entry 1, field uplink: ",
        "point 2 (Bernd Schuldner), field born: ", "point 3 (Carla Zahlnie), field account: ",
        "4 error(s); no file was changed"}) {
    EXPECT_NE(r.err.find(expected), std::string::npos) << expected << "\n" << r.err;
  }
  WriteFile(dir / "cut.json", doc.dump().substr(0, 500));
  EXPECT_EQ(Kvx(dir.path(), {"import", dir / "cut.json"}).exit_code, 2);
  ExpectSameFiles(before, dir.path());
}

TEST_F(DemoTest, CommandsRefuseBadInputAndWriteNothing) {
  const std::vector<std::string> before = Snapshot(dir.path());
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* message;
  };
  const Case cases[] = {
      {{"points", "add", "firstname=Frank", "mailaka=2:240/100.7", "name=" + std::string(41, 'x')},
       2, "field name: "},
      {{"points", "add", "firstname=Frank", "mailaka=2:240/100.1"}, 2, "already the address of 2:240/100.1"},
      {{"points", "add", "firstname=Frank", "mailaka=2:240/100.01"}, 2, "already the address of 2:240/100.1"},
      {{"points", "set", ".2", "mailaka=2:240/100.001"}, 2, "already the address of 2:240/100.1"},
      {{"points", "add", "name=Ohne"}, 2, "at least firstname"},
      {{"points", "set", ".2", "paid_till=2026-13-01"}, 2, "no date that exists"},
      {{"points", "set", "2:240/100.2", "mailaka=Bernd"}, 2, "no address"},
      {{"points", "set", ".9", "status=0"}, 2, "no point has the address 2:240/100.9"},
      {{"points", "delete", "3", "--yes"}, 2, "write .3"},
      {{"points", "pay", "Unbekannt", "5,00"}, 2, "no point's name contains \"Unbekannt\""},
      {{"points", "pay", ".2", "12,3x"}, 2, "is no amount"},
      {{"points", "pay", ".2", "0,005"}, 2, "is no amount"},
      {{"points", "pay", "bernd", "5,00", "--date", "2026-11-31"}, 2, "no date that exists"},
      {{"points", "activate", ".4"}, 2, "is not passive"},
      {{"setup", "set", "dun1_day=32"}, 2, "from 0 to 31"},
      {{"send", ".1", dir / "missing.tpl"}, 1, "cannot be read"},
      {{"points", "frobnicate"}, 2, ""},
  };
  for (const Case& c : cases) {
    RunResult r = Kvx(dir.path(), c.args);
    EXPECT_EQ(r.exit_code, c.code) << c.args[1] << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  ExpectSameFiles(before, dir.path());

  // Without --dir and KVX_PATH kvx looks in its default directory (the
  // tests' own) and says how to name another installation.
  RunOptions opt;
  opt.unset = {"KVX_PATH"};
  RunResult r = RunProgram({BinDir() + "/kvx", "points", "list"}, opt);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("KVX_PATH"), std::string::npos) << r.err;

  // Another editor holds the running flag.
  RunningFlag flag;
  std::string error;
  ASSERT_TRUE(flag.Acquire(dir.path(), false, &error)) << error;
  EXPECT_EQ(Kvx(dir.path(), {"points", "pay", ".2", "5,00"}).exit_code, 3);
  flag.Release();
  ExpectSameFiles(before, dir.path());
}

TEST_F(DemoTest, PaymentBooksBalanceDatesAndPaidTill) {
  RunResult r = Kvx(dir.path(), {"points", "pay", "2:240/100.2", "20,00", "--date", "2026-12-10"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const json bernd = PointAt(Export(), "2:240/100.2");
  EXPECT_EQ(bernd["account"], "17,50");
  EXPECT_EQ(bernd["last_paid"], "20,00");
  EXPECT_EQ(bernd["paid_at"], "2026-12-10");
  // From January 2027 on, three whole fees of 5,00.
  EXPECT_EQ(bernd["paid_till"], "2027-04-01");
  EXPECT_EQ(bernd["changed"], "2026-12-16");
}

TEST_F(DemoTest, PaymentOfExactlyThreeFeesPaysThreeMonths) {
  ASSERT_EQ(Kvx(dir.path(), {"points", "set", "2:240/100.2", "fee=1,10", "account=2,20"}).exit_code, 0);
  ASSERT_EQ(Kvx(dir.path(), {"points", "pay", "2:240/100.2", "1,10"}).exit_code, 0);
  const json bernd = PointAt(Export(), "2:240/100.2");
  EXPECT_EQ(bernd["account"], "3,30");
  EXPECT_EQ(bernd["paid_till"], "2027-04-01");  // January and three fees on
}

// The sysop adds, changes and books; kvx_com's daily run then works on what
// kvx wrote, and kvx shows what the batch did.
// The parameter is the netmail area's kind: kvx init's option and the name
// that kvx area shows.
struct AreaKind {
  const char* option;  // "" for *.MSG
  const char* shown;
};

class BatchTest : public DemoTest, public ::testing::WithParamInterface<AreaKind> {
 protected:
  void SetUp() override {
    RunOptions opt;
    opt.faketime = kToday;
    std::vector<std::string> argv{BinDir() + "/kvx", "init", dir.path(), "--force"};
    if (*GetParam().option) argv.push_back(GetParam().option);
    RunResult r = RunProgram(argv, opt);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
};

TEST_P(BatchTest, TheBatchSeesTheChangesAndKvxSeesTheLetters) {
  ASSERT_EQ(Kvx(dir.path(), {"points", "add", "firstname=Frank", "name=Neu", "mailaka=2:240/100.7",
                             "fee_due=yes", "fee=5,00", "account=50,00", "want_monthinfo=yes",
                             "pwmail=FRANK7", "pwfile=FRANKF"})
                .exit_code,
            0);
  // Eva stops getting the monthly letter; Bernd pays his debt and more.
  ASSERT_EQ(Kvx(dir.path(), {"points", "set", ".5", "want_monthinfo=no"}).exit_code, 0);
  ASSERT_EQ(Kvx(dir.path(), {"points", "pay", ".2", "20,00"}).exit_code, 0);

  RunResult batch = Batch(dir.path());
  ASSERT_EQ(batch.exit_code, 0) << batch.out;

  const json doc = Export();
  EXPECT_EQ(PointAt(doc, "2:240/100.7")["account"], "45,00");   // one fee deducted
  EXPECT_EQ(PointAt(doc, "2:240/100.2")["account"], "12,50");
  EXPECT_EQ(PointAt(doc, "2:240/100.2")["status"], 0);          // no reminder after paying
  const json dieter = PointAt(doc, "2:240/100.4");
  ASSERT_EQ(dieter["status"], 3);                                // switched passive
  EXPECT_EQ(dieter["pwmail_old"], "DIETER44");

  RunResult list = Kvx(dir.path(), {"area", "list"});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  EXPECT_EQ(list.out.find(std::string(GetParam().shown) + " area "), 0u) << list.out;
  EXPECT_NE(list.out.find("Frank Neu  Monatliche Information"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("Anna Beispiel  Monatliche Information"), std::string::npos);
  EXPECT_EQ(list.out.find("Eva  Monatliche Information"), std::string::npos);
  EXPECT_EQ(list.out.find("Bernd Schuldner  1. Mahnung"), std::string::npos);
  EXPECT_NE(list.out.find("Carla Zahlnie  2. Mahnung"), std::string::npos);
  EXPECT_NE(list.out.find("Dieter Passiv -> AreaFix"), std::string::npos);
  // The number in front of the monthly letter to Frank.
  const size_t line = list.out.rfind('\n', list.out.find("Frank Neu  Monatliche Information")) + 1;
  const std::string number = list.out.substr(line, list.out.find(' ', line) - line);
  RunResult show = Kvx(dir.path(), {"area", "show", number});
  ASSERT_EQ(show.exit_code, 0) << show.err;
  EXPECT_NE(show.out.find("PID: KVX"), std::string::npos) << show.out;
  EXPECT_NE(show.out.find("Hallo Frank,"), std::string::npos) << show.out;

  // Dieter pays; the sysop switches him active again at both robots. (The
  // batch saved the points in reverse order, so addresses name them now.)
  ASSERT_EQ(Kvx(dir.path(), {"points", "pay", "2:240/100.4", "30,00"}).exit_code, 0);
  RunResult act = Kvx(dir.path(), {"points", "activate", "2:240/100.4"});
  ASSERT_EQ(act.exit_code, 0) << act.err;
  const json active = PointAt(Export(), "2:240/100.4");
  EXPECT_EQ(active["status"], 0);
  EXPECT_EQ(active["pwmail"], "DIETER44");
  EXPECT_EQ(active["pwfile"], "DIETERF");
  RunResult after = Kvx(dir.path(), {"area", "list"});
  EXPECT_NE(after.out.find("Dieter Passiv -> FileFix  " + dieter["pwfile"].get<std::string>()),
            std::string::npos)
      << after.out;

  // Undone, the activation names its two requests; with --delete-letters
  // they leave the area, as the mailer has not sent them. Then again.
  RunResult undo = Kvx(dir.path(), {"undo", "--delete-letters"});
  ASSERT_EQ(undo.exit_code, 0) << undo.err;
  EXPECT_NE(undo.out.find("The change wrote 2 letter(s) into the netmail area"), std::string::npos)
      << undo.out;
  EXPECT_NE(undo.out.find("to FileFix at 2:240/100: deleted, it was not yet sent"),
            std::string::npos)
      << undo.out;
  EXPECT_NE(undo.out.find("to AreaFix at 2:240/100: deleted, it was not yet sent"),
            std::string::npos)
      << undo.out;
  EXPECT_EQ(PointAt(Export(), "2:240/100.4")["status"], 3);
  EXPECT_EQ(Kvx(dir.path(), {"area", "list"})
                .out.find("Dieter Passiv -> FileFix  " + dieter["pwfile"].get<std::string>()),
            std::string::npos);
  act = Kvx(dir.path(), {"points", "activate", "2:240/100.4"});
  ASSERT_EQ(act.exit_code, 0) << act.err;
  // Without the option they stay, and the sysop learns their numbers.
  undo = Kvx(dir.path(), {"undo"});
  ASSERT_EQ(undo.exit_code, 0) << undo.err;
  EXPECT_NE(undo.out.find(": not yet sent\n"), std::string::npos) << undo.out;
  EXPECT_NE(undo.out.find("will still go out: kvx area delete "), std::string::npos) << undo.out;
  act = Kvx(dir.path(), {"points", "activate", "2:240/100.4"});
  ASSERT_EQ(act.exit_code, 0) << act.err;

  // One letter now.
  RunResult send = Kvx(dir.path(), {"send", "2:240/100.5", "birthday"});
  ASSERT_EQ(send.exit_code, 0) << send.err;
  EXPECT_NE(Kvx(dir.path(), {"area", "list"}).out.find("Eva  Alles Gute!"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(AreaTypes, BatchTest,
                         ::testing::Values(AreaKind{"", "*.MSG"}, AreaKind{"--squish", "Squish"},
                                           AreaKind{"--jam", "JAM"}),
                         [](const auto& info) {
                           return std::string(*info.param.option ? info.param.option + 2 : "Msg");
                         });

TEST_F(DemoTest, StatisticsAsTextAndAsPicture) {
  RunResult r = Kvx(dir.path(), {"stats", "--png", dir / "stages.png", "--svg", dir / "stages.svg"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("  no reminder:          4\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Sum of the balances:    3,50\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Monthly income:         25,00\n"), std::string::npos) << r.out;
#ifdef KVX_HAVE_CHART
  EXPECT_NE(ReadFile(dir / "stages.svg").find(">no reminder (4)</text>"), std::string::npos);
  cairo_surface_t* png = cairo_image_surface_create_from_png((dir / "stages.png").c_str());
  ASSERT_EQ(cairo_surface_status(png), CAIRO_STATUS_SUCCESS);
  ASSERT_EQ(cairo_image_surface_get_width(png), 800);
  ASSERT_EQ(cairo_image_surface_get_height(png), 500);
  auto pixel = [&png](int x, int y) {  // the surface is replaced below
    const unsigned char* row = cairo_image_surface_get_data(png) + y * cairo_image_surface_get_stride(png);
    uint32_t v;
    std::memcpy(&v, row + 4 * x, 4);
    return v & 0xFFFFFF;
  };
  // The pie's centre: where its first slice's outline starts in the SVG.
  auto centre = [](const std::string& svg) {
    const size_t at = svg.find("class=\"slice\"");
    const size_t d = svg.find(" d=\"M", at);
    const size_t comma = svg.find(',', d);
    return std::pair<int, int>(std::stoi(svg.substr(d + 5)), std::stoi(svg.substr(comma + 1)));
  };
  auto [cx, cy] = centre(ReadFile(dir / "stages.svg"));
  // Two thirds of the pie, from its right edge upward, are the first stage.
  EXPECT_EQ(pixel(cx, cy - 120), 0x009E73u);  // the green of "no reminder"
  EXPECT_EQ(pixel(795, 495), 0xFFFFFFu);      // the page

  // The debts: Dieter 12,00, Carla 7,00 and Bernd 2,50 of 21,50, largest
  // first from the pie's right edge counter-clockwise; Anna's credit of
  // 25,00 has no slice.
  r = Kvx(dir.path(), {"stats", "--chart", "debts", "--png", dir / "debts.png", "--svg",
                       dir / "debts.svg"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::tie(cx, cy) = centre(ReadFile(dir / "debts.svg"));
  cairo_surface_destroy(png);
  png = cairo_image_surface_create_from_png((dir / "debts.png").c_str());
  ASSERT_EQ(cairo_surface_status(png), CAIRO_STATUS_SUCCESS);
  for (int dx = -20; dx <= 20; dx += 10) {
    EXPECT_EQ(pixel(cx + dx, cy - 100), 0x009E73u) << dx;  // straight up: Dieter
    EXPECT_EQ(pixel(cx + dx, cy + 100), 0xF0E442u) << dx;  // straight down: Carla
  }
  bool vermillion = false;  // a fourth item's colour, anywhere
  for (int y = 0; y < 500; ++y) {
    for (int x = 0; x < 800; ++x) vermillion = vermillion || pixel(x, y) == 0xD55E00u;
  }
  EXPECT_FALSE(vermillion);
  cairo_surface_destroy(png);
#endif
}

}  // namespace
}  // namespace kvx::testing

/*
 * Creates an installation: the directory, the netmail area and the data files for setup, nets,
 * keywords and points, on request filled with a demo node. CreateInstallation drives it all: it
 * builds the setup record in memory, makes the area, writes the demo's templates and requests, and
 * writes the four data files last. Templates come before setup.dat because their paths are stored
 * in that record. Program texts are UTF-8 and are converted to code page 850 on the way into
 * records and templates, while paths are stored unconverted. The first step that fails ends the
 * run with *error set, and what earlier steps made stays on disk.
 */
#include "kvx_admin/install.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "kvx_netmail_area.h"
#include "kvx_platform.h"
#include "kvx_text.h"
#include "msgapi.h"
#include "records_io.h"

namespace fs = std::filesystem;

namespace kvx {
namespace {

// Version text, filled up with zero bytes to the fixed header size. The records follow directly,
// so their offsets depend on that size.
constexpr char kNetHeader[KVX_FILE_HEADER_SIZE] = {'1', '.', '2', 0, 0, 0, 0, 0, 0, 0};
constexpr char kKeyHeader[KVX_FILE_HEADER_SIZE] = {'1', '.', '3', 0, 0, 0, 0, 0, 0, 0};

// The templates of the demo node, in German as the points read them. The
// first line is the subject; a semicolon starts a comment.
struct TemplateFile {
  int entry;  // setup template entry, or -1 for a robot keyword's template
  const char* name;
  const char* text;
};

// A literal is split where a hex escape is followed by a character that is itself a hex digit, as
// in "demn\xC3\xA4" "chst": unsplit, the c would be read as part of the escape.
const TemplateFile kTemplates[] = {
    {kTplReminder1, "mahnung1.tpl",
     "1. Mahnung\n"
     "\n"
     "; Erste Mahnung: der Punkt ist mit mehr als dun1_months Beitr\xC3\xA4gen im Minus.\n"
     "Hallo @D$FIRSTNAME@,\n"
     "\n"
     "Dein Punktkonto bei @S$SYSNAME@ steht zur Zeit auf @D$ACCOUNT@ EUR.\n"
     "Der monatliche Beitrag betr\xC3\xA4gt @D$FEE@ EUR.\n"
     "Bitte gleiche Dein Konto bald aus.\n"
     "\n"
     "Gru\xC3\x9F\n"
     "@S$FIRSTNAME@ @S$NAME@\n"},
    {kTplReminder2, "mahnung2.tpl",
     "2. Mahnung\n"
     "\n"
     "Hallo @D$FIRSTNAME@,\n"
     "\n"
     "auf unsere erste Mahnung vom @D$WARNING@ kam leider keine Zahlung.\n"
     "Dein Konto steht auf @D$ACCOUNT@ EUR. Ohne Zahlung wird Dein Point\n"
     "demn\xC3\xA4" "chst passiv geschaltet.\n"
     "\n"
     "@S$FIRSTNAME@ @S$NAME@\n"},
    {kTplMonthInfo, "monatsinfo.tpl",
     "Monatliche Information\n"
     "\n"
     "Hallo @D$FIRSTNAME@,\n"
     "\n"
     "hier die Informationen von @S$SYSNAME@ (@S$MAILAKA@) zum @DATE@:\n"
     "\n"
     "  Deine Adresse:     @D$MAILAKA@\n"
     "  Kontostand:        @D$ACCOUNT@ EUR\n"
     "  Monatsbeitrag:     @D$FEE@\n"
     "  Bezahlt bis:       @D$PAID_TILL@\n"
     "  Points am Node:    @COUNT@\n"
     "\n"
     "Anfragen an den Robot: Netmail an KVX, Dein Mailpasswort als Betreff,\n"
     "das Schl\xC3\xBCsselwort am Anfang des Textes.  ; z.B. INFO\n"
     "\n"
     "@S$FIRSTNAME@ @S$NAME@\n"},
    {kTplPassive, "passiv.tpl",
     "Passivschaltung\n"
     "\n"
     "Hallo @D$FIRSTNAME@,\n"
     "\n"
     "da Dein Konto mit @D$ACCOUNT@ EUR im Minus steht, wurde Dein Point\n"
     "bei @MAILROBOT@ und @FILEROBOT@ passiv geschaltet.\n"
     "Nach Deiner Zahlung wird er wieder aktiv geschaltet.\n"
     "\n"
     "@S$FIRSTNAME@ @S$NAME@\n"},
    {kTplBirthday, "geburtstag.tpl",
     "Alles Gute!\n"
     "\n"
     "Hallo @D$FIRSTNAME@,\n"
     "\n"
     "zu Deinem @D$AGE@. Geburtstag w\xC3\xBCnscht Dir das Team von @S$SYSNAME@\n"
     "alles Gute!\n"
     "\n"
     "@S$FIRSTNAME@ @S$NAME@\n"},
    {kTplSysopInfo, "sysopinfo.tpl",
     "Sysop-Information\n"
     "\n"
     "Hallo @S$FIRSTNAME@,\n"
     "\n"
     "die Pointverwaltung am @DATE@ um @TIME@:\n"
     "\n"
     "  Points:                 @COUNT@\n"
     "  Summe der Konten:       @ACCOUNTSUM@ EUR\n"
     "  Monatliche Einnahmen:   @GET_IN@ EUR\n"
     "\n"
     "@PRGLARGE@ @VER@\n"},
    {-1, "info.tpl",
     "Information auf Anfrage\n"
     "\n"
     "Hallo @D$FIRSTNAME@,\n"
     "\n"
     "Du hast INFO angefordert. Dein Konto steht auf @D$ACCOUNT@ EUR,\n"
     "bezahlt bis @D$PAID_TILL@.\n"
     "\n"
     "@S$FIRSTNAME@ @S$NAME@\n"},
};

struct DemoPoint {
  const char* firstname;
  const char* name;
  const char* aka;  // empty: incomplete record
  bool fee_due;
  const char* fee;
  const char* account;
  // Copied into the record as it stands. Carla starts at 1 and Dieter at 2, each one step short of
  // what the first run is to bring them, the second reminder and the passive state.
  int status;
  bool monthinfo;
  bool birthday_today;
  const char* pwmail;
  const char* pwfile;
};

// In file order. With a fee of 5,00 deducted at the first run of the month:
// Anna stays in credit, Bernd owes 1.5 fees (first reminder), Carla 2.4
// (second), Dieter 3.4 (passive), Eva pays no fee, the sixth record is
// incomplete.
const DemoPoint kDemoPoints[] = {
    {"Anna", "Beispiel", "2:240/100.1", true, "5,00", "25,00", 0, true, true, "ANNA4711", "ANNAF1"},
    {"Bernd", "Schuldner", "2:240/100.2", true, "5,00", "-2,50", 0, true, false, "BERND22", "BERNDF"},
    {"Carla", "Zahlnie", "2:240/100.3", true, "5,00", "-7,00", 1, false, false, "CARLA33", "CARLAF"},
    {"Dieter", "Passiv", "2:240/100.4", true, "5,00", "-12,00", 2, false, false, "DIETER44", "DIETERF"},
    {"Eva", "", "2:240/100.5", false, "0,00", "0,00", 0, true, false, "EVA555", "EVAF"},
    {"", "Unvollst\xC3\xA4ndig", "2:240/100.6", true, "5,00", "0,00", 0, true, false, "", ""},
};

// Record texts are code page 850; the literals above are UTF-8.
template <size_t N>
void Set(char (&field)[N], const std::string& utf8) {
  SetField(field, Utf8ToCp850(utf8));
}

// Refuses a path that is too long instead of storing part of it, which would name another file.
// The bytes go in without conversion to code page 850, so that they still match the name on disk.
bool SetPath(char (&field)[257], const std::string& path, std::string* error) {
  if (!FitsField(field, path)) {
    *error = path + ": path longer than the 256 characters a setup path field holds";
    return false;
  }
  SetField(field, path);
  return true;
}

bool WriteAtomic(const std::string& path, const std::string& bytes, std::string* error) {
  if (!AtomicWriteFile(path, bytes, error)) {
    *error = "cannot write " + *error;
    return false;
  }
  return true;
}

// Changes month and year only: January 2025 becomes December 2024. The day stays, so 31 March
// would give 31 February; use the result for its month and year alone.
LocalTime PreviousMonth(LocalTime t) {
  if (--t.month == 0) {
    t.month = 12;
    --t.year;
  }
  return t;
}

// Expects a zeroed record and sets just what differs from zero. Without demo it stops after the
// basic switches, the version and an address.
void FillSetup(_TGlobsetup* s, const LocalTime& today, bool demo) {
  s->attr_local = 1;
  s->robot_attr_local = 1;
  s->robot_attr_kill = 1;
  s->use_msgid = 1;
  s->log_on = 1;
  SetField(s->version, KVX_VERSION_TAG);
  Set(s->mailaka, "2:240/100");
  if (!demo) return;
  Set(s->name, "Muster");
  Set(s->firstname, "Hans");
  Set(s->sysname, "Korvex Demo Node");
  Set(s->copy_aka, "2:240/100.99");
  Set(s->copy_name, "Petra Kasse");
  Set(s->mailrobot, "AreaFix");
  Set(s->mailrobot_active, "%RESUME");
  Set(s->mailrobot_passive, "%PASSIVE");
  Set(s->mailrobot_pwcmd, "%PWD");
  Set(s->filerobot, "FileFix");
  Set(s->filerobot_active, "%RESUME");
  Set(s->filerobot_passive, "%PASSIVE");
  Set(s->filerobot_pwcmd, "%PWD");
  // Every job is due on the day the demo is made.
  s->dun1_day = s->dun2_day = s->passive_day = 1;
  // Limits in monthly fees. With the demo's fee of 5,00 they stand for debts of 5, 10 and 15.
  // After the first deduction Bernd owes 7,50, Carla 12,00 and Dieter 17,00, so each is past one
  // limit more than the one before.
  s->dun1_months = 1;
  s->dun2_months = 2;
  s->passive_months = 3;
  s->monthinfo_day = today.day;
  s->sysopinfo_day = today.day;
  s->ul_stage1 = 10;
  s->ul_stage2 = 5;
  s->ul_passive = 0;
  // The last deduction was last month, so the first run deducts one fee.
  LocalTime prev = PreviousMonth(today);
  s->fee_month = static_cast<uint8_t>(prev.month);
  s->fee_year = static_cast<uint16_t>(prev.year);
}

// The netmail area: a *.MSG directory, or a Squish or JAM base (`type`).
bool CreateNetmailArea(const std::string& path, uint16_t type, std::string* error) {
  if (type == MSGTYPE_SDM) {
    std::error_code ec;
    // An existing directory is no error here, which lets a forced run pass over it.
    fs::create_directories(path, ec);
    if (ec) {
      *error = path + ": " + ec.message();
      return false;
    }
    return true;
  }
  struct _minf minf {};
  minf.req_version = 2;
  minf.def_zone = 2;
  MsgOpenApi(&minf);
  // MSGAREA_CRIFNEC creates the base only if it is missing; an existing one is opened with its
  // messages kept. The message API must be open before this call, and both ways out close it
  // again.
  HAREA area = MsgOpenArea(path.c_str(), MSGAREA_CRIFNEC, type);
  if (!area) {
    *error = path + ": cannot create the " + AreaTypeName(type) + " netmail area (error " +
             std::to_string(msgapierr) + ")";
    MsgCloseApi();
    return false;
  }
  MsgCloseArea(area);
  MsgCloseApi();
  return true;
}

// Two requests to the robot from the demo's points, as a tosser leaves them
// in the netmail area: Anna asks for INFO with her password, Eva with a
// wrong one. Only an empty area receives them.
bool WriteDemoRequests(const std::string& path, uint16_t type, const LocalTime& today,
                       std::string* error) {
  // These must agree with kDemoPoints: the first request carries the pwmail of the point at
  // 2:240/100.1, the second a password that differs from that of 2:240/100.5. A change in one
  // table needs the same change in the other.
  struct Request {
    _netaddr orig;
    const char* from;
    const char* password;
  } const requests[] = {{{2, 240, 100, 1}, "Anna Beispiel", "ANNA4711"},
                        {{2, 240, 100, 5}, "Eva", "eva"}};
  struct _minf minf {};
  minf.req_version = 2;
  minf.def_zone = 2;
  MsgOpenApi(&minf);
  HAREA area = MsgOpenArea(path.c_str(), MSGAREA_NORMAL, type);
  bool ok = area != nullptr;
  // A forced re-init keeps an earlier demo's area; its requests are there.
  const bool fresh = ok && MsgNumMsg(area) == 0;
  for (const Request& r : requests) {
    // An area that already holds messages is left alone and counts as success, since ok stays
    // true.
    if (!fresh) break;
    if (!ok) break;
    XMSG h{};
    h.attr = MSGPRIVATE;
    SetField(h.from, r.from);
    SetField(h.to, "KVX");
    // The robot expects the password as the subject and the keyword at the start of the text, as
    // the monthly information tells the points.
    SetField(h.subj, r.password);
    h.orig = r.orig;
    h.dest = {2, 240, 100, 0};
    h.date_written.date = MSGAPI_MKDATE(today.day, today.month, today.year);
    h.date_written.time = MSGAPI_MKTIME(today.hour, today.minute, today.second);
    h.date_arrived = h.date_written;
    static const unsigned char kText[] = "INFO\r";
    HMSG m = MsgOpenMsg(area, MOPEN_CREATE, 0);
    // Leaves out the literal's closing zero byte: "INFO\r" counts 5, not 6.
    const uint32_t len = sizeof kText - 1;
    // A message that cannot be created or written clears ok, which ends the loop at the next
    // request and makes the function return false.
    ok = m != nullptr && MsgWriteMsg(m, 0, &h, kText, len, len, 0, nullptr) == 0;
    if (m) MsgCloseMsg(m);
  }
  // Built before the area and the API are closed, so that msgapierr still belongs to the failed
  // call.
  if (!ok) *error = path + ": cannot write the demo requests (error " + std::to_string(msgapierr) + ")";
  if (area) MsgCloseArea(area);
  MsgCloseApi();
  return ok;
}

}  // namespace

// The records are written as they lie in memory, so the layout of _TNet is the file format:
// changing the struct changes the file. An empty list gives a file with just the header.
bool WriteNetFile(const std::string& path, const TNetList& nets, std::string* error) {
  std::string bytes(kNetHeader, sizeof kNetHeader);
  for (const _TNet& n : nets) bytes.append(reinterpret_cast<const char*>(&n), sizeof n);
  return WriteAtomic(path, bytes, error);
}

// Same scheme as WriteNetFile, with the keyword header and the memory image of _TKeyword.
bool WriteKeywordFile(const std::string& path, const std::vector<_TKeyword>& keywords,
                      std::string* error) {
  std::string bytes(kKeyHeader, sizeof kKeyHeader);
  for (const _TKeyword& k : keywords) bytes.append(reinterpret_cast<const char*>(&k), sizeof k);
  return WriteAtomic(path, bytes, error);
}

// The caller must set *error's target; it is written without a null check and holds the reason
// whenever false is returned.
bool CreateInstallation(const InitOptions& options, std::string* error) {
  std::error_code ec;
  fs::create_directories(options.dir, ec);
  if (ec) {
    *error = options.dir + ": " + ec.message();
    return false;
  }
  // Made absolute because the paths built from it are stored in the setup record and must hold
  // whatever directory a later program starts in.
  const std::string dir = fs::absolute(options.dir).lexically_normal().string();
  const std::string setup_path = InstallFile(dir, "setup.dat");
  // setup.dat alone decides whether an installation is already there.
  if (!options.force && fs::exists(setup_path)) {
    *error = setup_path + " exists already (use --force to replace the installation)";
    return false;
  }
  // Taken before anything but the directory itself is made. The object lives until the function
  // returns, so it spans all the writes below.
  RunningFlag flag;
  if (!flag.Acquire(dir, false, error)) return false;

  const LocalTime today = Now();
  auto setup = std::make_unique<_TGlobsetup>();
  // FillSetup relies on these zeros for every field it does not set.
  std::memset(setup.get(), 0, sizeof *setup);
  FillSetup(setup.get(), today, options.demo);
  // If both options are set, JAM wins over Squish.
  const uint16_t type = options.jam ? MSGTYPE_JAM : options.squish ? MSGTYPE_SQUISH : MSGTYPE_SDM;
  // For Squish and JAM this is a base name inside the netmail directory; for *.MSG it is the
  // directory itself.
  const std::string netmail = dir + (type != MSGTYPE_SDM ? "/netmail/netmail" : "/netmail");
  if (!SetPath(setup->db_path, dir + "/points.dat", error) ||
      !SetPath(setup->log_path, dir + "/kvx.log", error) ||
      !SetPath(setup->netmail_path, netmail, error)) {
    return false;
  }
  setup->netmail_is_msg = type == MSGTYPE_SDM ? 1 : 0;

  // The directory is needed for all three types, so it is made as for *.MSG first. The base, if
  // one is wanted, is created inside it further down.
  if (!CreateNetmailArea(dir + "/netmail", MSGTYPE_SDM, error)) return false;
  // Made by root in a directory of the service's user: given to that user
  // (the base's files then follow the directory's owner).
  if (!GivePathToOwnerOf(dir + "/netmail", dir)) {
    *error = dir + "/netmail: " + std::strerror(errno);
    return false;
  }
  if (type != MSGTYPE_SDM && !CreateNetmailArea(netmail, type, error)) return false;

  TNetList nets;
  std::vector<_TKeyword> keywords;
  TPointList points;
  if (options.demo) {
    fs::create_directories(dir + "/templates", ec);
    if (!ec && !GivePathToOwnerOf(dir + "/templates", dir))
      ec = std::error_code(errno, std::generic_category());
    if (ec) {
      *error = dir + "/templates: " + ec.message();
      return false;
    }
    std::string info_template;
    for (const TemplateFile& t : kTemplates) {
      const std::string path = dir + "/templates/" + t.name;
      if (!WriteAtomic(path, Utf8ToCp850(t.text), error)) return false;
      // The one template with entry -1 has no slot in the setup. Its path is kept for the INFO
      // keyword record below.
      if (t.entry >= 0) {
        if (!SetPath(setup->templates[t.entry], path, error)) return false;
      } else {
        info_template = path;
      }
    }

    auto uplink = std::make_unique<_TNet>();
    std::memset(uplink.get(), 0, sizeof *uplink);
    Set(uplink->uplink, "2:240/1");
    Set(uplink->downlink_mask, "2:240/???");
    uplink->kind = 4;
    // release() hands the record over to the list; until then the unique_ptr frees it on an early
    // return.
    nets.PushBack(uplink.release());

    _TKeyword info{};
    Set(info.keyword, "INFO");
    if (!SetPath(info.file, info_template, error)) return false;
    info.action = 1;
    keywords.push_back(info);

    // Written front to back, so the file holds kDemoPoints in this order.
    for (const DemoPoint& d : kDemoPoints) {
      auto p = std::make_unique<_TPointstruct>();
      std::memset(p.get(), 0, sizeof *p);
      Set(p->firstname, d.firstname);
      Set(p->name, d.name);
      Set(p->mailaka, d.aka);
      // The address is held twice, as text in mailaka and parsed in akas[0]. Both come from d.aka
      // and have to stay equal.
      ParseNNN(d.aka, &p->akas[0], 0);
      Set(p->fee, d.fee);
      Set(p->account, d.account);
      Set(p->pwmail, d.pwmail);
      Set(p->pwfile, d.pwfile);
      Set(p->city, "Musterstadt");
      // Split for the same reason as in the templates: the e would extend the hex escape.
      Set(p->street, "Hauptstra\xC3\x9F" "e 1");
      p->fee_due = d.fee_due ? 1 : 0;
      p->status = d.status;
      p->want_monthinfo = d.monthinfo ? 1 : 0;
      p->want_birthday = 1;
      if (d.birthday_today) {
        // Day and month are today's, so the birthday letter has a recipient on the day the demo is
        // made.
        p->born = _CDATE{static_cast<uint8_t>(today.day), static_cast<uint8_t>(today.month), 80};
      } else {
        p->born = _CDATE{3, 3, 75};
      }
      p->created = _CDATE{1, 1, 2020};
      p->nl_flag = 4;
      points.PushBack(p.release());
    }
  }

  // Needs the area created above. Coming before the data files, a failure here leaves those of an
  // earlier installation untouched.
  if (options.demo && !WriteDemoRequests(netmail, type, today, error)) return false;
  if (!WriteSetupFile(setup_path, *setup, error)) return false;
  // Without demo the lists are empty, and the net and keyword files consist of their headers
  // alone.
  if (!WriteNetFile(InstallFile(dir, "setup.net"), nets, error)) return false;
  if (!WriteKeywordFile(InstallFile(dir, "setup.key"), keywords, error)) return false;
  return WritePointFile(dir + "/points.dat", 0, points, error);
}

}  // namespace kvx

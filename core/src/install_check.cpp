#include "kvx_install_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string_view>

#include "kvx_address.h"
#include "kvx_lists.h"
#include "kvx_netmail_area.h"
#include "kvx_platform.h"
#include "kvx_templates.h"
#include "kvx_text.h"
#include "kvxsub.h"
#include "msgapi.h"

namespace kvx {
namespace {

namespace fs = std::filesystem;

constexpr int32_t kUplinkEntry = 4;
constexpr int32_t kKeywordLetter = 1;
constexpr int32_t kKeywordProgram = 3;

class Findings {
 public:
  void Add(std::string problem, std::string advice) {
    list_.push_back({std::move(problem), std::move(advice)});
  }
  std::vector<InstallProblem> Take() { return std::move(list_); }

 private:
  std::vector<InstallProblem> list_;
};

bool Exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

bool IsDir(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

std::string Parent(const std::string& path) {
  const fs::path parent = fs::path(path).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

// The directory of an installation that holds `path`, when it is another one
// than `dir`: a setup copied from a demo keeps naming the demo's files.
std::string OtherInstallation(const std::string& dir, const std::string& path) {
  std::error_code ec;
  const fs::path own = fs::weakly_canonical(dir, ec);
  for (fs::path p = fs::path(path).parent_path(); !p.empty() && p != p.root_path();
       p = p.parent_path()) {
    if (!Exists((p / "setup.dat").string())) continue;
    if (fs::weakly_canonical(p, ec) == own) return {};
    return p.string();
  }
  return {};
}

// A path of the setup: absolute, and not inside another installation.
bool PathIsSound(Findings* f, const std::string& dir, const std::string& field,
                 const std::string& path) {
  if (path.empty()) {
    f->Add(field + " is empty", "set it: kvx setup set " + field + "=PATH");
    return false;
  }
  if (path[0] != '/') {
    f->Add(field + " is the relative path \"" + path +
               "\": it depends on the directory kvx_com is started in",
           "give the absolute path: kvx setup set " + field + "=/...");
    return false;
  }
  const std::string other = OtherInstallation(dir, path);
  if (!other.empty()) {
    f->Add(field + " (" + path + ") lies in another installation, " + other,
           "point it at this installation's file: kvx setup set " + field + "=" + dir + "/" +
               fs::path(path).filename().string());
  }
  return true;
}

void CheckFilePath(Findings* f, const std::string& dir, const std::string& field,
                   const std::string& path, bool writable) {
  if (!PathIsSound(f, dir, field, path)) return;
  if (!Exists(path)) {
    f->Add(field + ": " + path + " does not exist",
           "create it, or set the right path: kvx setup set " + field + "=PATH");
    return;
  }
  if (access(path.c_str(), R_OK) != 0)
    f->Add(field + ": " + path + " cannot be read by this user",
           "give the user that runs kvx_com read access (chown/chmod)");
  if (writable && (access(path.c_str(), W_OK) != 0 || access(Parent(path).c_str(), W_OK) != 0))
    f->Add(field + ": " + path + " or its directory cannot be written by this user",
           "kvx_com saves it by writing beside it and renaming: give write access to both");
}

void CheckSetupPaths(Findings* f, const InstallationData& d) {
  if (access(d.dir.c_str(), W_OK) != 0)
    f->Add("the installation directory " + d.dir + " cannot be written by this user",
           "run kvx and kvx_com as the owner of the installation (the service runs as korvex)");
  CheckFilePath(f, d.dir, "db_path", FieldString(d.setup.db_path), true);
  if (d.setup.log_on) {
    const std::string log = FieldString(d.setup.log_path);
    if (PathIsSound(f, d.dir, "log_path", log)) {
      const std::string target = Exists(log) ? log : Parent(log);
      if (!IsDir(Parent(log)))
        f->Add("log_path: the directory of " + log + " does not exist",
               "create it, or set another log_path");
      else if (access(target.c_str(), W_OK) != 0)
        f->Add("log_path: " + log + " cannot be written by this user",
               "give the user that runs kvx_com write access to the log");
    }
  }
}

// The netmail area's files as the setup names them; opened and locked the
// way kvx_com opens it.
void CheckNetmailArea(Findings* f, const InstallationData& d, const InstallCheckOptions& o) {
  const std::string path = FieldString(d.setup.netmail_path);
  const uint16_t type = NetmailAreaType(d.setup.netmail_is_msg != 0, path);
  const std::string kind = AreaTypeName(type);
  const std::string field = "netmail_path";
  if (!PathIsSound(f, d.dir, field, path)) return;
  const std::string probe = type == MSGTYPE_SDM ? path : path + ".sqd";
  if (type == MSGTYPE_SDM ? !IsDir(path) : (type == MSGTYPE_SQUISH && !Exists(probe))) {
    f->Add("the netmail area (" + kind + ") " + path + " does not exist",
           "set netmail_path (and netmail_is_msg) to the netmail area that your tosser and "
           "mailer use: kvx setup set netmail_path=... netmail_is_msg=" +
               std::string(type == MSGTYPE_SDM ? "yes" : "no"));
    return;
  }
  const std::string area_dir = type == MSGTYPE_SDM ? path : Parent(path);
  if (access(area_dir.c_str(), R_OK | W_OK | X_OK) != 0) {
    f->Add("the netmail area (" + kind + ") " + path + " cannot be written by this user",
           "give the user that runs kvx_com write access (the tosser's group, for example)");
    return;
  }
  if (!o.open_netmail_area) return;
  _TGlobsetup setup = d.setup;
  struct _minf minf {};
  minf.req_version = 2;
  minf.def_zone = static_cast<uint16_t>(dll_GetDefaultZone(&setup));
  if (MsgOpenApi(&minf) != 0) {
    f->Add("the message base cannot be started", "report this as a fault");
    return;
  }
  HAREA area = MsgOpenArea(path.c_str(), MSGAREA_NORMAL, type);
  if (area == nullptr) {
    f->Add("the netmail area (" + kind + ") " + path + " cannot be opened (" +
               MsgStrError(msgapierr) + ")",
           "look at it with kvx area check; is netmail_is_msg right for it?");
  } else {
    if (MsgLock(area) != 0)
      f->Add("the netmail area (" + kind + ") " + path + " cannot be locked (" +
                 MsgStrError(msgapierr) + ")",
             "another program holds it; try again when the tosser is done");
    else
      MsgUnlock(area);
    MsgCloseArea(area);
  }
  MsgCloseApi();
}

// A template file: present, readable, and what the template check says.
void CheckTemplateFile(Findings* f, const InstallationData& d, const std::string& field,
                       const std::string& path) {
  if (!PathIsSound(f, d.dir, field, path)) return;
  std::string bytes;
  if (!Exists(path)) {
    f->Add(field + ": the template " + path + " does not exist",
           "copy one (share/korvex/templates) or set the right path: kvx setup set " + field +
               "=PATH");
    return;
  }
  if (!ReadFileBytes(path, &bytes)) {
    f->Add(field + ": the template " + path + " cannot be read", "give read access to it");
    return;
  }
  for (const TemplateIssue& issue : CheckTemplate(bytes)) {
    f->Add(field + ": " + path + ":" + std::to_string(issue.line) + ":" +
               std::to_string(issue.column) + ": " + issue.message,
           "edit it with kvx template edit (kvx template check shows it again)");
  }
}

void CheckTemplates(Findings* f, const InstallationData& d) {
  static const struct {
    int entry;
    const char* field;
  } kTemplates[] = {{kTplReminder1, "template_reminder1"}, {kTplReminder2, "template_reminder2"},
                    {kTplMonthInfo, "template_monthinfo"}, {kTplPassive, "template_passive"},
                    {kTplBirthday, "template_birthday"},   {kTplSysopInfo, "template_sysopinfo"}};
  for (const auto& t : kTemplates) {
    const std::string path = FieldString(d.setup.templates[t.entry]);
    if (!path.empty()) CheckTemplateFile(f, d, t.field, path);
  }
}

// Days of the month: a job on a fixed day does not run in a month without
// it; a dunning day is "from that day on" and misses months that end before.
void CheckDays(Findings* f, const _TGlobsetup& s) {
  struct Day {
    const char* field;
    int64_t day;
    bool from_on;
  };
  const Day days[] = {{"monthinfo_day", s.monthinfo_day, false},
                      {"sysopinfo_day", s.sysopinfo_day, false},
                      {"dun1_day", s.dun1_day, true},
                      {"dun2_day", s.dun2_day, true},
                      {"passive_day", s.passive_day, true}};
  for (const Day& d : days) {
    const std::string name = d.field;
    if (d.day < 0 || d.day > 31) {
      f->Add(name + "=" + std::to_string(d.day) + " is no day of a month: the job never runs",
             "set a day from 1 to 28: kvx setup set " + name + "=1");
    } else if (d.day > 28) {
      f->Add(name + "=" + std::to_string(d.day) + (d.from_on ? ": no reminder step" : ": nothing") +
                 " in months with fewer days (February" + (d.day == 31 ? ", April, June, ..." : "") +
                 ")",
             "set a day from 1 to 28: kvx setup set " + name + "=28");
    }
  }
}

std::string PointName(const _TPointstruct& p) {
  std::string n = FieldString(p.firstname);
  if (!FieldText(p.name).empty()) n += " " + FieldString(p.name);
  return n;
}

void CheckPoints(Findings* f, const InstallationData& d) {
  TNetList nets;
  for (const _TNet& n : d.nets) nets.PushBack(new _TNet(n));
  for (const _TPointstruct& p : d.points) {
    if (FieldText(p.firstname).empty() || FieldText(p.mailaka).empty()) continue;  // incomplete
    const std::string who = "point " + PointName(p) + " (" + FieldString(p.mailaka) + ")";
    _netaddr mail{};
    ParseNNN(FieldString(p.mailaka).c_str(), &mail, 0);
    if (mail.zone == 0) {
      f->Add(who + ": the mail address is no FidoNet address",
             "kvx points set ... mailaka=ZONE:NET/NODE.POINT");
      continue;
    }
    if (p.akas[0].zone == 0) {
      f->Add(who + ": no address in its address list (akas); the robots cannot be asked for it",
             "kvx points set " + FieldString(p.mailaka) + " akas=" + FieldString(p.mailaka));
      continue;
    }
    for (size_t i = 0; i < sizeof p.akas / sizeof p.akas[0] && p.akas[i].zone != 0; ++i) {
      const _netaddr& a = p.akas[i];
      if (a.point != 0) continue;  // a point's uplink is its boss node
      if (dll_SearchUplink(a, &nets).zone != 0) continue;
      char text[32];
      std::snprintf(text, sizeof text, "%u:%u/%u", a.zone, a.net, a.node);
      f->Add(who + ": no uplink entry covers " + text +
                 "; switching it passive would fail (result 50)",
             "add an uplink entry whose downlink_mask matches it to \"networks\" "
             "(kvx export, edit, kvx import)");
    }
  }
}

void CheckKeywords(Findings* f, const InstallationData& d) {
  for (const _TKeyword& k : d.keywords) {
    const std::string field = "keyword \"" + FieldString(k.keyword) + "\"";
    const std::string file = FieldString(k.file);
    if (k.action == kKeywordLetter) {
      CheckTemplateFile(f, d, field, file);
    } else if (k.action == kKeywordProgram) {
      if (!PathIsSound(f, d.dir, field, file)) continue;
      if (access(file.c_str(), X_OK) != 0 || IsDir(file))
        f->Add(field + ": the program " + file + " does not exist or cannot be run",
               "install it, make it executable, or change the keyword (kvx export/import)");
    } else {
      f->Add(field + " has the action " + std::to_string(k.action) +
                 ", which does nothing (1 sends a letter, 3 starts a program)",
             "set action 1 or 3 (kvx export, edit, kvx import)");
    }
  }
}

// Files that hold robot passwords or money must not be readable by everyone.
void CheckModes(Findings* f, const InstallationData& d) {
  const std::string files[] = {InstallFile(d.dir, "setup.dat"), InstallFile(d.dir, "setup.net"),
                               InstallFile(d.dir, "setup.key"), FieldString(d.setup.db_path),
                               InstallFile(d.dir, "journal.db")};
  for (const std::string& path : files) {
    struct stat st {};
    if (path.empty() || stat(path.c_str(), &st) != 0) continue;
    if ((st.st_mode & (S_IROTH | S_IWOTH)) == 0) continue;
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    f->Add(path + " has mode " + mode +
               ": every user of the machine can read it (robot passwords, accounts)",
           "chmod o-rwx " + path);
  }
}

}  // namespace

std::vector<InstallProblem> CheckInstallation(const InstallationData& data,
                                              const InstallCheckOptions& options) {
  Findings f;
  CheckSetupPaths(&f, data);
  CheckNetmailArea(&f, data, options);
  CheckTemplates(&f, data);
  CheckDays(&f, data.setup);
  CheckPoints(&f, data);
  CheckKeywords(&f, data);
  CheckModes(&f, data);
  return f.Take();
}

}  // namespace kvx

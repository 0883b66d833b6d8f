/*
 * Examines a loaded installation and returns a list of problems, each with advice on how to cure
 * it. CheckInstallation runs the separate checks in a fixed order, and they share one Findings
 * list to which they append. A check gives up early where its further tests would make no sense,
 * but that does not stop the checks after it. The path checks go through PathIsSound first and
 * look at the file system only when it agrees. Some tests ask what the current user may do, while
 * the netmail area is also judged for the installation's owner, worked out from the mode bits.
 */
#include "kvx_install_check.h"

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "kvx_address.h"
#include "kvx_clock_check.h"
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
// The node's address that kvx init writes, an example.
constexpr char kExampleAddress[] = "2:240/100";
// The two keyword actions that do something. CheckKeywords chooses its test by them, and its
// message repeats the numbers 1 and 3 as text, so change both together.
constexpr int32_t kKeywordLetter = 1;
constexpr int32_t kKeywordProgram = 3;

// Keeps the problems in the order in which the checks add them. Take moves the list out, so it
// belongs at the very end.
class Findings {
 public:
  void Add(std::string problem, std::string advice) {
    list_.push_back({std::move(problem), std::move(advice)});
  }
  std::vector<InstallProblem> Take() { return std::move(list_); }

 private:
  std::vector<InstallProblem> list_;
};

// The error_code form does not throw. A path that cannot be examined, for example below a
// directory without search permission, therefore counts as not existing.
bool Exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

bool IsDir(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// A bare file name has an empty parent path; "." stands in for it, so that access and stat get a
// usable directory.
std::string Parent(const std::string& path) {
  const fs::path parent = fs::path(path).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

// The directory of an installation that holds `path`, when it is another one
// than `dir`: a setup copied from a demo keeps naming the demo's files.
std::string OtherInstallation(const std::string& dir, const std::string& path) {
  std::error_code ec;
  // Both sides are made canonical before they are compared, so that a symbolic link or a ".." in
  // the path does not make this installation look like another one.
  const fs::path own = fs::weakly_canonical(dir, ec);
  // Climbs from the file's directory towards the root, which itself is not tested. The nearest
  // directory with a setup.dat decides: for /srv/demo/data/points.db, /srv/demo/data is tried
  // first, then /srv/demo.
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
  // The emptiness test must come first, because the next one reads path[0]. At most one problem is
  // added per path, and false tells the caller to skip its own tests.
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
    // The advice keeps the file's name and changes only the directory: /srv/demo/points.db becomes
    // points.db under this installation's directory.
    f->Add(field + " (" + path + ") lies in another installation, " + other,
           "point it at this installation's file: kvx setup set " + field + "=" + dir + "/" +
               fs::path(path).filename().string());
  }
  return true;
}

void CheckFilePath(Findings* f, const std::string& dir, const std::string& field,
                   const std::string& path, bool writable) {
  if (!PathIsSound(f, dir, field, path)) return;
  // A missing file ends the check here, otherwise the access tests below would report the same
  // cause again.
  if (!Exists(path)) {
    f->Add(field + ": " + path + " does not exist",
           "create it, or set the right path: kvx setup set " + field + "=PATH");
    return;
  }
  if (access(path.c_str(), R_OK) != 0)
    f->Add(field + ": " + path + " cannot be read by this user",
           "give the user that runs kvx_com read access (chown/chmod)");
  // The directory counts as well as the file: renaming a new file over the old one changes the
  // directory, so write access to the file alone is not enough. access answers for the real user
  // of this process.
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
      // A log that does not exist yet is fine as long as it can be created, so its directory is
      // tested for write access instead.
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

// The user that runs kvx_com: the owner of the installation (the service's
// user), with the groups the system gives it.
struct ServiceUser {
  uid_t uid = 0;
  std::string name;
  // Includes the primary group from the passwd entry. Stays empty when the user has no such entry,
  // and then Rights can only go by owner or others.
  std::vector<gid_t> groups;
};

// Falls back to the number when the system knows no name. The result is a copy, because getpwuid
// may reuse its buffer at the next call.
std::string UserName(uid_t uid) {
  const passwd* pw = getpwuid(uid);
  return pw != nullptr ? pw->pw_name : std::to_string(uid);
}

std::string GroupName(gid_t gid) {
  const group* gr = getgrgid(gid);
  return gr != nullptr ? gr->gr_name : std::to_string(gid);
}

ServiceUser ServiceUserOf(const std::string& dir) {
  ServiceUser u;
  struct stat st {};
  // When the directory cannot be examined, the effective user of this process is taken instead.
  u.uid = stat(dir.c_str(), &st) == 0 ? st.st_uid : geteuid();
  u.name = UserName(u.uid);
  const passwd* pw = getpwuid(u.uid);
  if (pw == nullptr) return u;
  // On input count is the room in the vector, on output the number of groups.
  int count = 64;
  u.groups.resize(static_cast<size_t>(count));
  // A negative result means that 64 entries were too few; count then holds the number needed, and
  // the second call gets a vector of that size.
  if (getgrouplist(pw->pw_name, pw->pw_gid, u.groups.data(), &count) < 0) {
    u.groups.resize(static_cast<size_t>(count));
    getgrouplist(pw->pw_name, pw->pw_gid, u.groups.data(), &count);
  }
  // Cuts off the unused entries. They are zero, and group 0 is a real group: left in, they would
  // give the user rights that it does not have.
  u.groups.resize(static_cast<size_t>(std::max(count, 0)));
  return u;
}

// The permission bits (4 read, 2 write, 1 search/run) that `u` has on a
// file, as the kernel decides: owner, else group, else the others.
int Rights(const ServiceUser& u, const struct stat& st) {
  if (u.uid == 0) return 7;
  // The first class that fits decides, even if a later one would allow more. With mode 0640 the
  // owner gets 6, a group member 4 and anyone else 0; with mode 0060 the owner gets 0 although the
  // group may read and write.
  if (st.st_uid == u.uid) return (st.st_mode >> 6) & 7;
  if (std::find(u.groups.begin(), u.groups.end(), st.st_gid) != u.groups.end())
    return (st.st_mode >> 3) & 7;
  return st.st_mode & 7;
}

std::string OwnerText(const struct stat& st) {
  char mode[8];
  // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky:
  // 0100640 is shown as "0640".
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return "owner " + UserName(st.st_uid) + ", group " + GroupName(st.st_gid) + ", mode " + mode;
}

// The netmail area as the service's user meets it: the directory it may
// search, read and write, and every file of the area it may read and write.
// Names the owner, group and mode in the way. False when something is.
bool CheckAreaRights(Findings* f, const InstallationData& d, const std::string& path,
                     uint16_t type) {
  const ServiceUser user = ServiceUserOf(d.dir);
  const std::string who = user.name + " (the owner of " + d.dir + ", who runs kvx_com)";
  // An SDM area is itself a directory with one file per message. For the other types the path is a
  // base name to which extensions are added, so the directory is its parent.
  const std::string area_dir = type == MSGTYPE_SDM ? path : Parent(path);
  struct stat st {};
  // Without the directory's data there is nothing to judge, so no problem is added and the caller
  // goes on.
  if (stat(area_dir.c_str(), &st) != 0) return true;
  if ((Rights(user, st) & 7) != 7) {
    f->Add("the netmail area's directory " + area_dir + " (" + OwnerText(st) +
               ") cannot be searched, read and written by " + who,
           "add " + user.name + " to the tosser's group (usermod -aG " + GroupName(st.st_gid) +
               " " + user.name + ") and give the group access: chmod g+rwx " + area_dir);
    return false;
  }
  std::vector<std::string> files;
  if (type == MSGTYPE_SDM) {
    if (DIR* dh = opendir(path.c_str())) {
      while (const dirent* e = readdir(dh)) {
        const std::string name = e->d_name;
        // Takes .msg in upper or lower case; the length test comes first so that the pointer does
        // not start before the name, and it leaves out a file called just ".msg".
        if (name.size() > 4 && strcasecmp(name.c_str() + name.size() - 4, ".msg") == 0)
          files.push_back(path + "/" + name);
      }
      closedir(dh);
    }
    // readdir gives no fixed order. Sorting makes the message name the same first file on each
    // run.
    std::sort(files.begin(), files.end());
  } else {
    // The files of both Squish and JAM are listed whatever the type is; those that do not exist
    // are passed over by the stat below.
    const char* const exts[] = {".sqd", ".sqi", ".sql", ".jhr", ".jdt", ".jdx", ".jlr"};
    for (const char* ext : exts) files.push_back(path + ext);
  }
  std::vector<std::string> blocked;
  std::string first;
  for (const std::string& file : files) {
    if (stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Read and write together are 4 + 2 = 6; the run bit does not matter for a file.
    if ((Rights(user, st) & 6) == 6) continue;
    // Holds the owner and mode of blocked[0], the one file that the message names. With three
    // blocked files the text reads "FILE and 2 more".
    if (blocked.empty()) first = OwnerText(st);
    blocked.push_back(file);
  }
  if (blocked.empty()) return true;
  std::string names = blocked[0];
  if (blocked.size() > 1) names += " and " + std::to_string(blocked.size() - 1) + " more";
  f->Add("the netmail area's file " + names + " (" + first + ") cannot be read and written by " +
             who + ": its requests cannot be marked, its letters not be sent",
         "let the tosser's group read and write the area (chmod g+rw FILES, and the tosser's "
         "umask 0007 for new ones) with " + user.name + " in that group");
  return false;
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
  // An SDM area needs its directory and a Squish area its .sqd file. Any other type passes here
  // and is judged by the tests that follow.
  if (type == MSGTYPE_SDM ? !IsDir(path) : (type == MSGTYPE_SQUISH && !Exists(probe))) {
    f->Add("the netmail area (" + kind + ") " + path + " does not exist",
           "set netmail_path (and netmail_is_msg) to the netmail area that your tosser and "
           "mailer use: kvx setup set netmail_path=... netmail_is_msg=" +
               std::string(type == MSGTYPE_SDM ? "yes" : "no"));
    return;
  }
  const std::string area_dir = type == MSGTYPE_SDM ? path : Parent(path);
  // This asks about the user running the check, CheckAreaRights below about the owner of the
  // installation. Both must pass before the area is opened.
  if (access(area_dir.c_str(), R_OK | W_OK | X_OK) != 0) {
    f->Add("the netmail area (" + kind + ") " + path + " cannot be written by this user",
           "give the user that runs kvx_com write access (the tosser's group, for example)");
    return;
  }
  if (!CheckAreaRights(f, d, path, type)) return;
  // Callers can do without the opening and locking; the tests up to here only look at files and
  // rights.
  if (!o.open_netmail_area) return;
  // dll_GetDefaultZone gets a pointer to a copy, since the installation data is const here.
  _TGlobsetup setup = d.setup;
  struct _minf minf {};
  minf.req_version = 2;
  minf.def_zone = static_cast<uint16_t>(dll_GetDefaultZone(&setup));
  // The message API must be started before an area is opened. Once this has succeeded, each path
  // below runs on to MsgCloseApi.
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
    // The lock is only a trial to see whether another program holds the area, and is given back at
    // once. The area is closed before the API.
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
  // Each issue becomes a problem of its own, in the form FIELD: PATH:LINE:COLUMN: MESSAGE.
  for (const TemplateIssue& issue : CheckTemplate(bytes)) {
    f->Add(field + ": " + path + ":" + std::to_string(issue.line) + ":" +
               std::to_string(issue.column) + ": " + issue.message,
           "edit it with kvx template edit (kvx template check shows it again)");
  }
}

// Who the node is: letters carry the sysop's name and the node's address.
void CheckNode(Findings* f, const InstallationData& d) {
  const _TGlobsetup& s = d.setup;
  // Either part of the name is enough; the problem is reported only when both are empty.
  if (FieldText(s.firstname).empty() && FieldText(s.name).empty())
    f->Add("no sysop name (firstname, name): the letters are signed with an empty name",
           "kvx setup set firstname=FIRST name=LAST");
  _netaddr node{};
  const std::string aka = FieldString(s.mailaka);
  ParseNNN(aka.c_str(), &node, 0);
  // node starts as all zeros, and a zone of 0 is taken to mean that mailaka gave no address.
  if (node.zone == 0) {
    f->Add("no node address (mailaka): the letters have no sender address",
           "kvx setup set mailaka=ZONE:NET/NODE");
  } else if (aka == kExampleAddress && FieldText(s.firstname).empty() &&
             FieldText(s.name).empty()) {
    // Left as kvx init wrote it: nobody has set the node up yet.
    f->Add(std::string("mailaka is ") + kExampleAddress +
               ", the example address that kvx init writes: the letters go out as that node",
           "kvx setup set mailaka=ZONE:NET/NODE (your node's address)");
  }
  // The uplink test below needs an address to look for, and its absence has been reported already.
  if (node.zone == 0) return;
  // The passive switching asks the uplinks' robots: the node's own address
  // needs an uplink entry when it has points.
  bool has_points = false;
  // Only points with both a first name and a mail address count, the same condition by which
  // CheckPoints skips incomplete entries.
  for (const _TPointstruct& p : d.points)
    has_points = has_points || (!FieldText(p.firstname).empty() && !FieldText(p.mailaka).empty());
  if (!has_points) return;
  TNetList nets;
  for (const _TNet& n : d.nets) nets.PushBack(new _TNet(n));
  // The point number is set to 0, so the search is for the node itself.
  const _netaddr boss{node.zone, node.net, node.node, 0};
  if (dll_SearchUplink(boss, &nets).zone == 0) {
    char text[32];
    std::snprintf(text, sizeof text, "%u:%u/%u", node.zone, node.net, node.node);
    f->Add(std::string("no uplink entry covers the node's address ") + text +
               ": a point switched passive cannot be reported to the uplinks' robots",
           "add {\"uplink\": \"ZONE:NET/NODE\", \"downlink_mask\": \"" + std::string(text) +
               "\", \"kind\": 4} to \"networks\" (kvx export, edit, kvx import)");
  }
}

// A letter that is switched on by its day (or, for the birthday greeting, by
// a point that wants one) needs its template; and a node with every day 0
// sends no letter of its own at all.
void CheckLetters(Findings* f, const InstallationData& d) {
  const _TGlobsetup& s = d.setup;
  bool birthday = false;
  for (const _TPointstruct& p : d.points) birthday = birthday || p.want_birthday != 0;
  // One row per letter: whether it is switched on, its place in the setup's templates, the field's
  // name and the reason shown to the user. A new letter needs a row here and one in
  // CheckTemplates.
  const struct {
    bool on;
    int entry;
    const char* field;
    const char* why;
  } letters[] = {
      {s.dun1_day != 0, kTplReminder1, "template_reminder1", "dun1_day is set"},
      {s.dun2_day != 0, kTplReminder2, "template_reminder2", "dun2_day is set"},
      {s.passive_day != 0, kTplPassive, "template_passive", "passive_day is set"},
      {s.monthinfo_day != 0, kTplMonthInfo, "template_monthinfo", "monthinfo_day is set"},
      {s.sysopinfo_day != 0, kTplSysopInfo, "template_sysopinfo", "sysopinfo_day is set"},
      {birthday, kTplBirthday, "template_birthday", "points want a birthday greeting"},
  };
  for (const auto& l : letters) {
    // Only empty paths matter here. Whether a path that is set leads to a good file is the task of
    // CheckTemplates.
    if (!l.on || !FieldText(s.templates[l.entry]).empty()) continue;
    f->Add(std::string(l.field) + " is empty although " + l.why + ": that letter is never written",
           std::string("copy a template (/usr/share/korvex/templates) and set it: kvx setup set ") +
               l.field + "=PATH");
  }
  // The birthday greeting hangs on the points and not on a day, so it plays no part in this test.
  if (s.dun1_day == 0 && s.dun2_day == 0 && s.passive_day == 0 && s.monthinfo_day == 0 &&
      s.sysopinfo_day == 0)
    f->Add("every day is 0 (monthinfo_day, sysopinfo_day, dun1_day, dun2_day, passive_day): the "
           "daily run sends no monthly letter and no reminder",
           "kvx setup set monthinfo_day=1 sysopinfo_day=1 dun1_day=10 dun2_day=20 passive_day=28");
}

// The clock against what the daily run recorded: a run at a date before the
// last run, or before the month of the last fee deduction, does nothing.
void CheckClock(Findings* f, const _TGlobsetup& s) {
  const LocalTime now = Now();
  LocalTime at{};
  // Besides the state this fills in `at`, the recorded date that the clock is behind.
  const ClockState state = CheckClockAgainstSetup(s, now, &at);
  if (state == ClockState::kFine) return;
  char text[200];
  // For the last run the full date is shown, for the fee deduction only year and month, since that
  // comparison is by month.
  if (state == ClockState::kBeforeLastRun)
    std::snprintf(text, sizeof text,
                  "the clock (%04d-%02d-%02d) stands before the last run of kvx_com "
                  "(%04d-%02d-%02d): kvx_com does nothing and ends with exit code 7",
                  now.year, now.month, now.day, at.year, at.month, at.day);
  else
    std::snprintf(text, sizeof text,
                  "the clock (%04d-%02d-%02d) stands before the month of the last fee deduction "
                  "(%04d-%02d): kvx_com does nothing and ends with exit code 7",
                  now.year, now.month, now.day, at.year, at.month);
  f->Add(text, "set the clock right (timedatectl, an NTP service); nothing needs undoing");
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
    // An unset template is no problem in itself; CheckLetters reports it if its letter is switched
    // on. A template that is set is checked even while its letter is off.
    if (!path.empty()) CheckTemplateFile(f, d, t.field, path);
  }
}

// Days of the month: a job on a fixed day does not run in a month without
// it; a dunning day is "from that day on" and misses months that end before.
void CheckDays(Findings* f, const _TGlobsetup& s) {
  struct Day {
    const char* field;
    int64_t day;
    // Changes only the wording of the message: "no reminder step" for a dunning day, "nothing" for
    // a fixed day.
    bool from_on;
  };
  const Day days[] = {{"monthinfo_day", s.monthinfo_day, false},
                      {"sysopinfo_day", s.sysopinfo_day, false},
                      {"dun1_day", s.dun1_day, true},
                      {"dun2_day", s.dun2_day, true},
                      {"passive_day", s.passive_day, true}};
  for (const Day& d : days) {
    const std::string name = d.field;
    // A day of 0 means switched off; it passes this test and the next one without a message.
    if (d.day < 0 || d.day > 31) {
      f->Add(name + "=" + std::to_string(d.day) + " is no day of a month: the job never runs",
             "set a day from 1 to 28: kvx setup set " + name + "=1");
    } else if (d.day > 28) {
      // February is named for 29, 30 and 31, the months of 30 days only for 31. dun1_day=31 gives
      // "no reminder step in months with fewer days (February, April, June, ...)", dun1_day=30
      // names February alone.
      f->Add(name + "=" + std::to_string(d.day) + (d.from_on ? ": no reminder step" : ": nothing") +
                 " in months with fewer days (February" + (d.day == 31 ? ", April, June, ..." : "") +
                 ")",
             "set a day from 1 to 28: kvx setup set " + name + "=28");
    }
  }
}

std::string PointName(const _TPointstruct& p) {
  std::string n = FieldString(p.firstname);
  // The blank is added only with a last name, so that a point with just a first name has none
  // trailing in the message.
  if (!FieldText(p.name).empty()) n += " " + FieldString(p.name);
  return n;
}

void CheckPoints(Findings* f, const InstallationData& d) {
  TNetList nets;
  // dll_SearchUplink takes a TNetList, so the networks are copied into one, once for all points.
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
    // The address list ends at the first entry with zone 0, so a zero in the first place means
    // that the list is empty.
    if (p.akas[0].zone == 0) {
      f->Add(who + ": no address in its address list (akas); the robots cannot be asked for it",
             "kvx points set " + FieldString(p.mailaka) + " akas=" + FieldString(p.mailaka));
      continue;
    }
    // Stops at the first zone 0 or at the end of the array, whichever comes first, since a full
    // list has no end mark. Of 2:240/100 and 2:240/100.7 only the first is looked up. Each address
    // without an uplink gives a problem of its own.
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
      // For a directory X_OK means that it may be searched, so access alone would accept one as a
      // program; IsDir rules that out.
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
    // Not every installation has all these files. A missing one, or an empty db_path, is passed
    // over here, as other checks deal with the paths.
    if (path.empty() || stat(path.c_str(), &st) != 0) continue;
    // Looks only at the bits for others: mode 0644 leaves 4 and is reported, mode 0640 leaves 0
    // and is not.
    if ((st.st_mode & (S_IROTH | S_IWOTH)) == 0) continue;
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    f->Add(path + " has mode " + mode +
               ": every user of the machine can read it (robot passwords, accounts)",
           "chmod o-rwx " + path);
  }
}

}  // namespace

// The order of the calls is the order of the problems in the result. An empty list means that no
// check found anything.
std::vector<InstallProblem> CheckInstallation(const InstallationData& data,
                                              const InstallCheckOptions& options) {
  Findings f;
  CheckSetupPaths(&f, data);
  CheckClock(&f, data.setup);
  CheckNode(&f, data);
  CheckNetmailArea(&f, data, options);
  CheckLetters(&f, data);
  CheckTemplates(&f, data);
  CheckDays(&f, data.setup);
  CheckPoints(&f, data);
  CheckKeywords(&f, data);
  CheckModes(&f, data);
  return f.Take();
}

}  // namespace kvx

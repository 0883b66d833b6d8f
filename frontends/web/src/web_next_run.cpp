// What the next run of kvx_com will do, for the overview and its own page.
//
// Working it out runs the daily jobs over every point, and the message base
// and the letter library keep state of their own for the whole process: the
// server leaves that work to a program of its own (`kvx web next-run`), in
// the background, and shows its last result for the installation as it is
// now, or that the result is being worked out. No request waits for it, and
// stopping the server ends it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "kvx_admin/journal_words.h"
#include "kvx_admin/preview.h"
#include "kvx_admin/templates.h"
#include "kvx_text.h"
#include "web_app.h"
#include "web_assets.h"

extern char** environ;

namespace kvx::web {
namespace {

using kainjow::mustache::mustache;

// A result older than this is worked out again (the netmail area's requests
// and the journal's letters are no part of the installation's picture).
constexpr int64_t kNextRunFresh = 60;

int64_t Seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The program's answer holds the page piece in every language, each after
// a line of this mark with its code (values in the pieces are escaped, so
// no piece holds one).
constexpr char kLanguageMark[] = "<!--kvx-next-run-language:";

// A daily job as the pages name it: its name (the word of kvx preview
// --job) in the page's language.
std::string JobWord(const std::string& job) {
  // TRANSLATORS: the names of the daily run's jobs.
  static const char* const kNames[] = {N_("reminders"), N_("birthdays"), N_("monthinfo"),
                                       N_("sysopinfo"), N_("requests")};
  for (const char* name : kNames) {
    if (job == name) return _(name);
  }
  return job;
}

std::string RenderResult(Data next_run) {
  Data top;
  top.set("_", TranslationLambda());
  top.set("next_run", std::move(next_run));
  mustache tmpl{std::string(FindAsset("next_run_result.mustache")->text())};
  return tmpl.render(top);
}

// The piece in every language of `languages`, each made by `make` while
// this thread speaks it.
std::map<std::string, std::string> RenderEach(const WebLanguages& languages,
                                              const std::function<Data()>& make) {
  std::map<std::string, std::string> pieces;
  for (const char* code : kLanguages) {
    PageLanguageScope speak(languages, code);
    pieces[code] = RenderResult(make());
  }
  return pieces;
}

// The pieces of the program's answer by language; an answer without marks
// is the piece of every language.
std::map<std::string, std::string> SplitByLanguage(const std::string& text) {
  std::map<std::string, std::string> pieces;
  const std::string mark = kLanguageMark;
  size_t at = text.find(mark);
  if (at == std::string::npos) {
    for (const char* code : kLanguages) pieces[code] = text;
    return pieces;
  }
  while (at != std::string::npos) {
    const size_t code_end = text.find("-->\n", at);
    if (code_end == std::string::npos) break;
    const std::string code = text.substr(at + mark.size(), code_end - at - mark.size());
    const size_t begin = code_end + 4;
    const size_t next = text.find(mark, begin);
    pieces[code] = text.substr(begin, next == std::string::npos ? std::string::npos : next - begin);
    at = next;
  }
  return pieces;
}

Data PreviewData(const RunPreview& run, const Store& store, const std::string& dir,
                 const std::string& template_dir) {
  Data n;
  char day[16];
  std::snprintf(day, sizeof day, "%04d-%02d-%02d", run.day.year, run.day.month, run.day.day);
  n.set("day", PageDate(day));
  n.set("full", run.full);
  std::string repeated;
  for (const std::string& job : run.repeated) {
    repeated += (repeated.empty() ? "" : ", ") + JobWord(job);
  }
  if (!repeated.empty()) n.set("repeated", repeated);  // a string is never false to a section
  Data changes{Data::type::list};
  for (size_t k = 0; k < run.changes.size(); ++k) {
    const JournalEvent& e = run.changes[k];
    Data row;
    row.set("point", e.point);
    row.set("point_q", UrlParam(e.point));
    row.set("name", Cp850ToUtf8(VisibleText(run.names[k], VisibleMode::kLine)));
    row.set("kind", JournalKindWord(e.kind));
    row.set("field", e.field);
    row.set("old", PageDate(Cp850ToUtf8(PreviewChangeValue(e, e.old_value))));
    row.set("new", PageDate(Cp850ToUtf8(PreviewChangeValue(e, e.new_value))));
    changes.push_back(row);
  }
  n.set("changes", changes);
  Data jobs{Data::type::list};
  size_t letters = 0;
  AreaViewOptions view = run.view;
  view.utf8 = true;
  std::string hidden;
  for (const TemplateRef& t : TemplatesOutside(store, dir, template_dir)) {
    hidden += (hidden.empty() ? "" : ", ") + Cp850ToUtf8(t.name);
  }
  if (!hidden.empty()) hidden = Format(_("the templates %s lie outside the installation"), hidden.c_str());
  for (const PreviewJob& j : run.jobs) {
    Data job;
    job.set("job", JobWord(j.job));
    job.set("count", std::to_string(j.letters.size()));
    Data programs{Data::type::list};
    for (const std::string& p : j.programs) {
      programs.push_back(Data(Cp850ToUtf8(VisibleText(p, VisibleMode::kLine))));
    }
    job.set("programs", programs);
    Data list{Data::type::list};
    // A letter of a template outside the installation would show that
    // file: then no letter's text is shown.
    for (const Message& m : j.letters) {
      const XMSG& x = m.entry.header;
      Data letter;
      letter.set("to", Cp850ToUtf8(VisibleText(FieldText(x.to), VisibleMode::kLine)));
      letter.set("dest", FullAddressText(x.dest));
      letter.set("subject", Cp850ToUtf8(VisibleText(FieldText(x.subj), VisibleMode::kLine)));
      if (hidden.empty()) {
        std::ostringstream text;
        PrintMessage(text, m, view);
        letter.set("text", text.str());
      } else {
        letter.set("text", Format(_("(not shown: %s; kvx preview shows it)"), hidden.c_str()));
      }
      list.push_back(letter);
    }
    letters += j.letters.size();
    job.set("letters", list);
    jobs.push_back(job);
  }
  n.set("jobs", jobs);
  n.set("letter_count", std::to_string(letters));
  return n;
}

}  // namespace

std::string NextRunHtml(const std::string& dir, const std::string& template_dir) {
  const WebLanguages languages;
  Installation installation(dir);
  std::string error;
  const std::shared_ptr<const Snapshot> snap = installation.Current(&error);
  RunPreview run;
  int code = kExitFailed;
  const bool known = snap && PreviewRunOn(dir, "", &run, &code, &error);
  std::string out;
  for (const auto& [language, piece] : RenderEach(languages, [&] {
         if (known) return PreviewData(run, snap->store, dir, template_dir);
         Data n;
         n.set("error", snap && code == kExitBusy
                            ? Format(_("not known while another program holds the installation: %s"),
                                     error.c_str())
                            : error);
         return n;
       })) {
    out += kLanguageMark + language + "-->\n" + piece;
  }
  return out;
}

WebApp::~WebApp() {
  {
    std::lock_guard<std::mutex> lock(next_run_mutex_);
    next_run_stop_ = true;
  }
  if (next_run_worker_.joinable()) next_run_worker_.join();
}

void WebApp::AddNextRun(const std::shared_ptr<const Snapshot>& snap, Data* d) {
  std::lock_guard<std::mutex> lock(next_run_mutex_);
  const bool have = next_run_.snap == snap && !next_run_.html.empty();
  if (have) {
    auto piece = next_run_.html.find(PageLanguage());
    d->set("next_run_html", piece != next_run_.html.end() ? piece->second
                                                          : next_run_.html.begin()->second);
  } else {
    d->set("next_run_pending", true);
  }
  if ((have && Seconds() - next_run_.made < kNextRunFresh) || next_run_.working || next_run_stop_) {
    return;
  }
  // The last worker has ended (it clears `working` as its last step).
  if (next_run_worker_.joinable()) next_run_worker_.join();
  next_run_.working = true;
  next_run_worker_ = std::thread([this, snap] {
    std::map<std::string, std::string> html = WorkOutNextRun();
    std::lock_guard<std::mutex> done(next_run_mutex_);
    next_run_.snap = snap;
    next_run_.made = Seconds();
    next_run_.html = std::move(html);
    next_run_.working = false;
  });
}

std::map<std::string, std::string> WebApp::WorkOutNextRun() {
  std::vector<std::string> args{next_run_program_, "--dir", dir_, "web"};
  if (!template_dir_.empty()) {
    args.push_back("--template-dir");
    args.push_back(template_dir_);
  }
  args.push_back("next-run");
  // `why`: a text of the catalog, or the program's own message.
  const auto failed = [this](const std::string& why) {
    return RenderEach(languages_, [&] {
      Data n;
      n.set("error", Format(_("not worked out: %s"), _(why.c_str())));
      return n;
    });
  };
  if (next_run_program_.empty()) return failed(N_("no program is set to work it out"));
  // Its scratch files go into a directory of this server's, removed after
  // it ended, also when it was killed.
  std::error_code ec;
  std::string scratch = (std::filesystem::temp_directory_path(ec) / "kvx-next-run.XXXXXX").string();
  if (ec || mkdtemp(scratch.data()) == nullptr) return failed(N_("no scratch directory"));
  struct RemoveScratch {
    std::string dir;
    ~RemoveScratch() {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  } remove_scratch{scratch};
  std::vector<std::string> env{"TMPDIR=" + scratch};
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "TMPDIR=", 7) != 0) env.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return failed(N_("no pipe"));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  // The server's own signals stay blocked in its threads; the program gets
  // them back.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, next_run_program_.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return failed(Format(_("%s cannot be started"), next_run_program_.c_str()));
  }
  std::string text;
  char buf[65536];
  bool stopped = false;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(next_run_mutex_);
      stopped = next_run_stop_;
    }
    if (stopped) break;
    struct pollfd p {out[0], POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  if (stopped) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (stopped) return {};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // The program's own message is its last line.
    while (!text.empty() && text.back() == '\n') text.pop_back();
    const size_t from = text.rfind('\n');
    return failed(text.empty() ? N_("the program failed")
                               : text.substr(from == std::string::npos ? 0 : from + 1));
  }
  return SplitByLanguage(text);
}

void WebApp::NextRunPage(const Request& req, Response& res, const Visit& v) {
  (void)req;
  auto snap = Load(res, v);
  if (!snap) return;
  Data d;
  AddNextRun(snap, &d);
  Render(res, "next_run", _("The next run"), d, &v, "overview");
}

}  // namespace kvx::web

// The web administration: the pages and actions of `kvx web`, mounted on a
// cpp-httplib server.
//
// Access: a one-time login token (printed by the program) or the sysop's
// password gives a session cookie (HttpOnly, SameSite=Strict). Every page
// needs the session; every change is a POST that carries the session's CSRF
// token. Every change holds the edit locks (the daily run's lock, then the
// running flag) while it reads, checks and writes the files, so the batch
// program waits for it; a change that cannot get them is refused and
// nothing is written. While a daily run is in progress every page says so.
#ifndef KVX_WEB_APP_H_
#define KVX_WEB_APP_H_

#include <httplib.h>

#include <functional>
#include <kainjow/mustache.hpp>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kvx_admin/chart_render.h"
#include "kvx_areaview.h"
#include "kvx_platform.h"
#include "kvx_admin/edit_session.h"
#include "kvx_run_lock.h"
#include "kvx_admin/records_json.h"
#include "kvx_admin/store.h"
#ifdef KVX_HAVE_CHART
#include "kvx_pm.h"
#endif
#include "web_auth.h"
#include "web_data.h"
#include "web_language.h"

namespace kvx::web {

// Requests larger than this are refused (413).
inline constexpr size_t kMaxRequestBytes = 256 * 1024;

using Data = kainjow::mustache::data;

struct RecordKind;  // a kind of record of the setup's pages

class WebApp {
 public:
  // `dir`: the installation. `token_login`: whether the one-time token may
  // log in (off when listening beyond loopback: then only the password).
  WebApp(std::string dir, bool token_login);
  // Ends the work on the next run (its program is killed).
  ~WebApp();
  WebApp(const WebApp&) = delete;
  WebApp& operator=(const WebApp&) = delete;

  // Routes, limits and the security headers.
  void Mount(httplib::Server* server);

  Sessions& sessions() { return sessions_; }
  Installation& installation() { return installation_; }

  // The Host header values the server answers to (OwnHostNames); every
  // other request is refused (421) before any page sees it. None at first.
  void SetHostNames(std::vector<std::string> names) { host_names_ = std::move(names); }
  // A directory beside the installation whose template files the pages may
  // show and save (kvx web --template-dir).
  void SetTemplateDir(std::string dir) { template_dir_ = std::move(dir); }
  // Whether the pages may make or change a request keyword that starts a
  // program (kvx web --allow-program-keywords).
  void AllowProgramKeywords(bool allow) { allow_programs_ = allow; }
  // The program that works the next run out (`PROGRAM --dir DIR web
  // next-run`): kvx. Unless set, the pages say that it is not worked out.
  void SetNextRunProgram(std::string program) { next_run_program_ = std::move(program); }
  // The language of requests that ask for neither German nor English
  // (kvx web --language): "en" or "de".
  void SetDefaultLanguage(std::string code) { languages_.SetDefault(std::move(code)); }
  const WebLanguages& languages() const { return languages_; }
  // How wrong passwords slow down and lock the password login.
  void SetLoginLimits(LoginThrottle::Limits limits) { login_throttle_.SetLimits(limits); }
  // Whether the file `path` lies in the installation or the template
  // directory, its links resolved; else false and why.
  bool FileIsOurs(const std::string& path, std::string* why) const;

 private:
  using Request = httplib::Request;
  using Response = httplib::Response;
  // What a handler learns about the session of its request.
  struct Visit {
    std::string csrf;
    bool change = false;  // a POST: its refusal says that nothing was changed
  };
  using PageHandler = std::function<void(const Request&, Response&, const Visit&)>;

  // Wraps a page (GET) or an action (POST, CSRF checked) behind the session.
  httplib::Server::Handler Page(PageHandler h);
  httplib::Server::Handler Action(PageHandler h);

  // Renders `page` (an asset) with `d` into the layout.
  void Render(Response& res, const std::string& page, const std::string& title, Data d,
              const Visit* visit, const std::string& nav = "");
  void Refuse(Response& res, int status, const std::string& heading,
              const std::vector<std::string>& errors, const Visit* visit,
              const std::string& back = "", Data changes = Data(false));
  // The current snapshot, or a 500 page.
  std::shared_ptr<const Snapshot> Load(Response& res, const Visit& visit);
  // For the pages of one point (its page, its chart): Installation::OnePoint.
  std::shared_ptr<const Snapshot> LoadPoint(Response& res, const Visit& visit,
                                            const std::string& address);

  // A change of one point (form field "a": its address): this server's turn,
  // the running flag, the installation loaded under it and the point's index
  // (-1 once the change deleted the point).
  struct PointChange {
    explicit PointChange(std::string source) : session(std::move(source)) {}
    std::unique_lock<std::mutex> serial;
    EditSession session;  // the locks, the files read under them, the journal
    long index = -1;
    std::string address;
    std::string back;  // the point's page
  };
  // Begins it; false after answering with the refusal.
  // `one_point`: a change of that point's money or fields, not its address,
  // reads that point alone (EditSession::OpenPointWithAddress).
  bool BeginPointChange(const Request& req, Response& res, const Visit& v, PointChange* c,
                        bool one_point = false);
  // Writes the point database, journals and logs the change, and keeps the
  // written installation as the pages' picture; false after answering with
  // the refusal. The session's store is given away then.
  bool CommitPointChange(Response& res, const Visit& v, PointChange* c, const std::string& what);

  // Chooses the language of a request for this thread (the session's
  // choice, the browser's, the default), and what the switch on its page
  // returns to.
  void SpeakTo(const Request& req);
  // The switch: the session's language from now on.
  void LanguagePost(const Request& req, Response& res, const Visit& v);

  void LoginForm(Response& res, int status, const std::string& failed);
  void StartSession(Response& res, const std::string& language);
  void LoginPage(const Request& req, Response& res);
  void LoginPost(const Request& req, Response& res);
  void Overview(const Request& req, Response& res, const Visit& v);
  void PointsPage(const Request& req, Response& res, const Visit& v);
  void PointPage(const Request& req, Response& res, const Visit& v);
  void PointEdit(const Request& req, Response& res, const Visit& v);
  void PointPay(const Request& req, Response& res, const Visit& v);
  // A new point: the form, and its POST through the command line's checks.
  void PointNewPage(const Request& req, Response& res, const Visit& v);
  void PointAdd(const Request& req, Response& res, const Visit& v);
  // Deleting a point: the question (GET), and the POST that answers it.
  void PointDeletePage(const Request& req, Response& res, const Visit& v);
  void PointDelete(const Request& req, Response& res, const Visit& v);
  void JournalPage(const Request& req, Response& res, const Visit& v);
  void PointReverse(const Request& req, Response& res, const Visit& v);
  void PointActivate(const Request& req, Response& res, const Visit& v);
  void LetterPreview(const Request& req, Response& res, const Visit& v);
  void LetterSend(const Request& req, Response& res, const Visit& v);
  void UndoPost(const Request& req, Response& res, const Visit& v);
  void UndoLettersPost(const Request& req, Response& res, const Visit& v);
  // The letters of an undone change as the area holds them, into `d`
  // ("letters", "unsent", "letters_error"); false when the area failed.
  bool SetLetters(EditSession* session, const std::vector<UndoLetter>& letters, bool delete_unsent,
                  Data* d);
  void LettersPage(const Request& req, Response& res, const Visit& v);
  void LetterPage(const Request& req, Response& res, const Visit& v);
  // The whole text of a message, read piece by piece as it is sent.
  void LetterText(const Request& req, Response& res, const Visit& v);
  // The message number of parameter "n"; false after refusing it.
  bool MessageNumber(const Request& req, Response& res, const Visit& v, uint32_t* number);
  // False after answering a message that could not be read: 404 for a
  // number the area lacks, 422 for a damaged message, 500 for the area.
  bool MessageRead(ViewResult read, const std::string& error, Response& res, const Visit& v);
  void TemplatesPage(const Request& req, Response& res, const Visit& v);
  void TemplatePage(const Request& req, Response& res, const Visit& v);
  void TemplatePost(const Request& req, Response& res, const Visit& v);
  // The setup, the uplinks (setup.net) and the request keywords (setup.key):
  // GET shows them as forms, POST changes, adds or deletes one record.
  void RecordsPage(const Request& req, Response& res, const Visit& v, const std::string& kind);
  void RecordsPost(const Request& req, Response& res, const Visit& v);
  // Whether a record changed from `before` (empty: a new one) to `after`
  // names only files the pages may use, and starts a program only when the
  // sysop allowed that; else one message per refused field.
  bool FilesOfRecordAllowed(const RecordKind& kind, const std::string& before,
                            const std::string& after, std::vector<std::string>* errors);
  // The results of `kvx check`.
  void CheckPage(const Request& req, Response& res, const Visit& v);
  // A template's page: its text in a form, the check of that text, the
  // letter it makes for a chosen point.
  struct TemplateView {
    std::string name, path, text, version, point, notice;
    std::vector<std::string> errors;
    int status = 200;
  };
  void ShowTemplate(Response& res, const Visit& v, const Snapshot& snap, const TemplateView& view);
  // What the next run will do (the preview of the next run), for the
  // overview and its page: the result at hand for the installation as it is
  // now ("next_run_html"), else "next_run_pending". Worked out again in the
  // background when the installation changed or after a minute.
  void AddNextRun(const std::shared_ptr<const Snapshot>& snap, Data* d);
  void NextRunPage(const Request& req, Response& res, const Visit& v);
  // Runs `kvx web next-run` and gives its page piece in each language, by
  // the language's code (or one saying why there is none); empty when the
  // server stops meanwhile.
  std::map<std::string, std::string> WorkOutNextRun();
  struct NextRunCache {
    std::shared_ptr<const Snapshot> snap;  // the installation it was worked out for
    int64_t made = 0;  // seconds of the monotonic clock
    std::map<std::string, std::string> html;
    bool working = false;  // a worker runs
  };
  std::mutex next_run_mutex_;
  NextRunCache next_run_;
  bool next_run_stop_ = false;
  std::thread next_run_worker_;
  std::string next_run_program_;
  // The point page's payments with their reversal buttons, and the letters
  // that may be sent to it.
  void AddPointActions(const Snapshot& snap, long index, Data* d);
  // Takes the edit locks and reads the installation for a change; false
  // after answering with the refusal.
  bool OpenChange(EditSession* session, Response& res, const Visit& v, const std::string& back,
                  bool may_be_empty = false);
  // Answers a refusal of a shared operation: `code` as the command line's
  // exit code (refused 400, busy 409, failed 500).
  void RefuseCode(Response& res, int code, const std::string& error, const Visit& v,
                  const std::string& back);
  void StatsPage(const Request& req, Response& res, const Visit& v);
  void StatsSvg(const Request& req, Response& res, const Visit& v);
  void StatsClick(const Request& req, Response& res, const Visit& v);
  void IncomeMonth(const Request& req, Response& res, const Visit& v);
  // The items of the pie `name` (stages, debts).
  std::vector<ChartEntry> ChartEntries(const Snapshot& snap, const std::string& name);
  // A chart of months (income, accounts, point: the point of parameter
  // "a", *address) as `kvx stats` draws it; false and *error for no such
  // point.
  bool MonthsChartFor(const Request& req, const Snapshot& snap, const std::string& name,
                      ChartOptions* o, std::string* address, std::string* error);
  // Its size on a page, or why it cannot be drawn ("chart_error").
  Data MonthsChartData(const Snapshot& snap, const ChartOptions& o);
  // The point page's chart of its payments per month ("history").
  void AddPointChart(const Request& req, const Snapshot& snap, long index, Data* d);

  // A line for the sysop: on standard error and in the installation's log.
  void Note(const std::string& text);

  std::string dir_;
  bool token_login_;
  std::vector<std::string> host_names_;
  std::string template_dir_;
  bool allow_programs_ = false;
  LoginThrottle login_throttle_;
  WebLanguages languages_;
  Sessions sessions_;
  Installation installation_;
  // One change at a time within this server. Also held by every use of the
  // message base (it keeps its open areas process-wide, and closing the API
  // closes all of them) and of the process clock (the run preview sets it).
  std::mutex write_mutex_;
  std::mutex chart_mutex_;  // the chart control is used from one thread at a time
};

// The page piece of what the next run of kvx_com on the installation `dir`
// will do, or of why it is not known, in every language of the pages
// (`kvx web next-run` prints it).
std::string NextRunHtml(const std::string& dir, const std::string& template_dir);

// The words for a dunning stage on the pages.
const char* StageLabel(int32_t stage);

// The points list's query from the request's parameters; false with one
// message per refused parameter, each naming it.
bool ParsePointQuery(const httplib::Params& params, PointQuery* q, std::string* sort,
                     std::vector<std::string>* errors);

// The refusal of an address that no point has (parameter "a").
std::string NoPointText(const std::string& address);

// A value as a URL's query parameter.
std::string UrlParam(const std::string& value);

// A record's field as the forms show it, and its value as text.
Data FieldData(const FieldDef& f, const nlohmann::ordered_json& obj);
// The value a form shows and sends back for a field (a date not set: empty).
std::string FormValue(const FieldDef& f, const nlohmann::ordered_json& obj);
std::string ValueText(const nlohmann::ordered_json& obj, const char* name);

#ifdef KVX_HAVE_CHART
// How the chart control draws the page's chart `name` of `entries`: the
// stages' legend with room inside its frame, the debts' numbers as money.
pm::PageStyle ChartStyle(const std::string& name, const std::vector<ChartEntry>& entries);
#endif

// The index of the point with address `address` in `store`, or -1.
long FindPointIndex(const Store& store, const std::string& address);

// The value of a form field of a POST (url-encoded or multipart); empty
// when absent.
std::string FormField(const httplib::Request& req, const std::string& name);

}  // namespace kvx::web

#endif  // KVX_WEB_APP_H_

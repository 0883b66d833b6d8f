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
#include <mutex>
#include <string>
#include <vector>

#include "kvx_platform.h"
#include "edit_session.h"
#include "kvx_run_lock.h"
#include "store.h"
#include "web_auth.h"
#include "web_data.h"

namespace kvx::web {

// Requests larger than this are refused (413).
inline constexpr size_t kMaxRequestBytes = 256 * 1024;

using Data = kainjow::mustache::data;

class WebApp {
 public:
  // `dir`: the installation. `token_login`: whether the one-time token may
  // log in (off when listening beyond loopback: then only the password).
  WebApp(std::string dir, bool token_login);

  // Routes, limits and the security headers.
  void Mount(httplib::Server* server);

  Sessions& sessions() { return sessions_; }
  Installation& installation() { return installation_; }

 private:
  using Request = httplib::Request;
  using Response = httplib::Response;
  // What a handler learns about the session of its request.
  struct Visit {
    std::string csrf;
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

  // A change of one point (form field "a": its address): this server's turn,
  // the running flag, the installation loaded under it and the point's index.
  struct PointChange {
    explicit PointChange(std::string source) : session(std::move(source)) {}
    std::unique_lock<std::mutex> serial;
    EditSession session;  // the locks, the files read under them, the journal
    long index = -1;
    std::string address;
    std::string back;  // the point's page
  };
  // Begins it; false after answering with the refusal.
  bool BeginPointChange(const Request& req, Response& res, const Visit& v, PointChange* c);
  // Writes the point database, journals and logs the change; false after
  // answering with the refusal.
  bool CommitPointChange(Response& res, const Visit& v, PointChange* c, const std::string& what);

  void LoginForm(Response& res, int status, const std::string& failed);
  void StartSession(Response& res);
  void LoginPage(const Request& req, Response& res);
  void LoginPost(const Request& req, Response& res);
  void Overview(const Request& req, Response& res, const Visit& v);
  void PointsPage(const Request& req, Response& res, const Visit& v);
  void PointPage(const Request& req, Response& res, const Visit& v);
  void PointEdit(const Request& req, Response& res, const Visit& v);
  void PointPay(const Request& req, Response& res, const Visit& v);
  void JournalPage(const Request& req, Response& res, const Visit& v);
  void StatsPage(const Request& req, Response& res, const Visit& v);
  void StatsSvg(const Request& req, Response& res, const Visit& v);
  void StatsClick(const Request& req, Response& res, const Visit& v);

  std::string dir_;
  bool token_login_;
  Sessions sessions_;
  Installation installation_;
  std::mutex write_mutex_;  // one change at a time within this server
  std::mutex chart_mutex_;  // the chart control is used from one thread at a time
};

// The words for a dunning stage on the pages.
const char* StageLabel(int32_t stage);

// The points list's query from the request's parameters; false with one
// message per refused parameter, each naming it.
bool ParsePointQuery(const httplib::Params& params, PointQuery* q, std::string* sort,
                     std::vector<std::string>* errors);

// The value of a form field of a POST (url-encoded or multipart); empty
// when absent.
std::string FormField(const httplib::Request& req, const std::string& name);

}  // namespace kvx::web

#endif  // KVX_WEB_APP_H_

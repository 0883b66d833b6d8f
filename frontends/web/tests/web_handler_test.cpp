// The pages and actions of kvx web, served in-process on a loopback port and
// asked by an HTTP client, on a demo installation made by `kvx init`.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <tuple>
#include <thread>

#include "kvx_admin/export.h"
#include "kvx_admin/install.h"
#include "kvx_fingerprint.h"
#include "kvx_history.h"
#include "kvx_letter_identity.h"
#include "kvx_journal.h"
#include "kvx_money.h"
#include "kvx_platform.h"
#include "kvx_run_lock.h"
#include "kvx_areaview.h"
#include "kvx_testing.h"
#include "kvx_text.h"
#include "kvx_admin/preview.h"
#include "kvx_admin/stats.h"
#include "kvx_admin/store.h"
#include "kvx_admin/templates.h"
#include "kvx_admin/check.h"
#include "kvx_admin/mail_session.h"
#include "web_app.h"
#include "web_listen.h"
#include "web_server.h"
#include "loopback_socket.h"
#ifdef KVX_HAVE_CHART
#include <libxml/parser.h>

#include "kvx_chart_host.h"
#include "svg_nodes.h"
#endif

namespace kvx::web {
namespace {

using kvx::testing::ReadFile;
using kvx::testing::TempDir;

// The file of one of the setup's templates (the name itself for a path).
std::string TemplatePath(const Store& store, const std::string& name) {
  // The match is on the template's name, and the path comes back as a copy. A name that no
  // template has is returned unchanged, so a caller that then reads the file gets whatever a file
  // of that name yields, and its assertion fails there and not here.
  for (const TemplateRef& t : InstallationTemplates(store)) {
    if (t.name == name) return t.path;
  }
  return name;
}

// A running server on the demo installation and a logged-in client.
class WebTest : public ::testing::Test {
 protected:
  // The order matters. The installation must exist before the app loads it, the pages must be
  // mounted before the server listens, and the port must be known before the host names are set,
  // because the names carry the port. The session comes last, since LogIn needs an answering
  // server. Each test gets its own directory, port and session, so no test sees another's changes.
  void SetUp() override {
    InitOptions init;
    init.dir = dir.path();
    std::string error;
    ASSERT_TRUE(CreateInstallation(init, &error)) << error;
    app = std::make_unique<WebApp>(dir.path(), true);
    // The next run is worked out in the background with the kvx binary built beside the tests.
    // WithNextRun waits for that result.
    app->SetNextRunProgram(kvx::testing::BinDir() + "/kvx");
    app->Mount(&server);
    // The system picks a free port, so test processes running side by side do not collide. Binding
    // and listening are separate steps because SetHostNames needs the number before the first
    // request is answered.
    port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    app->SetHostNames(OwnHostNames("127.0.0.1", port, {}));
    // Listening blocks until stop(), so it has a thread of its own. The loop below waits until the
    // server reports that it runs; without it the first request of LogIn could come too early.
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    client = std::make_unique<httplib::Client>("127.0.0.1", port);
    LogIn();
  }
  void TearDown() override {
    // Stopping makes listen_after_bind return, and only then can the join end. Both must happen
    // before the members are destroyed, because the thread uses the server and a std::thread that
    // is still joinable ends the program in its destructor.
    server.stop();
    thread.join();
  }

  // Leaves the two values that the other helpers and tests rely on: the session cookie as a
  // name=value pair, and the CSRF token that the session's pages carry in their forms. A change
  // needs both.
  void LogIn() {
    auto res = client->Get(("/login?token=" + app->sessions().NewLoginToken()).c_str());
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 303);
    cookie = res->get_header_value("Set-Cookie");
    // Set-Cookie also carries attributes such as HttpOnly after the first semicolon. A browser
    // sends back only the pair in front of it, so the rest is cut off.
    cookie = cookie.substr(0, cookie.find(';'));
    auto page = Get("/");
    const size_t at = page->body.find("name=\"csrf\" value=\"");
    ASSERT_NE(at, std::string::npos);
    // The searched text is 19 characters long, so the value starts at at + 19. The token itself is
    // 64 characters, the length that the made-up tokens of the refusal tests imitate.
    csrf = page->body.substr(at + 19, 64);
  }

  // A page that shows the next run, once the server has worked it out in
  // the background.
  std::string WithNextRun(const std::string& path) {
    // Asks up to 600 times with 100 ms between the requests, about a minute at most, until the
    // page no longer carries the pending mark. When the time runs out the last page is returned as
    // it is, and the caller's search for the result fails with that page as its message.
    std::string body;
    for (int k = 0; k < 600; ++k) {
      body = Get(path)->body;
      if (body.find("id=\"next-run-pending\"") == std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return body;
  }

  // Sends the session cookie unless told otherwise. The client does not follow redirects, so a 303
  // reaches the test with its Location. The result is empty when the connection failed, which is
  // why tests that expect trouble check it before they use it.
  httplib::Result Get(const std::string& path, bool with_session = true) {
    httplib::Headers h;
    if (with_session) h.emplace("Cookie", cookie);
    return client->Get(path.c_str(), h);
  }
  // A URL-encoded form, as the payment, template and record forms send it. The CSRF token is not
  // added here: each test passes it itself, so the tests can leave it out or send a wrong one.
  httplib::Result Post(const std::string& path, httplib::Params params, bool with_session = true) {
    httplib::Headers h;
    if (with_session) h.emplace("Cookie", cookie);
    return client->Post(path.c_str(), h, params);
  }
  httplib::Result PostMultipart(const std::string& path,
                                const std::vector<std::pair<std::string, std::string>>& fields) {
    // The point's edit and add forms are sent as multipart data. The two empty strings are the
    // file name and the content type, which makes each item a plain field and not an upload.
    httplib::MultipartFormDataItems items;
    for (const auto& [k, v] : fields) items.push_back({k, v, "", ""});
    return client->Post(path.c_str(), httplib::Headers{{"Cookie", cookie}}, items);
  }

  // The raw bytes of the point file. Comparing them before and after a request shows that nothing
  // at all was written, which a comparison of single fields could miss.
  std::string Points() { return ReadFile(dir.path() + "/points.dat"); }
  // Reads the installation from disk and not through the server, so a test checks what was really
  // stored and not the server's picture of it. On failure the test is marked failed but goes on
  // with whatever store there is.
  Store Load() {
    Store s;
    std::string error;
    EXPECT_TRUE(LoadStore(dir.path(), &s, &error)) << error;
    return s;
  }
  _TPointstruct PointAt(const std::string& address) {
    // The range expression binds to a member of the temporary store, which keeps the whole store
    // alive for the length of the loop. The point is returned as a copy because the store is gone
    // afterwards.
    for (const _TPointstruct& p : Load().points) {
      if (FieldText(p.mailaka) == address) return p;
    }
    ADD_FAILURE() << "no point " << address;
    return _TPointstruct{};
  }
  // The hidden version field of a point's edit form.
  std::string FormVersion(const std::string& address) {
    // The version is a text of 32 characters that starts 22 characters after the beginning of the
    // match. It stands for the point's state when the form was made, and an edit or deletion has
    // to send it back. Without such a field on the page the result is empty.
    auto res = Get("/point?a=" + address);
    const size_t at = res->body.find("name=\"version\" value=\"");
    return at == std::string::npos ? std::string() : res->body.substr(at + 22, 32);
  }

  TempDir dir;
  GuardedServer server;
  std::unique_ptr<WebApp> app;
  std::unique_ptr<httplib::Client> client;
  std::thread thread;
  int port = 0;
  std::string cookie, csrf;
};

// Each row pairs a page with a text that appears only when the page did its work, for example the
// -12,00 of the debtor list sorted by balance. The headers are checked on each row as well, static
// files included, so a handler that answers without them is noticed.
TEST_F(WebTest, EveryPageAnswersWithItsContentAndTheSecurityHeaders) {
  struct Case {
    std::string path;
    std::string expect;
  };
  const Case cases[] = {
      {"/", "Bernd Schuldner"},                      // a debtor on the overview
      {"/", "Netmail area: *.MSG, "},               // the kind of the netmail area
      {"/points", "2:240/100.6"},                    // the last point on page 1
      {"/points?q=schuld", "Bernd Schuldner"},       // part of a name
      {"/points?q=100.3", "Carla Zahlnie"},          // part of an address
      {"/points?stage=2", "Dieter Passiv"},
      {"/points?debtors=1&sort=balance", "-12,00"},
      {"/point?a=2:240/100.2", "name=\"f.city\""},
      {"/journal", "Journal"},
      {"/stats", "stages.svg"},
      {"/journal?a=2:240/100.2", "2:240/100.2"},
      {"/static/style.css", "font"},
      {"/static/app.js", "use strict"},
  };
  for (const Case& c : cases) {
    auto res = Get(c.path);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, 200) << c.path;
    EXPECT_NE(res->body.find(c.expect), std::string::npos) << c.path << " lacks " << c.expect;
    EXPECT_NE(res->get_header_value("Content-Security-Policy").find("frame-ancestors 'none'"),
              std::string::npos)
        << c.path;
    // The policy must not allow inline scripts or styles, so the pages have to take theirs from
    // the files under /static.
    EXPECT_EQ(res->get_header_value("Content-Security-Policy").find("unsafe-inline"),
              std::string::npos);
    EXPECT_EQ(res->get_header_value("X-Frame-Options"), "DENY") << c.path;
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff") << c.path;
  }
  // A search that finds nothing shows no point.
  auto none = Get("/points?q=nobody-here");
  // Bernd is in the demo data and on the unfiltered list, so his absence shows that the search
  // filtered and did not fall back to the full list.
  EXPECT_EQ(none->body.find("Bernd"), std::string::npos);
  // Templates are no static files.
  EXPECT_EQ(Get("/static/layout.mustache")->status, 404);
}

// The two kinds of request are turned away differently. A page redirects to the login with 303,
// while a change is refused with 403, so a form that was sent is not silently swallowed by a
// redirect.
TEST_F(WebTest, WithoutASessionPagesGoToTheLoginAndChangesAreRefused) {
  for (const char* path : {"/", "/points", "/point?a=2:240/100.2"}) {
    auto res = Get(path, false);
    EXPECT_EQ(res->status, 303) << path;
    EXPECT_EQ(res->get_header_value("Location"), "/login") << path;
  }
  const std::string before = Points();
  // The CSRF token is the right one here and only the cookie is missing. The token alone must not
  // be enough to book a payment.
  auto res = Post("/point/pay", {{"a", "2:240/100.2"}, {"amount", "10,00"}, {"csrf", csrf}}, false);
  EXPECT_EQ(res->status, 403);
  EXPECT_NE(res->body.find("session"), std::string::npos);
  // A made-up cookie is no session either.
  httplib::Headers forged{{"Cookie", "kvx_session=" + std::string(64, 'a')}};
  // The cookie has the right name and a value of 64 characters, so it is refused because no such
  // session exists and not because of its form.
  EXPECT_EQ(client->Get("/", forged)->status, 303);
  EXPECT_EQ(Points(), before);
}

TEST_F(WebTest, TheLoginTokenWorksOnceAndLoggingOutEndsTheSession) {
  // A second token, beside the one that LogIn has already used. The first visit uses it up with a
  // 303, the second visit with the same token gets 403, and so does a token that was never given
  // out.
  const std::string token = app->sessions().NewLoginToken();
  EXPECT_EQ(client->Get(("/login?token=" + token).c_str())->status, 303);
  EXPECT_EQ(client->Get(("/login?token=" + token).c_str())->status, 403);
  EXPECT_EQ(client->Get("/login?token=00")->status, 403);
  auto set = client->Get(("/login?token=" + app->sessions().NewLoginToken()).c_str());
  const std::string cookie_line = set->get_header_value("Set-Cookie");
  EXPECT_NE(cookie_line.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie_line.find("SameSite=Strict"), std::string::npos);

  // The cookie member still holds the old value after the logout. That the next page redirects
  // shows that the session ended on the server and was not merely dropped by the browser.
  EXPECT_EQ(Post("/logout", {{"csrf", csrf}})->status, 303);
  EXPECT_EQ(Get("/")->status, 303);
}

TEST_F(WebTest, AChangeWithoutTheRightCsrfTokenIsRefusedAndChangesNothing) {
  const std::string before = Points();
  // Three ways to be wrong: the field left out, a token that is too short, and one of the right
  // length with the wrong content. A comparison that looked only at the presence or the length of
  // the token would let the last one through.
  for (const std::string& token : {std::string(), std::string("0123"), std::string(64, 'f')}) {
    httplib::Params p{{"a", "2:240/100.2"}, {"amount", "10,00"}};
    if (!token.empty()) p.emplace("csrf", token);
    auto res = Post("/point/pay", p);
    EXPECT_EQ(res->status, 403) << token;
    EXPECT_NE(res->body.find("csrf:"), std::string::npos);
    EXPECT_NE(res->body.find("Nothing was changed"), std::string::npos);
  }
  // GET never changes anything, whatever it carries.
  EXPECT_EQ(Get("/point/pay?a=2:240/100.2&amount=10,00&csrf=" + csrf)->status, 404);
  EXPECT_EQ(Points(), before);
}

// A page of a point that is not there says so, and nothing about changes.
TEST_F(WebTest, APageOfAnUnknownPointSaysThereIsNone) {
  // A page is only read, so its 404 must not use the wording for refused changes. The address
  // asked for is repeated so that a typing error can be seen.
  auto res = Get("/point?a=2:240/100.77");
  EXPECT_EQ(res->status, 404);
  EXPECT_NE(res->body.find("No such point"), std::string::npos) << res->body;
  EXPECT_NE(res->body.find("2:240/100.77"), std::string::npos);
  EXPECT_EQ(res->body.find("Nothing was changed"), std::string::npos) << res->body;
}

// Follows one payment through the places that show it: the record, the message after the redirect,
// the sum on the overview, the journal page and the journal's database. Bernd starts at -2,50, so
// 12,50 leaves him at 10,00.
TEST_F(WebTest, APaymentChangesTheBalanceAndTheOverview) {
  auto res = Post("/point/pay", {{"a", "2:240/100.2"},
                                 {"amount", "12,50"},
                                 {"note", "<b>cash</b>"},
                                 {"csrf", csrf}});
  ASSERT_EQ(res->status, 303) << res->body;
  const std::string location = res->get_header_value("Location");
  // The Location is percent-encoded, so it is decoded before the comparison. The false leaves plus
  // signs as they are.
  EXPECT_EQ(httplib::detail::decode_url(location, false), "/point?a=2:240/100.2&done=paid");
  const _TPointstruct p = PointAt("2:240/100.2");
  EXPECT_EQ(FieldText(p.account), "10,00");
  EXPECT_EQ(FieldText(p.last_paid), "12,50");
  EXPECT_NE(Get(location)->body.find("Payment booked."), std::string::npos);
  // The account sum went up by the payment (3,50 + 12,50).
  EXPECT_NE(Get("/")->body.find(">16,00<"), std::string::npos);
  // The journal holds it, with the note as text, and so does its database.
  const std::string journal = Get("/journal?a=2:240/100.2")->body;
  // One row of the table with its kind, field, old value and new value in this order. The match
  // covers the markup between the cells too, so a change of the page's table has to be made here
  // as well.
  EXPECT_NE(journal.find("<td>payment</td><td>account</td><td class=\"num\">-2,50</td><td "
                         "class=\"num\">10,00</td>"),
            std::string::npos)
      << journal;
  EXPECT_NE(journal.find("&lt;b&gt;cash&lt;/b&gt;"), std::string::npos);
  Journal db;
  std::vector<JournalEvent> events;
  std::string error;
  ASSERT_TRUE(db.Open(Journal::PathIn(dir.path()), &error)) << error;
  // Asks the database directly, with the filter set to one point and one kind, so that an entry
  // that only the page invented would not be enough.
  ASSERT_TRUE(db.Query({.point = "2:240/100.2", .kind = "payment"}, &events, &error)) << error;
  EXPECT_FALSE(events.empty());
}

// Each refusal must name the field at its start and leave the file untouched. The two date cases
// get different messages: 2026-02-30 has the right form but does not exist, while 30/12/2026 does
// not have the form. The quotation marks arrive as &quot; because the message is escaped for the
// page.
TEST_F(WebTest, RefusalsNameTheFieldAndChangeNothing) {
  const std::string before = Points();
  struct Case {
    std::string path;
    httplib::Params params;
    int status;
    std::string field;
  };
  const Case cases[] = {
      {"/point/pay", {{"a", "2:240/100.2"}, {"amount", "12,3x"}}, 400, "amount:"},
      {"/point/pay", {{"a", "2:240/100.2"}, {"amount", ""}}, 400, "amount:"},
      {"/point/pay", {{"a", "2:240/100.2"}, {"amount", "5,00"}, {"date", "2026-02-30"}}, 400,
       "date: &quot;2026-02-30&quot; is no date that exists"},
      {"/point/pay", {{"a", "2:240/100.2"}, {"amount", "5,00"}, {"date", "30/12/2026"}}, 400,
       "date: &quot;30/12/2026&quot; is not a date of the form YYYY-MM-DD"},
      {"/point/pay", {{"a", "2:240/100.99"}, {"amount", "5,00"}}, 404, "a: no point"},
      {"/point/pay", {{"a", "../../etc/passwd"}, {"amount", "5,00"}}, 404, "a: no point"},
  };
  // The case is copied because the token is added to its parameters. The table is made before the
  // loop and is constant, so it leaves the token out.
  for (Case c : cases) {
    c.params.emplace("csrf", csrf);
    auto res = Post(c.path, c.params);
    EXPECT_EQ(res->status, c.status) << c.field;
    EXPECT_NE(res->body.find(c.field), std::string::npos) << res->body;
  }
  // The list's own parameters are checked too: an unknown sort order, a stage beyond the known
  // ones, page 0 where counting starts at 1, and a page that is no number. Each is a 400 and not a
  // quiet fall back to the default list.
  for (const char* query : {"/points?sort=evil", "/points?stage=7", "/points?page=0",
                            "/points?page=x"}) {
    auto res = Get(query);
    EXPECT_EQ(res->status, 400) << query;
  }
  EXPECT_NE(Get("/points?sort=evil")->body.find("sort:"), std::string::npos);
  EXPECT_EQ(Points(), before);
}

// The first edit has two bad fields, and the answer must name both at once. The stored fee stays
// 5,00, so an edit is taken as a whole or not at all.
TEST_F(WebTest, AnEditUsesTheCommandLineChecks) {
  const std::string version = FormVersion("2:240/100.2");
  auto bad = PostMultipart("/point/edit", {{"csrf", csrf},
                                           {"a", "2:240/100.2"},
                                           {"version", version},
                                           {"f.born", "1980-13-01"},
                                           {"f.fee", "abc"}});
  EXPECT_EQ(bad->status, 400);
  EXPECT_NE(bad->body.find("born"), std::string::npos);
  EXPECT_NE(bad->body.find("fee"), std::string::npos);
  EXPECT_EQ(FieldText(PointAt("2:240/100.2").fee), "5,00");

  // The version from before the refused edit is sent again and accepted, because a refusal does
  // not change the point and so its version still holds.
  auto good = PostMultipart("/point/edit", {{"csrf", csrf},
                                            {"a", "2:240/100.2"},
                                            {"version", version},
                                            {"f.city", "Lübeck"},
                                            {"f.want_birthday", "no"}});
  EXPECT_EQ(good->status, 303) << good->body;
  const _TPointstruct p = PointAt("2:240/100.2");
  // The literal is split because a hex escape takes in every hex digit that follows, and b, e and
  // c are such digits. Joined, the \x81 would run on into the next letters.
  EXPECT_EQ(FieldText(p.city), "L\x81" "beck");  // stored in code page 850
  // EXPECT_EQ takes its arguments by reference. The braces make a copy first, so no reference
  // points into the packed record, where a field may lie at an unaligned address.
  EXPECT_EQ(int{p.want_birthday}, 0);  // a packed field, read by value
}

TEST_F(WebTest, ThePointFormSpeaksPlainWordsAndSendsBackOnlyWhatItShows) {
  // A status the choices do not name, set through the field's record name.
  const std::string version = FormVersion("2:240/100.2");
  // The value 7 is stored first so that the page has to deal with a number that is not among its
  // choices. The form must offer it as selected; otherwise the next save would turn it into
  // another status unnoticed.
  ASSERT_EQ(PostMultipart("/point/edit", {{"csrf", csrf}, {"a", "2:240/100.2"},
                                          {"version", version}, {"f.nl_flag", "7"}})
                ->status,
            303);
  const std::string page = Get("/point?a=2:240/100.2")->body;
  // Each text is one promise of the form: labels in plain words while the field keeps its record
  // name, the unknown status kept, the reminder stage as words, and the expected form of a date
  // shown in the empty field.
  for (const char* shown : {
           "<span>Mail robot password</span>",  // a label, and the record's name as the key
           "name=\"f.pwmail\"",
           "<option value=\"7\" selected>other (7)</option>",  // kept, not turned into another
           "<option value=\"4\">Pvt (private)</option>",
           "<option value=\"0\" selected>no reminder</option>",
           "<dt>Display link (old program)</dt>",  // only read, under More
           "placeholder=\"YYYY-MM-DD\"",
       }) {
    EXPECT_NE(page.find(shown), std::string::npos) << shown;
  }
  // The fields that are only read must not be inputs at all. There is no type="date" either: dates
  // are typed as text in the YYYY-MM-DD form of the placeholder.
  for (const char* hidden : {"name=\"f.ui_link\"", "name=\"f.ul1\"", "name=\"f.aknowl\"",
                             "name=\"f.created\"", "type=\"date\""}) {
    EXPECT_EQ(page.find(hidden), std::string::npos) << hidden;
  }
  // The form sent back as shown (an empty date is no date) changes nothing;
  // a field that is only read is not the form's to change.
  const std::string before = Points();
  // An unchanged form must store an unchanged record. Empty dates stay empty, the birthday matches
  // the stored one, and the last two fields are not the form's, so the values 5 and 9 sent for
  // them are ignored. The bytes of the file prove it.
  auto same = PostMultipart("/point/edit", {{"csrf", csrf},
                                            {"a", "2:240/100.2"},
                                            {"version", FormVersion("2:240/100.2")},
                                            {"f.nl_flag", "7"},
                                            {"f.paid_till", ""},
                                            {"f.warning", ""},
                                            {"f.born", "1975-03-03"},
                                            {"f.ui_link", "5"},
                                            {"f.ul1", "9"}});
  EXPECT_EQ(same->status, 303) << same->body;
  EXPECT_EQ(Points(), before);

  // An amount typed with a full stop is stored as the records write money.
  ASSERT_EQ(PostMultipart("/point/edit", {{"csrf", csrf}, {"a", "2:240/100.2"},
                                          {"version", FormVersion("2:240/100.2")},
                                          {"f.fee", "7.5"}})
                ->status,
            303);
  // The input 7.5 has a full stop and one decimal, and the record holds 7,50: the amount is read
  // as money and written again with a comma and two decimals, not copied as typed.
  EXPECT_EQ(FieldText(PointAt("2:240/100.2").fee), "7,50");
}

// Two exports get a path and the others none. The edit has to write the configured files at once,
// and the point's page tells for each export the file and whether the point is in it, or why it is
// not.
TEST_F(WebTest, AnEditRewritesTheExportsAndThePointPageSaysWhereThePointIs) {
  ExportSettings settings;
  settings.path[static_cast<int>(ExportKind::kBinkd)] = dir.path() + "/binkd-points.inc";
  settings.path[static_cast<int>(ExportKind::kPointlist)] = dir.path() + "/points.lst";
  std::string error;
  ASSERT_TRUE(SaveExportSettings(dir.path(), settings, &error)) << error;
  auto res = PostMultipart("/point/edit", {{"csrf", csrf},
                                           {"a", "2:240/100.2"},
                                           {"version", FormVersion("2:240/100.2")},
                                           {"f.pwsession", "bernd22"}});
  ASSERT_EQ(res->status, 303) << res->body;
  // The line is searched with the line breaks on both sides, so a longer password or a further
  // field on the line would not match.
  EXPECT_NE(ReadFile(dir.path() + "/binkd-points.inc").find("\nnode 2:240/100.2 - bernd22\n"), std::string::npos);

  const std::string page = Get("/point?a=2:240/100.2")->body;
  EXPECT_NE(page.find("<td>binkd</td><td>" + dir.path() + "/binkd-points.inc</td><td>yes</td>"), std::string::npos)
      << page;
  // No path was set for hpt, so the page says that it is not configured, yet still answers whether
  // the point would be in that export.
  EXPECT_NE(page.find("<td>hpt</td><td>not configured</td><td>yes</td>"), std::string::npos);
  const std::string other = Get("/point?a=2:240/100.3")->body;
  // Point .3 has no session password and the setting is to omit such points, so the page says no
  // and gives the reason. Without it a sysop would look for the missing line in the export file.
  EXPECT_NE(other.find("<td>binkd</td><td>" + dir.path() +
                       "/binkd-points.inc</td><td>no: no session password (export_without_password=omit)</td>"),
            std::string::npos) << other;

  auto list = Get("/pointlist.txt");
  ASSERT_EQ(list->status, 200);
  EXPECT_NE(list->get_header_value("Content-Disposition").find("pointlist.txt"), std::string::npos);
  // The pointlist has CR LF line ends, and the Boss line names the node that the points belong to.
  // In the point's own line the blank of the name is written as an underscore.
  EXPECT_NE(list->body.find("\r\nBoss,2:240/100\r\n"), std::string::npos) << list->body;
  EXPECT_NE(list->body.find(",2,Bernd_Schuldner,"), std::string::npos) << list->body;
  // The list holds the points' names, so it needs a session like any other page.
  EXPECT_EQ(Get("/pointlist.txt", false)->status, 303);
}

// Two saves from the same version: the first one wins, and with it the point's version changes.
// The second carries the old version and gets 409, so it cannot undo the first one's city without
// anybody noticing.
TEST_F(WebTest, ASecondSaveFromAStaleFormIsRefusedWithTheChangesShown) {
  const std::string version = FormVersion("2:240/100.2");  // two tabs open the same form
  auto first = PostMultipart("/point/edit", {{"csrf", csrf},
                                             {"a", "2:240/100.2"},
                                             {"version", version},
                                             {"f.city", "Kiel"}});
  ASSERT_EQ(first->status, 303) << first->body;
  const std::string after_first = Points();
  auto second = PostMultipart("/point/edit", {{"csrf", csrf},
                                              {"a", "2:240/100.2"},
                                              {"version", version},
                                              {"f.city", "Bremen"},
                                              {"f.tel_priv", "0421 1"}});
  EXPECT_EQ(second->status, 409);
  EXPECT_NE(second->body.find("version:"), std::string::npos);
  // The row gives the field, the value stored meanwhile and the value just typed. With both on the
  // page the user can decide, and nothing typed is lost with the refusal.
  EXPECT_NE(second->body.find("<td>City</td><td>Kiel</td><td>Bremen</td>"), std::string::npos)
      << second->body;
  EXPECT_EQ(Points(), after_first);
}

TEST_F(WebTest, HtmlInAPointNameIsShownAsText) {
  Store s = Load();
  // The names are written straight into the record, past the checks of the forms, because the file
  // can also be changed by other programs. The pages therefore have to escape what they show and
  // cannot rely on what was accepted on input.
  SetField(s.points[1].firstname, "<script>alert(1)</script>");
  SetField(s.points[1].name, "\"><img src=x onerror=alert(2)>");
  std::string error;
  ASSERT_TRUE(SavePoints(s, &error)) << error;
  const std::string address = FieldString(s.points[1].mailaka);
  for (const std::string& path : std::vector<std::string>{"/", "/points", "/points?q=script", "/point?a=" + address}) {
    auto res = Get(path);
    EXPECT_EQ(res->body.find("<script>alert"), std::string::npos) << path;
    EXPECT_EQ(res->body.find("<img src=x"), std::string::npos) << path;
    // The overview is only checked for the absence of live markup, as it need not show this point.
    // The other three pages list the point and must show its name in escaped form.
    if (path != "/") {
      EXPECT_NE(res->body.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos) << path;
    }
  }
}

// For each of the two locks, every kind of change to a point is tried while it is held: a payment,
// an edit, an addition and a deletion. All get 409 and the file keeps its bytes. Since only
// kvx_com counts as the daily run, the banner must stay away in both cases.
TEST_F(WebTest, AChangeWhileTheDailyRunOrAnotherEditorHoldsALockIsRefusedNotLost) {
  struct Case {
    const char* holder;
    std::function<bool(std::string*)> hold;  // takes the lock into `held`
    const char* message;
    bool banner;
  };
  RunLock run;
  RunningFlag flag;
  // Each function takes its lock into an object declared above, which lives longer than the loop.
  // The lock is therefore held until the loop releases it and not just during the call. The first
  // text is only a label for failure messages.
  const Case cases[] = {
      {"an editor's run lock",
       [&](std::string* e) { return run.Acquire(dir.path(), false, e) == LockResult::kHeld; },
       "another program", false},
      {"kvx", [&](std::string* e) { return flag.Acquire(dir.path(), false, e); }, "another program",
       false},
  };
  for (const Case& c : cases) {
    const std::string before = Points();
    // The versions are read before the lock is taken and nothing changes in between. The 409 of
    // the edit and of the deletion therefore comes from the lock and not from a stale version.
    const std::string version = FormVersion("2:240/100.2");
    const std::string version_of_3 = FormVersion("2:240/100.3");
    std::string error;
    ASSERT_TRUE(c.hold(&error)) << error;
    auto res = Post("/point/pay", {{"a", "2:240/100.2"}, {"amount", "5,00"}, {"csrf", csrf}});
    EXPECT_EQ(res->status, 409) << c.holder;
    EXPECT_NE(res->body.find(c.message), std::string::npos) << c.holder << res->body;
    auto edit = PostMultipart("/point/edit", {{"csrf", csrf},
                                              {"a", "2:240/100.2"},
                                              {"version", version},
                                              {"f.city", "Kiel"}});
    EXPECT_EQ(edit->status, 409) << c.holder;
    auto add = PostMultipart("/point/add", {{"csrf", csrf},
                                            {"f.firstname", "Eva"},
                                            {"f.mailaka", "2:240/100.9"}});
    EXPECT_EQ(add->status, 409) << c.holder << add->body;
    auto del = Post("/point/delete", {{"csrf", csrf}, {"a", "2:240/100.3"},
                                      {"version", version_of_3}});
    EXPECT_EQ(del->status, 409) << c.holder << del->body;
    EXPECT_EQ(Get("/")->body.find("daily run (kvx_com) is in progress") != std::string::npos,
              c.banner)
        << c.holder;
    EXPECT_EQ(Points(), before) << c.holder;
    // Both are released although each round holds just one of them, so releasing a lock that was
    // not taken must do nothing.
    run.Release();
    flag.Release();
    // Once the lock is free, the same payment goes through.
    EXPECT_EQ(Post("/point/pay", {{"a", "2:240/100.2"}, {"amount", "5,00"}, {"csrf", csrf}})->status,
              303);
    EXPECT_EQ(Get("/")->body.find("daily run (kvx_com) is in progress"), std::string::npos);
  }
  // From -2,50, the two payments made after the locks were free, one in each round, give 7,50. A
  // refused payment that was booked later after all would show up in this sum.
  EXPECT_EQ(FieldText(PointAt("2:240/100.2").account), "7,50");
}

// The banner and the refusal name the daily run only while a real kvx_com
// holds the run lock: here one that waits for an editor's running flag.
TEST_F(WebTest, TheBannerTellsOfTheDailyRunOnlyWhileKvxComRuns) {
  // Asks the server anew at each call, so the same check can be made before, during and after the
  // run.
  const auto banner = [&] {
    return Get("/")->body.find("The daily run (kvx_com) is in progress") != std::string::npos;
  };
  EXPECT_FALSE(banner());
  RunningFlag flag;
  std::string error;
  // The flag is taken before kvx_com starts. That keeps the program waiting while it holds the run
  // lock, and so gives the test a daily run that lasts as long as it needs.
  ASSERT_TRUE(flag.Acquire(dir.path(), false, &error)) << error;
  std::thread batch([&] {
    kvx::testing::RunOptions opt;
    opt.env["KVX_PATH"] = dir.path();
    kvx::testing::RunProgram({kvx::testing::BinDir() + "/kvx_com"}, opt);
  });
  // Starting a process takes time, so the lock is polled for up to 300 times 20 ms, six seconds.
  // If kvx_com never got that far, the check of the banner below fails.
  for (int k = 0; k < 300 && !DailyRunHeld(dir.path()); ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(banner());
  auto res = Post("/point/pay", {{"a", "2:240/100.2"}, {"amount", "5,00"}, {"csrf", csrf}});
  EXPECT_EQ(res->status, 409);
  EXPECT_NE(res->body.find("the daily run (kvx_com) is in progress"), std::string::npos) << res->body;
  // The message about the held lock must leave out the command line's --wait option, which means
  // nothing to someone in a browser.
  EXPECT_EQ(res->body.find("--wait"), std::string::npos) << res->body;
  // Letting go of the flag is what allows kvx_com to go on and end. Joining before this would wait
  // for a program that is itself waiting for the flag. After the join the run lock is free again
  // and the banner must be gone.
  flag.Release();
  batch.join();
  EXPECT_FALSE(banner());
}

// The padding alone is one byte over the limit, so the request is too large whatever its other
// fields add. These are valid, token included, so the 413 can only come from the size.
TEST_F(WebTest, AnOversizedRequestIsRefused) {
  const std::string before = Points();
  auto res = Post("/point/pay", {{"a", "2:240/100.2"},
                                 {"amount", "5,00"},
                                 {"csrf", csrf},
                                 {"pad", std::string(kMaxRequestBytes + 1, 'x')}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);
  EXPECT_EQ(Points(), before);
}

TEST_F(WebTest, ThePasswordLogsInAndIsNotStoredInTheClear) {
  std::string error;
  // A password that is too short is refused when it is set, with a message that names the field.
  // The second one is stored, and what the file holds must not contain it as text.
  EXPECT_FALSE(StorePassword(dir.path(), "short", &error));
  EXPECT_NE(error.find("password:"), std::string::npos);
  ASSERT_TRUE(StorePassword(dir.path(), "correct horse", &error)) << error;
  const std::string stored = ReadFile(PasswordPath(dir.path()));
  EXPECT_EQ(stored.find("correct horse"), std::string::npos);
  EXPECT_TRUE(CheckPassword(dir.path(), "correct horse"));
  // Differs from the stored password only in the case of its last letter, so a check that ignored
  // case or looked only at the beginning would be caught.
  EXPECT_FALSE(CheckPassword(dir.path(), "correct horsE"));

  auto form = client->Get("/login");
  std::string login_cookie = form->get_header_value("Set-Cookie");
  login_cookie = login_cookie.substr(0, login_cookie.find(';'));
  // Before there is a session, the login form has a cookie of its own whose value is also the
  // token the form sends. It is read from the cookie here, which saves searching the page for it.
  const std::string token = login_cookie.substr(login_cookie.find('=') + 1);
  httplib::Headers h{{"Cookie", login_cookie}};
  EXPECT_EQ(client->Post("/login", h, httplib::Params{{"csrf", token}, {"password", "wrong one"}})->status,
            403);
  // Without the login form's token even the right password is refused.
  EXPECT_EQ(client->Post("/login", httplib::Params{{"password", "correct horse"}})->status, 403);
  auto ok = client->Post("/login", h, httplib::Params{{"csrf", token}, {"password", "correct horse"}});
  EXPECT_EQ(ok->status, 303);
  EXPECT_NE(ok->get_header_value("Set-Cookie").find("kvx_session="), std::string::npos);
}

// Goes through both ways a click on the pie is resolved: the control's own hit test for the
// legend, and the colour of the drawing for a slice. With all points in stage 2 the pie is one
// slice, so a point inside it has a known answer.
TEST_F(WebTest, AClickOnTheStageChartLeadsToThatStagesPoints) {
  auto svg = Get("/stats/stages.svg");
  ASSERT_EQ(svg->status, 200);
  EXPECT_EQ(svg->get_header_value("Content-Type"), "image/svg+xml");
  EXPECT_NE(svg->body.find("<svg"), std::string::npos);
  EXPECT_EQ(Get("/stats/stages.svg", false)->status, 303);

  // Every point in the second reminder: the pie is one slice of item 2.
  Store s = Load();
  for (_TPointstruct& p : s.points) p.status = 2;
  std::string error;
  ASSERT_TRUE(SavePoints(s, &error)) << error;
  struct Case {
    const char* query;
    std::string location;
  };
  // The first legend row leads to stage 0 although no point is in it now, because the legend lists
  // every stage. The page counts y from the top and the control from the bottom: y=6 of 300
  // becomes 299 - 6 = 293 there.
  const Case cases[] = {
      {"at.x=60&at.y=150", "/points?stage=2"},   // inside the pie: the slice's colour
      {"at.x=514&at.y=6", "/points?stage=0"},    // the first legend row: the control's hit test
      {"at.x=1&at.y=1", "/stats?missed=1"},      // the border
  };
  for (const Case& c : cases) {
    auto res = Get(std::string("/stats/click?chart=stages&") + c.query);
    EXPECT_EQ(res->status, 303) << c.query;
    EXPECT_EQ(res->get_header_value("Location"), c.location) << c.query;
  }
  // In order: an x of 520, which is one past the last column of a chart 520 wide; a minus sign,
  // which is no digit; a missing y; and a chart name that does not exist. Each gets 400 before the
  // installation is read.
  for (const char* bad : {"chart=stages&at.x=520&at.y=5", "chart=stages&at.x=-1&at.y=5",
                          "chart=stages&at.x=5", "chart=../x&at.x=5&at.y=5"}) {
    auto res = Get(std::string("/stats/click?") + bad);
    EXPECT_EQ(res->status, 400) << bad;
    // The two kinds of message begin with the name of the parameter, either at.x or at.y, or
    // chart. The check takes whichever the answer has and fails when it has neither.
    EXPECT_NE(res->body.find("at.") == std::string::npos ? res->body.find("chart:")
                                                          : res->body.find("at."),
              std::string::npos)
        << bad;
  }
}

TEST(CookieValueTest, FindsTheNamedCookieOnly) {
  struct Case {
    const char* header;
    const char* name;
    std::optional<std::string> value;
  };
  // The name has to match as a whole, so xkvx_session is not found. A name without an equals sign
  // counts as absent, while one with nothing behind the sign is there with an empty value. Odd
  // pieces between semicolons are passed over, the value starts after the first equals sign and
  // keeps a second one, and blanks at the end are dropped.
  const Case cases[] = {
      {"kvx_session=abc", "kvx_session", "abc"},
      {"a=1; kvx_session=abc; b=2", "kvx_session", "abc"},
      {"xkvx_session=abc", "kvx_session", std::nullopt},
      {"kvx_session", "kvx_session", std::nullopt},
      {"kvx_session=", "kvx_session", ""},
      {"", "kvx_session", std::nullopt},
      {";;; ; =x; kvx_session=v=w ", "kvx_session", "v=w"},
  };
  for (const Case& c : cases) EXPECT_EQ(CookieValue(c.header, c.name), c.value) << c.header;
}

// ---------------------------------------------------------------------------
// Reversal, activation, letters, templates and undo.

class WebActionTest : public WebTest {
 protected:
  // The messages of the installation's netmail area.
  std::vector<MessageEntry> Netmail() {
    // Reads the area from disk on each call, with the path and the options from the setup as it is
    // now. The tests compare the number of messages before and after a request to see whether
    // letters were written.
    const Store s = Load();
    AreaListing listing;
    std::string error;
    EXPECT_EQ(ReadAreaListing(FieldString(s.setup.netmail_path), ViewOptions(s.setup), {}, &listing,
                              &error),
              ViewResult::kOk)
        << error;
    return listing.messages;
  }
  // The journal entry of the newest payment of a point, from its page.
  std::string NewestPaymentEntry(const std::string& address) {
    const std::string page = Get("/point?a=" + address)->body;
    // The search for the id starts at the table of payments, because other forms of the page may
    // have a field of the same name. The first one found belongs to the newest payment. The value
    // starts 17 characters after the match and runs to the next quotation mark.
    const size_t table = page.find("id=\"payments\"");
    const size_t at = page.find("name=\"id\" value=\"", table);
    if (table == std::string::npos || at == std::string::npos) return std::string();
    const size_t start = at + 17;
    return page.substr(start, page.find('"', start) - start);
  }
  void MakePassive(const std::string& address) {
    // Makes the point passive on disk, past the server: status 3, with the passwords in the fields
    // for the old ones. The server has to notice the changed file at the next request.
    Store s = Load();
    for (_TPointstruct& p : s.points) {
      if (FieldText(p.mailaka) != address) continue;
      p.status = 3;
      SetField(p.pwmail_old, "OLDMAIL");
      SetField(p.pwfile_old, "OLDFILE");
    }
    std::string error;
    ASSERT_TRUE(SavePoints(s, &error)) << error;
  }
  std::string TemplateBytes(const char* name) {
    return ReadFile(TemplatePath(Load(), name));
  }
};

// Every path is asked three times: without a token, with a wrong one of the right length, and with
// the right token but no session. All must be 403, and the points, the template, the setup and the
// number of letters are compared afterwards.
TEST_F(WebActionTest, EveryNewChangeIsRefusedWithoutTheCsrfTokenAndChangesNothing) {
  MakePassive("2:240/100.4");
  ASSERT_EQ(Post("/point/pay", {{"a", "2:240/100.2"}, {"amount", "1,00"}, {"csrf", csrf}})->status,
            303);
  // A real payment is made first, so the reversal below names an entry that could be reversed. The
  // point to be activated is passive for the same reason. If the token were not checked, these
  // requests would succeed and the comparisons at the end would fail.
  const std::string entry = NewestPaymentEntry("2:240/100.2");
  const std::string points = Points();
  const std::string reminder = TemplateBytes("reminder1");
  const std::string setup = ReadFile(dir.path() + "/setup.dat");
  const size_t letters = Netmail().size();
  const std::vector<std::pair<std::string, httplib::Params>> posts = {
      {"/point/reverse", {{"a", "2:240/100.2"}, {"id", entry}}},
      {"/point/activate", {{"a", "2:240/100.4"}}},
      {"/point/send", {{"a", "2:240/100.2"}, {"t", "reminder1"}}},
      {"/undo", {}},
      {"/undo/letters", {{"letter", "sha256:" + std::string(64, '0')}}},
      {"/template", {{"t", "reminder1"}, {"text", "x\n\nchanged"}, {"do", "save"}}},
      {"/records", {{"kind", "setup"}, {"index", "0"}, {"f.sysname", "Evil"}}},
      {"/point/add", {{"f.firstname", "Eve"}, {"f.mailaka", "2:240/100.9"}}},
      {"/point/delete", {{"a", "2:240/100.2"}, {"version", FormVersion("2:240/100.2")}}},
  };
  for (const auto& [path, params] : posts) {
    for (const std::string& token : {std::string(), std::string(64, 'f')}) {
      // A fresh copy for each try. The parameters can hold a name several times, so adding the
      // token to the shared ones would leave the earlier tokens in the request.
      httplib::Params p = params;
      if (!token.empty()) p.emplace("csrf", token);
      auto res = Post(path, p);
      EXPECT_EQ(res->status, 403) << path;
      EXPECT_NE(res->body.find("csrf:"), std::string::npos) << path;
    }
    // Without a session, too.
    httplib::Params p = params;
    p.emplace("csrf", csrf);
    EXPECT_EQ(Post(path, p, false)->status, 403) << path;
  }
  EXPECT_EQ(Points(), points);
  EXPECT_EQ(TemplateBytes("reminder1"), reminder);
  EXPECT_EQ(ReadFile(dir.path() + "/setup.dat"), setup);
  EXPECT_EQ(Netmail().size(), letters);
}

// The payment takes the account from -2,50 to 10,00, and the reversal takes it back to -2,50. The
// payment is not removed: the page marks it as reversed, and the journal holds the reversal with
// its note, shown as text.
TEST_F(WebActionTest, APaymentIsReversedOnceAndTheJournalKnowsIt) {
  ASSERT_EQ(Post("/point/pay", {{"a", "2:240/100.2"}, {"amount", "12,50"}, {"csrf", csrf}})->status,
            303);
  EXPECT_EQ(FieldText(PointAt("2:240/100.2").account), "10,00");
  const std::string entry = NewestPaymentEntry("2:240/100.2");
  ASSERT_FALSE(entry.empty());
  auto res = Post("/point/reverse",
                  {{"a", "2:240/100.2"}, {"id", entry}, {"note", "<i>bounced</i>"}, {"csrf", csrf}});
  ASSERT_EQ(res->status, 303) << res->body;
  EXPECT_EQ(FieldText(PointAt("2:240/100.2").account), "-2,50");
  const std::string page = Get(res->get_header_value("Location"))->body;
  EXPECT_NE(page.find("Payment reversed."), std::string::npos);
  EXPECT_NE(page.find("reversed</td>"), std::string::npos) << page;
  EXPECT_NE(Get("/journal?a=2:240/100.2")->body.find("&lt;i&gt;bounced&lt;/i&gt;"),
            std::string::npos);

  struct Case {
    std::string address, id;
    int status;
    std::string message;
  };
  // Four refusals of the same form: the entry just reversed, the entry under the wrong point, an
  // id that is no number, and a number that is no entry. Without the first check, sending the form
  // twice would take the money off twice.
  const Case refusals[] = {
      {"2:240/100.2", entry, 400, "already reversed"},
      {"2:240/100.3", entry, 400, "not of 2:240/100.3"},
      {"2:240/100.2", "abc", 400, "id: "},
      {"2:240/100.2", "999999", 400, "is no payment"},
  };
  const std::string before = Points();
  for (const Case& c : refusals) {
    auto r = Post("/point/reverse", {{"a", c.address}, {"id", c.id}, {"csrf", csrf}});
    EXPECT_EQ(r->status, c.status) << c.message;
    EXPECT_NE(r->body.find(c.message), std::string::npos) << r->body;
  }
  EXPECT_EQ(Points(), before);
}

TEST_F(WebActionTest, APassivePointIsActivatedThroughTheRobotsAndAnActiveOneOnlyWhenForced) {
  const size_t letters = Netmail().size();
  // Bernd is active, so without force the request is refused and no letter is written. The count
  // is taken before and after, because a letter to a robot would have an effect outside the
  // installation.
  auto refused = Post("/point/activate", {{"a", "2:240/100.2"}, {"csrf", csrf}});
  EXPECT_EQ(refused->status, 400);
  EXPECT_NE(refused->body.find("is not passive"), std::string::npos) << refused->body;
  EXPECT_EQ(Netmail().size(), letters);

  MakePassive("2:240/100.4");
  EXPECT_NE(Get("/point?a=2:240/100.4")->body.find("id=\"activate\""), std::string::npos);
  auto res = Post("/point/activate", {{"a", "2:240/100.4"}, {"csrf", csrf}});
  ASSERT_EQ(res->status, 303) << res->body;
  const _TPointstruct p = PointAt("2:240/100.4");
  EXPECT_EQ(int32_t{p.status}, 0);  // a packed field, read by value
  EXPECT_EQ(Netmail().size(), letters + 2);  // the file and the mail robot
  EXPECT_EQ(Get("/point?a=2:240/100.4")->body.find("id=\"activate\""), std::string::npos);

  // As `kvx points activate --force`: an active point is offered it apart,
  // and activated when the form says so.
  EXPECT_NE(Get("/point?a=2:240/100.2")->body.find("id=\"activate-force\""), std::string::npos);
  auto forced = Post("/point/activate", {{"a", "2:240/100.2"}, {"force", "1"}, {"csrf", csrf}});
  ASSERT_EQ(forced->status, 303) << forced->body;
  // Two letters for each activation, one to each robot, so the two activations of this test add
  // four. The refused one at the start added none.
  EXPECT_EQ(Netmail().size(), letters + 4);
}

// Showing the letter is a GET and must write nothing; the page holds the form whose POST writes
// it. The number of messages is therefore compared after the preview, after the refused names and
// after the sending.
TEST_F(WebActionTest, ALetterIsShownFirstAndWrittenOnlyByTheConfirmingPost) {
  const size_t letters = Netmail().size();
  auto preview = Get("/point/letter?a=2:240/100.2&t=reminder1");
  ASSERT_EQ(preview->status, 200) << preview->body;
  EXPECT_NE(preview->body.find("Bernd Schuldner"), std::string::npos);
  EXPECT_NE(preview->body.find("action=\"/point/send\""), std::string::npos);
  EXPECT_EQ(Netmail().size(), letters);

  // A template is named, never a file.
  for (const char* t : {"../../etc/passwd", "/etc/passwd", "nosuch"}) {
    auto bad = Get(std::string("/point/letter?a=2:240/100.2&t=") + t);
    EXPECT_EQ(bad->status, 400) << t;
    EXPECT_NE(bad->body.find("t: "), std::string::npos) << t;
    EXPECT_EQ(Post("/point/send", {{"a", "2:240/100.2"}, {"t", t}, {"csrf", csrf}})->status, 400);
  }
  EXPECT_EQ(Netmail().size(), letters);

  auto sent = Post("/point/send", {{"a", "2:240/100.2"}, {"t", "reminder1"}, {"csrf", csrf}});
  ASSERT_EQ(sent->status, 303) << sent->body;
  const auto after = Netmail();
  // One letter more, and the listing has it at the end. Its number is used below to find it again
  // on the letters page.
  ASSERT_EQ(after.size(), letters + 1);

  // The letters page lists it and shows it with its control lines.
  const std::string number = std::to_string(after.back().number);
  EXPECT_NE(Get("/letters?to=schuldner")->body.find("/letter?n=" + number), std::string::npos);
  EXPECT_EQ(Get("/letters?to=nobody-at-all")->body.find("/letter?n=" + number), std::string::npos);
  const std::string shown = Get("/letter?n=" + number)->body;
  EXPECT_NE(shown.find("MSGID"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Bernd Schuldner"), std::string::npos);
  // A date with month 13, a number that is none, and a message that does not exist. They may
  // differ in their status, so the check only asks for an error.
  for (const char* bad : {"/letters?since=2026-13-01", "/letter?n=abc", "/letter?n=99999"}) {
    EXPECT_GE(Get(bad)->status, 400) << bad;
  }
}

TEST_F(WebActionTest, ATemplateIsEditedInUtf8AndStoredInCodePage850) {
  const std::string page = Get("/template?t=reminder1")->body;
  const size_t at = page.find("name=\"version\" value=\"");
  ASSERT_NE(at, std::string::npos);
  // The version is read up to the closing quotation mark and not with a fixed length. The same
  // value is used for all the saves below, which works as long as none of them succeeds.
  const std::string version = page.substr(at + 22, page.find('"', at + 22) - at - 22);
  const std::string original = TemplateBytes("reminder1");

  // The preview of the text as typed, before anything is saved.
  const std::string text = "Mahnung f\xC3\xBCr @FIRSTNAME@\r\n\r\nGr\xC3\xBC\xC3\x9F" "e <script>x</script>\r\n";
  auto preview = Post("/template", {{"t", "reminder1"}, {"text", text}, {"version", version},
                                    {"a", "2:240/100.2"}, {"do", "preview"}, {"csrf", csrf}});
  ASSERT_EQ(preview->status, 200);
  EXPECT_NE(preview->body.find("id=\"template-letter\""), std::string::npos) << preview->body;
  EXPECT_NE(preview->body.find("Gr\xC3\xBC\xC3\x9F" "e &lt;script&gt;"), std::string::npos);
  EXPECT_EQ(preview->body.find("<script>x"), std::string::npos);
  EXPECT_EQ(TemplateBytes("reminder1"), original);

  // A character code page 850 lacks: refused with its place, nothing saved.
  auto euro = Post("/template", {{"t", "reminder1"}, {"text", "Betreff\n\n5 \xE2\x82\xAC\n"},
                                 {"version", version}, {"do", "save"}, {"csrf", csrf}});
  EXPECT_EQ(euro->status, 400);
  EXPECT_NE(euro->body.find("line 3"), std::string::npos) << euro->body;
  EXPECT_EQ(TemplateBytes("reminder1"), original);

  // While the daily run holds its lock: refused, nothing saved.
  {
    // The lock is let go at the end of this block, so the save after it can succeed. The text and
    // the version are the same in both, which leaves the lock as the only reason for the refusal.
    RunLock run;
    std::string error;
    ASSERT_EQ(run.Acquire(dir.path(), false, &error), LockResult::kHeld) << error;
    auto busy = Post("/template", {{"t", "reminder1"}, {"text", text}, {"version", version},
                                   {"do", "save"}, {"csrf", csrf}});
    EXPECT_EQ(busy->status, 409);
    EXPECT_NE(busy->body.find("Nothing was saved"), std::string::npos);
    EXPECT_EQ(TemplateBytes("reminder1"), original);
  }

  // Saved: umlauts as code page 850, the file's own line ends.
  auto saved = Post("/template", {{"t", "reminder1"}, {"text", text}, {"version", version},
                                  {"do", "save"}, {"csrf", csrf}});
  ASSERT_EQ(saved->status, 200) << saved->body;
  EXPECT_NE(saved->body.find("Saved in code page 850."), std::string::npos);
  const std::string stored = TemplateBytes("reminder1");
  // The expected line ends are taken from the file as it was before: the template keeps its own
  // kind although the form sent CR LF. The bytes 0x81 and 0xE1 are ü and ß in code page 850.
  const bool crlf = original.find("\r\n") != std::string::npos;
  EXPECT_EQ(stored, std::string("Mahnung f\x81r @FIRSTNAME@") + (crlf ? "\r\n\r\n" : "\n\n") +
                        "Gr\x81\xE1" "e <script>x</script>" + (crlf ? "\r\n" : "\n"));

  // The form opened before that save is stale now.
  auto stale = Post("/template", {{"t", "reminder1"}, {"text", "other\n\ntext\n"},
                                  {"version", version}, {"do", "save"}, {"csrf", csrf}});
  EXPECT_EQ(stale->status, 409);
  EXPECT_NE(stale->body.find("version:"), std::string::npos);
  EXPECT_EQ(TemplateBytes("reminder1"), stored);

  // Only the installation's template names reach a file.
  for (const char* t : {"../setup.dat", "/etc/passwd", "nosuch"}) {
    EXPECT_EQ(Get(std::string("/template?t=") + t)->status, 400) << t;
    EXPECT_EQ(Post("/template", {{"t", t}, {"text", "x"}, {"do", "save"}, {"csrf", csrf}})->status,
              400)
        << t;
  }
  EXPECT_NE(Get("/templates")->body.find("/template?t=reminder1"), std::string::npos);
}

TEST_F(WebActionTest, ReadingTheLettersWhileLettersAreSentLosesNone) {
  // The message base keeps its open areas process-wide; a reader closing it
  // must not close the area a sender holds locked.
  const size_t letters = Netmail().size();
  constexpr int kSends = 15;
  std::atomic<int> bad_reads{0};
  std::atomic<bool> sending{true};
  // The reader has a client and thus a connection of its own, and lists the letters without a
  // pause while the main thread sends. Each listing opens and closes the same area as the sending,
  // and does so in the same process.
  std::thread reader([&] {
    httplib::Client c("127.0.0.1", port);
    while (sending) {
      auto r = c.Get("/letters", httplib::Headers{{"Cookie", cookie}});
      if (!r || r->status != 200) ++bad_reads;
    }
  });
  int sent = 0;
  for (int k = 0; k < kSends; ++k) {
    auto r = Post("/point/send", {{"a", "2:240/100.2"}, {"t", "reminder1"}, {"csrf", csrf}});
    // Adds 1 for each answer of 303. A connection that failed counts as not sent instead of ending
    // the test, so the reader thread is still joined.
    sent += r && r->status == 303;
  }
  sending = false;
  reader.join();
  EXPECT_EQ(sent, kSends);
  EXPECT_EQ(bad_reads, 0);
  // The area itself has the last word: fifteen answers of success are worth nothing if one letter
  // replaced another.
  EXPECT_EQ(Netmail().size(), letters + kSends);
}

// One point through its whole life: added, shown, found by name, deleted after a question, and
// brought back by undo. The name holds markup, so the escaping is checked on a record that came in
// through the form too.
TEST_F(WebActionTest, APointIsAddedAndDeletedWithTheJournalAndUndo) {
  const std::string before = Points();
  EXPECT_NE(Get("/point/new")->body.find("name=\"f.mailaka\""), std::string::npos);
  auto added = PostMultipart("/point/add", {{"csrf", csrf},
                                            {"f.firstname", "<b>Eva</b>"},
                                            {"f.name", "Neumann"},
                                            {"f.mailaka", "2:240/100.9"},
                                            {"f.fee_due", "yes"},
                                            {"f.fee", "5,00"}});
  ASSERT_EQ(added->status, 303) << added->body;
  EXPECT_EQ(added->get_header_value("Location"), "/point?a=2:240/100.9&done=added");
  const _TPointstruct p = PointAt("2:240/100.9");
  // The form did not send an account. The new record holds 0,00 and not an empty field, and the
  // point number 9 below was worked out from the address.
  EXPECT_EQ(FieldText(p.account), "0,00");  // what `kvx points add` gives a new point
  EXPECT_EQ(FieldText(p.fee), "5,00");
  const uint16_t aka_point = p.akas[0].point;  // packed: read by value
  EXPECT_EQ(aka_point, 9);
  // The name is shown as text, on its page and in the list.
  for (const std::string& path : {std::string("/point?a=2:240/100.9"), std::string("/points?q=neumann")}) {
    const std::string page = Get(path)->body;
    EXPECT_NE(page.find("&lt;b&gt;Eva&lt;/b&gt; Neumann"), std::string::npos) << path;
    EXPECT_EQ(page.find("<b>Eva"), std::string::npos) << path;
  }
  EXPECT_NE(Get("/journal?a=2:240/100.9")->body.find("<td>add</td>"), std::string::npos);

  // Deleting asks first; the answer carries the version of the point asked about.
  const std::string question = Get("/point/delete?a=2:240/100.9")->body;
  const size_t at = question.find("name=\"version\" value=\"");
  ASSERT_NE(at, std::string::npos) << question;
  const std::string version = question.substr(at + 22, 32);
  // A made-up version is refused first and leaves the point alone. The right one, read from the
  // question page, is accepted afterwards, so a point that changed after the question was shown is
  // not deleted by the old answer.
  EXPECT_EQ(Post("/point/delete", {{"csrf", csrf}, {"a", "2:240/100.9"}, {"version", std::string(32, '0')}})
                ->status,
            409);
  auto deleted = Post("/point/delete", {{"csrf", csrf}, {"a", "2:240/100.9"}, {"version", version}});
  ASSERT_EQ(deleted->status, 303) << deleted->body;
  // Byte for byte the file from before the addition: the deletion takes out the whole record and
  // leaves the others as they were.
  EXPECT_EQ(Points(), before);
  EXPECT_NE(Get("/points?done=deleted")->body.find("Point deleted."), std::string::npos);
  EXPECT_EQ(Get("/points?q=neumann")->body.find("Neumann"), std::string::npos);
  EXPECT_NE(Get("/journal?a=2:240/100.9")->body.find("<td>delete</td>"), std::string::npos);

  // Undo brings the deleted point back.
  ASSERT_EQ(Post("/undo", {{"csrf", csrf}})->status, 200);
  EXPECT_EQ(FieldText(PointAt("2:240/100.9").name), "Neumann");
  EXPECT_NE(Get("/points?q=neumann")->body.find("Neumann"), std::string::npos);
}

TEST_F(WebActionTest, AddingAndChangingPointsRefuseWhatTheCommandLineRefuses) {
  const std::string before = Points();
  using Fields = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string path;
    Fields fields;
    std::string message;
  };
  // Addresses are compared as numbers, so 100.01 and 100.001 both mean point 1, which exists. The
  // edit is refused like the addition, because otherwise two records could share one address and a
  // request could not tell them apart.
  const Case cases[] = {
      // The same address written otherwise is the same address.
      {"/point/add", {{"f.firstname", "Eva"}, {"f.mailaka", "2:240/100.01"}},
       "Point address (mailaka): 2:240/100.01 is already the address of 2:240/100.1"},
      {"/point/add", {{"f.name", "Ohne"}, {"f.mailaka", "2:240/100.9"}}, "at least firstname"},
      {"/point/add", {{"f.firstname", "Eva"}, {"f.mailaka", "2:240/100.9"}, {"f.born", "1980-13-01"}},
       "born"},
      {"/point/edit",
       {{"a", "2:240/100.2"}, {"version", FormVersion("2:240/100.2")}, {"f.mailaka", "2:240/100.001"}},
       "Point address (mailaka): 2:240/100.001 is already the address of 2:240/100.1"},
  };
  for (const Case& c : cases) {
    Fields fields = c.fields;
    fields.emplace_back("csrf", csrf);
    auto res = PostMultipart(c.path, fields);
    EXPECT_EQ(res->status, 400) << c.message;
    EXPECT_NE(res->body.find(c.message), std::string::npos) << res->body;
  }
  // An unknown point is 404 even though the version is empty as well: whether the point exists is
  // decided before its version is compared.
  auto unknown = Post("/point/delete", {{"csrf", csrf}, {"a", "2:240/100.99"}, {"version", ""}});
  EXPECT_EQ(unknown->status, 404);
  EXPECT_EQ(Get("/point/delete?a=2:240/100.99")->status, 404);
  EXPECT_EQ(Points(), before);
}

// Covers the server's kept picture of the files from both sides: its own change must show at once,
// and so must changes made behind its back through SavePoints.
TEST_F(WebActionTest, AChangeOfThePointsByAnotherProgramIsSeenAfterTheServersOwnChange) {
  // The server keeps what it wrote itself as its picture ...
  ASSERT_EQ(Post("/point/pay", {{"a", "2:240/100.2"}, {"amount", "2,50"}, {"csrf", csrf}})->status,
            303);
  EXPECT_NE(Get("/point?a=2:240/100.2")->body.find("id=\"balance\">0,00<"), std::string::npos);
  // ... until another program changes a file, however small the change.
  for (const char* city : {"Fremdstadt", "Xremdstadt"}) {
    Store s = Load();
    SetField(s.points[1].city, city);
    std::string error;
    ASSERT_TRUE(SavePoints(s, &error)) << error;
    EXPECT_NE(Get("/point?a=" + FieldString(s.points[1].mailaka))->body.find(city), std::string::npos)
        << city;
  }
  Store s = Load();
  s.points.pop_back();
  std::string error;
  ASSERT_TRUE(SavePoints(s, &error)) << error;
  // One record less, and the page counts the new number of points both as shown and as the total.
  EXPECT_NE(Get("/points")->body.find(std::to_string(s.points.size()) + " of " +
                                      std::to_string(s.points.size()) + " points"),
            std::string::npos);
}

TEST_F(WebActionTest, TheCheckPageShowsWhatKvxCheckFinds) {
  EXPECT_NE(Get("/check")->body.find("id=\"check-fine\""), std::string::npos);
  // A template file that is gone.
  std::filesystem::remove(TemplatePath(Load(), "reminder1"));
  const std::string page = Get("/check")->body;
  EXPECT_EQ(page.find("id=\"check-fine\""), std::string::npos);
  EXPECT_NE(page.find("reminder"), std::string::npos) << page;
}

TEST_F(WebActionTest, UndoTakesBackTheLastChangeAndSaysWhenThereIsNothing) {
  const std::string before = Points();
  ASSERT_EQ(Post("/point/pay", {{"a", "2:240/100.2"}, {"amount", "3,00"}, {"csrf", csrf}})->status,
            303);
  ASSERT_NE(Points(), before);
  // Undo answers with a page of its own and not with a redirect, hence 200. The points are back to
  // their old bytes, while the journal gains an entry for the undo instead of losing the one for
  // the payment.
  auto res = Post("/undo", {{"csrf", csrf}});
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_NE(res->body.find("id=\"undone\""), std::string::npos);
  EXPECT_EQ(Points(), before);
  EXPECT_NE(Get("/journal?a=2:240/100.2")->body.find("<td>undo</td>"), std::string::npos);
  // The installation made by init keeps no further set.
  auto again = Post("/undo", {{"csrf", csrf}});
  EXPECT_EQ(again->status, 400);
  EXPECT_NE(again->body.find("nothing to undo"), std::string::npos) << again->body;
}

// Undo puts the activated point back to passive, but its requests to the
// robots are letters in the area: the page names them, and the sysop can
// delete those the mailer has not sent yet (never a sent one, whatever the
// form says).
TEST_F(WebActionTest, UndoOfAnActivationNamesItsLettersAndDeletesOnlyTheUnsent) {
  MakePassive("2:240/100.4");
  const size_t letters = Netmail().size();
  ASSERT_EQ(Post("/point/activate", {{"a", "2:240/100.4"}, {"csrf", csrf}})->status, 303);
  ASSERT_EQ(Netmail().size(), letters + 2);
  {  // the mailer sends the request to the file robot
    Store s = Load();
    std::string error;
    HAREA area = OpenNetmailArea(&s.setup, &error);
    ASSERT_NE(area, nullptr) << error;
    bool marked = false;
    // Goes from the newest message to the oldest, because the request to the robot was written
    // last, and stops at the first match. The position is unsigned, so the loop has to end at 1
    // before it could wrap around.
    for (uint32_t pos = MsgNumMsg(area); pos >= 1 && !marked; --pos) {
      HMSG m = MsgOpenMsg(area, MOPEN_RW, pos);
      ASSERT_NE(m, nullptr);
      XMSG x;
      // Only the header is read: there are no buffers for the text and the control lines. The same
      // header is then written back with the sent mark added, which leaves the rest of the message
      // as it is.
      ASSERT_NE(MsgReadMsg(m, &x, 0, 0, nullptr, 0, nullptr), UINT32_MAX);
      if (FieldText(x.to) == "FileFix") {
        x.attr |= MSGSENT;
        ASSERT_EQ(MsgWriteMsg(m, 0, &x, nullptr, 0, 0, 0, nullptr), 0);
        marked = true;
      }
      MsgCloseMsg(m);
    }
    CloseNetmailArea(area);
    ASSERT_TRUE(marked);
  }
  // The undo changes the record only. The letters stay where they are, because one of them may
  // already have left; the page lists both with their state instead.
  auto undone = Post("/undo", {{"csrf", csrf}});
  ASSERT_EQ(undone->status, 200) << undone->body;
  EXPECT_EQ(int32_t{PointAt("2:240/100.4").status}, 3);
  const std::string& page = undone->body;
  EXPECT_NE(page.find("to FileFix at 2:240/100: already sent"), std::string::npos) << page;
  EXPECT_NE(page.find("to AreaFix at 2:240/100: not yet sent"), std::string::npos) << page;
  // The form carries the unsent letter only, by its fingerprint.
  std::vector<std::string> offered;
  for (size_t at = page.find("name=\"letter\" value=\""); at != std::string::npos;
       at = page.find("name=\"letter\" value=\"", at + 1)) {
    // The fingerprint is 71 characters long, "sha256:" with 7 and 64 hex digits, and starts 21
    // characters after the match. The next search begins one character further on, or it would
    // find the same place again.
    offered.push_back(page.substr(at + 21, 71));
  }
  ASSERT_EQ(offered.size(), 1u) << page;
  // What the form may send beside it: a sent letter's fingerprint is looked
  // up and left alone; text that is no fingerprint is ignored.
  std::string sent_one;
  {
    Store s = Load();
    std::string error;
    HAREA area = OpenNetmailArea(&s.setup, &error);
    ASSERT_NE(area, nullptr) << error;
    for (uint32_t pos = 1; pos <= MsgNumMsg(area); ++pos) {
      HMSG m = MsgOpenMsg(area, MOPEN_READ, pos);
      XMSG x;
      std::string control(MsgGetCtrlLen(m), '\0');
      MsgReadMsg(m, &x, 0, 0, nullptr, static_cast<uint32_t>(control.size()),
                 reinterpret_cast<unsigned char*>(control.data()));
      MsgCloseMsg(m);
      // The buffer has the length that the message base reports, which may include the NUL and
      // what follows it. Cut at the first NUL, the text gives the same fingerprint as the one the
      // server works out from its own reading.
      control.resize(strnlen(control.data(), control.size()));
      if (FieldText(x.to) == "FileFix") sent_one = BytesFingerprint(LetterIdentity(x, control));
    }
    CloseNetmailArea(area);
  }
  ASSERT_FALSE(sent_one.empty());
  // The parameters may repeat a name, so all three letters go in one request: the one that was
  // offered, the sent one and a text that is no fingerprint. The server must judge each by the
  // state of the area and not by its presence in the form.
  httplib::Params form{{"csrf", csrf}, {"letter", offered[0]}, {"letter", sent_one},
                       {"letter", "../../etc/passwd"}};
  auto deleted = Post("/undo/letters", form);
  ASSERT_EQ(deleted->status, 200) << deleted->body;
  EXPECT_NE(deleted->body.find("to AreaFix at 2:240/100: deleted"), std::string::npos)
      << deleted->body;
  EXPECT_NE(deleted->body.find("to FileFix at 2:240/100: already sent"), std::string::npos);
  const auto after = Netmail();
  // Two letters were written and one of them deleted. The one that remains is the sent one, so the
  // right letter went.
  ASSERT_EQ(after.size(), letters + 1);
  EXPECT_EQ(FieldText(after.back().header.to), "FileFix");
  // Asked again, the deleted letter is no longer there.
  auto again = Post("/undo/letters", {{"csrf", csrf}, {"letter", offered[0]}});
  EXPECT_NE(again->body.find("no longer in the netmail area"), std::string::npos) << again->body;
  EXPECT_EQ(Netmail().size(), letters + 1);
}

TEST_F(WebActionTest, SetupUplinksAndKeywordsAreEditedWithTheCommandLineChecks) {
  // The version field of form `id` on page `path`.
  auto version_of = [&](const std::string& path, const std::string& id) {
    // A page can hold several forms, each with a version of its own, so the search begins at the
    // form's id. When something is missing the result is a question mark, which fits no record,
    // and the request that uses it fails.
    const std::string page = Get(path)->body;
    const size_t form = page.find("id=\"" + id + "\"");
    const size_t at = page.find("name=\"version\" value=\"", form);
    if (form == std::string::npos || at == std::string::npos) return std::string("?");
    return page.substr(at + 22, page.find('"', at + 22) - at - 22);
  };
  const std::string setup_version = version_of("/setup", "setup-0");
  auto ok = Post("/records", {{"kind", "setup"}, {"index", "0"}, {"version", setup_version},
                              {"f.sysname", "Knoten <Nord>"}, {"csrf", csrf}});
  ASSERT_EQ(ok->status, 303) << ok->body;
  EXPECT_EQ(FieldText(Load().setup.sysname), "Knoten <Nord>");
  EXPECT_NE(Get("/setup")->body.find("value=\"Knoten &lt;Nord&gt;\""), std::string::npos);

  const std::string setup = ReadFile(dir.path() + "/setup.dat");
  struct Case {
    httplib::Params params;
    int status;
    std::string message;
  };
  const std::string fresh = version_of("/setup", "setup-0");
  // The second row uses the version from before the first save, which is stale by now and gives
  // 409. The others fail with 400 on a day out of range, an unknown kind, an index past the end
  // and a text that is no address.
  const Case refusals[] = {
      {{{"kind", "setup"}, {"index", "0"}, {"version", fresh}, {"f.dun1_day", "40"}}, 400, "dun1_day"},
      {{{"kind", "setup"}, {"index", "0"}, {"version", setup_version}, {"f.sysname", "x"}}, 409,
       "version:"},
      {{{"kind", "passwd"}, {"index", "0"}}, 400, "kind:"},
      {{{"kind", "uplinks"}, {"index", "99"}}, 400, "index:"},
      {{{"kind", "uplinks"}, {"index", "new"}, {"f.uplink", "not an address"}}, 400, "uplink"},
  };
  for (Case c : refusals) {
    c.params.emplace("csrf", csrf);
    auto res = Post("/records", c.params);
    EXPECT_EQ(res->status, c.status) << c.message;
    EXPECT_NE(res->body.find(c.message), std::string::npos) << res->body;
  }
  EXPECT_EQ(ReadFile(dir.path() + "/setup.dat"), setup);

  // An uplink added, then deleted again.
  const size_t nets = Load().nets.size();
  auto added = Post("/records", {{"kind", "uplinks"}, {"index", "new"}, {"f.uplink", "2:240/1"},
                                 {"f.downlink_mask", "2:240/*"}, {"f.kind", "4"}, {"csrf", csrf}});
  ASSERT_EQ(added->status, 303) << added->body;
  ASSERT_EQ(Load().nets.size(), nets + 1);
  // A new uplink goes to the end, so its index is the old number of uplinks. Deleting it needs the
  // version of that very record, which the form with this id carries.
  const std::string id = "uplinks-" + std::to_string(nets);
  auto deleted = Post("/records", {{"kind", "uplinks"}, {"index", std::to_string(nets)},
                                   {"version", version_of("/uplinks", id)}, {"do", "delete"},
                                   {"csrf", csrf}});
  ASSERT_EQ(deleted->status, 303) << deleted->body;
  EXPECT_EQ(Load().nets.size(), nets);
  EXPECT_EQ(Get("/keywords")->status, 200);
}

#ifdef KVX_HAVE_CHART
// Where on a bar chart of `entries` the control's hit test gives item `want`,
// as page coordinates (y downward); (-1, -1) when nowhere.
std::pair<int, int> WhereBarHits(const std::vector<ChartEntry>& entries, size_t want) {
  // The size and the style have to be those the server uses for its chart of debts. With other
  // values the bars would lie elsewhere, and the clicks worked out here would miss on the page.
  constexpr int kWidth = 520, kHeight = 300;
  std::vector<chart::Item> items;
  for (const ChartEntry& e : entries) items.push_back({e.label, e.value});
  std::string error;
  auto c = chart::OffscreenChart::Create(kWidth, kHeight, &error, ChartStyle("debts", entries));
  if (!c || !c->SetItems(items, &error)) return {-1, -1};
  c->SetInfo(CHS_BAR);
  // Tries every fourth pixel in both directions, 75 rows of 130 points, and takes the first that
  // the control reports as the wanted item. A bar narrower or lower than the step could be missed,
  // and the caller then gets (-1, -1).
  for (int y = 2; y < kHeight; y += 4) {
    for (int x = 2; x < kWidth; x += 4) {
      for (const chart::Notification& n : c->Click(x, y)) {
        // The control counts y from the bottom and the page from the top. The y of the control,
        // say 2, becomes 299 - 2 = 297 for the page, and StatsClick turns that back into 2.
        if (n.code == CHN_CLICK && n.index == want) return {x, kHeight - 1 - y};
      }
    }
  }
  return {-1, -1};
}

TEST_F(WebActionTest, ABarOfTheDebtsLeadsToItsPoint) {
  ASSERT_EQ(Post("/point/pay", {{"a", "2:240/100.1"}, {"amount", "7,25"}, {"note", "<cash>"},
                                {"csrf", csrf}})->status,
            303);
  // The entries are worked out from the same records as on the server, so they come in the same
  // order, and a bar's index means the same point in both. Anna's payment leaves her out, as she
  // owes nothing.
  const Store s = Load();
  const std::vector<ChartEntry> debts = DebtEntries(s);
  ASSERT_EQ(debts.size(), 3u);  // Dieter, Carla, Bernd
  for (size_t k = 0; k < debts.size(); ++k) {
    const auto [x, y] = WhereBarHits(debts, k);
    ASSERT_GE(x, 0) << k;
    auto res = Get("/stats/click?chart=debts&at.x=" + std::to_string(x) + "&at.y=" + std::to_string(y));
    EXPECT_EQ(res->status, 303);
    EXPECT_EQ(httplib::detail::decode_url(res->get_header_value("Location"), false),
              "/point?a=" + debts[k].key)
        << k;
  }
  // The numbers the control writes are money, as the labels are.
  auto svg = Get("/stats/debts.svg");
  EXPECT_EQ(svg->status, 200);
  std::vector<std::string> values;
  for (const chart::testing::SvgNode& n : chart::testing::ParseSvgNodes(svg->body)) {
    if (n.name == "text" && (n.Get("class") == "value" || n.Get("class") == "axis-label")) {
      values.push_back(n.text);
    }
  }
  // The first two are the ends of the axis, the others the amounts over the bars. The control
  // itself writes whole cents: its 1200 becomes 12,00 only through the text function of
  // ChartStyle.
  EXPECT_EQ(values, (std::vector<std::string>{"0,00", "12,00", "12,00", "7,00", "2,50"}));

  // With every debt paid the page says so instead of an empty chart.
  EXPECT_EQ(Get("/stats")->body.find("id=\"debts-none\""), std::string::npos);
  // Each debtor pays exactly what is owed, so the accounts end at 0,00, which is no debt. The page
  // must then leave out the chart, not show it without bars.
  for (const auto& [point, amount] : {std::pair{"2:240/100.2", "2,50"}, {"2:240/100.3", "7,00"},
                                      {"2:240/100.4", "12,00"}}) {
    ASSERT_EQ(Post("/point/pay", {{"a", point}, {"amount", amount}, {"csrf", csrf}})->status, 303);
  }
  const std::string page = Get("/stats")->body;
  EXPECT_NE(page.find("<p id=\"debts-none\">No point owes money.</p>"), std::string::npos);
  EXPECT_EQ(page.find("id=\"debts-chart\""), std::string::npos);
}

// A bar of a chart of months as the SVG draws it: its box, its link and the
// text written at it.
struct SvgBar {
  double left = 0, top = 0, right = 0, bottom = 0;
  std::string href;
  std::string value;  // the amount at the column
  // A point well inside the bar, cut to whole pixels as a click has them. The tests send it to
  // /stats/click to have the control find the bar again.
  int MiddleX() const { return static_cast<int>((left + right) / 2); }
  int MiddleY() const { return static_cast<int>((top + bottom) / 2); }
};

// The bars and value texts of a chart's SVG by id ("income-bar-11",
// "income-below-bar-11"); the parse fails the test when it is no XML.
std::map<std::string, SvgBar> SvgBars(const std::string& svg) {
  std::map<std::string, SvgBar> bars;
  std::map<std::string, std::string> values;  // by the id of their bar
  std::string href;  // of the <a> just before an element
  for (const chart::testing::SvgNode& n : chart::testing::ParseSvgNodes(svg)) {
    if (n.name == "a") {
      // The link is remembered for the next element only: it is cleared after each element that is
      // not a link, so a bar without a link does not inherit the one of its neighbour.
      href = n.Get("href");
      continue;
    }
    const std::string id = n.Get("id");
    if (n.Get("class") == "bar") {
      SvgBar& b = bars[id];
      b.left = n.Num("x"), b.top = n.Num("y");
      b.right = b.left + n.Num("width"), b.bottom = b.top + n.Num("height");
      b.href = href;
    } else if (n.Get("class") == "value") {
      // Turns the id of a text into that of its bar, so "income-below-value-11" gives
      // "income-below-bar-11". Bars and texts may come in any order in the drawing, and they are
      // brought together after the loop.
      values[id.substr(0, id.rfind("-value-")) + "-bar-" + id.substr(id.rfind('-') + 1)] = n.text;
    }
    href.clear();
  }
  // A bar without a text gets an empty value, and a text without a bar is dropped.
  for (auto& [id, bar] : bars) bar.value = values[id];
  return bars;
}

std::string ThisMonth() {
  const LocalTime today = Now();
  char month[16];
  std::snprintf(month, sizeof month, "%04d-%02d", today.year, today.month);
  return month;
}

// Payments and reversals of the account written into the journal as the
// bookings make them, at the given times.
void RecordBookings(const std::string& dir,
                    const std::vector<std::tuple<std::string, std::string, int64_t>>& bookings) {
  Journal journal;
  std::string error;
  ASSERT_TRUE(journal.Open(Journal::PathIn(dir), &error)) << error;
  std::vector<JournalEvent> events;
  for (const auto& [time, point, cents] : bookings) {
    JournalEvent e;
    e.time = time;
    e.point = point;
    // The sign decides the kind: -500 becomes a reversal of -5,00 and 3000 a payment of 30,00. The
    // old value is 0 throughout, because the month's page takes the amount as new minus old; the
    // accounts in the point file are not touched.
    e.kind = cents < 0 ? journal_kind::kReversal : journal_kind::kPayment;
    e.field = "account";
    e.old_cents = 0;
    e.new_cents = cents;
    e.old_value = "0,00";
    e.new_value = Money::FromCents(cents).Text();
    e.source = "test";
    e.note = "booked in the test";
    events.push_back(e);
  }
  ASSERT_TRUE(journal.Record(&events, &error)) << error;
}

// Where a click at (x, y) on a chart of the page leads.
std::string ClickTarget(httplib::Result res) {
  // A click is answered with 303 whether it hit or missed, and the target tells which. The address
  // is decoded so that it can be compared with a plain one.
  EXPECT_EQ(res->status, 303) << res->body;
  return httplib::detail::decode_url(res->get_header_value("Location"), false);
}

// A month with more reversals than payments hangs below the zero line, drawn
// by the same chart as `kvx stats`; a click on a bar of either window goes
// through the control's hit test to the bookings of that bar's month.
TEST_F(WebActionTest, IncomeBelowTheLineAndTheBarsOfBothWindowsLeadToTheirMonth) {
  // The chart shows twelve months with the current one last, so this month is item 11, the one
  // before it 10 and the earliest booking 9. The month is taken from the clock, as the server
  // does.
  const std::string now = ThisMonth(), last = MonthBefore(now, 1), earlier = MonthBefore(now, 2);
  RecordBookings(dir.path(), {{earlier + "-15 10:00:00", "2:240/100.1", 3000},
                              {last + "-20 10:00:00", "2:240/100.1", -500},
                              {now + "-01 00:00:01", "2:240/100.2", -2000}});
  const std::string page = Get("/stats")->body;
  EXPECT_NE(page.find("id=\"income-chart\""), std::string::npos) << page;
  auto svg = Get("/stats/income.svg");
  ASSERT_EQ(svg->status, 200);
  EXPECT_EQ(svg->get_header_value("Content-Type"), "image/svg+xml");
  std::map<std::string, SvgBar> bars = SvgBars(svg->body);
  // Credits and debits are drawn in two windows, and the id tells them apart: one bar above the
  // line in month 9 and two below it in months 10 and 11.
  for (const char* id : {"income-bar-9", "income-below-bar-10", "income-below-bar-11"})
    ASSERT_EQ(bars.count(id), 1u) << id << svg->body;
  // Nothing above the line for a month below it, nor the other way round.
  for (const char* id : {"income-bar-10", "income-bar-11", "income-below-bar-9"})
    EXPECT_EQ(bars.count(id), 0u) << id;
  const SvgBar& up = bars["income-bar-9"];
  const SvgBar& small = bars["income-below-bar-10"];
  const SvgBar& down = bars["income-below-bar-11"];
  EXPECT_EQ(up.value, "30,00");
  EXPECT_EQ(small.value, "-5,00");
  EXPECT_EQ(down.value, "-20,00");
  // The credit ends at the zero line, the debits start below it, on the
  // same scale.
  EXPECT_GT(down.top, up.bottom);
  EXPECT_EQ(small.top, down.top);
  // Both windows must use one scale. With 30,00 above, the 20,00 below is two thirds as high and
  // the 5,00 one sixth: next to a bar of 120 pixels they would have 80 and 20. Two pixels are
  // allowed for rounding.
  EXPECT_NEAR(down.bottom - down.top, (up.bottom - up.top) * 2 / 3, 2);
  EXPECT_NEAR(small.bottom - small.top, (up.bottom - up.top) / 6, 2);

  struct Case {
    const SvgBar* bar;
    std::string month;
  };
  // The link in the drawing and the click on the page take different ways to the month, one when
  // the chart is drawn and one through the hit test. Both must name the same page.
  for (const Case& c : {Case{&up, earlier}, Case{&small, last}, Case{&down, now}}) {
    SCOPED_TRACE(c.month);
    const std::string want = "/stats/income?month=" + c.month;
    EXPECT_EQ(c.bar->href, want);
    EXPECT_EQ(ClickTarget(Get("/stats/click?chart=income&at.x=" + std::to_string(c.bar->MiddleX()) +
                              "&at.y=" + std::to_string(c.bar->MiddleY()))),
              want);
  }
  // Beside the bars (the title) nothing is hit.
  EXPECT_EQ(ClickTarget(Get("/stats/click?chart=income&at.x=5&at.y=5")), "/stats?missed=1");
  const std::string month = Get("/stats/income?month=" + now)->body;
  EXPECT_NE(month.find("-20,00"), std::string::npos) << month;
  // The 30,00 belongs to the month before last and must not appear among this month's bookings.
  EXPECT_EQ(month.find("30,00"), std::string::npos);
}

TEST_F(WebActionTest, TheAccountSumPerMonthNeedsADailySnapshot) {
  EXPECT_NE(Get("/stats")->body.find("id=\"accounts-none\""), std::string::npos);
  // Without a snapshot there is nothing to draw, and the picture's address answers 500 with the
  // reason as text. The page has asked for the chart's size beforehand and shows a note in place
  // of the picture.
  EXPECT_EQ(Get("/stats/accounts.svg")->status, 500);
  const LocalTime t = Now();
  char day[16];
  std::snprintf(day, sizeof day, "%04d-%02d-%02d", t.year, t.month, t.day);
  DailySnapshot snap;
  snap.day = day;
  // The figures are added up over all points, as a snapshot of the day would have them. The loop
  // keeps the temporary store alive until it ends.
  for (const _TPointstruct& p : Load().points) snap.figures.Add(p);
  Journal journal;
  std::string error;
  ASSERT_TRUE(journal.Open(Journal::PathIn(dir.path()), &error) &&
              RecordSnapshot(&journal, snap, &error))
      << error;
  const std::string page = Get("/stats")->body;
  EXPECT_NE(page.find("id=\"accounts-chart\""), std::string::npos) << page;
  // The demo's accounts add up to 3,50.
  std::map<std::string, SvgBar> bars = SvgBars(Get("/stats/accounts.svg")->body);
  ASSERT_EQ(bars.count("accounts-bar-11"), 1u);
  // The month's bar takes its amount from the snapshot stored for today. Its link leads to the
  // month's bookings, like the bars of the income chart.
  EXPECT_EQ(bars["accounts-bar-11"].value, "3,50");
  EXPECT_EQ(bars["accounts-bar-11"].href, "/stats/income?month=" + ThisMonth());
}

// A point's page shows its own payments per month, each bar leading to that
// point's bookings of the month.
TEST_F(WebActionTest, APointsPageShowsItsPaymentHistory) {
  const std::string now = ThisMonth();
  // Two bookings for the point and one for another in the same month. The 42,00 of the other would
  // show in the bar, the scale or the list if the filter by point were missing anywhere.
  RecordBookings(dir.path(), {{MonthBefore(now, 2) + "-03 09:00:00", "2:240/100.1", 1500},
                              {now + "-01 00:00:02", "2:240/100.1", 725},
                              {now + "-01 00:00:03", "2:240/100.2", 4200}});
  const std::string page = Get("/point?a=2:240/100.1")->body;
  const size_t src = page.find("src=\"/stats/point.svg?a=");
  ASSERT_NE(src, std::string::npos) << page;
  // The address of the picture is taken from the page and not made up here, so the page's own
  // encoding of the point's address is checked along with it. The offset of 5 skips src and the
  // opening quotation mark.
  const std::string url = page.substr(src + 5, page.find('"', src + 5) - src - 5);
  auto svg = Get(httplib::detail::decode_url(url, false));
  ASSERT_EQ(svg->status, 200) << url;
  EXPECT_NE(svg->body.find("Payments of Anna"), std::string::npos);
  std::map<std::string, SvgBar> bars = SvgBars(svg->body);
  ASSERT_EQ(bars.count("point-bar-11"), 1u) << svg->body;
  ASSERT_EQ(bars.count("point-bar-9"), 1u);
  EXPECT_EQ(bars["point-bar-11"].value, "7,25");  // not the other point's 42,00
  EXPECT_EQ(bars["point-bar-9"].value, "15,00");
  // The month between the two payments had none, so it has no bar, not one of height zero.
  EXPECT_EQ(bars.count("point-bar-10"), 0u);
  const std::string want = "/stats/income?month=" + now + "&a=2:240/100.1";
  EXPECT_EQ(httplib::detail::decode_url(bars["point-bar-11"].href, false), want);
  const SvgBar& bar = bars["point-bar-11"];
  const std::string target =
      ClickTarget(Get("/stats/click?chart=point&a=2:240/100.1&at.x=" + std::to_string(bar.MiddleX()) +
                      "&at.y=" + std::to_string(bar.MiddleY())));
  EXPECT_EQ(target, want);
  const std::string month = Get(target)->body;
  EXPECT_NE(month.find("id=\"only-point\""), std::string::npos) << month;
  EXPECT_NE(month.find("7,25"), std::string::npos);
  EXPECT_EQ(month.find("42,00"), std::string::npos);
  // A click beside the bars goes back to the point's page, which says so.
  const std::string missed = ClickTarget(Get("/stats/click?chart=point&a=2:240/100.1&at.x=5&at.y=5"));
  EXPECT_EQ(missed, "/point?a=2:240/100.1&missed=1");
  EXPECT_NE(Get(missed)->body.find("That click hit no bar of a month."), std::string::npos);

  // A point without bookings says so; an unknown point has no chart.
  EXPECT_NE(Get("/point?a=2:240/100.3")->body.find("id=\"history-none\""), std::string::npos);
  // All three addresses answer 404 for an unknown point: the picture, the click and the month's
  // list. The last one carries markup in the address.
  EXPECT_EQ(Get("/stats/point.svg?a=2:240/100.99")->status, 404);
  EXPECT_EQ(Get("/stats/click?chart=point&a=2:240/100.99&at.x=1&at.y=1")->status, 404);
  EXPECT_EQ(Get("/stats/income?month=" + now + "&a=<b>")->status, 404);
}
#endif

TEST_F(WebActionTest, TheOverviewShowsTheNextRunAndWritesNothing) {
  // The number of letters and the bytes of the point file are taken before the next run is worked
  // out. Showing which letters it would write must not write any of them.
  const size_t letters = Netmail().size();
  const std::string points = Points();
  const std::string page = WithNextRun("/");
  EXPECT_NE(page.find("id=\"next-jobs\""), std::string::npos) << page;
  EXPECT_NE(page.find("<td>reminders</td>"), std::string::npos);
  EXPECT_NE(Get("/next-run")->body.find("<td>reminders</td>"), std::string::npos);
  EXPECT_EQ(Netmail().size(), letters);
  EXPECT_EQ(Points(), points);
}

// Today's jobs ran and one was left undone: the next run is a later run of
// today that repeats only that job.
TEST_F(WebActionTest, TheNextRunRepeatsTodaysUndoneJob) {
  const LocalTime today = Now();
  Store s = Load();
  // With today as the day of the last run, the next one is no longer the first of the day. The
  // fields are narrow and packed, hence the casts.
  s.setup.last_run.day = static_cast<uint8_t>(today.day);
  s.setup.last_run.month = static_cast<uint8_t>(today.month);
  s.setup.last_run.year = static_cast<uint16_t>(today.year);
  std::string error;
  ASSERT_TRUE(SaveSetup(s, &error)) << error;
  char day[16];
  std::snprintf(day, sizeof day, "%04d-%02d-%02d", today.year, today.month, today.day);
  Journal journal;
  ASSERT_TRUE(journal.Open(Journal::PathIn(dir.path()), &error)) << error;
  // The rows go straight into the journal's table of jobs: reminders done, monthinfo not done.
  // Only the second one may be repeated, otherwise points would get the same reminder twice on one
  // day.
  const std::string rows = std::string("INSERT INTO jobs (day, job, done, time) VALUES ('") + day +
                           "', 'reminders', 1, ''), ('" + day + "', 'monthinfo', 0, '')";
  ASSERT_EQ(sqlite3_exec(journal.db(), rows.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  const std::string page = WithNextRun("/next-run");
  EXPECT_NE(page.find("a later run of the day, the jobs not done (monthinfo)"), std::string::npos)
      << page;
  EXPECT_NE(page.find("<td>monthinfo</td>"), std::string::npos);
  EXPECT_EQ(page.find("<td>reminders</td>"), std::string::npos);
}


// A template outside the installation must be neither shown, saved, sent nor named in a record
// through the web, although the command line may set it up. The text in the file is one that would
// be noticed if any page let it through.
TEST_F(WebActionTest, TemplateFilesOutsideTheInstallationAreNotTheWebs) {
  TempDir elsewhere;
  const std::string secret = elsewhere.path() + "/secret.txt";
  std::string error;
  ASSERT_TRUE(AtomicWriteFile(secret, "Betreff\n\nGEHEIM-4711\n", &error)) << error;
  // A keyword made on the command line's side names the file outside, and
  // one inside names it through a link.
  Store s = Load();
  // The link itself lies in the templates folder and only its target outside. The path has to be
  // resolved before it is judged, because its text alone looks like one inside.
  ASSERT_EQ(::symlink(secret.c_str(), (dir.path() + "/templates/link.tpl").c_str()), 0);
  for (const auto& [word, file] : std::vector<std::pair<std::string, std::string>>{
           {"OUTSIDE", secret}, {"LINKED", dir.path() + "/templates/link.tpl"}}) {
    _TKeyword k{};
    SetField(k.keyword, word);
    SetField(k.file, file);
    k.action = 1;
    s.keywords.push_back(k);
  }
  ASSERT_TRUE(SaveKeywords(s, &error)) << error;

  for (const char* word : {"OUTSIDE", "LINKED"}) {
    auto shown = Get(std::string("/template?t=") + word);
    EXPECT_EQ(shown->status, 403) << word;
    EXPECT_EQ(shown->body.find("GEHEIM"), std::string::npos);
    EXPECT_NE(shown->body.find("lies outside the installation"), std::string::npos) << shown->body;
    // The version is empty, and the answer is 403 all the same and not 409: where the file lies is
    // decided before its version is compared.
    auto saved = Post("/template", {{"t", word}, {"text", "x\n\ny\n"}, {"version", ""},
                                    {"do", "save"}, {"csrf", csrf}});
    EXPECT_EQ(saved->status, 403) << word;
    auto letter = Get(std::string("/point/letter?a=2:240/100.2&t=") + word);
    EXPECT_EQ(letter->status, 403) << word;
    EXPECT_EQ(letter->body.find("GEHEIM"), std::string::npos);
    EXPECT_EQ(Post("/point/send", {{"a", "2:240/100.2"}, {"t", word}, {"csrf", csrf}})->status, 403);
  }
  EXPECT_EQ(ReadFile(secret), "Betreff\n\nGEHEIM-4711\n");
  const std::string list = Get("/templates")->body;
  EXPECT_NE(list.find("outside the installation"), std::string::npos);
  // The list names the template with its note but gives no link to the editor, which would only
  // end in the refusal above.
  EXPECT_EQ(list.find("/template?t=OUTSIDE"), std::string::npos);
  // kvx check says so.
  std::string problems;
  for (const InstallProblem& p : CheckStore(Load(), false)) problems += p.problem + "\n";
  EXPECT_NE(problems.find("template OUTSIDE: " + secret + " lies outside"), std::string::npos)
      << problems;

  // The pages neither make such a keyword nor point a template there.
  struct Case {
    httplib::Params params;
    std::string message;
  };
  // The second path begins with the installation's directory and leaves it again with two dots, so
  // comparing the beginning of the text would not do. The third names a program to run, which
  // action 3 stands for here and which is off by default.
  const Case refusals[] = {
      {{{"kind", "keywords"}, {"index", "new"}, {"f.keyword", "NEU"}, {"f.file", secret},
        {"f.action", "1"}},
       "file: "},
      {{{"kind", "keywords"}, {"index", "new"}, {"f.keyword", "NEU"},
        {"f.file", dir.path() + "/../" + std::filesystem::path(secret).filename().string()},
        {"f.action", "1"}},
       "file: "},
      {{{"kind", "keywords"}, {"index", "new"}, {"f.keyword", "RUN"}, {"f.file", "/bin/true"},
        {"f.action", "3"}},
       "action: "},
  };
  const std::string keywords = ReadFile(dir.path() + "/setup.key");
  for (Case c : refusals) {
    c.params.emplace("csrf", csrf);
    auto res = Post("/records", c.params);
    EXPECT_EQ(res->status, 403) << c.message;
    EXPECT_NE(res->body.find(c.message), std::string::npos) << res->body;
  }
  EXPECT_EQ(ReadFile(dir.path() + "/setup.key"), keywords);
  const std::string page = Get("/setup")->body;
  const size_t at = page.find("name=\"version\" value=\"");
  ASSERT_NE(at, std::string::npos);
  // The setup has fields for template files as well, so the same rule must hold there and not only
  // for keywords. The version is the current one, which leaves the path as the reason for the 403.
  auto setup = Post("/records", {{"kind", "setup"}, {"index", "0"},
                                 {"version", page.substr(at + 22, page.find('"', at + 22) - at - 22)},
                                 {"f.template_monthinfo", secret}, {"csrf", csrf}});
  EXPECT_EQ(setup->status, 403);
  EXPECT_NE(setup->body.find("template_monthinfo: "), std::string::npos) << setup->body;

  // A file inside is fine; a program keyword once the sysop allows it.
  auto inside = Post("/records", {{"kind", "keywords"}, {"index", "new"}, {"f.keyword", "NEU"},
                                  {"f.file", dir.path() + "/templates/neu.tpl"}, {"f.action", "1"},
                                  {"csrf", csrf}});
  EXPECT_EQ(inside->status, 303) << inside->body;
  // The setting takes effect on the running app. The same program keyword that was refused above
  // is accepted now, while the rule about template files is not affected by it.
  app->AllowProgramKeywords(true);
  auto program = Post("/records", {{"kind", "keywords"}, {"index", "new"}, {"f.keyword", "RUN"},
                                   {"f.file", "/bin/true"}, {"f.action", "3"}, {"csrf", csrf}});
  EXPECT_EQ(program->status, 303) << program->body;
}

// A *.MSG file of the netmail area: the header, then `text` and its NUL.
void WriteMsgFile(const std::string& path, const std::string& subject, size_t text_bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  // The header is 190 bytes, all zero at first: the sender at 0, the receiver at 36, the subject
  // at 72 and the date at 144. Each text is cut to its field and ends with a NUL within it.
  char header[190] = {};
  std::snprintf(header, 36, "Sender");
  std::snprintf(header + 36, 36, "Empfaenger");
  std::snprintf(header + 72, 72, "%s", subject.c_str());
  std::snprintf(header + 144, 20, "01 Dec 26  10:00:00");
  std::fwrite(header, 1, sizeof header, f);
  // Lines of 80 bytes, 79 letters and a CR. The last one is cut so that the text has exactly the
  // wanted length.
  std::string line(79, 'x');
  line += '\r';
  for (size_t done = 0; done < text_bytes;) {
    const size_t n = std::min(line.size(), text_bytes - done);
    std::fwrite(line.data(), 1, n, f);
    done += n;
  }
  std::fputc('\0', f);
  std::fclose(f);
}

// The resident memory of this process, in KiB.
long ResidentKiB() {
  const std::string status = ReadFile("/proc/self/status");
  // Reads the number after the label; std::stol skips the blanks before it and stops at the unit.
  // Where the file or the line is missing the result is 0.
  const size_t at = status.find("VmRSS:");
  return at == std::string::npos ? 0 : std::stol(status.substr(at + 6));
}

// The message has 64 MiB. The page must show only its beginning, and the download must pass it on
// in pieces, so that the memory in use grows by far less than the size of the message.
TEST_F(WebActionTest, AHugeMessageIsShownInPartAndSentWholeInPieces) {
  constexpr size_t kText = 64 * 1024 * 1024;
  const std::string area = FieldString(Load().setup.netmail_path);
  WriteMsgFile(area + "/9000.msg", "Riesig", kText);

  // Sampled while the server works: what it holds beyond what it held.
  const long before = ResidentKiB();
  std::atomic<long> peak{before};
  std::atomic<bool> sampling{true};
  // Takes the memory every 2 ms while the requests run and keeps the highest value, because a
  // buffer freed before the answer ends would not show afterwards. Client and server share this
  // process, so what the client keeps counts too.
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max<long>(peak, ResidentKiB());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  auto page = Get("/letter?n=9000");
  size_t streamed = 0, lines = 0;
  auto whole = client->Get("/letter/text?n=9000", httplib::Headers{{"Cookie", cookie}},
                           [&](const char* data, size_t n) {
                             // The pieces are counted and dropped. Keeping them would hold the
                             // whole message in this process and spoil the measurement. Returning
                             // true asks for the next piece.
                             streamed += n;
                             lines += static_cast<size_t>(std::count(data, data + n, '\n'));
                             return true;
                           });
  sampling = false;
  sampler.join();

  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_LT(page->body.size(), 200u * 1024);
  EXPECT_NE(page->body.find("the first 65536 of 67108864 bytes of the text"), std::string::npos);
  EXPECT_NE(page->body.find("href=\"/letter/text?n=9000\""), std::string::npos);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(streamed, kText);  // CR line ends as LF: as many bytes
  // 67108864 bytes in lines of 80 are 838860 whole lines, and the 64 bytes left over have no line
  // end. The division rounds down to the same number.
  EXPECT_EQ(lines, kText / 80);
#if !defined(__SANITIZE_ADDRESS__)
  // (AddressSanitizer keeps freed memory back for a while: no measure there.)
  EXPECT_LT(peak - before, 24L * 1024) << "KiB more while showing and sending the message";
#endif
  EXPECT_EQ(Get("/letter/text?n=9001")->status, 404);
}

TEST_F(WebActionTest, ADamagedMessageFileIsNamedNotAFailure) {
  const std::string area = FieldString(Load().setup.netmail_path);
  struct Case {
    int number;
    size_t bytes;
  };
  // An empty file and one that is a single byte short of the 190 of a header. Both the page and
  // the download must answer 422 and name the file with its length, and the list of letters must
  // still work with them in the area.
  for (const Case c : {Case{9100, 0}, Case{9101, 189}}) {
    std::string error;
    ASSERT_TRUE(AtomicWriteFile(area + "/" + std::to_string(c.number) + ".msg",
                                std::string(c.bytes, 'A'), &error))
        << error;
    for (const std::string path : {"/letter?n=", "/letter/text?n="}) {
      auto res = Get(path + std::to_string(c.number));
      EXPECT_EQ(res->status, 422) << path << c.number;
      EXPECT_NE(res->body.find(std::to_string(c.number) + ".msg holds " + std::to_string(c.bytes) +
                               " bytes, less than the 190 bytes of a message header"),
                std::string::npos)
          << res->body;
    }
  }
  EXPECT_EQ(Get("/letters")->status, 200);
}

// ---------------------------------------------------------------------------
// Who reaches the server, and what it reads for them.

TEST_F(WebTest, OnlyTheServersOwnNamesAreAnswered) {
  const std::string p = std::to_string(port);
  // Sends the request over a plain socket, because the Host line has to be as the case gives it or
  // missing altogether. With Connection: close the end of the answer is the end of the connection,
  // so the read does not wait out its time.
  auto status_for = [&](const std::string& head) {
    const std::string answer = testing::Exchange(port, "GET /login HTTP/1.1\r\n" + head +
                                                           "Connection: close\r\n\r\n");
    return answer.substr(0, answer.find("\r\n"));
  };
  struct Case {
    std::string host;
    bool answered;
  };
  // The name has to match as a whole and with the port, in any case of letters. The address
  // without its port and with another one are both refused, as are names that merely begin with a
  // known one.
  const Case cases[] = {
      {"127.0.0.1:" + p, true},
      {"localhost:" + p, true},
      {"LocalHost:" + p, true},
      {"[::1]:" + p, true},
      // A page of another site whose name was pointed at 127.0.0.1.
      {"evil.example", false},
      {"evil.example:" + p, false},
      {"localhost.evil.example:" + p, false},
      {"127.0.0.1:" + p + ".evil.example", false},
      {"127.0.0.1", false},
      {"127.0.0.1:1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(status_for("Host: " + c.host + "\r\n"),
              c.answered ? "HTTP/1.1 200 OK" : "HTTP/1.1 421 Misdirected Request")
        << c.host;
  }
  EXPECT_EQ(status_for(""), "HTTP/1.1 421 Misdirected Request");  // no Host at all

  // Refused before any page: nothing of the node, and the one-time login
  // address is not spent.
  const std::string token = app->sessions().NewLoginToken();
  const std::string refused = testing::Exchange(
      port, "GET /login?token=" + token + " HTTP/1.1\r\nHost: evil.example:" + p +
                "\r\nConnection: close\r\n\r\n");
  // Searching backwards from position 0 can match only at the very start, so this checks the
  // status line. The token is good, and after the refusal it still works for the request at the
  // end, so it was not used up.
  EXPECT_EQ(refused.rfind("HTTP/1.1 421", 0), 0u) << refused;
  EXPECT_EQ(refused.find("Set-Cookie"), std::string::npos);
  EXPECT_EQ(refused.find("<form"), std::string::npos);
  // Even a valid session cookie does not help under a foreign name: the answer holds none of the
  // points.
  const std::string page = testing::Exchange(
      port, "GET / HTTP/1.1\r\nHost: evil.example\r\nCookie: " + cookie +
                "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(page.find("Schuldner"), std::string::npos) << page;
  EXPECT_EQ(Get("/login?token=" + token, false)->status, 303);

  // The name of a reverse proxy, once the sysop gives it.
  app->SetHostNames(OwnHostNames("127.0.0.1", port, {"admin.example.org"}));
  EXPECT_EQ(status_for("Host: admin.example.org\r\n"), "HTTP/1.1 200 OK");
  // The name was given without a port, so it is accepted without one and refused with one.
  EXPECT_EQ(status_for("Host: admin.example.org:8443\r\n"), "HTTP/1.1 421 Misdirected Request");
}

TEST(LoginThrottleTest, WrongPasswordsSlowAClientThenLockItAndThenEveryone) {
  using std::chrono::seconds;
  // The time is passed in by the test, so hours of waiting need no real time. The limits are
  // written out here so that the numbers below do not depend on the defaults.
  LoginThrottle throttle({.free_tries = 3, .first_wait = seconds(1), .max_wait = seconds(30),
                          .client_lockout = 10,
                          .total_lockout = 15, .window = seconds(900), .lockout = seconds(900)});
  LoginThrottle::Clock::time_point t{};
  const std::string a = "192.0.2.1", b = "192.0.2.2";
  // Three wrong passwords cost nothing; then 1, 2, 4, ... seconds, at most 30.
  const int waits[] = {0, 0, 0, 1, 2, 4, 8, 16, 30};
  std::string lockout;
  for (int wait : waits) {
    EXPECT_EQ(throttle.Wait(a, t), seconds(wait));
    t += seconds(wait);
    // Once the wait has passed, the client may try again at once. The failure is then counted at
    // the new time, which sets the next wait.
    EXPECT_EQ(throttle.Wait(a, t), seconds(0));
    lockout = throttle.Failed(a, t);
    EXPECT_EQ(lockout, "");
  }
  t += seconds(30);
  lockout = throttle.Failed(a, t);  // the tenth
  EXPECT_NE(lockout.find("from 192.0.2.1 locked for 15 minutes after 10 wrong passwords"),
            std::string::npos)
      << lockout;
  // The lockout runs for 900 seconds from the tenth failure, so one second is left after 899 and
  // none after 900. It belongs to the address, and client b can go on without a wait.
  EXPECT_EQ(throttle.Wait(a, t + seconds(899)), seconds(1));
  EXPECT_EQ(throttle.Wait(b, t), seconds(0)) << "another client is not locked";
  EXPECT_EQ(throttle.Wait(a, t + seconds(900)), seconds(0));

  // The right password starts a client's count again.
  throttle.Failed(b, t);
  throttle.Failed(b, t);
  // Two failures, a success and one more failure: without the fresh start this would be the third
  // in a row.
  throttle.Succeeded(b);
  throttle.Failed(b, t);
  EXPECT_EQ(throttle.Wait(b, t), seconds(0));

  // Fifteen wrong passwords within the window, from several clients (the
  // first nine of client a are older): everyone waits.
  for (int k = 0; k < 11; ++k) {
    lockout = throttle.Failed("192.0.2." + std::to_string(10 + k), t);
    if (k < 10) {
      EXPECT_EQ(lockout, "") << k;
    }
  }
  EXPECT_NE(lockout.find("locked for everyone"), std::string::npos) << lockout;
  EXPECT_GT(throttle.Wait("198.51.100.7", t), seconds(0));
  EXPECT_EQ(throttle.Wait("198.51.100.7", t + seconds(900)), seconds(0));
}

TEST_F(WebTest, WrongPasswordsSlowTheLoginDownAndLockItWithALogLine) {
  std::string error;
  const std::string right = "richtig und lang", wrong = "falsch-geraten-4711";
  ASSERT_TRUE(StorePassword(dir.path(), right, &error)) << error;
  // A first wait long enough that no slow machine outlasts it.
  app->SetLoginLimits({.free_tries = 3, .first_wait = std::chrono::seconds(60),
                       .max_wait = std::chrono::seconds(600)});
  auto form = client->Get("/login");
  std::string login_cookie = form->get_header_value("Set-Cookie");
  login_cookie = login_cookie.substr(0, login_cookie.find(';'));
  const std::string token = login_cookie.substr(login_cookie.find('=') + 1);
  auto login = [&](const std::string& password) {
    return client->Post("/login", httplib::Headers{{"Cookie", login_cookie}},
                        httplib::Params{{"csrf", token}, {"password", password}});
  };
  for (int k = 0; k < 3; ++k) EXPECT_EQ(login(wrong)->status, 403);
  // At once after three: not even looked at, the right password neither.
  auto early = login(right);
  EXPECT_EQ(early->status, 429);
  EXPECT_EQ(early->get_header_value("Retry-After"), "60");
  EXPECT_EQ(early->get_header_value("Set-Cookie").find("kvx_session="), std::string::npos);

  // Without the waits, up to the lockout.
  app->SetLoginLimits({.free_tries = 100, .client_lockout = 5});
  EXPECT_EQ(login(wrong)->status, 403);
  EXPECT_EQ(login(wrong)->status, 403);  // the fifth: locked now
  auto locked = login(right);
  EXPECT_EQ(locked->status, 429);
  // The lockout is 900 seconds by default; the limit of 800 leaves room for a slow test. The log
  // must name the address and the length of the lock but neither of the passwords that were tried.
  EXPECT_GT(std::stoi(locked->get_header_value("Retry-After")), 800);
  const std::string log = ReadFile(FieldString(Load().setup.log_path));
  EXPECT_NE(log.find("password login from 127.0.0.1 locked for 15 minutes"), std::string::npos)
      << log;
  EXPECT_EQ(log.find(wrong), std::string::npos);
  EXPECT_EQ(log.find(right), std::string::npos);
}

TEST_F(WebTest, IdleAndSlowClientsStallNoneOfTheSysopsRequests) {
  // 200 connections that send nothing and 50 that begin a request and never end it, all from the
  // same address as the sysop's client. Each of the 20 requests must still be answered within a
  // second.
  constexpr int kIdle = 200, kSlow = 50, kRequests = 20;
  std::vector<int> idle, slow;
  for (int k = 0; k < kIdle; ++k) {
    idle.push_back(testing::Connect(port));
    ASSERT_GE(idle.back(), 0);
  }
  for (int k = 0; k < kSlow; ++k) {
    slow.push_back(testing::Connect(port));
    ASSERT_GE(slow.back(), 0);
    testing::SendText(slow.back(), "GET / HTTP/1.1\r\n");
  }
  // One more header line a second on every slow connection.
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    while (!done) {
      // The flags keep this thread going: a connection that the server has closed gives an error
      // and not a signal, and a full buffer does not block the others. Any failure is ignored,
      // since the server is meant to end some of these connections.
      for (int fd : slow) ::send(fd, "X-Slow: 1\r\n", 11, MSG_NOSIGNAL | MSG_DONTWAIT);
      // One second in 20 steps of 50 ms, so that the thread ends soon after the flag is set.
      for (int t = 0; t < 20 && !done; ++t) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  for (int k = 0; k < kRequests; ++k) {
    const auto start = std::chrono::steady_clock::now();
    auto res = k % 2 == 0 ? Get("/") : Get("/login", false);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(res) << "request " << k;
    EXPECT_EQ(res->status, 200) << "request " << k;
    EXPECT_LT(took, std::chrono::seconds(1)) << "request " << k;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  done = true;
  trickle.join();
  // The client's connections beyond its limit were ended.
  EXPECT_LE(server.Connections(), ServerLimits().per_client);
  for (int fd : idle) ::close(fd);
  for (int fd : slow) ::close(fd);
}

}  // namespace
}  // namespace kvx::web

#ifdef KVX_HAVE_CHART
// Cairo's and fontconfig's caches go back at the end, for the leak checker.
class ReleaseChartCaches : public ::testing::Environment {
 public:
  void TearDown() override {
    // Runs after the last test, when nothing draws or parses any more. The parser's cleanup frees
    // data of the whole process, so it must not be called while libxml2 is still in use.
    kvx::chart::ReleaseGraphicsCaches();
    xmlCleanupParser();
  }
};
// Registered when the program starts, before main runs the tests. GoogleTest takes over the object
// and deletes it itself; the pointer only gives the call a place at namespace scope.
const auto* const kReleaseChartCaches =
    ::testing::AddGlobalTestEnvironment(new ReleaseChartCaches);
#endif

namespace kvx::web {
namespace {

// A page as a browser that asks for `accept` sees it.
httplib::Result GetIn(httplib::Client& client, const std::string& cookie, const std::string& path,
                      const std::string& accept) {
  httplib::Headers h{{"Cookie", cookie}};
  // An empty text leaves the header out altogether, which is a different case from a browser that
  // asks for some language.
  if (!accept.empty()) h.emplace("Accept-Language", accept);
  return client.Get(path.c_str(), h);
}

TEST_F(WebTest, EachRequestIsAnsweredInTheLanguageItAsksForAtTheSameTime) {
  std::atomic<int> wrong{0}, asked{0};
  std::vector<std::thread> threads;
  // Six threads cover each pair of language and page once: an even number asks in German, and the
  // remainder by 3 picks the page. Were the language kept for the process and not for the request,
  // answers would come out in the wrong one or mixed.
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      httplib::Client own("127.0.0.1", port);
      const bool german = t % 2 == 0;
      const char* path = t % 3 == 0 ? "/" : t % 3 == 1 ? "/points" : "/journal";
      for (int k = 0; k < 40; ++k) {
        auto res = GetIn(own, cookie, path, german ? "de-DE,de;q=0.9,en;q=0.5" : "en-GB,de;q=0.3");
        ++asked;
        const std::string& b = res ? res->body : std::string();
        // The page must name the language and have its menu in it, without the word of the other
        // language. A mixed page therefore counts as wrong, and so does a failed request, whose
        // empty text fits neither.
        const bool de = b.find("<html lang=\"de\">") != std::string::npos &&
                        b.find(">Übersicht</a>") != std::string::npos &&
                        b.find(">Overview</a>") == std::string::npos;
        const bool en = b.find("<html lang=\"en\">") != std::string::npos &&
                        b.find(">Overview</a>") != std::string::npos &&
                        b.find("Übersicht") == std::string::npos;
        if (german ? !de : !en) ++wrong;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(asked, 240);
  EXPECT_EQ(wrong, 0);
}

TEST_F(WebTest, TheSwitchIsRememberedByTheSessionAndReturnsToThePage) {
  // The choice is stored with the session, needs the CSRF token like any other change, and leads
  // back to the page it was made on, query included.
  auto res = Post("/language", {{"csrf", csrf}, {"lang", "de"}, {"back", "/points?stage=1"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 303);
  EXPECT_EQ(res->get_header_value("Location"), "/points?stage=1");
  // The session's choice comes before the browser's.
  EXPECT_NE(GetIn(*client, cookie, "/points?stage=1", "en")->body.find("<html lang=\"de\">"),
            std::string::npos);
  const std::string page = GetIn(*client, cookie, "/points?stage=1", "")->body;
  EXPECT_NE(page.find("name=\"back\" value=\"/points?stage=1\""), std::string::npos);
  EXPECT_NE(page.find("value=\"de\" lang=\"de\" aria-pressed=\"true\""), std::string::npos);
  // Another session keeps following its browser.
  httplib::Client other("127.0.0.1", port);
  auto login = other.Get(("/login?token=" + app->sessions().NewLoginToken()).c_str());
  std::string other_cookie = login->get_header_value("Set-Cookie");
  other_cookie = other_cookie.substr(0, other_cookie.find(';'));
  EXPECT_NE(GetIn(other, other_cookie, "/", "en")->body.find("<html lang=\"en\">"),
            std::string::npos);

  // Only a path of this server is returned to; only known languages are taken.
  for (const char* back : {"//evil.example/", "https://evil.example/", "/\\evil.example",
                           "/ok\r\nSet-Cookie: x=1", ""}) {
    res = Post("/language", {{"csrf", csrf}, {"lang", "en"}, {"back", back}});
    EXPECT_EQ(res->status, 303) << back;
    EXPECT_EQ(res->get_header_value("Location"), "/") << back;
  }
  res = Post("/language", {{"csrf", csrf}, {"lang", "fr"}, {"back", "/"}});
  EXPECT_EQ(res->status, 400);
  res = Post("/language", {{"csrf", "wrong"}, {"lang", "de"}, {"back", "/"}});
  EXPECT_EQ(res->status, 403);
  // The last accepted choice was English, in the loop above. The unknown language and the wrong
  // token changed nothing, so the session's choice still outweighs the browser's German.
  EXPECT_NE(GetIn(*client, cookie, "/", "de")->body.find("<html lang=\"en\">"), std::string::npos);
}

TEST_F(WebTest, TheLoginPageHasItsOwnSwitchAndTheDefaultServesOtherBrowsers) {
  // There is no session yet to remember a choice, so the login page takes the language from its
  // address. Without that it follows the browser, and the default serves only browsers that ask
  // for neither language.
  auto page = client->Get("/login?lang=de");
  EXPECT_NE(page->body.find("<html lang=\"de\">"), std::string::npos);
  EXPECT_NE(page->body.find("Anmelden"), std::string::npos);
  page = client->Get("/login", httplib::Headers{{"Accept-Language", "fr"}});
  EXPECT_NE(page->body.find("<html lang=\"en\">"), std::string::npos);
  app->SetDefaultLanguage("de");
  page = client->Get("/login", httplib::Headers{{"Accept-Language", "fr"}});
  EXPECT_NE(page->body.find("<html lang=\"de\">"), std::string::npos);
  // With German as the default, en-US must still give English: the region is ignored and the
  // browser's wish comes before the default.
  page = client->Get("/login", httplib::Headers{{"Accept-Language", "en-US"}});
  EXPECT_NE(page->body.find("<html lang=\"en\">"), std::string::npos);
  // The server's own refusals speak the request's language too.
  page = client->Get("/no-such-page", httplib::Headers{{"Accept-Language", "de"}});
  EXPECT_EQ(page->status, 404);
  EXPECT_NE(page->body.find("keine Seite /no-such-page"), std::string::npos) << page->body;
}

TEST_F(WebTest, TheNextRunIsShownInThePagesLanguage) {
  // The language is switched between two readings of the same page. A result worked out for one
  // language must not be served in the other, so the German word for letters may appear only in
  // the first.
  Post("/language", {{"csrf", csrf}, {"lang", "de"}, {"back", "/"}});
  const std::string german = WithNextRun("/next-run");
  Post("/language", {{"csrf", csrf}, {"lang", "en"}, {"back", "/"}});
  const std::string english = WithNextRun("/next-run");
  EXPECT_NE(german.find("<html lang=\"de\">"), std::string::npos);
  // This text must not reach a page in either language.
  EXPECT_EQ(german.find("kvx-next-run-language"), std::string::npos);
  EXPECT_EQ(english.find("kvx-next-run-language"), std::string::npos);
  EXPECT_NE(german.find("Briefe"), std::string::npos);
  EXPECT_EQ(english.find("Briefe"), std::string::npos);
}

}  // namespace
}  // namespace kvx::web

/*
 * Serves the browser pages that show and change point records. Mount registers the routes: most
 * GET handlers run through Page, which needs a session, and the POST handlers other than the login
 * through Action, which also checks the form's token. A reading handler takes a snapshot from
 * installation_, fills a Data tree and lets Render put it into the page's template and the layout.
 * A handler that changes a point holds write_mutex_, opens an edit session, changes its store,
 * commits and redirects with 303. SpeakTo must run first for each request, as Render and Refuse
 * read the thread's t_request.
 */
#include "web_app.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>

#include "kvx_admin/document.h"
#include "kvx_admin/journal_words.h"
#include "kvx_admin/export.h"
#include "kvx_journal.h"
#include "kvx_point_names.h"
#include "kvx_money.h"
#include "kvx_netmail_area.h"
#include "kvx_platform.h"
#include "kvxsub.h"
#include "kvx_text.h"
#include "kvx_admin/point_ops.h"
#include "kvx_admin/records_json.h"
#include "kvx_admin/templates.h"
#include "web_assets.h"
#include "web_listen.h"

namespace kvx::web {
namespace {

using kainjow::mustache::mustache;

constexpr char kSessionCookie[] = "kvx_session";
constexpr char kLoginCookie[] = "kvx_login";

// The language of the request this thread answers, and the page of ours
// that the language switch returns to (the page asked for; empty after a
// change, whose result is not asked for again).
struct RequestLanguage {
  std::string here;
  std::string login_choice;  // the language chosen on the login page, for the session
};
// One copy per server thread, reused by the next request on that thread. SpeakTo has to set both
// members anew for every request, or a page would show what an earlier one left.
thread_local RequestLanguage t_request;

// A place on this server to return to: a path of ours, never another
// site's address ("//host", "/\\host") nor a header's end.
std::string LocalTarget(const std::string& target) {
  // A refused target becomes "/" and not an error, so callers can put the result straight into a
  // redirect or a link. "/points?page=2" passes; "points" and an empty text do not.
  if (target.empty() || target.size() > 2000 || target[0] != '/') return "/";
  if (target.size() > 1 && (target[1] == '/' || target[1] == '\\')) return "/";
  for (char c : target) {
    // Compared as unsigned, since plain char may be negative and a UTF-8 byte such as 0xC3 would
    // then count as a control character.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '\\') return "/";
  }
  return target;
}


// A fingerprint of a point's bytes: a form carries the one it was made from,
// and a save from an older form is refused.
std::string RecordVersion(const _TPointstruct& p) {
  // 16 bytes of digest make 32 hex digits, and sodium_bin2hex adds the terminating zero, hence the
  // buffer of 33. The hash covers the whole struct, so a change to a field that the form does not
  // show gives a new version as well.
  unsigned char digest[16];
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(&p), sizeof p,
                     nullptr, 0);
  char hex[sizeof digest * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

// Goes by the name's ending alone. A new kind of asset needs its line here: Mount sends nosniff,
// and under it a browser does not use a script or stylesheet that arrives as
// application/octet-stream.
std::string ContentType(const std::string& name) {
  auto ends = [&](const char* s) {
    const size_t n = std::strlen(s);
    // The length is tested first, because name.size() - n would wrap around for a name shorter
    // than the ending.
    return name.size() >= n && name.compare(name.size() - n, n, s) == 0;
  };
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  return "application/octet-stream";
}

// The groups in which a point's fields are edited; the fields that are
// only read come last under "More".
struct Group {
  const char* title;
  std::vector<const char*> fields;
};
const std::vector<Group>& PointGroups() {
  // Built once and then shared by all threads and languages, so the titles are only marked with N_
  // and PointFieldGroups translates them on each request. A title translated here would stay in
  // the language of the first request.
  static const std::vector<Group> groups = {
      {N_("The person"), {"firstname", "name", "street", "citycode", "city", "tel_priv", "born", "remark"}},
      {N_("FidoNet and point list"), {"mailaka", "akas", "sysname", "nl_flag", "flags", "tel_modem", "baud"}},
      {N_("Passwords"), {"pwmail", "pwfile", "pwsession", "pwmail_old", "pwfile_old"}},
      {N_("Fee and account"), {"fee_due", "fee", "account", "paid_at", "paid_till"}},
      {N_("Letters and reminders"), {"want_monthinfo", "want_birthday", "status", "warning"}},
  };
  return groups;
}

// The dates a form takes: YYYY-MM-DD, or DD.MM.YYYY as German readers write them.
constexpr char kDatePattern[] = "[0-9]{4}-[0-9]{2}-[0-9]{2}|[0-9]{1,2}\\.[0-9]{1,2}\\.[0-9]{4}";

// Decides what a form may change. PointFieldGroups and SentAssignments both ask it, so a field
// shown only to read is also ignored when a request sends it.
bool Editable(const FieldDef& f) { return f.kind != FieldKind::kHex && f.use == FieldUse::kEdit; }

// A point's fields in their groups, as the forms show them: `groups` to
// edit, `more` only to read.
void PointFieldGroups(const nlohmann::ordered_json& obj, Data* d) {
  // A field that is not hex ends up in a named group, in "Other" or in the read-only list; hex
  // fields appear nowhere. `shown` holds the names already placed, and the second pass over
  // PointFields skips them.
  Data groups{Data::type::list};
  std::vector<std::string> shown;
  auto add_group = [&](const char* title, const std::vector<const FieldDef*>& members) {
    // A group without members gets no heading, so "Other" is missing when the named groups hold
    // all editable fields.
    if (members.empty()) return;
    Data fields{Data::type::list};
    for (const FieldDef* f : members) {
      fields.push_back(FieldData(*f, obj));
      shown.push_back(f->name);
    }
    Data gd;
    gd.set("title", _(title));
    gd.set("fields", fields);
    groups.push_back(gd);
  };
  for (const Group& g : PointGroups()) {
    std::vector<const FieldDef*> members;
    for (const char* name : g.fields) {
      // A name that no field has is passed over. So is a field that may only be read; it turns up
      // in `more` in the pass below.
      const FieldDef* f = FindField(PointFields(), name);
      if (f != nullptr && Editable(*f)) members.push_back(f);
    }
    add_group(g.title, members);
  }
  // An editable field that no group names still gets its place.
  std::vector<const FieldDef*> rest;
  Data more{Data::type::list};
  for (const FieldDef& f : PointFields()) {
    if (f.kind == FieldKind::kHex || std::find(shown.begin(), shown.end(), f.name) != shown.end()) {
      continue;
    }
    if (Editable(f)) {
      rest.push_back(&f);
      continue;
    }
    Data row = FieldData(f, obj);
    const std::string value = ValueText(obj, f.name);
    row.set("value", value.empty() ? std::string("-") : PageDate(value));
    more.push_back(row);
  }
  // Has to come after the loop that fills `rest` and before `groups` is set in `d`: set takes a
  // copy, and a group added later would not reach the page.
  add_group(N_("Other"), rest);
  d->set("groups", groups);
  d->set("has_more", !more.is_empty_list());
  d->set("more", more);
}

// The fields of a point form (f.NAME) whose sent value differs from the
// record `obj` the form was made from, as NAME=VALUE assignments. The
// fields that are only read are not the form's to change.
std::vector<std::string> SentAssignments(const httplib::Request& req,
                                         const nlohmann::ordered_json& obj) {
  // Compares with the text the form was filled with, so an untouched form gives an empty list and
  // PointEdit then writes nothing. PointAdd passes a blank record and gets just what the user
  // filled in.
  std::vector<std::string> assignments;
  for (const FieldDef& f : PointFields()) {
    if (!Editable(f)) continue;
    const std::string key = std::string("f.") + f.name;
    // FormField returns an empty text for a missing field too, so presence is tested first.
    // Without this, a request that leaves out a field would be read as a wish to empty it.
    if (req.is_multipart_form_data() ? !req.has_file(key) : !req.has_param(key)) continue;
    const std::string sent = FormField(req, key);
    // A date may come back as German readers write it.
    const bool date = f.kind == FieldKind::kDate || f.kind == FieldKind::kBorn;
    // The ISO form serves the comparison only; the assignment carries the text as sent. With
    // 2024-03-05 stored, a sent 05.03.2024 is no change, while 06.03.2024 goes on as
    // NAME=06.03.2024.
    if ((date ? IsoDateOfText(sent) : sent) != FormValue(f, obj)) {
      assignments.push_back(std::string(f.name) + "=" + sent);
    }
  }
  return assignments;
}

// A message about a point's field with the field's label in front, as the
// form shows it ("Birthday (born): ..."); other messages as they are.
std::string WithFieldLabel(const std::string& message) {
  // TRANSLATORS: the word before a field's name in a refusal ("field born: ...").
  const std::string field_word = std::string(_("field")) + " ";
  for (const FieldDef& f : PointFields()) {
    if (*f.label == '\0') continue;
    // With the word "field" in front, the name is looked for anywhere in the message, but the bare
    // name only at its start: "name:" would otherwise also be found inside "firstname:". "point 3:
    // field born: bad" becomes "point 3: Birthday (born): bad", and the first hit ends the search.
    for (const std::string& mark : {field_word + f.name + ":", std::string(f.name) + ":"}) {
      const size_t at = message.find(mark);
      if (at != std::string::npos && (at == 0 || mark.rfind(field_word, 0) == 0)) {
        return message.substr(0, at) + _(f.label) + " (" + f.name + "):" +
               message.substr(at + mark.size());
      }
    }
  }
  return message;
}

std::vector<std::string> WithFieldLabels(const std::vector<std::string>& messages) {
  std::vector<std::string> out;
  for (const std::string& m : messages) out.push_back(WithFieldLabel(m));
  return out;
}

// Amounts of the statistics as the records write them; a sum that lies
// beyond the range of amounts is said so.
std::string Shown(const std::optional<Money>& amount) {
  return amount ? amount->Text() : std::string(_("beyond range"));
}

}  // namespace

std::string NoPointText(const std::string& address) {
  return Format(_("a: no point with the address \"%s\""), address.c_str());
}

// For a single value in a query, not for a whole URL: "A&B" becomes "A%26B", where a bare & would
// begin the next parameter.
std::string UrlParam(const std::string& value) { return httplib::detail::encode_query_param(value); }

// A name that the record does not have gives an empty text, not an error.
std::string ValueText(const nlohmann::ordered_json& obj, const char* name) {
  auto v = obj.find(name);
  return v == obj.end() ? std::string() : FieldValueText(*v);
}

// The record writes a date that is not set as "-", the form shows an empty box for it.
// SentAssignments compares with this same result, so the form and the comparison have to go on
// using one function.
std::string FormValue(const FieldDef& f, const nlohmann::ordered_json& obj) {
  const std::string value = ValueText(obj, f.name);
  const bool date = f.kind == FieldKind::kDate || f.kind == FieldKind::kBorn;
  return date && value == "-" ? std::string() : value;
}

// Describes one input for the templates as one of three kinds: a switch, a list of choices or a
// plain box. Exactly one of the keys `switch`, `has_choices` and `plain` is set. The switch is
// tested first, so choices given to a switch field have no effect.
Data FieldData(const FieldDef& f, const nlohmann::ordered_json& obj) {
  Data d;
  const std::string value = FormValue(f, obj);
  d.set("name", f.name);
  d.set("label", *f.label != '\0' ? _(f.label) : f.name);
  d.set("help", *f.help != '\0' ? _(f.help) : "");
  if (f.kind == FieldKind::kSwitch) {
    d.set("switch", true);
    d.set("on", value == "yes");
  } else if (!f.choices.empty()) {
    // A stored number that none of the choices has stays what it is.
    Data options{Data::type::list};
    bool known = false;
    for (const FieldChoice& c : f.choices) {
      Data o;
      const std::string number = std::to_string(c.value);
      o.set("value", number);
      o.set("text", _(c.label));
      o.set("selected", number == value);
      known = known || number == value;
      options.push_back(o);
    }
    // With choices 0 and 1 and a stored 7, a third option "other (7)" is added and selected.
    // Without it a browser would preselect the first option and send 0, which SentAssignments
    // would take for a change.
    if (!known) {
      Data o;
      o.set("value", value);
      o.set("text", Format(_("other (%s)"), value.c_str()));
      o.set("selected", true);
      options.push_back(o);
    }
    d.set("has_choices", true);
    d.set("choices", options);
  } else {
    d.set("plain", true);
    // `long` begins at a width of 101. `max` is one less than the width, so a text field of width
    // 36 offers 35 characters; other kinds get no `max`.
    d.set("long", f.kind == FieldKind::kText && f.width > 100);
    // PageDate is applied whatever the field's kind is, so a change to it reaches text and money
    // boxes too.
    d.set("value", PageDate(value));
    if (f.kind == FieldKind::kText) d.set("max", std::to_string(f.width - 1));
    if (f.kind == FieldKind::kDate || f.kind == FieldKind::kBorn) {
      // Either form, as the command line takes it; the page's form shown.
      d.set("pattern", kDatePattern);
      d.set("placeholder", _("YYYY-MM-DD"));
    }
    if (f.kind == FieldKind::kMoney) {
      d.set("placeholder", "0,00");
      d.set("inputmode", "decimal");
    }
  }
  return d;
}

// The label is translated at the time of the call, in the language of the request being answered.
// A number outside 0 to 3 gives "unknown".
const char* StageLabel(int32_t stage) {
  switch (stage) {
    case 0: return _("no reminder");
    case 1: return _("1st reminder");
    case 2: return _("2nd reminder");
    case 3: return _("passive");
    default: return _("unknown");
  }
}

// Compares the full name with its ending: "layout.mustache", not "layout". It hands out the
// address of an entry, so Assets() has to go on returning a table that outlives the call.
const Asset* FindAsset(std::string_view name) {
  for (const Asset& a : Assets()) {
    if (name == a.name) return &a;
  }
  return nullptr;
}

// httplib keeps the fields of a multipart form apart from URL-encoded parameters, so both places
// are covered here. A missing field and an empty one look the same to the caller.
std::string FormField(const httplib::Request& req, const std::string& name) {
  if (req.is_multipart_form_data()) {
    return req.has_file(name) ? req.get_file_value(name).content : std::string();
  }
  return req.has_param(name) ? req.get_param_value(name) : std::string();
}

// installation_ is built from the member dir_, because the parameter has already been moved from.
// Members are initialised in the order the class declares them, so dir_ must stay declared before
// installation_.
WebApp::WebApp(std::string dir, bool token_login)
    : dir_(std::move(dir)), token_login_(token_login), installation_(dir_) {}

// Call it before the server starts to listen, since httplib does not lock its route tables. The
// handlers keep `this`, so the WebApp has to live as long as the server can call them.
void WebApp::Mount(httplib::Server* server) {
  server->set_payload_max_length(kMaxRequestBytes);
  // These go out with the answers of all routes. The policy lets scripts, styles and images come
  // from this server alone and allows no inline ones, so a script for a template has to be an
  // asset of its own under /static/.
  server->set_default_headers({
      {"Content-Security-Policy",
       "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
       "form-action 'self'; frame-ancestors 'none'; base-uri 'none'"},
      {"X-Frame-Options", "DENY"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"Cache-Control", "no-store"},
  });
  // A request that names another host is none of ours: a page whose own
  // name was pointed at this machine must not reach the pages.
  // Every request chooses its language first (its thread keeps it until
  // the next request: the refusals of the error handler speak it too).
  server->set_pre_routing_handler([this](const Request& req, Response& res) {
    SpeakTo(req);
    // Tested before routing, so it covers the login page and the static files as well. Unhandled
    // lets httplib go on to the route; Handled ends the request with the text below.
    if (HostAccepted(req.get_header_value("Host"), host_names_)) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    res.status = 421;
    res.set_content(
        std::string(_("kvx web: this server does not answer to the name in the request's Host "
                      "header; open it by the address it printed (a reverse proxy's name: kvx web "
                      "--allow-host NAME)")) +
            "\n",
        "text/plain; charset=utf-8");
    return httplib::Server::HandlerResponse::Handled;
  });
  server->set_error_handler([this](const Request& req, Response& res) {
    // httplib calls this handler for a status of 400 or above. An answer that Refuse or LoginForm
    // has filled keeps its page; one without a body, such as that for an unknown path, gets its
    // page here.
    if (!res.body.empty()) return;
    const std::string what =
        res.status == 413   ? std::string(_("request: larger than the server takes"))
        : res.status == 404 ? Format(_("no page %s"), req.path.c_str())
                            : std::string(_("request: refused"));
    Refuse(res, res.status, _("Refused"), {what}, nullptr);
  });

  server->Get("/static/(.+)", [](const Request& req, Response& res) {
    const std::string name = req.matches[1];
    // The templates lie in the same table as the public assets, so a name containing ".mustache"
    // is treated as not found. The bare 404 then gets its page from the error handler.
    const Asset* a = name.find(".mustache") == std::string::npos ? FindAsset(name) : nullptr;
    if (a == nullptr) {
      res.status = 404;
      return;
    }
    res.set_content(std::string(a->text()), ContentType(name).c_str());
    res.set_header("Cache-Control", "max-age=3600");
  });
  server->Get("/login", [this](const Request& req, Response& res) { LoginPage(req, res); });
  server->Post("/login", [this](const Request& req, Response& res) { LoginPost(req, res); });
  // Ends the session on the server and, through Max-Age=0, in the browser. A browser replaces a
  // cookie only if name and Path agree, so the Path here has to be the one that StartSession sets.
  server->Post("/logout", Action([this](const Request& req, Response& res, const Visit&) {
                 if (auto c = CookieValue(req.get_header_value("Cookie"), kSessionCookie)) {
                   sessions_.Close(*c);
                 }
                 res.set_header("Set-Cookie", std::string(kSessionCookie) +
                                                  "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
                 res.set_redirect("/login", 303);
               }));
  server->Post("/language", Action([this](const Request& q, Response& r, const Visit& v) {
                 LanguagePost(q, r, v);
               }));
  // From here on GET routes go through Page and POST routes through Action. A new route that
  // changes data belongs in a Post with Action, as Page does not look at the form's token.
  server->Get("/", Page([this](const Request& q, Response& r, const Visit& v) { Overview(q, r, v); }));
  server->Get("/points",
              Page([this](const Request& q, Response& r, const Visit& v) { PointsPage(q, r, v); }));
  server->Get("/point",
              Page([this](const Request& q, Response& r, const Visit& v) { PointPage(q, r, v); }));
  server->Get("/pointlist.txt", Page([this](const Request&, Response& r, const Visit& v) {
                auto snap = Load(r, v);
                if (!snap) return;
                std::string error;
                const ExportOutput out = RenderStoreExport(snap->store, ExportKind::kPointlist, &error);
                // The list is sent as code page 850 and labelled so. The pages are UTF-8 and pass
                // stored text through Cp850ToUtf8 instead.
                r.set_content(out.text, "text/plain; charset=IBM850");
                r.set_header("Content-Disposition", "attachment; filename=\"pointlist.txt\"");
              }));
  server->Get("/stats",
              Page([this](const Request& q, Response& r, const Visit& v) { StatsPage(q, r, v); }));
  server->Get("/stats/income",
              Page([this](const Request& q, Response& r, const Visit& v) { IncomeMonth(q, r, v); }));
  // Only these five names have a route; another one ends in the 404 page. httplib leaves the
  // matched name in req.matches[1].
  server->Get("/stats/(stages|debts|income|accounts|point)\\.svg",
              Page([this](const Request& q, Response& r, const Visit& v) { StatsSvg(q, r, v); }));
  server->Get("/stats/click",
              Page([this](const Request& q, Response& r, const Visit& v) { StatsClick(q, r, v); }));
  server->Get("/journal",
              Page([this](const Request& q, Response& r, const Visit& v) { JournalPage(q, r, v); }));
  server->Post("/point/edit",
               Action([this](const Request& q, Response& r, const Visit& v) { PointEdit(q, r, v); }));
  server->Post("/point/pay",
               Action([this](const Request& q, Response& r, const Visit& v) { PointPay(q, r, v); }));
  server->Get("/point/new",
              Page([this](const Request& q, Response& r, const Visit& v) { PointNewPage(q, r, v); }));
  server->Post("/point/add",
               Action([this](const Request& q, Response& r, const Visit& v) { PointAdd(q, r, v); }));
  server->Get("/point/delete", Page([this](const Request& q, Response& r, const Visit& v) {
                PointDeletePage(q, r, v);
              }));
  server->Post("/point/delete",
               Action([this](const Request& q, Response& r, const Visit& v) { PointDelete(q, r, v); }));
  server->Post("/point/reverse", Action([this](const Request& q, Response& r, const Visit& v) {
                 PointReverse(q, r, v);
               }));
  server->Post("/point/activate", Action([this](const Request& q, Response& r, const Visit& v) {
                 PointActivate(q, r, v);
               }));
  server->Get("/point/letter", Page([this](const Request& q, Response& r, const Visit& v) {
                LetterPreview(q, r, v);
              }));
  server->Post("/point/send",
               Action([this](const Request& q, Response& r, const Visit& v) { LetterSend(q, r, v); }));
  server->Post("/undo",
               Action([this](const Request& q, Response& r, const Visit& v) { UndoPost(q, r, v); }));
  server->Post("/undo/letters", Action([this](const Request& q, Response& r, const Visit& v) {
                 UndoLettersPost(q, r, v);
               }));
  server->Get("/letters",
              Page([this](const Request& q, Response& r, const Visit& v) { LettersPage(q, r, v); }));
  server->Get("/letter",
              Page([this](const Request& q, Response& r, const Visit& v) { LetterPage(q, r, v); }));
  server->Get("/letter/text",
              Page([this](const Request& q, Response& r, const Visit& v) { LetterText(q, r, v); }));
  server->Get("/templates", Page([this](const Request& q, Response& r, const Visit& v) {
                TemplatesPage(q, r, v);
              }));
  server->Get("/template",
              Page([this](const Request& q, Response& r, const Visit& v) { TemplatePage(q, r, v); }));
  // `kind` is captured by value, because the handler is called long after this loop has ended. It
  // points to a string literal, which lasts as long as the program.
  for (const char* kind : {"setup", "uplinks", "keywords"}) {
    server->Get(std::string("/") + kind,
                Page([this, kind](const Request& q, Response& r, const Visit& v) {
                  RecordsPage(q, r, v, kind);
                }));
  }
  server->Get("/next-run",
              Page([this](const Request& q, Response& r, const Visit& v) { NextRunPage(q, r, v); }));
  server->Get("/check",
              Page([this](const Request& q, Response& r, const Visit& v) { CheckPage(q, r, v); }));
  server->Post("/records",
               Action([this](const Request& q, Response& r, const Visit& v) { RecordsPost(q, r, v); }));
  server->Post("/template", Action([this](const Request& q, Response& r, const Visit& v) {
                 TemplatePost(q, r, v);
               }));
}

// Runs the handler only for a live session and gives it that session's form token in the Visit. A
// missing cookie and one without a session both lead to the login page. After the login
// StartSession goes to "/", not to the page first asked for.
httplib::Server::Handler WebApp::Page(PageHandler h) {
  return [this, h](const Request& req, Response& res) {
    auto cookie = CookieValue(req.get_header_value("Cookie"), kSessionCookie);
    auto csrf = cookie ? sessions_.Csrf(*cookie) : std::nullopt;
    if (!csrf) {
      res.set_redirect("/login", 303);
      return;
    }
    h(req, res, Visit{*csrf});
  };
}

// Page for changes: besides the session it demands the session's token in the form. Without a
// session it answers 403 with a message, since a redirect would drop the sent form without a word.
httplib::Server::Handler WebApp::Action(PageHandler h) {
  return [this, h](const Request& req, Response& res) {
    auto cookie = CookieValue(req.get_header_value("Cookie"), kSessionCookie);
    auto csrf = cookie ? sessions_.Csrf(*cookie) : std::nullopt;
    if (!csrf) {
      Refuse(res, 403, _("Refused"), {_("session: not logged in (log in again)")}, nullptr,
             "/login");
      return;
    }
    // The second value marks this visit as a change. Refuse reads the mark to tell the user that
    // nothing was changed.
    Visit visit{*csrf, true};
    // The token to compare with belongs to the session, so the session has to be found first. The
    // handler runs only after both checks.
    if (!SameSecret(FormField(req, "csrf"), *csrf)) {
      Refuse(res, 403, _("Refused"),
             {_("csrf: the form's security token is missing or wrong (reload the page and try "
                "again)")},
             &visit);
      return;
    }
    h(req, res, visit);
  };
}

// Renders twice: the page's template into a text, then the layout around that text. `d` is a copy,
// so the keys added here do not reach the caller's data. `page` has to name an existing
// NAME.mustache asset. `nav` counts only together with a visit; "points" sets nav_points.
void WebApp::Render(Response& res, const std::string& page, const std::string& title, Data d,
                    const Visit* visit, const std::string& nav) {
  const Asset* body_asset = FindAsset(page + ".mustache");
  const Asset* layout_asset = FindAsset("layout.mustache");
  mustache body_tmpl{std::string(body_asset->text())};
  if (visit) d.set("csrf", visit->csrf);
  d.set("_", TranslationLambda());
  // Assets named NAME_part.mustache are the pages' shared pieces ({{>NAME_part}}).
  for (const Asset& a : Assets()) {
    const std::string_view name = a.name;
    constexpr std::string_view kPart = "_part.mustache";
    // Names no longer than the ending are skipped first, which also keeps the subtraction from
    // wrapping around. From "menu_part.mustache", 18 characters, the 9 of ".mustache" are cut off,
    // and templates include it as menu_part.
    if (name.size() <= kPart.size() || name.substr(name.size() - kPart.size()) != kPart) continue;
    const std::string text(a.text());
    // The text is captured by value, because the partial is asked for it later, while the body is
    // rendered. All partials therefore have to be set before that.
    d.set(std::string(name.substr(0, name.size() - std::string_view(".mustache").size())),
          kainjow::mustache::partial([text] { return text; }));
  }
  const std::string body = body_tmpl.render(d);
  Data l;
  l.set("_", TranslationLambda());
  l.set("title", title);
  l.set("body", body);
  l.set("lang", PageLanguage());
  l.set("lang_" + PageLanguage(), true);
  // `here` is empty after a POST, and the language switch then returns to the start page, unless
  // Refuse has put the page to go back to in its place.
  l.set("switch_back", t_request.here.empty() ? std::string("/") : t_request.here);
  if (visit) {
    l.set("session", true);
    l.set("csrf", visit->csrf);
    if (!nav.empty()) l.set("nav_" + nav, true);
  }
  std::string error;
  // A failure only leaves out the node's name. Refuse comes through here as well, even to report
  // that the installation cannot be read, so this step must not end the page.
  if (auto snap = installation_.Current(&error)) {
    l.set("node", Cp850ToUtf8(FieldText(snap->store.setup.sysname)));
  }
  if (visit && DailyRunHeld(dir_)) {
    l.set("run_banner",
          _("The daily run (kvx_com) is in progress: changes are refused until it has finished."));
  }
  // A handler puts the notice into its own data, but the layout shows it, hence the copy.
  if (d.get("notice") && d.get("notice")->is_string()) l.set("notice", d.get("notice")->string_value());
  mustache layout{std::string(layout_asset->text())};
  res.set_content(layout.render(l), "text/html; charset=utf-8");
}

// Writes the complete error page, so callers return right after it. `visit` is null where no
// session is known, as in the login and the error handler, and the layout then gets no session
// keys. `changes` is the table that PointEdit adds for a save from an older form.
void WebApp::Refuse(Response& res, int status, const std::string& heading,
                    const std::vector<std::string>& errors, const Visit* visit,
                    const std::string& back, Data changes) {
  Data d;
  d.set("heading", heading);
  // A page asked for (GET) changes nothing anyway.
  d.set("nothing_changed", visit == nullptr || visit->change);
  Data list{Data::type::list};
  for (const std::string& e : errors) list.push_back(Data(e));
  d.set("errors", list);
  if (!back.empty()) d.set("back", back);
  d.set("changes", changes);
  // After a refused change the switch leaves for the page to go back to.
  if (t_request.here.empty() && !back.empty()) t_request.here = LocalTarget(back);
  Render(res, "refused", heading, d, visit);
  res.status = status;
}

// Null means that the refusal is already written and the caller just returns. The snapshot is
// shared and const: a page goes on reading the one it holds even if another thread's change brings
// in a new one meanwhile.
std::shared_ptr<const Snapshot> WebApp::Load(Response& res, const Visit& visit) {
  std::string error;
  auto snap = installation_.Current(&error);
  if (!snap) Refuse(res, 500, _("The installation cannot be read"), {error}, &visit);
  return snap;
}

// Like Load, for a page about a single point. Null again stands for a refusal already written;
// whether the point exists is a separate question that the caller settles with Find.
std::shared_ptr<const Snapshot> WebApp::LoadPoint(Response& res, const Visit& visit,
                                                  const std::string& address) {
  std::string error;
  auto snap = installation_.OnePoint(address, &error);
  if (!snap) Refuse(res, 500, _("The installation cannot be read"), {error}, &visit);
  return snap;
}

// The switch on the login page overrides the session's language. The result, empty if neither gave
// one, goes to Choose together with the browser's Accept-Language.
void WebApp::SpeakTo(const Request& req) {
  std::string chosen;
  if (auto cookie = CookieValue(req.get_header_value("Cookie"), kSessionCookie)) {
    chosen = sessions_.Language(*cookie);
  }
  // The login page's switch: before a session there is nothing to remember it in.
  t_request.login_choice.clear();
  if (req.path == "/login" && req.has_param("lang") && KnownLanguage(req.get_param_value("lang"))) {
    chosen = t_request.login_choice = req.get_param_value("lang");
  }
  SpeakPageLanguage(languages_, languages_.Choose(chosen, req.get_header_value("Accept-Language")));
  // Kept for GET only, with its query. The address of a POST is no page to return to; /point/edit,
  // for one, has no GET route.
  t_request.here = req.method == "GET" ? LocalTarget(req.target) : std::string();
}

// Stores the language in the session, and the request that follows the redirect picks it up in
// SpeakTo. `back` is whatever the form sent, so LocalTarget reduces it to a path on this server.
void WebApp::LanguagePost(const Request& req, Response& res, const Visit& v) {
  const std::string code = FormField(req, "lang");
  if (!KnownLanguage(code)) {
    Refuse(res, 400, _("Refused"), {_("lang: not a language of these pages (de or en)")}, &v);
    return;
  }
  if (auto cookie = CookieValue(req.get_header_value("Cookie"), kSessionCookie)) {
    sessions_.SetLanguage(*cookie, code);
  }
  res.set_redirect(LocalTarget(FormField(req, "back")), 303);
}

// Shows the form on a first visit (200) and after a failed login (403 or 429), with the reason in
// `failed`. Each call makes a new token and replaces the cookie, so of two login forms open in one
// browser only the one loaded last can be sent.
void WebApp::LoginForm(Response& res, int status, const std::string& failed) {
  Data d;
  if (!t_request.login_choice.empty()) d.set("lang", t_request.login_choice);
  if (!failed.empty()) d.set("failed", failed);
  d.set("token_hint", token_login_);
  d.set("password", HasPassword(dir_));
  // The form's own token, also set as a cookie of the login path: a login
  // cannot be posted from another site.
  const std::string login_csrf = RandomHex(16);
  d.set("login_csrf", login_csrf);
  res.set_header("Set-Cookie", std::string(kLoginCookie) + "=" + login_csrf +
                                   "; Path=/login; HttpOnly; SameSite=Strict");
  Render(res, "login", _("Log in"), d, nullptr);
  res.status = status;
}

// Without Max-Age the cookie lasts only for the browser's own session, and HttpOnly hides it from
// scripts. An empty `language` opens the session without a choice of language.
void WebApp::StartSession(Response& res, const std::string& language) {
  const std::string cookie = sessions_.Open(language);
  res.set_header("Set-Cookie",
                 std::string(kSessionCookie) + "=" + cookie + "; Path=/; HttpOnly; SameSite=Strict");
  res.set_redirect("/", 303);
}

// Without a token the form is shown. token_login_ is asked before the token is redeemed, so where
// such logins are switched off the token is not even tried.
void WebApp::LoginPage(const Request& req, Response& res) {
  if (!req.has_param("token")) {
    LoginForm(res, 200, "");
  } else if (!token_login_ || !sessions_.RedeemLoginToken(req.get_param_value("token"))) {
    LoginForm(res, 403, _("This login address is used up or wrong."));
  } else {
    StartSession(res, "");
  }
}

void WebApp::LoginPost(const Request& req, Response& res) {
  // The language the login page was shown in (its switch), kept by the session.
  const std::string language = FormField(req, "lang");
  // Done before the checks, so that their refusals speak this language too. An unknown code is
  // passed over, and the login goes on in the language that SpeakTo chose.
  if (KnownLanguage(language)) {
    t_request.login_choice = language;
    SpeakPageLanguage(languages_, language);
  }
  auto expected = CookieValue(req.get_header_value("Cookie"), kLoginCookie);
  // There is no session yet to hold a token, so the form's value is compared with the cookie that
  // LoginForm set along with it. This comes before the throttle and the password, so a request
  // refused here does not count as a failed try.
  if (!expected || !SameSecret(FormField(req, "csrf"), *expected)) {
    Refuse(res, 403, _("Refused"),
           {_("csrf: the login form's token is missing or wrong (reload it)")}, nullptr, "/login");
    return;
  }
  const auto now = LoginThrottle::Clock::now();
  // While a wait is running the password is not looked at, not even the right one. A wait of 1
  // gives "Retry-After: 1" and the singular text.
  const std::chrono::seconds wait = login_throttle_.Wait(req.remote_addr, now);
  if (wait.count() > 0) {
    res.set_header("Retry-After", std::to_string(wait.count()));
    LoginForm(res, 429,
              Format(P_("password: too many wrong passwords; the next one is looked at in %ld "
                        "second",
                        "password: too many wrong passwords; the next one is looked at in %ld "
                        "seconds",
                        static_cast<unsigned long>(wait.count())),
                     static_cast<long>(wait.count())));
  } else if (!HasPassword(dir_) || !CheckPassword(dir_, FormField(req, "password"))) {
    // Counted from the end of the check, which takes its time.
    const std::string lockout = login_throttle_.Failed(req.remote_addr, LoginThrottle::Clock::now());
    // Failed returns a text only when there is something to log. The answer below is the same
    // whether the password differs or none has been set.
    if (!lockout.empty()) Note(lockout);
    LoginForm(res, 403, _("password: wrong"));
  } else {
    login_throttle_.Succeeded(req.remote_addr);
    StartSession(res, KnownLanguage(language) ? language : "");
  }
}

// `why` is filled only when the result is false. It is meant for a page, so the path is converted
// from CP850 to UTF-8; template_dir_ is mentioned only if it is set.
bool WebApp::FileIsOurs(const std::string& path, std::string* why) const {
  if (FileInsideDirs(path, {dir_, template_dir_})) return true;
  *why = Cp850ToUtf8(VisibleText(path, VisibleMode::kLine)) + " lies outside the installation " +
         dir_ + (template_dir_.empty() ? "" : " and " + template_dir_) +
         "; the pages neither show nor save such a file (the command line does)";
  return false;
}

void WebApp::Note(const std::string& text) {
  // Standard error comes first and is flushed at once, so the line appears there even if the
  // installation cannot be read; just the log line is missing then. The log takes CP850, while the
  // text here is UTF-8.
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  std::string error;
  if (auto snap = installation_.Current(&error)) EditSession::LogLine(snap->store, Utf8ToCp850(text));
}

void WebApp::Overview(const Request& req, Response& res, const Visit& v) {
  auto snap = Load(res, v);
  if (!snap) return;
  const Statistics& s = snap->stats;
  Data d;
  d.set("points", std::to_string(s.points));
  // Counts all negative balances, while the table below takes at most kShown rows from Debtors.
  // With 23 debtors it shows 20 of them, more_debtors is set and debtor_count says 23.
  size_t debtor_count = 0;
  for (const PointRow& r : snap->rows) debtor_count += r.balance < 0;
  // The figures of `kvx stats`.
  d.set("account_sum", Shown(s.account_sum));
  d.set("monthly_income", Shown(s.monthly_income));
  d.set("debt_sum", Shown(s.debt_sum));
  Data stages{Data::type::list};
  for (int k = 0; k < 4; ++k) {
    Data row;
    row.set("stage", std::to_string(k));
    row.set("label", StageLabel(k));
    row.set("count", std::to_string(s.by_stage[k]));
    stages.push_back(row);
  }
  d.set("stages", stages);
  constexpr size_t kShown = 20;
  Data debtors{Data::type::list};
  for (const Debtor& x : snap->Debtors(kShown)) {
    Data row;
    row.set("name", x.row->name);
    row.set("address", x.row->address);
    row.set("address_q", UrlParam(x.row->address));
    row.set("balance", MoneyText(x.row->balance));
    row.set("fee", MoneyText(x.row->fee));
    row.set("months", x.months_owed > 0 ? std::to_string(x.months_owed) : std::string("-"));
    row.set("stage", StageLabel(x.row->stage));
    debtors.push_back(row);
  }
  d.set("has_debtors", debtor_count > 0);
  d.set("debtors", debtors);
  d.set("more_debtors", debtor_count > kShown);
  d.set("debtor_count", std::to_string(debtor_count));
  const _TGlobsetup& setup = snap->store.setup;
  d.set("netmail_kind", AreaTypeName(NetmailAreaType(setup.netmail_is_msg != 0,
                                                     FieldString(setup.netmail_path))));
  d.set("netmail_path", Cp850ToUtf8(FieldText(setup.netmail_path)));
  AddNextRun(snap, &d);
  Render(res, "overview", _("Overview"), d, &v, "overview");
}

// Collects all complaints instead of stopping at the first. The result is true if this call added
// none; messages that were in `errors` before do not count. After false `q` may be filled in part,
// so it should not be used for a query.
bool ParsePointQuery(const httplib::Params& params, PointQuery* q, std::string* sort,
                     std::vector<std::string>* errors) {
  const size_t before = errors->size();
  auto param = [&](const char* name) {
    auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
  };
  q->text = param("q");
  if (q->text.size() > 100) errors->push_back(_("q: longer than 100 characters"));
  const std::string stage = param("stage");
  // Takes a single digit from 0 to 3, so "03" and "-1" are refused. Without the parameter q->stage
  // keeps its default; PointsPage reads a negative stage as any stage.
  if (!stage.empty()) {
    if (stage.size() == 1 && stage[0] >= '0' && stage[0] <= '3') q->stage = stage[0] - '0';
    else errors->push_back(Format(_("stage: \"%s\" is not 0, 1, 2 or 3"), stage.c_str()));
  }
  q->debtors = param("debtors") == "1";
  q->passive = param("passive") == "1";
  q->fee_payers = param("fee") == "1";
  *sort = param("sort").empty() ? "address" : param("sort");
  // The column heads in PointsPage link with the same four words, so a new sort key has to be
  // added in both places.
  static const std::map<std::string, SortKey> sorts = {{"name", SortKey::kName},
                                                       {"address", SortKey::kAddress},
                                                       {"balance", SortKey::kBalance},
                                                       {"stage", SortKey::kStage}};
  auto s = sorts.find(*sort);
  if (s == sorts.end()) {
    errors->push_back(
        Format(_("sort: \"%s\" is not name, address, balance or stage"), sort->c_str()));
  } else {
    q->sort = s->second;
  }
  q->descending = param("desc") == "1";
  const std::string page = param("page");
  if (!page.empty()) {
    // The order of the tests matters: std::stoul throws on a text without digits or a number too
    // large, so length and digits are tested before it. Nine digits, at most 999999999, fit even
    // an unsigned long of 32 bits. Page 0 is refused, as pages count from 1.
    if (page.size() > 9 || page.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(page) == 0) {
      errors->push_back(Format(_("page: \"%s\" is not a page number"), page.c_str()));
    } else {
      q->page = std::stoul(page);
    }
  }
  return errors->size() == before;
}

void WebApp::PointsPage(const Request& req, Response& res, const Visit& v) {
  PointQuery q;
  std::string sort;
  std::vector<std::string> errors;
  if (!ParsePointQuery(req.params, &q, &sort, &errors)) {
    Refuse(res, 400, _("Refused"), errors, &v, "/points");
    return;
  }
  auto snap = Load(res, v);
  if (!snap) return;
  const QueryResult result = snap->Query(q);

  // Links keep the filters; `with` changes one parameter.
  auto link = [&](const std::map<std::string, std::string>& with) {
    // Starts from the current query, then applies `with`, where an empty value removes a
    // parameter. The map keeps its keys sorted, so the same filters give the same address: the
    // text "ab" sorted by name gives /points?q=ab&sort=name.
    std::map<std::string, std::string> p;
    if (!q.text.empty()) p["q"] = q.text;
    if (q.stage >= 0) p["stage"] = std::to_string(q.stage);
    if (q.debtors) p["debtors"] = "1";
    if (q.passive) p["passive"] = "1";
    if (q.fee_payers) p["fee"] = "1";
    p["sort"] = sort;
    if (q.descending) p["desc"] = "1";
    for (const auto& [k, val] : with) {
      if (val.empty()) p.erase(k);
      else p[k] = val;
    }
    std::string url = "/points";
    char sep = '?';
    for (const auto& [k, val] : p) {
      url += sep + k + "=" + UrlParam(val);
      sep = '&';
    }
    return url;
  };

  Data d;
  if (req.has_param("done") && req.get_param_value("done") == "deleted") {
    d.set("notice", _("Point deleted."));
  }
  d.set("q", q.text);
  d.set("stage_any", q.stage < 0);
  Data options{Data::type::list};
  for (int k = 0; k < 4; ++k) {
    Data o;
    o.set("value", std::to_string(k));
    o.set("label", StageLabel(k));
    o.set("selected", q.stage == k);
    options.push_back(o);
  }
  d.set("stage_options", options);
  d.set("debtors", q.debtors);
  d.set("passive", q.passive);
  d.set("fee", q.fee_payers);
  d.set("sort", sort);
  d.set("desc", q.descending);
  d.set("matches", std::to_string(result.matches));
  d.set("total", std::to_string(snap->rows.size()));
  // Rounds up: with 50 per page, 101 matches make (101 + 49) / 50 = 3 pages. No match makes 0
  // pages, and then neither page numbers nor a next link appear.
  const size_t pages = (result.matches + q.per_page - 1) / q.per_page;
  if (pages > 1) {
    d.set("pages", std::to_string(pages));
    d.set("page", std::to_string(q.page));
  }
  if (q.page > 1) d.set("prev", link({{"page", std::to_string(q.page - 1)}}));
  if (q.page < pages) d.set("next", link({{"page", std::to_string(q.page + 1)}}));
  Data columns{Data::type::list};
  for (const auto& [key, label, num] :
       std::vector<std::tuple<std::string, const char*, bool>>{{"name", N_("Name"), false},
                                                               {"address", N_("Address"), false},
                                                               {"balance", N_("Balance"), true},
                                                               {"stage", N_("Stage"), false}}) {
    Data c;
    c.set("label", _(label));
    c.set("num", num);
    const bool current = key == sort;
    // The column sorted by now turns its direction round, another one starts ascending, and both
    // drop `page` to begin at the front. Sorted by name ascending, the Name head adds desc=1;
    // sorted descending, it takes desc away.
    c.set("href", link({{"sort", key}, {"desc", current && !q.descending ? "1" : ""}, {"page", ""}}));
    if (current) c.set("arrow", q.descending ? "▼" : "▲");
    columns.push_back(c);
  }
  d.set("columns", columns);
  Data rows{Data::type::list};
  for (const PointRow* r : result.rows) {
    Data row;
    row.set("name", r->name);
    row.set("address", r->address);
    row.set("address_q", UrlParam(r->address));
    row.set("balance", MoneyText(r->balance));
    row.set("neg", r->balance < 0);
    row.set("stage", StageLabel(r->stage));
    row.set("paid_till", r->paid_till.empty() ? "-" : PageDate(r->paid_till));
    rows.push_back(row);
  }
  d.set("rows", rows);
  Render(res, "points", _("Points"), d, &v, "points");
}

void WebApp::PointPage(const Request& req, Response& res, const Visit& v) {
  const std::string address = req.has_param("a") ? req.get_param_value("a") : "";
  auto snap = LoadPoint(res, v, address);
  if (!snap) return;
  const long i = snap->Find(address);
  if (i < 0) {
    Refuse(res, 404, _("No such point"), {NoPointText(address)}, &v, "/points");
    return;
  }
  // One index serves both lists, so snap->rows has to keep the order of store.points.
  const _TPointstruct& p = snap->store.points[static_cast<size_t>(i)];
  const PointRow& r = snap->rows[static_cast<size_t>(i)];
  const auto obj = EncodeRecord(&p, PointFields());
  Data d;
  d.set("name", r.name);
  d.set("address", r.address);
  d.set("balance", MoneyText(r.balance));
  d.set("neg", r.balance < 0);
  d.set("fee", r.fee_due ? MoneyText(r.fee) : std::string(_("none")));
  d.set("paid_till", r.paid_till.empty() ? "-" : PageDate(r.paid_till));
  d.set("stage", StageLabel(r.stage));
  // PointEdit refuses the save if this no longer matches the stored record. It is taken from the
  // same record as the field values below, so the two belong together.
  d.set("version", RecordVersion(p));
  d.set("address_q", UrlParam(r.address));
  // The redirect after a change adds this word. It is only compared with fixed words, so an
  // address cannot bring its own text onto the page, and an unknown word shows nothing.
  const std::string done = req.has_param("done") ? req.get_param_value("done") : "";
  if (done == "saved") d.set("notice", _("Saved."));
  if (done == "paid") d.set("notice", _("Payment booked."));
  if (done == "reversed") d.set("notice", _("Payment reversed."));
  if (done == "activated") d.set("notice", _("Activation requests written; the point is active."));
  if (done == "sent") d.set("notice", _("Letter written to the netmail area."));
  if (done == "added") d.set("notice", _("Point added."));
  AddPointActions(*snap, i, &d);
  AddPointChart(req, *snap, i, &d);

  PointFieldGroups(obj, &d);
  Data places{Data::type::list};
  // An export without a path is listed too, as "not configured", and `why` goes along with each
  // place whether the point is listed there or not.
  for (const ExportPlace& e : WherePointAppears(snap->store, static_cast<size_t>(i))) {
    Data place;
    place.set("kind", e.kind);
    place.set("path", e.path.empty() ? std::string(_("not configured")) : Cp850ToUtf8(e.path));
    place.set("listed", e.listed);
    place.set("why", Cp850ToUtf8(e.why));
    places.push_back(place);
  }
  d.set("exports", places);
  Render(res, "point", r.name.empty() ? r.address : r.name, d, &v, "points");
}

// The comparison is exact and the first match counts; -1 means none. The index is good only for
// this store and only until points are added or removed.
long FindPointIndex(const Store& store, const std::string& address) {
  for (size_t i = 0; i < store.points.size(); ++i) {
    if (FieldText(store.points[i].mailaka) == address) return static_cast<long>(i);
  }
  return -1;
}

// First half of a change to one point: fills `c` with the address, the way back, the lock, the
// open session and the point's index. On false the refusal is written and the caller just returns.
// Handlers that give the journal a kind or a note do so before this call. `one_point` opens the
// session for the record of that address alone.
bool WebApp::BeginPointChange(const Request& req, Response& res, const Visit& v,
                              PointChange* c, bool one_point) {
  c->address = FormField(req, "a");
  c->back = "/point?a=" + UrlParam(c->address);
  // The lock lives in `c` and is held until the handler returns, so for the threads of this server
  // opening, changing and committing are one step.
  c->serial = std::unique_lock<std::mutex>(write_mutex_);
  std::string error;
  int code = 0;
  const bool opened = one_point
                          ? c->session.OpenPointWithAddress(dir_, c->address, false, &code, &error)
                          : c->session.Open(dir_, false, &code, &error);
  // The code decides the answer: kExitRefused is reported as an address not found (404), kExitBusy
  // as a state that passes, with the advice to try again (409), and the rest as an unreadable
  // installation (500).
  if (!opened && code == kExitRefused) {
    Refuse(res, 404, "Refused", {"a: " + error}, &v, "/points");
    return false;
  }
  if (!opened) {
    if (code == kExitBusy) {
      Refuse(res, 409, _("Refused"),
             {Format(_("installation: %s; nothing was changed, send the form again later"),
                     error.c_str())},
             &v, c->back);
    } else {
      Refuse(res, 500, _("The installation cannot be read"), {error}, &v);
    }
    return false;
  }
  c->index = FindPointIndex(c->session.store(), c->address);
  if (c->index < 0) {
    Refuse(res, 404, _("Refused"), {NoPointText(c->address)}, &v, "/points");
    return false;
  }
  return true;
}

// Second half of a change: commits the points with a log line and brings the result to the pages.
// After a delete the index is -1, and the label falls back on the address from the form. On
// success the store of a whole session is moved into installation_, so a caller has to copy what
// it still needs from the store before this call.
bool WebApp::CommitPointChange(Response& res, const Visit& v, PointChange* c,
                               const std::string& what) {
  int code = 0;
  std::string error;
  const std::string label =
      c->index >= 0 ? PointAddressText(c->session.store().points[static_cast<size_t>(c->index)])
                    : c->address;
  const std::string log = "kvx web: " + label + ": " + what;
  if (!c->session.Commit({.points = true}, Utf8ToCp850(log), &code, &error)) {
    Refuse(res, code == kExitBusy ? 409 : 500, _("Not saved"), {error}, &v, c->back);
    return false;
  }
  // A session of one point wrote its record in place: the pages read the
  // installation again when they need all of it.
  if (!c->session.one_point()) installation_.Adopt(std::move(c->session.store()));
  return true;
}

void WebApp::PointEdit(const Request& req, Response& res, const Visit& v) {
  PointChange c("kvx web: point");
  if (!BeginPointChange(req, res, v, &c)) return;
  Store& store = c.session.store();
  const long i = c.index;
  const std::string& back = c.back;
  std::string error;
  _TPointstruct& p = store.points[static_cast<size_t>(i)];
  const auto obj = EncodeRecord(&p, PointFields());
  // Computed before the version check, because the refusal lists them. They are differences from
  // the record as it is stored now, so a field that someone else changed meanwhile appears too,
  // with this form's older value as `sent`.
  const std::vector<std::string> assignments = SentAssignments(req, obj);
  if (FormField(req, "version") != RecordVersion(p)) {
    Data rows{Data::type::list};
    for (const std::string& a : assignments) {
      const size_t eq = a.find('=');
      Data row;
      const FieldDef* f = FindField(PointFields(), a.substr(0, eq));
      row.set("field", f != nullptr && *f->label != '\0' ? _(f->label) : a.substr(0, eq));
      row.set("stored", PageDate(ValueText(obj, a.substr(0, eq).c_str())));
      row.set("sent", a.substr(eq + 1));
      rows.push_back(row);
    }
    Data changes;
    changes.set("rows", rows);
    Refuse(res, 409, _("Refused"),
           {_("version: the point was changed after this form was opened; open it again and "
              "repeat your changes")},
           &v, back, changes);
    return;
  }
  // Nothing differs, so there is no commit and no log line, and the page comes back without a
  // notice.
  if (assignments.empty()) {
    res.set_redirect(back, 303);
    return;
  }
  std::vector<std::string> errors;
  // This changes the session's store, and only the commit further down writes it. A refusal here
  // therefore leaves the stored point as it was.
  if (!ChangePoint(&store, static_cast<size_t>(i), assignments, &errors)) {
    Refuse(res, 400, _("Refused"), WithFieldLabels(errors), &v, back);
    return;
  }
  // Read after the change and before the commit: the edit may have given the point a new address,
  // which `back` does not know, and CommitPointChange moves the store away.
  const std::string new_address = FieldString(store.points[static_cast<size_t>(i)].mailaka);
  std::string fields;
  // Only the names go into the log line, as the values may be passwords. Changes to city and fee
  // make "set city fee".
  for (const std::string& a : assignments) fields += " " + a.substr(0, a.find('='));
  if (!CommitPointChange(res, v, &c, "set" + fields)) return;
  res.set_redirect("/point?a=" + UrlParam(new_address) + "&done=saved", 303);
}

void WebApp::PointPay(const Request& req, Response& res, const Visit& v) {
  PointChange c("kvx web: payment");
  c.session.SetKind(journal_kind::kPayment);
  c.session.SetNote(Utf8ToCp850(FormField(req, "note")));
  // The last argument opens the session for this one record, so CommitPointChange does not pass
  // the store on to installation_ afterwards.
  if (!BeginPointChange(req, res, v, &c, true)) return;
  Store& store = c.session.store();
  const long i = c.index;
  const std::string& back = c.back;
  std::string error;
  Payment payment;
  if (!BookPayment(&store, static_cast<size_t>(i), FormField(req, "amount"), FormField(req, "date"),
                   &payment, &error)) {
    Refuse(res, 400, _("Refused"), {error}, &v, back);
    return;
  }
  if (!CommitPointChange(res, v, &c, "paid " + payment.paid + ", balance " + payment.balance)) {
    return;
  }
  // `back` already holds "?a=" and the address, so the notice is joined with "&".
  res.set_redirect(back + "&done=paid", 303);
}

// A blank record runs through the same grouping as a stored one, so the form opens with the
// defaults of NewPointRecord. PointAdd has to compare with a record from the same function, or
// untouched defaults would count as input.
void WebApp::PointNewPage(const Request&, Response& res, const Visit& v) {
  const _TPointstruct blank = NewPointRecord();
  Data d;
  PointFieldGroups(EncodeRecord(&blank, PointFields()), &d);
  Render(res, "point_new", _("New point"), d, &v, "points");
}

void WebApp::PointAdd(const Request& req, Response& res, const Visit& v) {
  // Takes the lock itself, as there is no existing point for BeginPointChange to find. It is
  // declared before the session, so it is released only after the session has been destroyed.
  std::unique_lock<std::mutex> serial(write_mutex_);
  EditSession session("kvx web: add");
  session.SetKind(journal_kind::kAdd);
  if (!OpenChange(&session, res, v, "/point/new")) return;
  Store& store = session.store();
  // Only what the form changed of the blank point it showed, as
  // `kvx points add NAME=VALUE ...` would get it.
  const _TPointstruct blank = NewPointRecord();
  std::vector<std::string> errors;
  if (!AddPoint(&store, SentAssignments(req, EncodeRecord(&blank, PointFields())), &errors)) {
    Refuse(res, 400, _("Refused"), WithFieldLabels(errors), &v, "/point/new");
    return;
  }
  // Relies on AddPoint putting the new point at the end. The address is copied now, because Adopt
  // below takes the store away.
  const size_t i = store.points.size() - 1;
  const std::string address = FieldString(store.points[i].mailaka);
  // Starts as a failure, so RefuseCode never reads an unset code.
  int code = kExitFailed;
  std::string error;
  if (!session.Commit({.points = true}, Utf8ToCp850("kvx web: add " + PointLabel(store, i)), &code,
                      &error)) {
    RefuseCode(res, code, error, v, "/point/new");
    return;
  }
  installation_.Adopt(std::move(store));
  res.set_redirect("/point?a=" + UrlParam(address) + "&done=added", 303);
}

// Only asks the question; the POST to the same path deletes. The version goes along so that the
// answer holds for the record shown here and not for a later state of it.
void WebApp::PointDeletePage(const Request& req, Response& res, const Visit& v) {
  auto snap = Load(res, v);
  if (!snap) return;
  const std::string address = req.has_param("a") ? req.get_param_value("a") : "";
  const long i = snap->Find(address);
  if (i < 0) {
    Refuse(res, 404, _("No such point"), {NoPointText(address)}, &v, "/points");
    return;
  }
  const PointRow& r = snap->rows[static_cast<size_t>(i)];
  Data d;
  d.set("name", r.name);
  d.set("address", r.address);
  d.set("address_q", UrlParam(r.address));
  d.set("balance", MoneyText(r.balance));
  d.set("neg", r.balance < 0);
  d.set("version", RecordVersion(snap->store.points[static_cast<size_t>(i)]));
  Render(res, "point_delete", Format(_("Delete %s"), (r.name.empty() ? r.address : r.name).c_str()),
         d, &v, "points");
}

void WebApp::PointDelete(const Request& req, Response& res, const Visit& v) {
  PointChange c("kvx web: delete");
  c.session.SetKind(journal_kind::kDelete);
  if (!BeginPointChange(req, res, v, &c)) return;
  Store& store = c.session.store();
  if (FormField(req, "version") != RecordVersion(store.points[static_cast<size_t>(c.index)])) {
    Refuse(res, 409, _("Refused"),
           {_("version: the point was changed after the question was asked; look at it again "
              "before deleting it")},
           &v, c.back);
    return;
  }
  // Taken while the point still exists, for the log line after the deletion.
  const std::string label = PointLabel(store, static_cast<size_t>(c.index));
  DeletePoint(&store, static_cast<size_t>(c.index));
  // The index no longer stands for this point. With -1, CommitPointChange labels the log line with
  // the address from the form instead of reading another record.
  c.index = -1;
  if (!CommitPointChange(res, v, &c, "deleted " + label)) return;
  // Goes to the list, since the deleted point's own page would answer with 404.
  res.set_redirect("/points?done=deleted", 303);
}

void WebApp::JournalPage(const Request& req, Response& res, const Visit& v) {
  constexpr size_t kLimit = 500;
  const std::string point = req.has_param("a") ? req.get_param_value("a") : "";
  Data d;
  if (!point.empty()) d.set("point", point);
  Journal journal;
  std::vector<JournalEvent> events;
  std::string error;
  JournalFilter filter;
  filter.point = point;
  // A journal that cannot be opened or read does not refuse the page: it is rendered all the same,
  // with the message in `error`.
  if (!journal.Open(Journal::PathIn(dir_), &error) || !journal.Query(filter, &events, &error)) {
    d.set("error", error);
  }
  Data rows{Data::type::list};
  size_t shown = 0;
  // Walks the result from its end and stops after kLimit rows. Of 620 events the last 500 are
  // shown, the very last on top, and `limited` says that there are more; with exactly 500 it stays
  // unset.
  for (auto e = events.rbegin(); e != events.rend() && shown < kLimit; ++e, ++shown) {
    Data row;
    row.set("id", std::to_string(e->id));
    row.set("time", PageDate(e->time));
    row.set("point", e->point);
    row.set("point_q", UrlParam(e->point));
    row.set("kind", JournalKindWord(e->kind));
    row.set("field", e->field);
    // Values and notes are kept in CP850, as PointPay writes its note, and become UTF-8 here.
    // PageDate is given the values of all fields, not just those of dates.
    row.set("old", PageDate(Cp850ToUtf8(e->old_value)));
    row.set("new", PageDate(Cp850ToUtf8(e->new_value)));
    row.set("source", e->source);
    row.set("note", Cp850ToUtf8(e->note));
    rows.push_back(row);
  }
  d.set("events", rows);
  d.set("limited", events.size() > kLimit);
  d.set("limit", std::to_string(kLimit));
  Render(res, "journal", _("Journal"), d, &v, "journal");
}

}  // namespace kvx::web

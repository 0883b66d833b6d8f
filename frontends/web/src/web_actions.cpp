// The point page's actions beyond editing and booking: reversing a payment,
// activating a passive point, a letter shown and then sent; undo of the last
// change. Each goes through the operation the command line uses.
#include <chrono>
#include <cstdio>
#include <set>
#include <sstream>

#include "kvx_admin/edit_session.h"
#include "kvx_journal.h"
#include "kvx_money.h"
#include "kvx_point_names.h"
#include "kvx_text.h"
#include "kvx_admin/letter_ops.h"
#include "kvx_admin/point_ops.h"
#include "kvx_admin/preview.h"
#include "kvx_admin/templates.h"
#include "web_app.h"

namespace kvx::web {
namespace {

// A message of several lines as one refusal entry per line.
std::vector<std::string> Lines(const std::string& text) {
  // Empty lines are dropped: "a\n\nb\n" gives "a" and "b", and an empty message gives no entry.
  std::vector<std::string> out;
  size_t start = 0;
  // After a final line end, start equals the size. That is still a valid position for substr,
  // which gives an empty line, and the loop then ends at the break.
  while (start <= text.size()) {
    const size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty()) out.push_back(line);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// Whether `name` is one of the installation's templates with a file: the
// only way a request names a file.
const TemplateRef* FindTemplate(const std::vector<TemplateRef>& refs, const std::string& name) {
  // The pointer returned points into refs, so the caller must keep that vector alive and unchanged
  // while using it. Names are compared in the store's code page 850, so callers convert the
  // request's name first.
  for (const TemplateRef& t : refs) {
    if (!t.name.empty() && t.name == name && !t.path.empty()) return &t;
  }
  return nullptr;
}

// Takes plain digits only, with no sign or blank. Eighteen digits are at most 999999999999999999,
// which fits into int64_t, so std::stoll cannot throw for overflow. Zero is refused as well.
bool ParseId(const std::string& text, int64_t* id) {
  if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  *id = std::stoll(text);
  return *id > 0;
}

}  // namespace

void WebApp::RefuseCode(Response& res, int code, const std::string& error, const Visit& v,
                        const std::string& back) {
  // Turns the command line's exit codes into HTTP: refused is 400, busy is 409 and anything else
  // is 500. Only the last is headed "Failed"; the other two are "Refused".
  const int status = code == kExitRefused ? 400 : code == kExitBusy ? 409 : 500;
  Refuse(res, status, status == 500 ? _("Failed") : _("Refused"), Lines(error), &v, back);
}

bool WebApp::OpenChange(EditSession* session, Response& res, const Visit& v, const std::string& back,
                        bool may_be_empty) {
  // Starts as a failure, so if Open fails without setting a code, the answer is a 500. On false
  // the response is already written and the caller only has to return.
  int code = kExitFailed;
  std::string error;
  if (session->Open(dir_, false, &code, &error, may_be_empty)) return true;
  RefuseCode(res, code, error, v, back);
  return false;
}

// index must be a valid position in the snapshot's points; it is not checked here. A journal that
// cannot be read does not stop the page: the error goes into the data and the rest is still filled
// in.
void WebApp::AddPointActions(const Snapshot& snap, long index, Data* d) {
  const _TPointstruct& p = snap.store.points[static_cast<size_t>(index)];
  const std::string address = PointAddressText(p);
  // The payments, newest first, with the entry that reverses them.
  Journal journal;
  std::vector<JournalEvent> events;
  std::string error;
  JournalFilter filter;
  filter.point = address;
  if (!journal.Open(Journal::PathIn(dir_), &error) || !journal.Query(filter, &events, &error)) {
    d->set("payments_error", error);
  }
  // Gathered in a pass of its own, because the list below runs newest first and needs to know for
  // each payment whether an entry elsewhere took it back. A reversal names the operation it
  // reverses, not the entry's id.
  std::set<int64_t> reversed;
  for (const JournalEvent& e : events) {
    if (e.kind == journal_kind::kReversal && e.reverses != 0) reversed.insert(e.reverses);
  }
  Data payments{Data::type::list};
  for (auto e = events.rbegin(); e != events.rend(); ++e) {
    // Keeps only the entries that record a payment's change to the account, and only with both
    // amounts present, since the difference below reads both.
    if (e->kind != journal_kind::kPayment || e->field != "account" || !e->old_cents ||
        !e->new_cents) {
      continue;
    }
    Data row;
    row.set("id", std::to_string(e->id));
    row.set("time", PageDate(e->time));
    // The amount is the change in the account: from -1200 to -700 cents is a payment of 500 cents.
    row.set("amount", Money::FromCents(*e->new_cents - *e->old_cents).Text());
    row.set("note", Cp850ToUtf8(e->note));
    // Matched by op, as the set holds operations; the id above is what PointReverse expects back
    // from the form.
    row.set("reversed", reversed.count(e->op) > 0);
    payments.push_back(row);
  }
  d->set("payments", payments);
  d->set("passive", p.status == 3);
  Data letters{Data::type::list};
  for (const TemplateRef& t : InstallationTemplates(snap.store)) {
    // The same conditions as in FindTemplate, so the page does not offer a template whose name
    // would be turned down later.
    if (t.name.empty() || t.path.empty()) continue;
    Data o;
    o.set("name", Cp850ToUtf8(t.name));
    o.set("letter", Cp850ToUtf8(t.letter));
    letters.push_back(o);
  }
  d->set("letters", letters);
}

void WebApp::PointReverse(const Request& req, Response& res, const Visit& v) {
  int64_t id = 0;
  // Checked before the change is begun, so a malformed number never gets as far as opening the
  // installation for writing.
  if (!ParseId(FormField(req, "id"), &id)) {
    Refuse(res, 400, _("Refused"),
           {Format(_("id: \"%s\" is no journal entry number"), FormField(req, "id").c_str())}, &v,
           "/point?a=" + UrlParam(FormField(req, "a")));
    return;
  }
  PointChange c("kvx web: reversal");
  c.session.SetNote(Utf8ToCp850(FormField(req, "note")));
  if (!BeginPointChange(req, res, v, &c, true)) return;
  Reversal reversal;
  int code = kExitFailed;
  std::string error;
  // The reversal is made in the session and becomes lasting with CommitPointChange; a refusal here
  // returns without committing.
  if (!ReversePayment(&c.session, static_cast<size_t>(c.index), id, &reversal, &code, &error)) {
    RefuseCode(res, code, error, v, c.back);
    return;
  }
  if (!CommitPointChange(res, v, &c,
                         "payment " + std::to_string(reversal.op) + " of " + reversal.amount +
                             " taken back, balance " + reversal.balance)) {
    return;
  }
  // 303 makes the browser fetch the point page with GET, so reloading that page does not send the
  // form again.
  res.set_redirect(c.back + "&done=reversed", 303);
}

void WebApp::PointActivate(const Request& req, Response& res, const Visit& v) {
  PointChange c("kvx web: activation");
  c.session.SetKind(journal_kind::kActivation);
  if (!BeginPointChange(req, res, v, &c)) return;
  Activation done;
  int code = kExitFailed;
  std::string error;
  if (!ActivatePoint(&c.session.store(), static_cast<size_t>(c.index), FormField(req, "force") == "1",
                     &done, &code, &error)) {
    RefuseCode(res, code, error, v, c.back);
    return;
  }
  c.session.NoteLetters(done.letters);
  // An activation can succeed in part. Whatever was done is committed first, even if a later step
  // failed; only then does the page report the error and that the point stays passive. If nothing
  // was done, there is nothing to commit. When the commit itself fails, the function just returns,
  // without a second answer.
  if (done.any_done && !CommitPointChange(res, v, &c, "activated")) return;
  if (!done.all_done) {
    Refuse(res, 500, _("Failed"), {Format(_("%s; the point stays passive"), done.error.c_str())}, &v,
           c.back);
    return;
  }
  res.set_redirect(c.back + "&done=activated", 303);
}

void WebApp::LetterPreview(const Request& req, Response& res, const Visit& v) {
  auto snap = Load(res, v);
  if (!snap) return;
  const std::string address = req.has_param("a") ? req.get_param_value("a") : "";
  const std::string name = req.has_param("t") ? req.get_param_value("t") : "";
  const std::string back = "/point?a=" + UrlParam(address);
  const long i = snap->Find(address);
  if (i < 0) {
    Refuse(res, 404, _("Refused"), {NoPointText(address)}, &v, "/points");
    return;
  }
  const auto refs = InstallationTemplates(snap->store);
  const TemplateRef* t = FindTemplate(refs, Utf8ToCp850(name));
  if (t == nullptr) {
    Refuse(res, 400, _("Refused"),
           {Format(_("t: \"%s\" is no template of this installation"), name.c_str())}, &v,
           back);
    return;
  }
  // The order matters: the name must be in the installation's list and the file must pass this
  // check before anything reads it.
  if (std::string why; !FileIsOurs(t->path, &why)) {
    Refuse(res, 403, _("Refused"), {"t: " + why}, &v, back);
    return;
  }
  Message message;
  AreaViewOptions view;
  int code = kExitFailed;
  std::string error;
  // Declared outside the block so that the lock covers the preview alone, not the building of the
  // page.
  bool previewed;
  {
    // Not while the next run's preview has set the process clock to its day.
    std::lock_guard<std::mutex> serial(write_mutex_);
    previewed = PreviewLetter(snap->store, static_cast<size_t>(i), t->path, &message, &view, &code,
                              &error);
  }
  if (!previewed) {
    RefuseCode(res, code, error, v, back);
    return;
  }
  std::ostringstream text;
  view.utf8 = true;  // the page is UTF-8 whatever the console is
  PrintMessage(text, message, view);
  Data d;
  d.set("address", address);
  d.set("name", snap->rows[static_cast<size_t>(i)].name);
  d.set("template", name);
  d.set("letter", Cp850ToUtf8(t->letter));
  d.set("message", text.str());
  d.set("back", back);
  Render(res, "letter_preview", Format(_("Letter to %s"), address.c_str()), d, &v, "points");
}

void WebApp::LetterSend(const Request& req, Response& res, const Visit& v) {
  const std::string address = FormField(req, "a");
  const std::string name = FormField(req, "t");
  const std::string back = "/point?a=" + UrlParam(address);
  // Taken before the session is opened and held until the function returns, so no other request
  // that takes this mutex can come between looking up the point and writing the letter.
  std::unique_lock<std::mutex> serial(write_mutex_);
  EditSession session("kvx web: letter");
  if (!OpenChange(&session, res, v, back)) return;
  int code = kExitFailed;
  std::string error;
  Store& store = session.store();
  // Looked up again in the store just opened: the point may have moved or gone since the page with
  // the form was shown.
  const long i = FindPointIndex(store, address);
  if (i < 0) {
    Refuse(res, 404, _("Refused"), {NoPointText(address)}, &v, "/points");
    return;
  }
  const auto refs = InstallationTemplates(store);
  const TemplateRef* t = FindTemplate(refs, Utf8ToCp850(name));
  if (t == nullptr) {
    Refuse(res, 400, _("Refused"),
           {Format(_("t: \"%s\" is no template of this installation"), name.c_str())}, &v,
           back);
    return;
  }
  if (std::string why; !FileIsOurs(t->path, &why)) {
    Refuse(res, 403, _("Refused"), {"t: " + why}, &v, back);
    return;
  }
  if (!WriteLetter(&store, static_cast<size_t>(i), t->path, &code, &error)) {
    RefuseCode(res, code, error, v, back);
    return;
  }
  // Reached only once the letter is written, so the log does not claim a letter that failed. The
  // line is converted because the log, like the store's texts, takes code page 850.
  EditSession::LogLine(store, Utf8ToCp850("kvx web: letter " + name + " written to " + address));
  // back already carries "?a=", so the note for the page is added with "&".
  res.set_redirect(back + "&done=sent", 303);
}

void WebApp::UndoPost(const Request& req, Response& res, const Visit& v) {
  std::unique_lock<std::mutex> serial(write_mutex_);
  EditSession session("kvx web: undo");
  if (!OpenChange(&session, res, v, "/journal", true)) return;
  int code = kExitFailed;
  std::string error, warning;
  UndoReport report;
  // A failure shows the undo page instead of going through RefuseCode, because the page may offer
  // to force the undo. That offer depends on the report naming changed files; other failures
  // cannot be forced.
  if (!UndoLastChange(&session, "kvx web: undo", FormField(req, "force") == "1", &report, &code,
                      &error, &warning)) {
    Data d;
    d.set("heading", _("Not undone"));
    Data list{Data::type::list};
    for (const std::string& line : Lines(error)) list.push_back(Data(line));
    d.set("errors", list);
    d.set("can_force", !report.changed.empty());
    Render(res, "undo", _("Undo"), d, &v, "journal");
    // The same mapping from exit code to status as in RefuseCode.
    res.status = code == kExitRefused ? 400 : code == kExitBusy ? 409 : 500;
    return;
  }
  Data d;
  d.set("done", true);
  d.set("command", report.command);
  d.set("time", PageDate(report.time));
  Data files{Data::type::list};
  // Undo restores files that existed before the change and removes those the change created; the
  // page tells the two apart.
  for (const std::string& f : report.restored) files.push_back(Data(Format(_("restored %s"), f.c_str())));
  for (const std::string& f : report.removed) {
    files.push_back(Data(Format(_("removed %s (it did not exist before)"), f.c_str())));
  }
  d.set("files", files);
  if (!warning.empty()) d.set("warning", warning);
  // With false, the letters are only looked up and none is deleted. The result is not used because
  // the undo itself has succeeded; a failed lookup shows up as an error on the page.
  SetLetters(&session, report.letters, false, &d);
  Render(res, "undo", _("Undo"), d, &v, "journal");
}

namespace {

// "sha256:" and 64 lower-case hex digits, as BytesFingerprint writes them.
bool IsFingerprint(const std::string& text) {
  // 71 is the 7 characters of "sha256:" plus 64 digits. The search for other characters starts at
  // 7, behind the prefix, and upper-case digits do not pass.
  return text.size() == 71 && text.compare(0, 7, "sha256:") == 0 &&
         text.find_first_not_of("0123456789abcdef", 7) == std::string::npos;
}

}  // namespace

void WebApp::UndoLettersPost(const Request& req, Response& res, const Visit& v) {
  std::unique_lock<std::mutex> serial(write_mutex_);
  EditSession session("kvx web: delete letters");
  if (!OpenChange(&session, res, v, "/journal", true)) return;
  // The form names the letters by their identities' fingerprints only; each
  // is looked up in the area, and only a letter not yet sent goes.
  std::vector<UndoLetter> letters;
  // Looks at no more than 64 fields of the form. Values that are not fingerprints are skipped
  // without a message, so the list may end up shorter than the form, or empty.
  for (size_t i = 0; i < req.get_param_value_count("letter") && i < 64; ++i) {
    const std::string id = req.get_param_value("letter", i);
    if (IsFingerprint(id)) letters.push_back({id, "", ""});
  }
  Data d;
  d.set("deleting", true);
  // With an empty list, SetLetters returns true and adds nothing, so the page comes up without
  // letters and without an error.
  if (!SetLetters(&session, letters, true, &d)) res.status = 500;
  Render(res, "undo", _("Undo"), d, &v, "journal");
}

bool WebApp::SetLetters(EditSession* session, const std::vector<UndoLetter>& letters,
                        bool delete_unsent, Data* d) {
  // Leaves d untouched, so "has_letters" is not set at all when there is nothing to show. Returns
  // false only when the lookup fails.
  if (letters.empty()) return true;
  std::vector<LetterNow> now;
  int code = kExitFailed;
  std::string error;
  // One call both looks up and, with delete_unsent, deletes, so the states shown below are those
  // after the deletion.
  const bool looked = LettersInArea(&session->store(), letters, delete_unsent, &now, &code, &error);
  Data list{Data::type::list};
  Data unsent{Data::type::list};
  for (const LetterNow& l : now) {
    Data item;
    // 0 means that the letter has no number to show.
    if (l.number != 0) item.set("number", std::to_string(l.number));
    item.set("to", Cp850ToUtf8(l.letter.to));
    item.set("dest", l.letter.dest);
    switch (l.state) {
      case LetterNow::State::kUnsent:
        item.set("state", _("not yet sent"));
        // Collected a second time by identity: only letters still unsent can be deleted, and
        // UndoLettersPost finds them by that identity.
        unsent.push_back(Data(l.letter.identity));
        break;
      case LetterNow::State::kSent:
        item.set("state", _("already sent"));
        break;
      case LetterNow::State::kGone:
        item.set("state", _("no longer in the netmail area"));
        break;
      case LetterNow::State::kDeleted:
        item.set("state", _("deleted"));
        break;
    }
    list.push_back(item);
  }
  d->set("letters", list);
  d->set("has_letters", true);
  d->set("has_unsent", !unsent.is_empty_list());
  d->set("unsent", unsent);
  // What was found before the failure stays in the list, and the error is shown beside it.
  if (!looked) d->set("letters_error", error);
  return looked;
}

}  // namespace kvx::web

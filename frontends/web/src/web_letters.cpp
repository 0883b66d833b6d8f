// The netmail area (the listing with the filters of `kvx area list`, one
// message with its control lines) and the letters' templates (edited in
// UTF-8, stored in code page 850 as `kvx template edit` stores them).
#include <stdlib.h>

#include <filesystem>
#include <sstream>

#include "kvx_areaview.h"
#include "kvx_fingerprint.h"
#include "kvx_templates.h"
#include "kvx_text.h"
#include "kvx_admin/letter_ops.h"
#include "kvx_admin/preview.h"
#include "kvx_platform.h"
#include "kvx_admin/records_json.h"
#include "kvx_admin/templates.h"
#include "web_app.h"

namespace kvx::web {
namespace {

// A header field of a message as the page shows it: visible, then UTF-8.
std::string Shown(std::string_view cp850) {
  return Cp850ToUtf8(VisibleText(cp850, VisibleMode::kLine));
}

std::string Param(const httplib::Request& req, const char* name) {
  return req.has_param(name) ? req.get_param_value(name) : std::string();
}

// The netmail area as the setup names it, viewed for a UTF-8 page.
AreaViewOptions PageView(const _TGlobsetup& setup) {
  AreaViewOptions opt = ViewOptions(setup);
  opt.utf8 = true;
  return opt;
}

// The refusal of a name that is no template with a file (parameter "t").
std::string NoTemplateText(const std::string& name) {
  return Format(_("t: \"%s\" is no template of this installation with a file"), name.c_str());
}

// The kinds of message numbers as the area viewer names them, in the
// catalog for the letters page (its own listings stay as they are).
[[maybe_unused]] constexpr const char* kNumberKinds[] = {
    N_("Squish message number"), N_("JAM message position"), N_("file number, N.msg")};

}  // namespace

// Checks the whole filter first and refuses with all its errors at once, before the message base
// is opened; then reads the matches under the lock and builds the rows from that listing after the
// lock is released.
void WebApp::LettersPage(const Request& req, Response& res, const Visit& v) {
  constexpr size_t kShown = 500;
  auto snap = Load(res, v);
  if (!snap) return;
  AreaFilter filter;
  std::vector<std::string> errors;
  for (const char* name : {"to", "from", "subject"}) {
    if (Param(req, name).size() > 100) {
      errors.push_back(Format(_("%s: longer than 100 characters"), name));
    }
  }
  // Message fields are in code page 850, so the filter texts are converted before they are
  // compared; the page gets back the UTF-8 that was sent.
  filter.to = Utf8ToCp850(Param(req, "to"));
  filter.from = Utf8ToCp850(Param(req, "from"));
  filter.subject = Utf8ToCp850(Param(req, "subject"));
  filter.unsent = Param(req, "unsent") == "1";
  const std::string since = Param(req, "since");
  if (!since.empty()) {
    _CDATE d{};
    std::string error;
    if (!ParseDateText(since, &d, &error)) {
      errors.push_back("since: " + error);
    } else if (d.year < 1980 || d.year > 2107) {
      // The packed message date has seven bits for the years since 1980, and 1980 + 127 = 2107.
      errors.push_back(_("since: a message date lies in 1980..2107"));
    } else {
      filter.since = MSGAPI_MKDATE(d.day, d.month, d.year);
    }
  }
  if (!errors.empty()) {
    Refuse(res, 400, _("Refused"), errors, &v, "/letters");
    return;
  }
  const std::string path = FieldString(snap->store.setup.netmail_path);
  const AreaViewOptions opt = PageView(snap->store.setup);
  AreaListing listing;
  std::string error;
  Data d;
  d.set("to", Param(req, "to"));
  d.set("from", Param(req, "from"));
  d.set("subject", Param(req, "subject"));
  d.set("since", since);
  d.set("unsent", filter.unsent);
  d.set("area", Shown(path));
  ViewResult read;
  {
    // The message base keeps its open areas process-wide: one user at a time.
    std::lock_guard<std::mutex> serial(write_mutex_);
    read = ReadAreaListing(path, opt, filter, &listing, &error);
  }
  // A failed read still gives the page, with the error in place of the counts and with the filter
  // values set above.
  if (read != ViewResult::kOk) {
    d.set("error", Shown(error));
  } else {
    d.set("format", FormatName(listing.format));
    d.set("numbers", _(NumberKind(listing.format)));
    d.set("total", std::to_string(listing.total));
    d.set("matches", std::to_string(listing.messages.size()));
    d.set("limited", listing.messages.size() > kShown);
    d.set("limit", std::to_string(kShown));
  }
  Data rows{Data::type::list};
  size_t shown = 0;
  // Goes from the end of the listing back. Of 620 matches, entries 619 down to 120 become rows,
  // while "matches" says 620 and "limited" is true.
  for (auto e = listing.messages.rbegin(); e != listing.messages.rend() && shown < kShown;
       ++e, ++shown) {
    Data row;
    row.set("number", std::to_string(e->number));
    if (!e->readable) {
      row.set("error", Shown(e->error));
    } else {
      const XMSG& x = e->header;
      row.set("date", PageDate(StampText(x.date_written)));
      row.set("from", Shown(FieldText(x.from)));
      row.set("orig", FullAddressText(x.orig));
      row.set("to", Shown(FieldText(x.to)));
      row.set("dest", FullAddressText(x.dest));
      row.set("subject", Shown(FieldText(x.subj)));
      row.set("attributes", AttributeWords(x.attr));
    }
    rows.push_back(row);
  }
  d.set("messages", rows);
  Render(res, "letters", _("Letters"), d, &v, "letters");
}

void WebApp::LetterPage(const Request& req, Response& res, const Visit& v) {
  auto snap = Load(res, v);
  uint32_t number = 0;
  // MessageNumber runs only with a snapshot and writes its own refusal, so nothing is added to the
  // answer here.
  if (!snap || !MessageNumber(req, res, v, &number)) return;
  const std::string n = std::to_string(number);
  const std::string path = FieldString(snap->store.setup.netmail_path);
  AreaViewOptions opt = PageView(snap->store.setup);
  // Caps the text on this page at kShownBytes; a note from CutNote brings the link to the whole
  // text, which LetterText serves without setting this cap.
  opt.shown_limit = kShownBytes;
  Message message;
  std::string error;
  ViewResult read;
  {
    std::lock_guard<std::mutex> serial(write_mutex_);  // see LettersPage
    read = ReadAreaMessage(path, opt, number, &message, &error);
  }
  if (!MessageRead(read, error, res, v)) return;
  std::ostringstream text;
  PrintMessage(text, message, opt);
  Data d;
  d.set("number", n);
  d.set("message", text.str());
  const std::string cut = CutNote(message, "the link below gives the whole text");
  if (!cut.empty()) {
    d.set("cut", cut);
    d.set("text_link", "/letter/text?n=" + n);
  }
  const XMSG& x = message.entry.header;
  d.set("subject", Shown(FieldText(x.subj)));
  Render(res, "letter", Format(_("Message %s"), n.c_str()), d, &v, "letters");
}

// Turns the result of a read into an answer for LetterPage and LetterText. On false the response
// is already written, and the caller has to return without adding to it.
bool WebApp::MessageRead(ViewResult read, const std::string& error, Response& res,
                         const Visit& v) {
  switch (read) {
    case ViewResult::kOk:
      return true;
    case ViewResult::kNoSuchMessage:
      Refuse(res, 404, _("Refused"), {"n: " + Shown(error)}, &v, "/letters");
      return false;
    case ViewResult::kUnreadable:
      // The area is fine, the message in it is not.
      Refuse(res, 422, _("Damaged"), {"n: " + Shown(error)}, &v, "/letters");
      return false;
    default:
      Refuse(res, 500, _("Failed"), {Shown(error)}, &v, "/letters");
      return false;
  }
}

bool WebApp::MessageNumber(const Request& req, Response& res, const Visit& v, uint32_t* number) {
  const std::string n = Param(req, "n");
  // Digits alone, as stoul would also take a sign or leading spaces. Nine of them make at most
  // 999999999, so stoul cannot throw and the value fits 32 bits.
  if (n.empty() || n.size() > 9 || n.find_first_not_of("0123456789") != std::string::npos) {
    Refuse(res, 400, _("Refused"), {Format(_("n: \"%s\" is no message number"), n.c_str())}, &v,
           "/letters");
    return false;
  }
  *number = static_cast<uint32_t>(std::stoul(n));
  return true;
}

void WebApp::LetterText(const Request& req, Response& res, const Visit& v) {
  auto snap = Load(res, v);
  uint32_t number = 0;
  if (!snap || !MessageNumber(req, res, v, &number)) return;
  const std::string path = FieldString(snap->store.setup.netmail_path);
  const AreaViewOptions opt = PageView(snap->store.setup);
  // The first piece now, so that a missing or damaged message is refused
  // before the answer begins; the rest piece by piece as the client takes it.
  struct Reading {
    uint64_t offset = 0;
    // Text read but not yet sent; when it is empty and done is not set, the provider has to read.
    std::string piece;
    bool done = false;
  };
  // Shared, because the provider below runs after this function has returned; path and opt are
  // copied into it for the same reason.
  auto reading = std::make_shared<Reading>();
  std::string error;
  ViewResult read;
  {
    std::lock_guard<std::mutex> serial(write_mutex_);  // see LettersPage
    read = NextTextPiece(path, opt, number, &reading->offset, &reading->piece, &reading->done, &error);
  }
  if (!MessageRead(read, error, res, v)) return;
  res.set_header("Content-Disposition",
                 "attachment; filename=\"message-" + std::to_string(number) + ".txt\"");
  res.set_chunked_content_provider(
      "text/plain; charset=utf-8", [this, path, opt, number, reading](size_t, httplib::DataSink& sink) {
        // The first call finds the piece read above and sends it without reading. The lock ends
        // with this block, before the write, so a slow client does not hold up other users of the
        // message base.
        if (reading->piece.empty() && !reading->done) {
          std::lock_guard<std::mutex> serial(write_mutex_);
          std::string error;
          if (NextTextPiece(path, opt, number, &reading->offset, &reading->piece, &reading->done,
                            &error) != ViewResult::kOk) {
            return false;  // the message went away meanwhile: the answer breaks off
          }
        }
        if (!reading->piece.empty() && !sink.write(reading->piece.data(), reading->piece.size())) {
          return false;
        }
        // Clearing the piece makes the next call read on; if done is already set, the answer ends
        // here instead. A message that fits one piece is thus sent and closed in a single call.
        reading->piece.clear();
        if (reading->done) sink.done();
        return true;
      });
}

namespace {

// The file of template `name` (UTF-8, as the page names it): only a name of
// the installation's templates with a file, never a path from the request.
std::string TemplateFile(const Store& store, const std::string& name) {
  // Names are compared in code page 850, as the store has them. An unknown name and a template
  // without a file both give an empty path, which the callers refuse.
  const std::string wanted = Utf8ToCp850(name);
  for (const TemplateRef& t : InstallationTemplates(store)) {
    if (!t.name.empty() && t.name == wanted) return t.path;
  }
  return std::string();
}

// A browser sends a text area's lines with CR LF; the file keeps the line
// ends it had.
std::string WithLineEndsOf(const std::string& original, const std::string& sent) {
  // One CR LF anywhere in the file is enough to keep the text as sent. Otherwise "a\r\nb" becomes
  // "a\nb"; a CR without an LF after it stays.
  if (original.find("\r\n") != std::string::npos) return sent;
  std::string out;
  out.reserve(sent.size());
  for (size_t k = 0; k < sent.size(); ++k) {
    if (sent[k] == '\r' && k + 1 < sent.size() && sent[k + 1] == '\n') continue;
    out += sent[k];
  }
  return out;
}

// A scratch directory with one file, removed with the object.
class ScratchFile {
 public:
  ~ScratchFile() {
    // dir_ is empty until mkdtemp has succeeded, and then there is nothing to remove. The call
    // below reports a failure in ec instead of throwing from a destructor.
    if (dir_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Meant for one call per object, since a second would replace dir_ and leave the first directory
  // behind.
  bool Write(const std::string& name, const std::string& bytes, std::string* error) {
    std::string dir = (std::filesystem::temp_directory_path() / "kvx-web.XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) {
      *error = _("no scratch directory for the preview");
      return false;
    }
    // Set before the file is written, so the destructor removes the directory even when that write
    // fails.
    dir_ = dir;
    path_ = dir + "/" + name;
    return AtomicWriteFile(path_, bytes, error);
  }
  const std::string& path() const { return path_; }

 private:
  std::string dir_, path_;
};

// The check results of one template's bytes.
Data IssueList(const std::vector<TemplateIssue>& issues) {
  Data list{Data::type::list};
  for (const TemplateIssue& i : issues) {
    Data row;
    row.set("line", std::to_string(i.line));
    row.set("column", std::to_string(i.column));
    row.set("message", i.message);
    list.push_back(row);
  }
  return list;
}

}  // namespace

void WebApp::TemplatesPage(const Request& req, Response& res, const Visit& v) {
  auto snap = Load(res, v);
  if (!snap) return;
  Data rows{Data::type::list};
  for (const TemplateRef& t : InstallationTemplates(snap->store)) {
    Data row;
    row.set("name", Shown(t.name));
    // The link carries the name without the changes VisibleText makes in Shown, because
    // TemplateFile turns it back into code page 850 and needs the exact name.
    row.set("name_q", UrlParam(Cp850ToUtf8(t.name)));
    row.set("letter", Shown(t.letter));
    row.set("path", t.path.empty() ? std::string("(not set)") : Shown(t.path));
    std::string bytes, why;
    // The order matters: FileIsOurs is asked before the file is read, so no contents from outside
    // the installation are read for this page.
    if (t.path.empty()) {
      row.set("state", _("not set"));
    } else if (!FileIsOurs(t.path, &why)) {
      row.set("state", _("outside the installation: not shown here"));
      row.set("bad", true);
    } else if (!ReadFileBytes(t.path, &bytes)) {
      row.set("state", _("cannot be read"));
      row.set("bad", true);
    } else {
      const auto issues = CheckTemplate(bytes);
      row.set("state", issues.empty() ? "fine" : std::to_string(issues.size()) + " problem(s)");
      row.set("bad", !issues.empty());
      row.set("editable", true);
    }
    rows.push_back(row);
  }
  Data d;
  d.set("templates", rows);
  Render(res, "templates", _("Templates"), d, &v, "templates");
}

// Three checks in order, each with its status: a name without a file gives 400, a file outside the
// installation 403, an unreadable one 500. TemplatePost repeats them, since its name comes from a
// form.
void WebApp::TemplatePage(const Request& req, Response& res, const Visit& v) {
  auto snap = Load(res, v);
  if (!snap) return;
  const std::string name = Param(req, "t");
  const std::string path = TemplateFile(snap->store, name);
  if (path.empty()) {
    Refuse(res, 400, _("Refused"), {NoTemplateText(name)}, &v, "/templates");
    return;
  }
  std::string bytes, why;
  if (!FileIsOurs(path, &why)) {
    Refuse(res, 403, _("Refused"), {"t: " + why}, &v, "/templates");
    return;
  }
  if (!ReadFileBytes(path, &bytes)) {
    Refuse(res, 500, _("Failed"), {Format(_("%s: the template cannot be read"), Shown(path).c_str())},
           &v, "/templates");
    return;
  }
  TemplateView view;
  view.name = name;
  view.path = path;
  view.text = TemplateToUtf8(bytes);
  // The form sends this fingerprint back, and TemplatePost compares it with the file's to notice a
  // change made in between.
  view.version = BytesFingerprint(bytes);
  if (!snap->store.points.empty()) view.point = FieldString(snap->store.points[0].mailaka);
  ShowTemplate(res, v, *snap, view);
}

// Draws the page for TemplatePage and for TemplatePost's previews, failed saves and successful
// ones. It takes write_mutex_ itself for the preview, so callers must not hold it: a std::mutex
// cannot be locked twice by the same thread.
void WebApp::ShowTemplate(Response& res, const Visit& v, const Snapshot& snap,
                          const TemplateView& view) {
  Data d;
  d.set("name", view.name);
  d.set("name_q", UrlParam(view.name));
  d.set("path", Shown(view.path));
  d.set("text", view.text);
  d.set("version", view.version);
  d.set("point", view.point);
  if (!view.notice.empty()) d.set("notice", view.notice);
  Data errors{Data::type::list};
  for (const std::string& e : view.errors) errors.push_back(Data(e));
  d.set("errors", errors);
  d.set("has_errors", !view.errors.empty());
  // The check of what the text would be in the file; what code page 850
  // lacks first.
  std::string cp850;
  std::vector<TemplateIssue> refused;
  // Text with characters that code page 850 lacks has no form in the file, so it is neither
  // checked nor previewed; it still goes back to the page as typed.
  if (!TemplateFromUtf8(view.text, &cp850, &refused)) {
    d.set("refused", IssueList(refused));
  } else {
    const auto issues = CheckTemplate(cp850);
    d.set("issues", IssueList(issues));
    d.set("fine", issues.empty());
    if (!view.point.empty()) {
      const long i = snap.Find(view.point);
      ScratchFile file;
      Message message;
      AreaViewOptions opt;
      int code = 0;
      std::string error;
      // Not while the next run's preview has set the process clock to its day.
      std::unique_lock<std::mutex> serial(write_mutex_, std::defer_lock);
      // The steps run left to right and stop at the first failure: find the point, write the
      // scratch file, then lock and preview. The comma takes the lock just before PreviewLetter,
      // so the file is written without it; it is held to the end of this block, which comes before
      // Render.
      if (i < 0) {
        d.set("preview_error", NoPointText(view.point));
      } else if (!file.Write(std::filesystem::path(view.path).filename().string(), cp850, &error) ||
                 !(serial.lock(), PreviewLetter(snap.store, static_cast<size_t>(i), file.path(),
                                                &message, &opt, &code, &error))) {
        d.set("preview_error", Shown(error));
      } else {
        std::ostringstream text;
        opt.utf8 = true;
        PrintMessage(text, message, opt);
        d.set("preview", text.str());
      }
    }
  }
  Render(res, "template", Format(_("Template %s"), view.name.c_str()), d, &v, "templates");
  // Set after Render, so that a 409 or 400 from TemplatePost stays in the answer.
  res.status = view.status;
}

void WebApp::TemplatePost(const Request& req, Response& res, const Visit& v) {
  auto snap = Load(res, v);
  if (!snap) return;
  TemplateView view;
  view.name = FormField(req, "t");
  view.path = TemplateFile(snap->store, view.name);
  if (view.path.empty()) {
    Refuse(res, 400, _("Refused"), {NoTemplateText(view.name)}, &v, "/templates");
    return;
  }
  std::string now, why;
  if (!FileIsOurs(view.path, &why)) {
    Refuse(res, 403, _("Refused"), {"t: " + why}, &v, "/templates");
    return;
  }
  if (!ReadFileBytes(view.path, &now)) {
    Refuse(res, 500, _("Failed"),
           {Format(_("%s: the template cannot be read"), Shown(view.path).c_str())}, &v,
           "/templates");
    return;
  }
  // Done first, so that check, preview and save all see the text with the file's line ends.
  view.text = WithLineEndsOf(now, FormField(req, "text"));
  // Kept from the form, not taken from the file: a preview passes the same value on, so a later
  // save still notices a change made before that preview.
  view.version = FormField(req, "version");
  view.point = FormField(req, "a");
  if (FormField(req, "do") != "save") {
    ShowTemplate(res, v, *snap, view);
    return;
  }
  // Nothing is written in this case. view.version keeps the old value, so saving again from this
  // page is refused too while the file differs.
  if (view.version != BytesFingerprint(now)) {
    view.errors.push_back(_("version: the template was changed after this form was opened; it is "
                            "left as that change made it (your text is below)"));
    view.status = 409;
    ShowTemplate(res, v, *snap, view);
    return;
  }
  std::vector<TemplateIssue> refused;
  // Starts as a failure, so an error that sets no code ends as status 500.
  int code = kExitFailed;
  std::string error;
  bool saved_ok;
  {
    // This block releases the lock before ShowTemplate, which takes the same mutex.
    std::lock_guard<std::mutex> serial(write_mutex_);
    saved_ok = SaveTemplate(dir_, view.path, now, view.text, &refused, &code, &error);
  }
  if (!saved_ok) {
    view.errors.push_back("text: " + Shown(error));
    view.status = code == kExitRefused ? 400 : code == kExitBusy ? 409 : 500;
    ShowTemplate(res, v, *snap, view);
    return;
  }
  std::string saved;
  ReadFileBytes(view.path, &saved);
  // Taken from the file as it is after the save, so the next save from this page passes the
  // version check unless the file changes again.
  view.version = BytesFingerprint(saved);
  view.notice = _("Saved in code page 850.");
  ShowTemplate(res, v, *snap, view);
}

}  // namespace kvx::web

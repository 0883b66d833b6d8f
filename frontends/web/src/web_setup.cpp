// The setup (setup.dat), the uplinks (setup.net) and the request keywords
// (setup.key) as forms. A change goes through the checks of `kvx setup set`
// and of an import (the same field tables and record checks) and the edit
// session, like every other change.
#include <cstring>

#include "kvx_admin/check.h"
#include "kvx_admin/edit.h"
#include "kvx_admin/edit_session.h"
#include "kvx_fingerprint.h"
#include "keywords.h"
#include "kvx_text.h"
#include "web_app.h"

namespace kvx::web {

// One kind of record the pages edit.
struct RecordKind {
  // Also the value of the form field "kind" that RecordsPost looks up, and the text that Records,
  // PutRecords and the commit compare to tell the two lists apart.
  const char* name;   // the page: /setup, /uplinks, /keywords
  const char* title;
  const char* file;   // for the messages
  const std::vector<FieldDef>& (*fields)();
  // Must be the size of the struct that `fields` describes: Records copies this many bytes out of
  // the store and PutRecords copies as many back over it.
  size_t size;
  bool list;  // several entries (added and deleted), or the one setup
};

namespace {

// A further list needs more than a row here: Records and PutRecords take any list not named
// "uplinks" for the keywords, and RecordsPost picks the file to write by name. The titles are only
// marked with N_ here and translated with _() when a page is rendered.
const RecordKind kKinds[] = {
    {"setup", N_("Setup"), "setup.dat", SetupFields, sizeof(_TGlobsetup), false},
    {"uplinks", N_("Uplinks"), "setup.net", NetFields, sizeof(_TNet), true},
    {"keywords", N_("Request keywords"), "setup.key", KeywordFields, sizeof(_TKeyword), true},
};

// The match is exact; an unknown name gives null, which RecordsPost answers with 400.
const RecordKind* FindKind(const std::string& name) {
  for (const RecordKind& k : kKinds) {
    if (name == k.name) return &k;
  }
  return nullptr;
}

// The records of a kind in a store, as bytes.
std::vector<std::string> Records(const Store& store, const RecordKind& kind) {
  // The strings are copies, so edits to them leave the store alone until PutRecords. The setup
  // gives exactly one string, a list one for each entry in store order; the position is the index
  // the forms carry.
  std::vector<std::string> out;
  auto add = [&](const void* rec) { out.emplace_back(static_cast<const char*>(rec), kind.size); };
  if (!kind.list) {
    add(&store.setup);
  } else if (std::string(kind.name) == "uplinks") {
    for (const _TNet& n : store.nets) add(&n);
  } else {
    for (const _TKeyword& k : store.keywords) add(&k);
  }
  return out;
}

// The way back from Records. Each string must hold kind.size bytes, and for the setup there must
// be one.
void PutRecords(Store* store, const RecordKind& kind, const std::vector<std::string>& records) {
  if (!kind.list) {
    std::memcpy(&store->setup, records[0].data(), kind.size);
    return;
  }
  // Generic because the two lists hold different structs. The resize comes first so that the list
  // grows by an added entry or loses a deleted one before the bytes are copied in.
  auto fill = [&](auto* list) {
    list->resize(records.size());
    for (size_t k = 0; k < records.size(); ++k) std::memcpy(&(*list)[k], records[k].data(), kind.size);
  };
  if (std::string(kind.name) == "uplinks") fill(&store->nets);
  else fill(&store->keywords);
}

// `index` is the position in Records as text, or "new" for the blank form. Any other text would
// make std::stoul throw below.
Data RecordForm(const RecordKind& kind, const std::string& bytes, const std::string& index) {
  const auto obj = EncodeRecord(bytes.data(), kind.fields());
  Data fields{Data::type::list};
  for (const FieldDef& f : kind.fields()) {
    // Hex fields get no input; RecordsPost skips them too, so their bytes stay as they are.
    if (f.kind != FieldKind::kHex) fields.push_back(FieldData(f, obj));
  }
  Data d;
  d.set("index", index);
  // People count from one: index "0" is shown as "entry 1".
  d.set("number", index == "new" ? std::string("new entry") : "entry " + std::to_string(std::stoul(index) + 1));
  // The form sends this fingerprint back, and RecordsPost compares it with the record as it is
  // then. A new entry has nothing to compare.
  d.set("version", index == "new" ? std::string() : BytesFingerprint(bytes));
  d.set("fields", fields);
  d.set("deletable", kind.list && index != "new");
  d.set("is_new", index == "new");
  return d;
}

}  // namespace

// `name` must be one of the names in kKinds, since the result of FindKind is used without a test.
void WebApp::RecordsPage(const Request& req, Response& res, const Visit& v, const std::string& name) {
  const RecordKind& kind = *FindKind(name);
  auto snap = Load(res, v);
  if (!snap) return;
  const auto records = Records(snap->store, kind);
  Data forms{Data::type::list};
  for (size_t k = 0; k < records.size(); ++k) forms.push_back(RecordForm(kind, records[k], std::to_string(k)));
  // The blank form shows a record of zero bytes, the same one RecordsPost starts a new entry from,
  // so only inputs the user changed count as set.
  if (kind.list) forms.push_back(RecordForm(kind, std::string(kind.size, '\0'), "new"));
  Data d;
  d.set("kind", std::string(kind.name));
  d.set("title", std::string(_(kind.title)));
  d.set("file", std::string(kind.file));
  d.set("forms", forms);
  // Set by the redirect at the end of RecordsPost; any other value shows no notice.
  const std::string done = req.has_param("done") ? req.get_param_value("done") : "";
  if (done == "saved") d.set("notice", _("Saved."));
  if (done == "deleted") d.set("notice", _("Deleted."));
  Render(res, "records", _(kind.title), d, &v, "setup");
}

void WebApp::RecordsPost(const Request& req, Response& res, const Visit& v) {
  const RecordKind* kind = FindKind(FormField(req, "kind"));
  if (kind == nullptr) {
    Refuse(res, 400, _("Refused"),
           {Format(_("kind: \"%s\" is not setup, uplinks or keywords"),
                   FormField(req, "kind").c_str())},
           &v, "/setup");
    return;
  }
  const std::string back = std::string("/") + kind->name;
  // Held until the method returns, so that no other holder of the lock writes between reading the
  // records and the commit.
  std::unique_lock<std::mutex> serial(write_mutex_);
  EditSession session(std::string("kvx web: ") + kind->name);
  if (!OpenChange(&session, res, v, back)) return;
  int code = kExitFailed;
  std::string error;
  Store& store = session.store();
  std::vector<std::string> records = Records(store, *kind);
  const std::string index_text = FormField(req, "index");
  // For the setup "new" is not accepted: it goes on to the index check and fails there for not
  // being digits.
  const bool add = kind->list && index_text == "new";
  size_t index = 0;
  if (!add) {
    // The order matters: std::stoul throws on text without digits, so length and digits are tested
    // first, and six digits cannot overflow. With 3 records "2" passes and "3" is refused.
    if (index_text.empty() || index_text.size() > 6 ||
        index_text.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(index_text) >= records.size()) {
      Refuse(res, 400, _("Refused"),
             {Format(_("index: \"%s\" is no entry of %s"), index_text.c_str(), kind->file)}, &v,
             back);
      return;
    }
    index = std::stoul(index_text);
    // Catches a record edited since the form was opened, and also an index that now points at a
    // different record because an earlier entry was deleted.
    if (FormField(req, "version") != BytesFingerprint(records[index])) {
      Refuse(res, 409, _("Refused"),
             {Format(_("version: %s was changed after this form was opened; open it again and "
                       "repeat your changes"),
                     kind->file)},
             &v, back);
      return;
    }
  } else {
    // The new entry is appended as zeros, so the edit below treats both cases alike: with 4
    // records, index becomes 4 and the list has 5.
    index = records.size();
    records.emplace_back(kind->size, '\0');
  }
  const std::vector<std::string> before = records;
  std::string what;
  // A "delete" for the setup or for the blank form does not come in here and is handled as an
  // edit.
  if (FormField(req, "do") == "delete" && kind->list && !add) {
    records.erase(records.begin() + static_cast<long>(index));
    what = "deleted entry " + std::to_string(index + 1);
  } else {
    const auto obj = EncodeRecord(records[index].data(), kind->fields());
    std::vector<std::string> assignments;
    for (const FieldDef& f : kind->fields()) {
      if (f.kind == FieldKind::kHex) continue;
      const std::string key = std::string("f.") + f.name;
      // A field the request does not carry keeps its value; it is not taken as emptied. In a
      // multipart form the value may arrive as a file part.
      if (!req.has_param(key) && !(req.is_multipart_form_data() && req.has_file(key))) continue;
      const std::string sent = FormField(req, key);
      // Compared with the text the form would show for the stored record, so untouched inputs make
      // no assignment.
      if (sent != FormValue(f, obj)) assignments.push_back(std::string(f.name) + "=" + sent);
    }
    // Nothing differs, so there is no commit and no notice; a blank new entry is not added either.
    // Status 303 makes the browser fetch the page with GET.
    if (assignments.empty()) {
      res.set_redirect(back, 303);
      return;
    }
    std::vector<std::string> errors;
    // Edits the bytes in `records` in place. A refusal returns before PutRecords, so the session's
    // store never gets a half-edited record.
    if (!TryEditRecord(records[index].data(), kind->size, kind->fields(), assignments, kind->file,
                       &errors)) {
      Refuse(res, 400, _("Refused"), errors, &v, back);
      return;
    }
    if (!FilesOfRecordAllowed(*kind, add ? std::string() : before[index], records[index], &errors)) {
      Refuse(res, 403, _("Refused"), errors, &v, back);
      return;
    }
    what = add ? "added entry " + std::to_string(index + 1) : "set";
    // Only the field names go into the commit message, not the values: "name=abc" adds " name".
    for (const std::string& a : assignments) what += " " + a.substr(0, a.find('='));
  }
  PutRecords(&store, *kind, records);
  // Exactly one of the three flags is true, that of the file whose records were put back.
  DataFiles files;
  files.setup = !kind->list;
  files.nets = std::string(kind->name) == "uplinks";
  files.keywords = std::string(kind->name) == "keywords";
  if (!session.Commit(files, Utf8ToCp850(std::string("kvx web: ") + kind->file + ": " + what), &code,
                      &error)) {
    RefuseCode(res, code, error, v, back);
    return;
  }
  // The start of `what` decides the notice, so its wording for a deletion must keep beginning with
  // "deleted".
  res.set_redirect(back + (what.rfind("deleted", 0) == 0 ? "?done=deleted" : "?done=saved"), 303);
}

// Judges the record after the edit against the one before; an empty `before` means a new entry.
// The result is whether `errors` is empty, so the caller must pass a list without earlier
// messages.
bool WebApp::FilesOfRecordAllowed(const RecordKind& kind, const std::string& before,
                                  const std::string& after, std::vector<std::string>* errors) {
  std::string why;
  if (std::string(kind.name) == "keywords") {
    _TKeyword old{}, now{};
    if (!before.empty()) std::memcpy(&old, before.data(), sizeof old);
    std::memcpy(&now, after.data(), sizeof now);
    // Other fields of an existing program keyword may be edited here as long as its file and
    // parameters stay the same.
    const bool same_program = !before.empty() && old.action == kKeywordProgram &&
                              FieldString(old.file) == FieldString(now.file) &&
                              FieldString(old.params) == FieldString(now.params);
    if (now.action == kKeywordProgram && !allow_programs_ && !same_program) {
      errors->push_back(
          _("action: a keyword that starts a program (3) is made or changed only on the command "
            "line (kvx export, kvx import), or in a kvx web started with --allow-program-keywords"));
    }
    // A changed action counts as well: a path kept from another action has to pass the check once
    // it belongs to a letter.
    const bool new_file = before.empty() || old.action != now.action ||
                          FieldString(old.file) != FieldString(now.file);
    if (now.action == kKeywordLetter && new_file && !FieldString(now.file).empty() &&
        !FileIsOurs(FieldString(now.file), &why)) {
      errors->push_back("file: " + why);
    }
  } else if (!kind.list) {
    // `before` is never empty here, because only list kinds can have a new entry.
    _TGlobsetup old{}, now{};
    std::memcpy(&old, before.data(), sizeof old);
    std::memcpy(&now, after.data(), sizeof now);
    const auto names = EncodeRecord(&now, SetupFields());
    for (size_t k = 0; k < sizeof now.templates / sizeof now.templates[0]; ++k) {
      const std::string path = FieldString(now.templates[k]);
      // Unchanged paths pass without a check, so an old path does not block edits to other fields.
      if (path.empty() || path == FieldString(old.templates[k]) || FileIsOurs(path, &why)) continue;
      // The field's name as the form shows it.
      std::string field = Format(_("template %zu"), k);
      // The field is found by its value: ValueText is converted back to CP850 to match the stored
      // bytes. If several template fields hold the same path, the last one is named; with no match
      // "template 2" stands for k = 2.
      for (const FieldDef& f : SetupFields()) {
        if (std::string(f.name).rfind("template_", 0) == 0 && f.kind != FieldKind::kHex &&
            Utf8ToCp850(ValueText(names, f.name)) == path) {
          field = f.name;
        }
      }
      errors->push_back(field + ": " + why);
    }
  }
  return errors->empty();
}

void WebApp::CheckPage(const Request& req, Response& res, const Visit& v) {
  auto snap = Load(res, v);
  if (!snap) return;
  std::vector<InstallProblem> problems;
  {
    // The check opens and closes the message base itself (see write_mutex_).
    std::lock_guard<std::mutex> serial(write_mutex_);
    // Works on the snapshot loaded above, so the lock covers only the check and not the rendering.
    problems = CheckStore(snap->store, true);
  }
  Data rows{Data::type::list};
  for (const InstallProblem& p : problems) {
    Data row;
    row.set("problem", p.problem);
    row.set("advice", p.advice);
    rows.push_back(row);
  }
  Data d;
  d.set("problems", rows);
  d.set("fine", problems.empty());
  d.set("dir", snap->store.dir);
  Render(res, "check", _("Check"), d, &v, "setup");
}

}  // namespace kvx::web

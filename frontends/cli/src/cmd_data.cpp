// export, import and setup: the data files as JSON and the setup's fields.
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "kvx_admin/check.h"
#include "commands.h"
#include "kvx_admin/document.h"
#include "kvx_admin/edit.h"
#include "record_edit.h"
#include "kvx_admin/edit_session.h"
#include "kvx_admin/export.h"
#include "kvx_admin/records_json.h"

using json = nlohmann::ordered_json;

namespace kvx {
namespace {

// Writes the data files out as JSON and reads them back, renders the points for other node
// software, and shows or sets the fields of the setup. Changes to the records go through an
// EditSession: it is opened, its store is altered, and the result is committed. The fingerprints
// that Export puts into the document are what Import later holds against the current files to
// notice a change in between. AddDataCommands binds the options to static variables, which the
// parser fills before a callback reads them.
void Export(const Context& ctx, const std::string& output) {
  // The fingerprints must be those of the bytes exported: read again when a
  // file changed while it was being read.
  Store store;
  json fingerprints;
  // Each round loads the files twice and compares the fingerprints of both loads. The loop ends by
  // the break or by the failure below, never by a condition of its own.
  for (int attempt = 0;; ++attempt) {
    LoadOrFail(ctx, &store);
    fingerprints = FileFingerprints(store);
    Store again;
    LoadOrFail(ctx, &again);
    // Equal fingerprints mean that nothing changed between the two loads, so the records in
    // `store` and the fingerprints belong together.
    if (FileFingerprints(again) == fingerprints) break;
    // Attempts count from 0, so the sixth mismatch in a row gives up, with the busy code since a
    // later try may succeed.
    if (attempt == 5) Fail(kExitBusy, _("the data files keep changing while they are read; try again"));
  }
  json doc = ExportDocument(store);
  doc["fingerprints"] = fingerprints;
  const std::string text = doc.dump(2) + "\n";
  if (output.empty() || output == "-") {
    std::fwrite(text.data(), 1, text.size(), stdout);
    return;
  }
  std::string error;
  if (!AtomicWriteFile(output, text, &error)) Fail(kExitFailed, "cannot write " + error);
}

// One export for the node's mailer, tosser or point list: to standard
// output, or to FILE (replaced atomically, and only when it changed).
void ExportFor(const Context& ctx, const std::string& kind_name, const std::string& output) {
  ExportKind kind;
  if (!ParseExportKind(kind_name, &kind))
    Fail(kExitRefused, "export " + kind_name + ": binkd, crashmail, hpt or pointlist expected");
  Store store;
  LoadOrFail(ctx, &store);
  std::string error;
  const ExportOutput out = RenderStoreExport(store, kind, &error);
  // The console keeps its own buffer: it is flushed before the writes to stderr so that the
  // messages appear in order.
  Console::Out().Flush();
  // An error here does not stop the export; it goes on with defaults and only warns.
  if (!error.empty()) std::fprintf(stderr, "kvx: warning: %s (defaults used)\n", error.c_str());
  for (const ExportProblem& p : out.problems) {
    // Points that were left out are named on stderr, so an export sent to standard output stays
    // free of messages. They do not change the exit code.
    std::fprintf(stderr, "kvx: export %s: %s left out: %s %s\n", kind_name.c_str(),
                 Cp850ToUtf8(p.point).c_str(), p.field.c_str(), p.what.c_str());
  }
  if (output.empty() || output == "-") {
    std::fwrite(out.text.data(), 1, out.text.size(), stdout);
    return;
  }
  // Unchanged and written both count as success; only a failed write ends with an error.
  switch (WriteExport(kind, output, out.text, &error)) {
    case WriteOutcome::kUnchanged:
      Tell("%s unchanged (%zu points)\n", output.c_str(), out.points.size());
      break;
    case WriteOutcome::kWritten:
      Tell("%s written (%zu points)\n", output.c_str(), out.points.size());
      break;
    case WriteOutcome::kFailed:
      Fail(kExitFailed, "cannot write " + error);
  }
}

// Every export the settings ask for, now (as after a change).
void ExportConfigured(const Context& ctx) {
  // The locks come before the load, so that the exports are rendered from records read under them.
  EditLocks locks;
  Store store;
  LockAndLoad(ctx, &locks, &store);
  ExportSettings settings;
  std::string error;
  if (!LoadExportSettings(store.dir, &settings, &error)) Fail(kExitFailed, error);
  if (!settings.AnyWanted()) Fail(kExitRefused, _("no export is configured (kvx setup set export_binkd=FILE ...)"));
  RewriteExports(store);
  std::string kinds;
  // settings.path is indexed by the value of the kind, and an empty path means that this export is
  // not wanted.
  for (ExportKind k : kExportKinds)
    if (!settings.path[static_cast<int>(k)].empty()) kinds += std::string(kinds.empty() ? "" : ", ") + ExportName(k);
  Tell("Up to date: %s\n", kinds.c_str());
}

// "2026-12-16" or "-" for an unset date; a day number for comparing.
std::string DayText(const _CDATE& d) {
  const std::string s = IsoDate(d, false);
  return s.empty() ? "-" : s;
}
// Years below 100 are taken as 19xx, so 96 and 1996 compare equal. The number only keeps the order
// and is no count of days: 2026-12-16 gives (2026 * 12 + 12) * 31 + 16 = 754060, and 2027-01-01
// gives 754076. A day is at most 31, so the last day of a month stays below the first of the next.
long DayNumber(const _CDATE& d) {
  const int year = d.year < 100 ? d.year + 1900 : d.year;
  return (long{year} * 12 + d.month) * 31 + d.day;
}

void Import(const Context& ctx, const std::string& input, bool check_only, bool dry_run,
            bool force) {
  std::string bytes;
  if (input == "-") {
    // The input is read to its end and parsed before the session opens, so a slow pipe holds no
    // lock.
    bytes.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else if (!ReadFileBytes(input, &bytes)) {
    Fail(kExitFailed, input + ": cannot be read");
  }
  json doc;
  try {
    doc = json::parse(bytes);
  } catch (const json::parse_error& e) {
    Fail(kExitRefused, input + ": not a JSON document: " + e.what());
  }
  Store incoming;
  // Set before the import because this store later replaces the session's store whole, its
  // directory included.
  incoming.dir = InstallDir(ctx);
  std::vector<std::string> errors;
  // The errors are collected, so one run lists them all and the sysop need not mend the document
  // one error at a time.
  if (!ImportDocument(doc, &incoming, &errors)) {
    for (const std::string& e : errors) std::fprintf(stderr, "%s: %s\n", input.c_str(), e.c_str());
    Fail(kExitRefused, input + ": " + std::to_string(errors.size()) +
                           " error(s); no file was changed");
  }
  // --check ends here: it judges the document alone, without looking at the installation's
  // directory or its present files. Given together with --dry-run, it wins.
  if (check_only) {
    Tell("%s: the document is valid (%zu points)\n", input.c_str(), incoming.points.size());
    return;
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(incoming.dir, ec)) {
    Fail(kExitFailed, incoming.dir + ": no such directory (create it, or use kvx init --empty)");
  }

  // Everything below is read under the locks that the write is made under.
  EditSession session("kvx import");
  session.SetKind(journal_kind::kImport);
  // The session may come back open but not loaded, when the present files could not be read. The
  // code below asks loaded() before it relies on them.
  OpenOrFail(ctx, &session, true);
  Store current = session.before();
  if (!session.loaded()) {
    // Nothing could be read: the document's own database path is the one
    // that could be overwritten.
    current.setup = incoming.setup;
  }

  std::vector<std::string> refusals;
  // Reasons against the import are gathered rather than failing at the first, so that the sysop
  // sees them together and --force can turn them into warnings.
  for (const std::string& f : StaleFiles(doc, current)) {
    refusals.push_back(f + " changed since the document was exported" +
                       (doc.contains("fingerprints") ? "" : " (the document carries no fingerprints)"));
  }
  // Without a loaded session current.setup is the document's own setup, and comparing it with
  // itself would say nothing.
  if (session.loaded()) {
    const _TGlobsetup& now = current.setup;
    const _TGlobsetup& then = incoming.setup;
    // Only a step back is refused; the same day or a later one passes.
    if (DayNumber(then.last_run) < DayNumber(now.last_run)) {
      refusals.push_back("last_run would move back from " + DayText(now.last_run) + " to " +
                         DayText(then.last_run) + " (kvx_com would repeat the daily jobs)");
    }
    // Year and month become one count of months: 12/2025 is 24312 and 1/2026 is 24313, so going
    // from January back to December is noticed although the month number grows.
    if (then.fee_year * 12 + then.fee_month < now.fee_year * 12 + now.fee_month) {
      refusals.push_back("the recorded fee month would move back from " +
                         std::to_string(now.fee_month) + "/" + std::to_string(now.fee_year) +
                         " to " + std::to_string(then.fee_month) + "/" +
                         std::to_string(then.fee_year) + " (the fees would be deducted again)");
    }
  }

  // Compared with what the session read, not with `current`, whose setup may have been borrowed
  // from the document above.
  const std::vector<std::string> changes = DescribeChanges(session.before(), incoming);
  Say("%s %s:\n", dry_run ? "Importing would change" : "Importing changes", input.c_str());
  for (const std::string& c : changes) Say("  %s\n", Utf8ToCp850(c).c_str());
  if (changes.empty()) Tell("  nothing\n");

  if (!refusals.empty()) {
    for (const std::string& r : refusals) {
      Console::Out().Flush();
      std::fprintf(stderr, "%s%s\n", force ? "kvx: warning: " : "kvx: ", r.c_str());
    }
    // A dry run goes on past the refusals to its own closing message, and ends with success even
    // where the real import would be refused.
    if (!force && !dry_run) {
      Fail(kExitRefused, input + " is not imported; export again and edit that, or --force "
                                 "imports it anyway. No file was changed");
    }
  }
  if (dry_run) {
    Tell("Nothing was written (--dry-run)%s\n",
        refusals.empty() || force ? "" : Utf8ToCp850(_("; the import would be refused, see above")).c_str());
    return;
  }
  session.store() = incoming;
  // All four parts are marked for writing, since the document replaces the whole installation and
  // not just the records that differ. A forced import is marked as such in the description.
  CommitOrFail(&session, {.setup = true, .nets = true, .keywords = true, .points = true},
               "kvx import " + input + ": " + std::to_string(changes.size()) + " change(s)" +
                   (refusals.empty() ? "" : " (forced)"));
  Tell("Imported %s: setup, %zu network entries, %zu keywords, %zu points\n", input.c_str(),
      incoming.nets.size(), incoming.keywords.size(), incoming.points.size());
}

void SetupShow(const Context& ctx) {
  Store store;
  std::string error;
  if (!LoadSetupOnly(InstallDir(ctx), &store, &error)) Fail(kExitFailed, error);
  PrintRecord(EncodeRecord(&store.setup, SetupFields()), SetupFields());
  ExportSettings settings;
  if (!LoadExportSettings(store.dir, &settings, &error)) Fail(kExitFailed, error);
  const std::string text = ExportSettingsText(settings);
  // The search starts behind the first line break, so the first line of the settings text is not
  // shown. Each further line is split at its first '=', which leaves any later '=' in the value.
  for (size_t at = text.find('\n') + 1; at < text.size();) {
    const size_t nl = text.find('\n', at);
    const std::string line = text.substr(at, nl - at);
    const size_t eq = line.find('=');
    Say("%-20s %s\n", line.substr(0, eq).c_str(), line.substr(eq + 1).c_str());
    at = nl + 1;
  }
}

// The export_... assignments go to the export settings, saved under the
// session's locks; the others stay for the setup record.
bool SetExportSettings(EditSession* session, std::vector<std::string>* assignments) {
  std::vector<std::string> rest, errors;
  ExportSettings settings;
  std::string error;
  bool any = false;
  for (const std::string& a : *assignments) {
    // rfind with position 0 matches only at the start, so this is a test for the prefix.
    if (a.rfind("export_", 0) != 0) {
      rest.push_back(a);
      continue;
    }
    // The settings are loaded once, at the first export_ assignment; later ones add to the same
    // object, so the save below writes them together.
    if (!any && !LoadExportSettings(session->store().dir, &settings, &error)) errors.push_back(error);
    any = true;
    const size_t eq = a.find('=');
    if (eq == std::string::npos) {
      errors.push_back("\"" + a + "\": NAME=VALUE expected");
    } else if (!SetExportSetting(&settings, a.substr(0, eq), a.substr(eq + 1), &error)) {
      errors.push_back(error);
    }
  }
  // All bad assignments are reported before anything is saved; one of them is enough to keep the
  // settings file as it was.
  if (!errors.empty()) {
    for (const std::string& e : errors) std::fprintf(stderr, "kvx: %s\n", e.c_str());
    Fail(kExitRefused, _("nothing was changed"));
  }
  *assignments = rest;
  // The settings file is written here at once, apart from the session's commit, which the caller
  // makes only for setup fields.
  if (any && !SaveExportSettings(session->store().dir, settings, &error))
    Fail(kExitFailed, "cannot write " + error + "; nothing was changed");
  return any;
}

void SetupSet(const Context& ctx, const std::vector<std::string>& assignments) {
  EditSession session("kvx setup set");
  OpenOrFail(ctx, &session, true);
  Store& store = session.store();
  std::string error;
  // The setup can be mended even when the point database it names is gone.
  if (!session.loaded() && !LoadSetupOnly(store.dir, &store, &error)) Fail(kExitFailed, error);
  // A copy, because SetExportSettings takes the export_ assignments out of the list it is given,
  // while the full list is still needed for the log line.
  std::vector<std::string> record_assignments = assignments;
  // The record's assignments are checked before the export settings are
  // written, so that a refusal leaves both as they were.
  _TGlobsetup probe = store.setup;
  std::vector<std::string> rest;
  for (const std::string& a : assignments)
    if (a.rfind("export_", 0) != 0) rest.push_back(a);
  if (!rest.empty()) EditRecord(&probe, sizeof probe, SetupFields(), rest, "setup");
  const bool exports = SetExportSettings(&session, &record_assignments);
  if (exports) {
    std::string keys;
    // Only the names go into the log, not the values: export_binkd=FILE adds " export_binkd".
    for (const std::string& a : assignments)
      if (a.rfind("export_", 0) == 0) keys += " " + a.substr(0, a.find('='));
    if (session.loaded()) EditSession::LogLine(store, "kvx setup set:" + keys);
    Say("%s changed\n", kExportSettingsFile);
    // With setup fields also given this is passed over, and the commit below follows. An unloaded
    // session has no points to render.
    if (record_assignments.empty() && session.loaded()) RewriteExports(store);
  }
  if (!record_assignments.empty()) {
    EditRecord(&store.setup, sizeof store.setup, SetupFields(), record_assignments, "setup");
    std::string fields;
    for (const std::string& a : record_assignments) fields += " " + a.substr(0, a.find('='));
    // Only the setup is marked for writing, so a setup can be mended without touching the other
    // data files.
    CommitOrFail(&session, {.setup = true}, "kvx setup set:" + fields);
    Say("setup.dat changed\n");
  }
  Console::Out().Flush();
  // These are warnings about the result; the change stands and the exit code stays as it is.
  WarnAboutInstallation(store);
}

}  // namespace

void AddDataCommands(CLI::App& app, Context& ctx) {
  // Static because the options keep references to these variables, and parsing happens after this
  // function has returned.
  static std::string output, input;
  static bool check_only = false, dry_run = false, force = false;
  static std::vector<std::string> assignments;

  static std::string export_kind;
  static bool configured = false;
  CLI::App* exp = app.add_subcommand(
      "export", _("Without KIND: write the whole installation (setup, network entries, keywords, "
                  "points) as one JSON document. With KIND (binkd, crashmail, hpt, pointlist): the "
                  "points as binkd's node lines, crashmail's NODE block, hpt's Link blocks or the "
                  "node's point-list segment; a point whose fields the format cannot hold is named "
                  "and left out. --configured writes every export that the setup's export_... "
                  "settings ask for (as every change does)"));
  exp->add_option("KIND", export_kind, _("binkd, crashmail, hpt or pointlist"));
  exp->add_option("-o,--output", output,
                  _("the file to write (default: standard output); an export replaces it only "
                    "when its content changed"));
  exp->add_flag("--configured", configured, _("write the configured exports now"));
  exp->callback([&ctx] {
    // --configured goes before KIND, and KIND before the plain JSON export; an output file given
    // with --configured is not used.
    if (configured) return ExportConfigured(ctx);
    if (!export_kind.empty()) return ExportFor(ctx, export_kind, output);
    Export(ctx, output);
  });

  CLI::App* imp = app.add_subcommand(
      "import", _("Replace setup.dat, setup.net, setup.key and the point database by the "
                  "records of a JSON document made by export; a document with errors changes "
                  "nothing"));
  imp->add_option("FILE", input, _("the document (- for standard input)"))->required();
  imp->add_flag("--check", check_only, _("only check the document; write nothing"));
  imp->add_flag("--dry-run", dry_run, _("show what would change; write nothing"));
  imp->add_flag("--force", force,
                _("import also when a file changed since the export, or when last_run or the fee "
                  "month would move back"));
  imp->callback([&ctx] { Import(ctx, input, check_only, dry_run, force); });

  CLI::App* setup = app.add_subcommand("setup", _("Show or change the fields of setup.dat"));
  setup->require_subcommand(1);
  setup->add_subcommand("show", _("List every field of the setup"))->callback([&ctx] {
    SetupShow(ctx);
  });
  CLI::App* set = setup->add_subcommand(
      "set", _("Change fields: NAME=VALUE ... (names as in `kvx setup show`)"));
  set->add_option("ASSIGNMENT", assignments, _("NAME=VALUE"))->required();
  set->callback([&ctx] { SetupSet(ctx, assignments); });
  // Needs no installation: the names and meanings come from the field tables, and the callback
  // takes no context.
  setup->add_subcommand("fields", _("The names, kinds and meanings of the setup's fields"))
      ->callback([] {
        PrintFieldHelp(SetupFields());
        for (const ExportSettingKey& k : ExportSettingKeys()) Say("%-20s %s\n", k.name, k.help);
      });
}

}  // namespace kvx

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
#include "kvx_admin/records_json.h"

using json = nlohmann::ordered_json;

namespace kvx {
namespace {

void Export(const Context& ctx, const std::string& output) {
  // The fingerprints must be those of the bytes exported: read again when a
  // file changed while it was being read.
  Store store;
  json fingerprints;
  for (int attempt = 0;; ++attempt) {
    LoadOrFail(ctx, &store);
    fingerprints = FileFingerprints(store);
    Store again;
    LoadOrFail(ctx, &again);
    if (FileFingerprints(again) == fingerprints) break;
    if (attempt == 5) Fail(kExitBusy, "the data files keep changing while they are read; try again");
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

// "2026-12-16" or "-" for an unset date; a day number for comparing.
std::string DayText(const _CDATE& d) {
  const std::string s = IsoDate(d, false);
  return s.empty() ? "-" : s;
}
long DayNumber(const _CDATE& d) {
  const int year = d.year < 100 ? d.year + 1900 : d.year;
  return (long{year} * 12 + d.month) * 31 + d.day;
}

void Import(const Context& ctx, const std::string& input, bool check_only, bool dry_run,
            bool force) {
  std::string bytes;
  if (input == "-") {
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
  incoming.dir = InstallDir(ctx);
  std::vector<std::string> errors;
  if (!ImportDocument(doc, &incoming, &errors)) {
    for (const std::string& e : errors) std::fprintf(stderr, "%s: %s\n", input.c_str(), e.c_str());
    Fail(kExitRefused, input + ": " + std::to_string(errors.size()) +
                           " error(s); no file was changed");
  }
  if (check_only) {
    Say("%s: the document is valid (%zu points)\n", input.c_str(), incoming.points.size());
    return;
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(incoming.dir, ec)) {
    Fail(kExitFailed, incoming.dir + ": no such directory (create it, or use kvx init --empty)");
  }

  // Everything below is read under the locks that the write is made under.
  EditSession session("kvx import");
  session.SetKind(journal_kind::kImport);
  OpenOrFail(ctx, &session, true);
  Store current = session.before();
  if (!session.loaded()) {
    // Nothing could be read: the document's own database path is the one
    // that could be overwritten.
    current.setup = incoming.setup;
  }

  std::vector<std::string> refusals;
  for (const std::string& f : StaleFiles(doc, current)) {
    refusals.push_back(f + " changed since the document was exported" +
                       (doc.contains("fingerprints") ? "" : " (the document carries no fingerprints)"));
  }
  if (session.loaded()) {
    const _TGlobsetup& now = current.setup;
    const _TGlobsetup& then = incoming.setup;
    if (DayNumber(then.last_run) < DayNumber(now.last_run)) {
      refusals.push_back("last_run would move back from " + DayText(now.last_run) + " to " +
                         DayText(then.last_run) + " (kvx_com would repeat the daily jobs)");
    }
    if (then.fee_year * 12 + then.fee_month < now.fee_year * 12 + now.fee_month) {
      refusals.push_back("the recorded fee month would move back from " +
                         std::to_string(now.fee_month) + "/" + std::to_string(now.fee_year) +
                         " to " + std::to_string(then.fee_month) + "/" +
                         std::to_string(then.fee_year) + " (the fees would be deducted again)");
    }
  }

  const std::vector<std::string> changes = DescribeChanges(session.before(), incoming);
  Say("%s %s:\n", dry_run ? "Importing would change" : "Importing changes", input.c_str());
  for (const std::string& c : changes) Say("  %s\n", Utf8ToCp850(c).c_str());
  if (changes.empty()) Say("  nothing\n");

  if (!refusals.empty()) {
    for (const std::string& r : refusals) {
      Console::Out().Flush();
      std::fprintf(stderr, "%s%s\n", force ? "kvx: warning: " : "kvx: ", r.c_str());
    }
    if (!force && !dry_run) {
      Fail(kExitRefused, input + " is not imported; export again and edit that, or --force "
                                 "imports it anyway. No file was changed");
    }
  }
  if (dry_run) {
    Say("Nothing was written (--dry-run)%s\n",
        refusals.empty() || force ? "" : "; the import would be refused, see above");
    return;
  }
  session.store() = incoming;
  CommitOrFail(&session, {.setup = true, .nets = true, .keywords = true, .points = true},
               "kvx import " + input + ": " + std::to_string(changes.size()) + " change(s)" +
                   (refusals.empty() ? "" : " (forced)"));
  Say("Imported %s: setup, %zu network entries, %zu keywords, %zu points\n", input.c_str(),
      incoming.nets.size(), incoming.keywords.size(), incoming.points.size());
}

void SetupShow(const Context& ctx) {
  Store store;
  std::string error;
  if (!LoadSetupOnly(InstallDir(ctx), &store, &error)) Fail(kExitFailed, error);
  PrintRecord(EncodeRecord(&store.setup, SetupFields()), SetupFields());
}

void SetupSet(const Context& ctx, const std::vector<std::string>& assignments) {
  EditSession session("kvx setup set");
  OpenOrFail(ctx, &session, true);
  Store& store = session.store();
  std::string error;
  // The setup can be mended even when the point database it names is gone.
  if (!session.loaded() && !LoadSetupOnly(store.dir, &store, &error)) Fail(kExitFailed, error);
  EditRecord(&store.setup, sizeof store.setup, SetupFields(), assignments, "setup");
  std::string fields;
  for (const std::string& a : assignments) fields += " " + a.substr(0, a.find('='));
  CommitOrFail(&session, {.setup = true}, "kvx setup set:" + fields);
  Say("setup.dat changed\n");
  Console::Out().Flush();
  WarnAboutInstallation(store);
}

}  // namespace

void AddDataCommands(CLI::App& app, Context& ctx) {
  static std::string output, input;
  static bool check_only = false, dry_run = false, force = false;
  static std::vector<std::string> assignments;

  CLI::App* exp = app.add_subcommand(
      "export", "Write the whole installation (setup, network entries, keywords, points) as "
                "one JSON document");
  exp->add_option("-o,--output", output, "the file to write (default: standard output)");
  exp->callback([&ctx] { Export(ctx, output); });

  CLI::App* imp = app.add_subcommand(
      "import", "Replace setup.dat, setup.net, setup.key and the point database by the "
                "records of a JSON document made by export; a document with errors changes "
                "nothing");
  imp->add_option("FILE", input, "the document (- for standard input)")->required();
  imp->add_flag("--check", check_only, "only check the document; write nothing");
  imp->add_flag("--dry-run", dry_run, "show what would change; write nothing");
  imp->add_flag("--force", force,
                "import also when a file changed since the export, or when last_run or the fee "
                "month would move back");
  imp->callback([&ctx] { Import(ctx, input, check_only, dry_run, force); });

  CLI::App* setup = app.add_subcommand("setup", "Show or change the fields of setup.dat");
  setup->require_subcommand(1);
  setup->add_subcommand("show", "List every field of the setup")->callback([&ctx] {
    SetupShow(ctx);
  });
  CLI::App* set = setup->add_subcommand(
      "set", "Change fields: NAME=VALUE ... (names as in `kvx setup show`)");
  set->add_option("ASSIGNMENT", assignments, "NAME=VALUE")->required();
  set->callback([&ctx] { SetupSet(ctx, assignments); });
  setup->add_subcommand("fields", "The names, kinds and meanings of the setup's fields")
      ->callback([] { PrintFieldHelp(SetupFields()); });
}

}  // namespace kvx

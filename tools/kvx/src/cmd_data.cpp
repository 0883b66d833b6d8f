// export, import and setup: the data files as JSON and the setup's fields.
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "commands.h"
#include "document.h"
#include "edit.h"
#include "records_json.h"

using json = nlohmann::ordered_json;

namespace kvx {
namespace {

// Carries the data files to and from one JSON document and shows or edits the setup record. Every
// command works on a Store in memory and writes only after all checks have passed. Import takes
// the lock just before saving, since it replaces what is there, while SetupSet takes it before
// loading, because it builds on the values it read. A failed step ends in Fail, and the code after
// such a call relies on it not coming back.
void Export(const Context& ctx, const std::string& output) {
  Store store;
  LoadOrFail(ctx, &store);
  const std::string text = ExportDocument(store).dump(2) + "\n";
  if (output.empty() || output == "-") {
    std::fwrite(text.data(), 1, text.size(), stdout);
    return;
  }
  std::string error;
  if (!AtomicWriteFile(output, text, &error)) Fail(kExitFailed, "cannot write " + error);
}

// Parses and checks the whole document before the directory is touched. The Store is not loaded
// first: only its directory is set, and ImportDocument fills in the records.
void Import(const Context& ctx, const std::string& input, bool check_only) {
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
  Store store;
  store.dir = InstallDir(ctx);
  std::vector<std::string> errors;
  if (!ImportDocument(doc, &store, &errors)) {
    // Every error is listed, so a document can be corrected in one go.
    for (const std::string& e : errors) std::fprintf(stderr, "%s: %s\n", input.c_str(), e.c_str());
    Fail(kExitRefused, input + ": " + std::to_string(errors.size()) +
                           " error(s); no file was changed");
  }
  // Leaves before the directory is looked at or the lock taken, so a check also works where no
  // installation exists.
  if (check_only) {
    Say("%s: the document is valid (%zu points)\n", input.c_str(), store.points.size());
    return;
  }
  std::error_code ec;
  // With the error code, a path that cannot be examined counts as no directory instead of
  // throwing.
  if (!std::filesystem::is_directory(store.dir, ec)) {
    Fail(kExitFailed, store.dir + ": no such directory (create it, or use kvx init --empty)");
  }
  // Lives to the end of the function and so spans all four saves.
  RunningFlag flag;
  LockOrFail(store.dir, &flag);
  std::string error;
  // Saved in this order; the first failure skips the rest and leaves its text in `error`.
  if (!SavePoints(store, &error) || !SaveNets(store, &error) || !SaveKeywords(store, &error) ||
      !SaveSetup(store, &error)) {
    Fail(kExitFailed, "cannot write " + error);
  }
  Say("Imported %s: setup, %zu network entries, %zu keywords, %zu points\n",
              input.c_str(), store.nets.size(), store.keywords.size(), store.points.size());
}

void SetupShow(const Context& ctx) {
  Store store;
  std::string error;
  if (!LoadSetupOnly(InstallDir(ctx), &store, &error)) Fail(kExitFailed, error);
  PrintRecord(EncodeRecord(&store.setup, SetupFields()), SetupFields());
}

void SetupSet(const Context& ctx, const std::vector<std::string>& assignments) {
  Store store;
  std::string error;
  const std::string dir = InstallDir(ctx);
  RunningFlag flag;
  // Locked before the read: a change saved by another program between load and save would
  // otherwise be overwritten.
  LockOrFail(dir, &flag);
  if (!LoadSetupOnly(dir, &store, &error)) Fail(kExitFailed, error);
  EditRecord(&store.setup, sizeof store.setup, SetupFields(), assignments, "setup");
  if (!SaveSetup(store, &error)) Fail(kExitFailed, "cannot write " + error);
  Say("setup.dat changed\n");
}

}  // namespace

void AddDataCommands(CLI::App& app, Context& ctx) {
  // Static because the parser fills these variables and runs the callbacks after this function has
  // returned. For the same reason `ctx`, captured by reference, must outlive the parse.
  static std::string output, input;
  static bool check_only = false;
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
  imp->callback([&ctx] { Import(ctx, input, check_only); });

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

/*
 * Supplies what commands share: translated help and error texts, the resolving, locking and
 * loading of an installation, the lookup of a point, and edit sessions. A step that fails ends in
 * Fail, which throws, so callers need no error paths of their own. Messages for Fail are UTF-8
 * while point lookups work in code page 850, hence the conversions between them.
 */
#include "commands.h"

#include <cstdarg>
#include <cstdio>
#include <regex>

#include "kvx_admin/edit_session.h"
#include "kvx_recovery.h"
#include "kvx_netmail_area.h"
#include "kvx_point_names.h"
#include "kvx_text.h"
#include "kvxsub.h"

namespace kvx {

namespace {

// Only options and commands still in CLI11's default groups are moved, so one hidden with an empty
// group, such as next-run, stays hidden. The help text is set at each level because a command can
// have a help flag of its own.
void TranslateGroups(CLI::App* app, const std::string& options, const std::string& commands,
                     const std::string& help) {
  if (CLI::Option* flag = app->get_help_ptr()) flag->description(help);
  for (CLI::Option* opt : app->get_options()) {
    if (opt->get_group() == "Options") opt->group(options);
  }
  // The empty filter yields every registered subcommand; a call without an argument would yield
  // only those already parsed.
  for (CLI::App* sub : app->get_subcommands({})) {
    if (sub->get_group() == "Subcommands") sub->group(commands);
    TranslateGroups(sub, options, commands, help);
  }
}

// CLI11's message of a refused command line in the sysop's language: its
// known forms (the catalog's source texts are CLI11's own words), with the
// names and values it carries; any other as it is.
std::string ParseErrorText(const std::string& what) {
  struct Form {
    const char* pattern;
    const char* text;  // printf form of the catalog, one %s per group
  };
  // The first form that matches wins, so a narrow form has to stand before a wider one: "(.*) is
  // required" would also match "A subcommand is required".
  static const Form kForms[] = {
      {"The following argument was not expected: (.*)", N_("The following argument was not expected: %s")},
      {"The following arguments were not expected: (.*)",
       N_("The following arguments were not expected: %s")},
      {"A subcommand is required", N_("A subcommand is required")},
      {"(.*) is required", N_("%s is required")},
      {"(.*): ([0-9]+) required (.*) missing", N_("%s: %s required %s missing")},
      {"(.*): At least ([0-9]+) required but received ([0-9]+)",
       N_("%s: At least %s required but received %s")},
      {"(.*): At Most ([0-9]+) required but received ([0-9]+)",
       N_("%s: At Most %s required but received %s")},
      {"Could not convert: (.*)", N_("Could not convert: %s")},
      {"The value (.*) is not an allowed value for (.*)", N_("The value %s is not an allowed value for %s")},
      {"(.*): Value (.*) not in range (.*) to (.*)", N_("%s: Value %s not in range %s to %s")},
      {"(.*) requires (.*)", N_("%s requires %s")},
      {"(.*) excludes (.*)", N_("%s excludes %s")},
  };
  for (const Form& f : kForms) {
    std::smatch m;
    if (!std::regex_match(what, m, std::regex(f.pattern))) continue;
    std::string text = _(f.text);
    size_t at = 0;
    for (size_t g = 1; g < m.size(); ++g) {
      // The search goes on behind the value just put in. With a%sb as the first value of "%s
      // requires %s", at becomes 4 and the next hit is the form's own second placeholder.
      at = text.find("%s", at);
      if (at == std::string::npos) break;
      text.replace(at, 2, m[g].str());
      at += m[g].length();  // a value's own "%s" stays
    }
    return text;
  }
  return what;
}

}  // namespace

void Tell(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // The format is converted before the arguments go in, because they are in code page 850 already
  // and would otherwise be converted twice.
  const std::string text = VFormat(Utf8ToCp850(dgettext(KVX_TEXT_DOMAIN, fmt)).c_str(), ap);
  va_end(ap);
  Console::Out().Write(text);
}

void TranslateHelp(CLI::App& app) {
  auto formatter = app.get_formatter();
  for (const char* label : {N_("Usage"), N_("OPTIONS"), N_("SUBCOMMAND"), N_("SUBCOMMANDS"),
                            N_("Positionals"), N_("REQUIRED"), N_("Needs"), N_("Excludes"),
                            N_("TEXT"), N_("INT")}) {
    formatter->label(label, _(label));
  }
  TranslateGroups(&app, _("Options"), _("Subcommands"), _("Print this help message and exit"));
  app.failure_message([](const CLI::App*, const CLI::Error& e) {
    return ParseErrorText(e.what()) + "\n" + _("Run with --help for more information.") + "\n";
  });
}

// Flushes the console first so that earlier output comes before the error. The hint about --wait
// is added just for a busy installation whose message does not name the option yet, as the text of
// LockOrFail does.
void Fail(int code, const std::string& message) {
  Console::Out().Flush();
  // Only the command line can wait for the holder.
  const bool advise = code == kExitBusy && message.find("--wait") == std::string::npos;
  std::fprintf(stderr, "kvx: %s%s\n", message.c_str(), advise ? _(" (--wait waits for it)") : "");
  throw CLI::RuntimeError(code);
}

std::string InstallDir(const Context& ctx) {
  std::string dir, error;
  if (!ResolveDir(ctx.dir_option, &dir, &error)) Fail(kExitRefused, error);
  return dir;
}

void LoadOrFail(const Context& ctx, Store* store) {
  std::string error;
  if (!LoadStore(InstallDir(ctx), store, &error)) Fail(kExitFailed, error);
}

void LockOrFail(const Context& ctx, EditLocks* locks) {
  const std::string dir = InstallDir(ctx);
  std::string error;
  // Fail does not return, so the refusing cases cannot run on into the next one, and only kHeld
  // reaches the recovery below.
  switch (locks->Acquire(dir, ctx.wait, &error)) {
    case LockResult::kHeld:
      break;
    case LockResult::kBusy:
      Fail(kExitBusy, Format(_("%s; nothing was changed (try again later, or use --wait)"), error.c_str()));
    case LockResult::kFailed:
      Fail(kExitCannotOpen,
           Format(_("%s (the installation cannot be opened for writing)"), error.c_str()));
  }
  // Under the locks a save that a crash interrupted is completed here: the
  // load's own attempt finds the run lock held (by us) and leaves it.
  std::vector<std::string> recovered;
  if (!RecoverOnOpen(dir, true, &recovered, &error)) {
    Fail(kExitFailed, Format(_("%s; nothing was changed"), error.c_str()));
  }
  ReportRecovery(recovered);
}

// The index refers to store.points as it is now; adding or removing points can make it stale.
size_t SelectPoint(const Store& store, const std::string& spec) {
  const PointLookup found = FindPoint(store.points, FieldText(store.setup.mailaka), Utf8ToCp850(spec));
  if (found.outcome != PointLookup::kFound) {
    Fail(kExitRefused, Cp850ToUtf8(found.message) + "\n" + _("nothing was changed"));
  }
  return found.index;
}

bool ReadOnePoint(const Context& ctx, const std::string& spec, Store* store, _TPointstruct* point,
                  bool may_be_missing, PointLookup* lookup) {
  std::string error;
  std::vector<_TPointstruct> fits;
  const std::string name = Utf8ToCp850(spec);
  // The order counts: ReadPointsFitting gets the store that LoadStoreButPoints has just filled,
  // and is not reached when that load fails.
  if (!LoadStoreButPoints(InstallDir(ctx), store, &error) ||
      !ReadPointsFitting(store, name, &fits, &error)) {
    Fail(kExitFailed, error);
  }
  // FindPoint picks among the fitting points only, so its index counts in fits, not in the store.
  // The point is copied out because fits ends with this call.
  const PointLookup found = FindPoint(fits, FieldText(store->setup.mailaka), name);
  if (found.outcome == PointLookup::kFound) {
    *point = fits[found.index];
    return true;
  }
  if (!may_be_missing) Fail(kExitRefused, Cp850ToUtf8(found.message) + "\n" + _("nothing was changed"));
  // Set only when the point was not found; on success the caller's lookup stays untouched.
  if (lookup) *lookup = found;
  return false;
}

void OpenOrFail(const Context& ctx, EditSession* session, bool may_be_empty) {
  // Stands as the exit code if Open fails without setting one.
  int code = kExitFailed;
  std::string error;
  if (!session->Open(InstallDir(ctx), ctx.wait, &code, &error, may_be_empty)) Fail(code, error);
}

void OpenPointOrFail(const Context& ctx, EditSession* session, const std::string& spec) {
  int code = kExitFailed;
  std::string error;
  if (session->OpenPoint(InstallDir(ctx), Utf8ToCp850(spec), ctx.wait, &code, &error)) return;
  // The text of a refusal is in code page 850 and has to be converted; other errors are passed on
  // as they are.
  if (code == kExitRefused) Fail(code, Cp850ToUtf8(error) + "\n" + _("nothing was changed"));
  Fail(code, error);
}

void CommitOrFail(EditSession* session, const DataFiles& files, const std::string& log_text) {
  int code = kExitFailed;
  std::string error;
  if (!session->Commit(files, log_text, &code, &error)) Fail(code, error);
}

// The locks come first: data loaded before them could be changed by another process in between,
// and a later save would write back the old state.
void LockAndLoad(const Context& ctx, EditLocks* locks, Store* store) {
  LockOrFail(ctx, locks);
  LoadOrFail(ctx, store);
}

}  // namespace kvx

#include "commands.h"

#include <cstdarg>
#include <cstdio>

#include "kvx_admin/edit_session.h"
#include "kvx_recovery.h"
#include "kvx_netmail_area.h"
#include "kvx_point_names.h"
#include "kvx_text.h"
#include "kvxsub.h"

namespace kvx {

namespace {

std::string VFormat(const char* fmt, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  const int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (n <= 0) return std::string();
  std::string text(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), fmt, ap);
  text.resize(static_cast<size_t>(n));
  return text;
}

void TranslateGroups(CLI::App* app, const std::string& options, const std::string& commands,
                     const std::string& help) {
  if (CLI::Option* flag = app->get_help_ptr()) flag->description(help);
  for (CLI::Option* opt : app->get_options()) {
    if (opt->get_group() == "Options") opt->group(options);
  }
  for (CLI::App* sub : app->get_subcommands({})) {
    if (sub->get_group() == "Subcommands") sub->group(commands);
    TranslateGroups(sub, options, commands, help);
  }
}

}  // namespace

void Tell(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const std::string text = VFormat(Utf8ToCp850(dgettext(KVX_TEXT_DOMAIN, fmt)).c_str(), ap);
  va_end(ap);
  Console::Out().Write(text);
}

std::string Format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = VFormat(fmt, ap);
  va_end(ap);
  return text;
}

void TranslateHelp(CLI::App& app) {
  auto formatter = app.get_formatter();
  for (const char* label : {N_("Usage"), N_("OPTIONS"), N_("SUBCOMMAND"), N_("SUBCOMMANDS"),
                            N_("Positionals"), N_("REQUIRED"), N_("Needs"), N_("Excludes"),
                            N_("TEXT"), N_("INT")}) {
    formatter->label(label, _(label));
  }
  TranslateGroups(&app, _("Options"), _("Subcommands"), _("Print this help message and exit"));
}

void Fail(int code, const std::string& message) {
  Console::Out().Flush();
  // Only the command line can wait for the holder.
  const bool advise = code == kExitBusy && message.find("--wait") == std::string::npos;
  std::fprintf(stderr, "kvx: %s%s\n", message.c_str(), advise ? " (--wait waits for it)" : "");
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
  if (!LoadStoreButPoints(InstallDir(ctx), store, &error) ||
      !ReadPointsFitting(store, name, &fits, &error)) {
    Fail(kExitFailed, error);
  }
  const PointLookup found = FindPoint(fits, FieldText(store->setup.mailaka), name);
  if (found.outcome == PointLookup::kFound) {
    *point = fits[found.index];
    return true;
  }
  if (!may_be_missing) Fail(kExitRefused, Cp850ToUtf8(found.message) + "\nnothing was changed");
  if (lookup) *lookup = found;
  return false;
}

void OpenOrFail(const Context& ctx, EditSession* session, bool may_be_empty) {
  int code = kExitFailed;
  std::string error;
  if (!session->Open(InstallDir(ctx), ctx.wait, &code, &error, may_be_empty)) Fail(code, error);
}

void OpenPointOrFail(const Context& ctx, EditSession* session, const std::string& spec) {
  int code = kExitFailed;
  std::string error;
  if (session->OpenPoint(InstallDir(ctx), Utf8ToCp850(spec), ctx.wait, &code, &error)) return;
  if (code == kExitRefused) Fail(code, Cp850ToUtf8(error) + "\nnothing was changed");
  Fail(code, error);
}

void CommitOrFail(EditSession* session, const DataFiles& files, const std::string& log_text) {
  int code = kExitFailed;
  std::string error;
  if (!session->Commit(files, log_text, &code, &error)) Fail(code, error);
}

void LockAndLoad(const Context& ctx, EditLocks* locks, Store* store) {
  LockOrFail(ctx, locks);
  LoadOrFail(ctx, store);
}

}  // namespace kvx

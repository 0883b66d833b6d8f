// area check / area repair: find damage in the netmail area, and rebuild it.
#include <string>

#include "commands.h"
#include "kvx_areacheck.h"
#include "kvx_areaview.h"
#include "kvx_netmail_area.h"
#include "kvx_text.h"

namespace kvx {
namespace {

// Checks the netmail area named in the setup for damage and rebuilds it on request. AreaOf derives
// the path and the area type from the loaded setup, CheckAndSay prints the findings with a verdict
// and hands the result back, and the two command functions turn that result into an exit code. A
// repair takes the edit locks first and keeps them over the first check, the rebuild and the
// second check.
struct NetmailArea {
  std::string path;
  uint16_t type;
};

NetmailArea AreaOf(const Store& store) {
  const std::string path = FieldString(store.setup.netmail_path);
  return {path, NetmailAreaType(store.setup.netmail_is_msg != 0, path)};
}

// Paths and findings may hold bytes from file names: shown visibly.
std::string Shown(const std::string& text) {
  return Cp850ToUtf8(VisibleText(text, VisibleMode::kLine));
}

msgapi::AreaCheck CheckAndSay(const NetmailArea& area) {
  msgapi::AreaCheck check = msgapi::CheckArea(area.type, area.path);
  static const char* const kLevel[] = {"damage", "untidy", "note"};
  // f.level indexes kLevel directly: 0 is damage, 1 untidy, 2 note. A new level needs its word
  // here, in the same position.
  for (const msgapi::AreaFinding& f : check.findings)
    Say("  %s: %s\n", kLevel[f.level], Shown(f.text).c_str());
  // Damage is tested first; what is neither damaged nor clean gets the middle verdict, readable
  // but untidy.
  const char* verdict = check.Damaged() ? "DAMAGED (kvx area repair rebuilds it)"
                        : check.Clean() ? "in order"
                                        : "readable; kvx area repair tidies it";
  Say("%s %s %s: %u messages, %s\n", AreaTypeName(area.type),
      area.type == MSGTYPE_SDM ? "directory" : "base",
      Shown(area.path).c_str(), check.messages, verdict);
  return check;
}

void CheckCommand(const Context& ctx) {
  Store store;
  std::string error;
  if (!LoadSetupOnly(InstallDir(ctx), &store, &error)) Fail(kExitFailed, error);
  // Only damage fails the command; an untidy area is reported and still ends with success.
  if (CheckAndSay(AreaOf(store)).Damaged()) Fail(kExitFailed, _("the netmail area is damaged"));
}

void RepairCommand(const Context& ctx) {
  EditLocks locks;  // kvx_com must not write the area meanwhile
  Store store;
  LockAndLoad(ctx, &locks, &store);
  const NetmailArea area = AreaOf(store);
  // The bar is lower than for the check: an untidy area is rebuilt too, not only a damaged one.
  if (CheckAndSay(area).Clean()) {
    Tell("Nothing to repair.\n");
    return;
  }
  msgapi::AreaRepair rep = msgapi::RepairArea(area.type, area.path);
  if (!rep.ok) Fail(kExitFailed, "repair failed: " + Shown(rep.error) + "; nothing was replaced");
  for (const std::string& a : rep.actions) Tell("Repaired: %s\n", Shown(a).c_str());
  for (const std::string& b : rep.backups) Tell("The original is kept as %s\n", Shown(b).c_str());
  Tell("After the repair:\n");
  // Success rests on a fresh check of the rebuilt area, not on rep.ok alone.
  if (!CheckAndSay(area).Clean()) Fail(kExitFailed, _("the area is still not in order"));
}

}  // namespace

void AddAreaCheckCommands(CLI::App& app, Context& ctx) {
  // get_subcommand throws when there is no such name, so AddMailCommands, which creates "area",
  // has to run before this.
  CLI::App* area = app.get_subcommand("area");
  area->add_subcommand("check", _("Look for damage in the netmail area (exit code 1 when damaged)"))
      ->callback([&ctx] { CheckCommand(ctx); });
  area->add_subcommand("repair",
                       _("Rebuild a damaged netmail area, keeping every intact message and the "
                         "original files as a backup"))
      ->callback([&ctx] { RepairCommand(ctx); });
}

}  // namespace kvx

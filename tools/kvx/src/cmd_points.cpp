// points: list, show, add, set, delete, pay, activate.
#include <cstdio>
#include <cstring>
#include <memory>

#include "commands.h"
#include "document.h"
#include "edit.h"
#include "kvx_text.h"
#include "kvxsub.h"
#include "point_ops.h"
#include "records_json.h"

namespace kvx {
namespace {

// Padded to `width` bytes (code page 850: one byte per character), cut when
// longer.
std::string Pad(std::string text, size_t width) {
  // Cutting first keeps the subtraction in the next line from going below zero, which would wrap
  // to a huge count.
  if (text.size() > width) text.resize(width);
  text.append(width - text.size(), ' ');
  return text;
}

// Joins first and last name with a space only when both are there, so a single name has no stray
// blank.
std::string Name(const _TPointstruct& p) {
  std::string first = FieldString(p.firstname), last = FieldString(p.name);
  if (last.empty()) return first;
  if (first.empty()) return last;
  return first + " " + last;
}

// The same numbers steer other commands: Pay and Activate test for 3, and Activate sets 0. A value
// outside 0 to 3 is shown as "?" instead of failing the list.
const char* StageText(int32_t status) {
  switch (status) {
    case 0: return "-";
    case 1: return "1. Mahnung";
    case 2: return "2. Mahnung";
    case 3: return "passiv";
    default: return "?";
  }
}

// Writes the point database only. Each caller has taken the lock through LockAndLoad before it
// changed the store.
void SaveOrFail(const Store& store) {
  std::string error;
  if (!SavePoints(store, &error)) Fail(kExitFailed, "cannot write " + error);
}

// Only reads, so it takes no lock.
void List(const Context& ctx) {
  Store store;
  LoadOrFail(ctx, &store);
  Say("%-4s %s %s %10s  %-10s  %s\n", "Nr", Pad("Name", 28).c_str(), Pad("Adresse", 18).c_str(),
      "Konto", "Bezahlt", "Mahnstufe");
  for (size_t i = 0; i < store.points.size(); ++i) {
    const _TPointstruct& p = store.points[i];
    std::string till = IsoDate(p.paid_till, false);
    // Numbers start at 1, while the store's index starts at 0. An empty paid-till date is printed
    // as a dash to keep the column filled.
    Say("%-4zu %s %s %10s  %-10s  %s\n", i + 1, Pad(Name(p), 28).c_str(),
        Pad(FieldString(p.mailaka), 18).c_str(), FieldString(p.account).c_str(),
        till.empty() ? "-" : till.c_str(), StageText(p.status));
  }
  Say("%zu points\n", store.points.size());
}

void Show(const Context& ctx, const std::string& spec) {
  Store store;
  LoadOrFail(ctx, &store);
  const size_t i = SelectPoint(store, spec);
  Say("Nr                   %zu\n", i + 1);
  PrintRecord(EncodeRecord(&store.points[i], PointFields()), PointFields());
}

// Prepares a record with defaults, lets the assignments overwrite them, and appends it only after
// the checks for required fields and a unique address have passed.
void Add(const Context& ctx, const std::vector<std::string>& assignments) {
  RunningFlag flag;
  Store store;
  // The lock is taken together with the load and `flag` lives until the return, so no other holder
  // of the lock can change the points between reading and saving.
  LockAndLoad(ctx, &flag, &store);
  // The braces zero the whole record, so fields nobody assigns are empty and not random memory.
  _TPointstruct p{};
  // These defaults must come before EditRecord; set afterwards, they would wipe out an account or
  // fee given on the command line.
  SetField(p.account, "0,00");
  SetField(p.fee, "0,00");
  p.created = p.changed = Today();
  EditRecord(&p, sizeof p, PointFields(), assignments, "the new point");
  if (FieldText(p.firstname).empty() || FieldText(p.mailaka).empty()) {
    Fail(kExitRefused, "a point needs at least firstname=... and mailaka=...");
  }
  for (size_t i = 0; i < store.points.size(); ++i) {
    // The address is what a point can be selected by, so a second point with the same text would
    // make it ambiguous.
    if (FieldText(store.points[i].mailaka) == FieldText(p.mailaka)) {
      Fail(kExitRefused, FieldString(p.mailaka) + " is already the address of " +
                             PointLabel(store, i));
    }
  }
  // The robots serve the addresses in akas; a new point starts with its own.
  if (p.akas[0].zone == 0) ParseAddress(FieldString(p.mailaka), &p.akas[0]);
  store.points.push_back(p);
  SaveOrFail(store);
  Say("Added %s\n", Utf8ToCp850(PointLabel(store, store.points.size() - 1)).c_str());
}

void Set(const Context& ctx, const std::string& spec, const std::vector<std::string>& assignments) {
  RunningFlag flag;
  Store store;
  LockAndLoad(ctx, &flag, &store);
  const size_t i = SelectPoint(store, spec);
  std::vector<std::string> errors;
  // On false all messages are printed and the function ends before SaveOrFail, so the file keeps
  // its old content even with only one bad assignment among several.
  if (!ChangePoint(&store, i, assignments, &errors)) {
    for (const std::string& e : errors) std::fprintf(stderr, "%s\n", e.c_str());
    Fail(kExitRefused, "nothing was changed");
  }
  SaveOrFail(store);
  Say("Changed %s\n", Utf8ToCp850(PointLabel(store, i)).c_str());
}

void Delete(const Context& ctx, const std::string& spec) {
  RunningFlag flag;
  Store store;
  LockAndLoad(ctx, &flag, &store);
  const size_t i = SelectPoint(store, spec);
  // Taken before the erase: afterwards the index belongs to the next point, or to none when the
  // last one was removed.
  const std::string label = PointLabel(store, i);
  // The points behind it move up, so their list numbers drop by one: after deleting number 3, the
  // former 5 is 4.
  store.points.erase(store.points.begin() + static_cast<std::ptrdiff_t>(i));
  SaveOrFail(store);
  Say("Deleted %s\n", Utf8ToCp850(label).c_str());
}

void Pay(const Context& ctx, const std::string& spec, const std::string& amount_text,
         const std::string& date_text) {
  RunningFlag flag;
  Store store;
  LockAndLoad(ctx, &flag, &store);
  const size_t i = SelectPoint(store, spec);
  // A reference into the store, so the date and stage read further down are those after the
  // booking.
  const _TPointstruct& p = store.points[i];
  Payment payment;
  std::string error;
  // A refused payment ends here, before anything is written.
  if (!BookPayment(&store, i, amount_text, date_text, &payment, &error)) {
    Fail(kExitRefused, error);
  }
  const std::string& paid = payment.paid;
  const std::string& balance = payment.balance;
  SaveOrFail(store);
  const std::string till = IsoDate(p.paid_till, false);
  Say("%s: paid %s, balance %s, paid till %s\n", Utf8ToCp850(PointLabel(store, i)).c_str(),
      paid.c_str(), balance.c_str(), till.empty() ? "-" : till.c_str());
  // Only a hint: this function itself does not switch the point. From -10,00 a payment of 15,00
  // leads to 5,00 and shows it for a passive point; 5,00 leads to -5,00 and does not.
  if (p.status == 3 && atod(balance.c_str()) >= 0.0) {
    Say("The point is passive; `kvx points activate %zu` switches it active again.\n", i + 1);
  }
}

// Asks the file robot and then the mail robot to take the point back. The stage falls to 0 only
// when both requests were written; if just the first was, its effect on the record is saved and
// the point stays passive, so the command can be run again.
void Activate(const Context& ctx, const std::string& spec, bool force) {
  RunningFlag flag;
  Store store;
  LockAndLoad(ctx, &flag, &store);
  const size_t i = SelectPoint(store, spec);
  // Not const: dll_SetAktiv works directly on the record in the store.
  _TPointstruct& p = store.points[i];
  if (p.status != 3 && !force) {
    // Activation gives back the saved robot passwords; on a point that was
    // never switched passive those are stale or empty.
    Fail(kExitRefused, PointLabel(store, i) + " is not passive (dunning stage " +
                           std::to_string(p.status) + "); --force activates it anyway");
  }
  if ((FieldText(p.pwmail_old).empty() || FieldText(p.pwfile_old).empty()) && !force) {
    // The robots would be told an empty password, and the point's own would
    // be gone.
    Fail(kExitRefused, PointLabel(store, i) +
                           " has no saved robot password (pwmail_old, pwfile_old); activation "
                           "would clear its passwords. --force activates it anyway");
  }
  std::string error;
  bool all_done = true, any_done = false, no_uplink = false;
  {
    MailSession mail(&store);
    // Mode 1 is the file robot and mode 2 the mail robot, as the error text below has it.
    for (uint32_t mode : {1u, 2u}) {
      // Copied anew for each mode, so a failure at the mail robot undoes only that step and keeps
      // what the file robot's step changed.
      const _TPointstruct before = p;
      const int32_t rc =
          dll_SetAktiv(&store.setup, &p, mail.log(), mail.nets(), mode, mail.area());
      if (rc == 98) {
        p = before;  // that robot was not told; keep its password as it was
        all_done = false;
        error = "a netmail to the " + std::string(mode == 1 ? "file" : "mail") +
                " robot could not be written";
        break;
      }
      any_done = true;
      // A missing uplink does not stop the activation; it only leads to the warning at the end.
      if (rc == 50) no_uplink = true;
    }
  }
  if (all_done) p.status = 0;
  // Saved before the failure is reported, because a robot that was already told must match the
  // stored record. When the first request failed, nothing is written.
  if (any_done) {
    p.changed = Today();
    SaveOrFail(store);
  }
  if (!all_done) Fail(kExitFailed, error + "; the point stays passive");
  Say("%s: activation requests written, dunning stage 0\n",
      Utf8ToCp850(PointLabel(store, i)).c_str());
  if (no_uplink) {
    Say("Warning: no uplink was found for at least one address (see the log file)\n");
  }
}

}  // namespace

void AddPointCommands(CLI::App& app, Context& ctx) {
  // Static, as the parser fills them after this function has returned. Several subcommands share
  // them, which works because exactly one subcommand of points is accepted per run.
  static std::string spec, amount, date;
  static std::vector<std::string> assignments;
  static bool force = false;

  CLI::App* points = app.add_subcommand("points", "The points of the node");
  points->require_subcommand(1);
  points->add_subcommand("list", "A table: number, name, address, balance, paid till, dunning stage")
      ->callback([&ctx] { List(ctx); });

  CLI::App* show = points->add_subcommand("show", "Every field of one point");
  show->add_option("POINT", spec, "the point's number in the list, or its address")->required();
  show->callback([&ctx] { Show(ctx, spec); });

  CLI::App* add = points->add_subcommand(
      "add", "Add a point: NAME=VALUE ... (at least firstname and mailaka; see `kvx points fields`)");
  add->add_option("ASSIGNMENT", assignments, "NAME=VALUE")->required();
  add->callback([&ctx] { Add(ctx, assignments); });

  CLI::App* set = points->add_subcommand("set", "Change fields of a point: POINT NAME=VALUE ...");
  set->add_option("POINT", spec, "the point's number in the list, or its address")->required();
  set->add_option("ASSIGNMENT", assignments, "NAME=VALUE")->required();
  set->callback([&ctx] { Set(ctx, spec, assignments); });

  CLI::App* del = points->add_subcommand("delete", "Remove a point from the database");
  del->add_option("POINT", spec, "the point's number in the list, or its address")->required();
  del->callback([&ctx] { Delete(ctx, spec); });

  CLI::App* pay = points->add_subcommand(
      "pay", "Book a payment: the balance, the last payment, its date and the paid-till date");
  pay->add_option("POINT", spec, "the point's number in the list, or its address")->required();
  pay->add_option("AMOUNT", amount, "the amount, e.g. 15,00")->required();
  // Left out, the date stays empty and goes to BookPayment that way.
  pay->add_option("--date", date, "the date of the payment, YYYY-MM-DD (default: today)");
  pay->callback([&ctx] { Pay(ctx, spec, amount, date); });

  CLI::App* act = points->add_subcommand(
      "activate", "Switch a passive point active again at the file and mail robots of its "
                  "uplinks and set its dunning stage to 0");
  act->add_option("POINT", spec, "the point's number in the list, or its address")->required();
  act->add_flag("--force", force, "also when the point is not passive");
  act->callback([&ctx] { Activate(ctx, spec, force); });

  points->add_subcommand("fields", "The names, kinds and meanings of a point's fields")
      ->callback([] { PrintFieldHelp(PointFields()); });
}

}  // namespace kvx

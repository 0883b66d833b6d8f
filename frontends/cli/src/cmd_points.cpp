// points: list, show, add, set, delete, pay, activate.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unistd.h>

#include "commands.h"
#include "kvx_admin/stages.h"
#include "kvx_admin/document.h"
#include "kvx_admin/edit.h"
#include "record_edit.h"
#include "kvx_admin/edit_session.h"
#include "kvx_money.h"
#include "kvx_point_names.h"
#include "kvx_text.h"
#include "kvxsub.h"
#include "kvx_admin/point_ops.h"
#include "kvx_admin/records_json.h"

namespace kvx {
namespace {

// Padded to `width` bytes (code page 850: one byte per character), cut when
// longer.
std::string Pad(std::string text, size_t width) {
  // Cutting comes first because `width - text.size()` is unsigned and would wrap for a longer
  // text. At width 28 a 30-byte name is cut to 28 and gets no spaces; a 5-byte name gets 23.
  if (text.size() > width) text.resize(width);
  text.append(width - text.size(), ' ');
  return text;
}

// The point's number at its node: ".7" for 2:240/100.7.
std::string PointNumber(const _TPointstruct& p) {
  _netaddr a;
  // An address that does not parse gives "?", so the point still gets its row in the list.
  if (!ParsePointAddress(FieldText(p.mailaka), &a)) return "?";
  return "." + std::to_string(a.point);
}

// Asks on a terminal; elsewhere only --yes lets a destructive command on.
void ConfirmOrFail(const std::string& question, bool yes) {
  // Tested before the terminal check, so --yes works in a script and prints no question.
  if (yes) return;
  if (!isatty(STDIN_FILENO)) {
    // The last byte of the question is dropped, so the question has to end in a one-byte mark:
    // "Delete X?" becomes "Delete X: not asked on a terminal; ...".
    Fail(kExitRefused, Format(_("%s: not asked on a terminal; give --yes. Nothing was changed"),
                              question.substr(0, question.size() - 1).c_str()));
  }
  // TRANSLATORS: the answers that confirm: y or Y, whatever the language.
  Say("%s %s ", Utf8ToCp850(question).c_str(), Utf8ToCp850(_("[y/N]")).c_str());
  // The prompt ends without a newline and must be pushed out before the read blocks, or the user
  // would face an empty line.
  Console::Out().Flush();
  char answer[16] = {};
  // Only the first byte counts: "y", "Y" and "yes" confirm, while an empty line, a leading space
  // or the end of input refuses.
  if (std::fgets(answer, sizeof answer, stdin) == nullptr || (answer[0] != 'y' && answer[0] != 'Y')) {
    Fail(kExitRefused, _("not confirmed; nothing was changed"));
  }
}

// Reads the records without an edit session, since nothing is changed here.
void List(const Context& ctx) {
  Store store;
  LoadOrFail(ctx, &store);
  // Converts each translated word to code page 850, where one byte is one character; Pad and the
  // printf widths count bytes, so UTF-8 umlauts would shift the columns.
  auto word = [](const char* msgid) { return Utf8ToCp850(_(msgid)); };
  const std::string paid_till = word(N_("Paid till"));
  // The date column is at least 10 wide and grows with a longer translated heading; a 12-byte
  // heading makes it 12. The rows use the same width, so the dates stay under it.
  const int till_width = std::max(10, static_cast<int>(paid_till.size()));
  Say("%-6s %s %s %10s  %-*s  %s\n", word(N_("Point")).c_str(), Pad(word(N_("Address")), 18).c_str(),
      Pad(word(N_("Name")), 28).c_str(), word(N_("Account")).c_str(), till_width, paid_till.c_str(),
      word(N_("Stage")).c_str());
  for (const _TPointstruct& p : store.points) {
    std::string till = IsoDate(p.paid_till, false);
    Say("%-6s %s %s %10s  %-*s  %s\n", PointNumber(p).c_str(),
        Pad(FieldString(p.mailaka), 18).c_str(), Pad(PointDisplayName(p), 28).c_str(),
        FieldString(p.account).c_str(), till_width, till.empty() ? "-" : till.c_str(),
        word(StageName(p.status)).c_str());
  }
  // The plural form is chosen by the count, and the finished text goes through "%s" so that it is
  // not read as a format a second time.
  Say("%s", Format(Utf8ToCp850(P_("%zu point\n", "%zu points\n", store.points.size())).c_str(),
                   store.points.size()).c_str());
}

void Show(const Context& ctx, const std::string& spec) {
  Store store;
  _TPointstruct point;
  ReadOnePoint(ctx, spec, &store, &point);
  // The same field table encodes and prints the record, so both steps agree on the fields.
  PrintRecord(EncodeRecord(&point, PointFields()), PointFields());
}

// Changes the session's store in memory and saves it only through CommitOrFail. Each failure on
// the way ends the command in Fail, which does not return, so a refused assignment never reaches
// the commit.
void Add(const Context& ctx, const std::vector<std::string>& assignments) {
  EditSession session("kvx points add");
  session.SetKind(journal_kind::kAdd);
  OpenOrFail(ctx, &session);
  Store& store = session.store();
  std::vector<std::string> errors;
  if (!AddPoint(&store, assignments, &errors)) {
    // All messages are printed before the one failure, so that several wrong assignments can be
    // corrected in one go.
    for (const std::string& e : errors) std::fprintf(stderr, "%s\n", e.c_str());
    Fail(kExitRefused, _("nothing was changed"));
  }
  // The new point is taken to be the last in the list: with five points after the add it has index
  // 4. The label can therefore be built only once AddPoint has succeeded.
  const std::string label = Utf8ToCp850(PointLabel(store, store.points.size() - 1));
  CommitOrFail(&session, {.points = true}, "kvx points add " + label);
  Tell("Added %s\n", label.c_str());
}

// Same course as Add, but on an existing point that SelectPoint finds from the user's text.
void Set(const Context& ctx, const std::string& spec, const std::vector<std::string>& assignments) {
  EditSession session("kvx points set");
  OpenOrFail(ctx, &session);
  Store& store = session.store();
  const size_t i = SelectPoint(store, spec);
  std::vector<std::string> errors;
  if (!ChangePoint(&store, i, assignments, &errors)) {
    for (const std::string& e : errors) std::fprintf(stderr, "%s\n", e.c_str());
    Fail(kExitRefused, _("nothing was changed"));
  }
  // Built after the change, so the label shows a new name or address if one of those was set.
  const std::string label = Utf8ToCp850(PointLabel(store, i));
  std::string fields;
  // Only the field names go into the description, not the values: "firstname=Anna" adds "
  // firstname". A word without "=" would be added whole, because find then returns npos.
  for (const std::string& a : assignments) fields += " " + a.substr(0, a.find('='));
  CommitOrFail(&session, {.points = true}, "kvx points set " + label + ":" + fields);
  Tell("Changed %s\n", label.c_str());
}

// Selects, asks and deletes within one open session, so the point named in the question is the one
// removed.
void Delete(const Context& ctx, const std::string& spec, bool yes) {
  EditSession session("kvx points delete");
  session.SetKind(journal_kind::kDelete);
  OpenOrFail(ctx, &session);
  Store& store = session.store();
  const size_t i = SelectPoint(store, spec);
  // Taken before the deletion, since afterwards index i stands for another point or for none. It
  // stays UTF-8 for the question, which ConfirmOrFail converts itself, and is converted separately
  // for the commit text and the console.
  const std::string label = PointLabel(store, i);
  // A refusal ends the command here, before the store is touched.
  ConfirmOrFail(Format(_("Delete %s?"), label.c_str()), yes);
  DeletePoint(&store, i);
  CommitOrFail(&session, {.points = true}, "kvx points delete " + Utf8ToCp850(label));
  Tell("Deleted %s\n", Utf8ToCp850(label).c_str());
}

// Books the amount on one point, commits, and then reports from the figures BookPayment returned.
// Amount and date are passed on as typed; BookPayment refuses what it cannot use, before anything
// is committed.
void Pay(const Context& ctx, const std::string& spec, const std::string& amount_text,
         const std::string& date_text, const std::string& note) {
  EditSession session("kvx points pay");
  session.SetKind(journal_kind::kPayment);
  session.SetNote(Utf8ToCp850(note));
  OpenPointOrFail(ctx, &session, spec);
  Store& store = session.store();
  // The session was opened for the one point that `spec` names, so it is addressed as index 0 and
  // no SelectPoint follows.
  const size_t i = 0;
  // A reference, not a copy: the paid-till date and the status read further down are those after
  // the booking. It holds only as long as the point list is not resized.
  const _TPointstruct& p = store.points[i];
  Payment payment;
  std::string error;
  if (!BookPayment(&store, i, amount_text, date_text, &payment, &error)) {
    Fail(kExitRefused, error);
  }
  const std::string& paid = payment.paid;
  const std::string& balance = payment.balance;
  const std::string label = Utf8ToCp850(PointLabel(store, i));
  CommitOrFail(&session, {.points = true},
               "kvx points pay " + label + ": " + paid + ", balance " + balance);
  const std::string till = IsoDate(p.paid_till, false);
  Tell("%s: paid %s, balance %s, paid till %s\n", label.c_str(), paid.c_str(), balance.c_str(),
      till.empty() ? "-" : till.c_str());
  // Status 3 is the passive stage. The hint appears when the new balance is zero or more, not
  // while the point still owes money; a balance that cannot be read counts as zero.
  if (p.status == 3 && Money::Read(balance).value_or(Money()) >= Money()) {
    Tell("The point is passive; `kvx points activate %s` switches it active again.\n",
        PointAddressText(p).c_str());
  }
}

// Takes a booked payment back as an entry of its own (see ReversePayment).
void Reverse(const Context& ctx, const std::string& spec, int64_t id, const std::string& note) {
  EditSession session("kvx points pay --reverse");
  session.SetNote(Utf8ToCp850(note));
  OpenPointOrFail(ctx, &session, spec);
  Store& store = session.store();
  const size_t i = 0;
  const _TPointstruct& p = store.points[i];
  Reversal reversal;
  // Preset so that a failure for which ReversePayment sets no code of its own still ends with an
  // error code.
  int code = kExitFailed;
  std::string error;
  // Takes the whole session rather than just its store, unlike BookPayment in Pay. The amount
  // comes back in `reversal`; the user gives only the entry's id.
  if (!ReversePayment(&session, i, id, &reversal, &code, &error)) Fail(code, error);
  const std::string label = Utf8ToCp850(PointLabel(store, i));
  CommitOrFail(&session, {.points = true},
               "kvx points pay --reverse " + std::to_string(reversal.op) + " " + label + ": " +
                   reversal.amount + " taken back, balance " + reversal.balance);
  const std::string till = IsoDate(p.paid_till, false);
  // The cast makes the argument match %lld on platforms where int64_t is a plain long.
  Tell("%s: payment %lld of %s reversed, balance %s, paid till %s\n", label.c_str(),
      static_cast<long long>(reversal.op), reversal.amount.c_str(), reversal.balance.c_str(),
      till.empty() ? "-" : till.c_str());
}

// Activation can succeed in part, so the result has two flags: `any_done` decides whether to save,
// `all_done` whether the command succeeded.
void Activate(const Context& ctx, const std::string& spec, bool force) {
  EditSession session("kvx points activate");
  session.SetKind(journal_kind::kActivation);
  OpenOrFail(ctx, &session);
  Store& store = session.store();
  const size_t i = SelectPoint(store, spec);
  Activation done;
  int code = kExitFailed;
  std::string error;
  if (!ActivatePoint(&store, i, force, &done, &code, &error)) Fail(code, error);
  const std::string label = Utf8ToCp850(PointLabel(store, i));
  session.NoteLetters(done.letters);
  // Comes before the all_done check on purpose. If one request was written and another failed, the
  // part that was done is still committed, and only then does the command fail with the point left
  // passive. The other order would lose the record of that part.
  if (done.any_done) CommitOrFail(&session, {.points = true}, "kvx points activate " + label);
  if (!done.all_done) Fail(kExitFailed, Format(_("%s; the point stays passive"), done.error.c_str()));
  Tell("%s: activation requests written, dunning stage 0\n", label.c_str());
  // Only a warning: by now the activation is committed and counts as done.
  if (done.no_uplink) {
    Tell("Warning: no uplink was found for at least one address (see the log file)\n");
  }
}

}  // namespace

// Declares the subcommands and ties each to its function. The variables are static because CLI11
// keeps references to them and fills them while parsing, after this function has returned. The
// callbacks hold `ctx` by reference, so it must outlive the parsing too.
void AddPointCommands(CLI::App& app, Context& ctx) {
  static std::string spec, amount, date, note;
  static std::vector<std::string> assignments;
  static bool force = false, yes = false;
  static int64_t reverse = 0;
  const std::string kPointHelp =
      _("the point: its address, .N for point N of the node, or a unique part of its name");

  CLI::App* points = app.add_subcommand("points", _("The points of the node"));
  // Exactly one subcommand runs per call, which is why several of them can share `spec` and
  // `assignments`.
  points->require_subcommand(1);
  points->add_subcommand("list", _("A table: point number, address, name, balance, paid till, dunning stage"))
      ->callback([&ctx] { List(ctx); });

  CLI::App* show = points->add_subcommand("show", _("Every field of one point"));
  show->add_option("POINT", spec, kPointHelp)->required();
  show->callback([&ctx] { Show(ctx, spec); });

  CLI::App* add = points->add_subcommand(
      "add", _("Add a point: NAME=VALUE ... (at least firstname and mailaka; see `kvx points fields`)"));
  add->add_option("ASSIGNMENT", assignments, "NAME=VALUE")->required();
  add->callback([&ctx] { Add(ctx, assignments); });

  CLI::App* set = points->add_subcommand("set", _("Change fields of a point: POINT NAME=VALUE ..."));
  // POINT has to be added before ASSIGNMENT: positionals are filled in the order they were added,
  // so the first word is the point and the rest go into the list.
  set->add_option("POINT", spec, kPointHelp)->required();
  set->add_option("ASSIGNMENT", assignments, "NAME=VALUE")->required();
  set->callback([&ctx] { Set(ctx, spec, assignments); });

  CLI::App* del = points->add_subcommand(
      "delete", _("Remove a point from the database (asks first; --yes when not on a terminal)"));
  del->add_option("POINT", spec, kPointHelp)->required();
  del->add_flag("--yes", yes, _("do not ask"));
  del->callback([&ctx] { Delete(ctx, spec, yes); });

  CLI::App* pay = points->add_subcommand(
      "pay", _("Book a payment: the balance, the last payment, its date and the paid-till date; "
               "or take a booked payment back with --reverse ID (see `kvx journal`)"));
  pay->add_option("POINT", spec, kPointHelp)->required();
  // Not marked required, because --reverse goes without it; the callback checks for it instead.
  pay->add_option("AMOUNT", amount, _("the amount, e.g. 15,00"));
  pay->add_option("--date", date, _("the date of the payment, YYYY-MM-DD (default: today)"));
  pay->add_option("--note", note, _("a note for the journal (e.g. \"bank transfer 12/3\")"));
  pay->add_option("--reverse", reverse, _("the journal entry of the payment to take back"));
  pay->callback([&ctx] {
    // Zero means that --reverse was not given, so `--reverse 0` is treated as a payment and asks
    // for AMOUNT.
    if (reverse != 0) {
      if (!amount.empty() || !date.empty()) {
        Fail(kExitRefused, _("--reverse takes the amount from the journal; give no AMOUNT or --date"));
      }
      Reverse(ctx, spec, reverse, note);
    } else {
      if (amount.empty()) Fail(kExitRefused, _("AMOUNT is required (or --reverse ID)"));
      Pay(ctx, spec, amount, date, note);
    }
  });

  CLI::App* act = points->add_subcommand(
      "activate", _("Switch a passive point active again at the file and mail robots of its "
                    "uplinks and set its dunning stage to 0"));
  act->add_option("POINT", spec, kPointHelp)->required();
  act->add_flag("--force", force, _("also when the point is not passive"));
  act->callback([&ctx] { Activate(ctx, spec, force); });

  points->add_subcommand("fields", _("The names, kinds and meanings of a point's fields"))
      ->callback([] { PrintFieldHelp(PointFields()); });
}

}  // namespace kvx

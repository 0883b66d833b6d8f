/*
 * Shared steps of the commands: finding the installation, locking and loading its records,
 * selecting a point, opening and committing an edit session, and access to the netmail area.
 * Helpers that end in Fail do not return on an error; they throw with an exit code, so a caller
 * goes on without testing a result. OpenNetmailArea instead reports through nullptr and an error
 * text, which lets its callers choose how to fail.
 */
#include "commands.h"

#include <cstdio>

#include "edit_session.h"
#include "kvx_recovery.h"
#include "kvx_netmail_area.h"
#include "kvx_point_names.h"
#include "kvx_text.h"
#include "kvxsub.h"

namespace kvx {

// Flushes the console first, so that output already produced comes before the error text. Since
// this throws, destructors up the call chain still run and release what they hold.
void Fail(int code, const std::string& message) {
  Console::Out().Flush();
  std::fprintf(stderr, "kvx: %s\n", message.c_str());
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
  // The two failing cases need no break: Fail throws, so control cannot run on into the next case.
  switch (locks->Acquire(dir, ctx.wait, &error)) {
    case LockResult::kHeld:
      break;
    case LockResult::kBusy:
      Fail(kExitBusy, error + "; nothing was changed (try again later, or use --wait)");
    case LockResult::kFailed:
      Fail(kExitCannotOpen, error + " (the installation cannot be opened for writing)");
  }
  // Under the locks a save that a crash interrupted is completed here: the
  // load's own attempt finds the run lock held (by us) and leaves it.
  std::vector<std::string> recovered;
  if (!RecoverOnOpen(dir, true, &recovered, &error)) Fail(kExitFailed, error + "; nothing was changed");
  ReportRecovery(recovered);
}

// The spec is converted to code page 850 for the lookup, and the lookup's message back to UTF-8
// for the terminal. The index returned fits store.points only while that list keeps its order and
// size.
size_t SelectPoint(const Store& store, const std::string& spec) {
  const PointLookup found = FindPoint(store.points, FieldText(store.setup.mailaka), Utf8ToCp850(spec));
  if (found.outcome != PointLookup::kFound) {
    Fail(kExitRefused, Cp850ToUtf8(found.message) + "\nnothing was changed");
  }
  return found.index;
}

void OpenOrFail(const Context& ctx, EditSession* session, bool may_be_empty) {
  int code = kExitFailed;
  std::string error;
  if (!session->Open(InstallDir(ctx), ctx.wait, &code, &error, may_be_empty)) Fail(code, error);
}

void CommitOrFail(EditSession* session, const DataFiles& files, const std::string& log_text) {
  int code = kExitFailed;
  std::string error;
  if (!session->Commit(files, log_text, &code, &error)) Fail(code, error);
}

// On success the caller must end with CloseNetmailArea; each failing path undoes its own steps, so
// after nullptr there is nothing to close.
HAREA OpenNetmailArea(_TGlobsetup* setup, std::string* error) {
  struct _minf minf {};
  minf.req_version = 2;
  minf.def_zone = static_cast<uint16_t>(dll_GetDefaultZone(setup));
  if (MsgOpenApi(&minf) != 0) {
    *error = "the message base cannot be started";
    return nullptr;
  }
  const std::string path = FieldString(setup->netmail_path);
  HAREA area = MsgOpenArea(path.c_str(), MSGAREA_NORMAL,
                           NetmailAreaType(setup->netmail_is_msg != 0, path));
  if (area == nullptr) {
    *error = path + ": the netmail area cannot be opened (" + MsgStrError(msgapierr) + ")";
    MsgCloseApi();
    return nullptr;
  }
  if (MsgLock(area) != 0) {
    *error = path + ": the netmail area cannot be locked (" + MsgStrError(msgapierr) + ")";
    MsgCloseArea(area);
    MsgCloseApi();
    return nullptr;
  }
  return area;
}

void CloseNetmailArea(HAREA area) {
  MsgUnlock(area);
  MsgCloseArea(area);
  MsgCloseApi();
}

MailSession::MailSession(Store* store, std::string* error) {
  for (const _TNet& n : store->nets) nets_.PushBack(new _TNet(n));
  if (store->setup.log_on) {
    log_ = std::make_unique<TLog>(FieldString(store->setup.log_path).c_str());
    log_->Open();
  }
  area_ = OpenNetmailArea(&store->setup, error);
}

// Once the delegated constructor has finished, the object counts as constructed, so a throw from
// Fail here still runs the destructor, which closes the log.
MailSession::MailSession(Store* store) : MailSession(store, &error_) {
  if (area_ == nullptr) Fail(kExitFailed, error_);
}

MailSession::~MailSession() {
  if (area_) CloseNetmailArea(area_);
  if (log_) log_->Close();
}

// Locks come before the load, so the records read are those left by any recovery.
void LockAndLoad(const Context& ctx, EditLocks* locks, Store* store) {
  LockOrFail(ctx, locks);
  LoadOrFail(ctx, store);
}

_CDATE Today() {
  const LocalTime t = Now();
  return _CDATE{static_cast<uint8_t>(t.day), static_cast<uint8_t>(t.month),
                static_cast<uint16_t>(t.year)};
}

}  // namespace kvx

// setup.dat, setup.net and the point database: loading with every check of
// the formats, and atomic saving.
//
// Console and log texts are code page 850 bytes; the \x escapes below are the
// German letters (\x81 u-umlaut, \x84 a-umlaut, \x94 o-umlaut, \xE1 sharp s).
#include "records_io.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "batch_journal.h"
#include "fees.h"
#include "kvx_platform.h"
#include "kvx_text.h"

using kvx::Say;

namespace {

constexpr char kDbHeader[KVX_FILE_HEADER_SIZE] = {'1', '.', '2', 0, 0, 0, 0, 0, 0, 0};

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

File OpenRead(const std::string& path) {
  File f(std::fopen(path.c_str(), "rb"));
  if (f) std::setvbuf(f.get(), nullptr, _IOFBF, 1 << 20);
  return f;
}

void Log(TBatchState* state, const char* text, char level) {
  if (state->log) state->log->Write(text, level);
}

}  // namespace

LoadResult LoadSetup(TBatchState* state, const std::string& path) {
  File f = OpenRead(path);
  if (!f) {
    Say("Fehler: Die Setupdatei konnte nicht geladen werden!!\n");
    return LoadResult::kFatal;
  }
  _TGlobsetup* setup = state;
  size_t got = std::fread(setup, 1, sizeof(_TGlobsetup), f.get());
  f.reset();
  // A short file is treated like one with a wrong version tag.
  if (got != sizeof(_TGlobsetup) || kvx::FieldText(setup->version) != KVX_VERSION_TAG) {
    Say("Fehler: Die Setupdatei Hat keine g\x81ltige Versionskennung!\n");
    return LoadResult::kRejected;
  }
  Say("Setupdatei geladen\n");
  if (setup->log_on && state->open_log) {
    std::string log_path = kvx::FieldString(setup->log_path);
    state->log = new TLog(log_path.c_str());
    state->log->Open();
  }
  return LoadNets(state);
}

LoadResult LoadNets(TBatchState* state) {
  File f = OpenRead(kvx::InstallFile(state->install_dir, "setup.net"));
  if (!f) return LoadResult::kOk;  // no network entries: an empty list, silently
  char header[KVX_FILE_HEADER_SIZE];
  if (std::fread(header, 1, sizeof header, f.get()) == sizeof header) {
    if (std::string_view(header, strnlen(header, sizeof header)) != KVX_VERSION_TAG) {
      Say("Die Setupdatei f\x81r die AKA's hat keine g\x81ltige Versionskennung!\n");
      return LoadResult::kFatal;
    }
  }
  for (;;) {
    auto rec = std::make_unique<_TNet>();
    if (std::fread(rec.get(), 1, sizeof(_TNet), f.get()) != sizeof(_TNet)) break;
    state->nets.PushBack(rec.release());
  }
  return LoadResult::kOk;
}

LoadResult LoadPoints(TBatchState* state) {
  std::string path = kvx::FieldString(state->db_path);
  File f = OpenRead(path);
  if (!f) {
    Say("Fehler: Konnte die Datenbank nicht laden\n");
    Log(state, "Konnte die Datenbank nicht laden!", 1);
    return LoadResult::kFatal;
  }
  char header[KVX_FILE_HEADER_SIZE];
  // Only the first three bytes are compared; byte 3 counts as the text's end.
  if (std::fread(header, 1, sizeof header, f.get()) != sizeof header ||
      std::memcmp(header, KVX_VERSION_TAG, 3) != 0) {
    Say("Diese Datenbankdatei hat keine g\x81ltige Versionskennung!");
    Log(state, "Falsche Datenbankdatei!", 1);
    return LoadResult::kRejected;
  }
  uint32_t value = 0;
  if (std::fread(&value, 1, sizeof value, f.get()) == sizeof value) state->db_header_value = value;
  int count = 0;
  for (;;) {
    // A partial record at the end is dropped; the whole ones before it stay.
    // Filled whole by the read, so it is not zeroed first.
    std::unique_ptr<_TPointstruct> rec(new _TPointstruct);
    const size_t got = std::fread(rec.get(), 1, sizeof(_TPointstruct), f.get());
    if (got != sizeof(_TPointstruct)) {
      if (got > 0) {
        char text[96];
        std::snprintf(text, sizeof text,
                      "Unvollst\x84ndiger Datensatz am Ende der Datenbank verworfen (%zu Bytes)", got);
        Log(state, text, 1);
      }
      break;
    }
    rec->ui_link = 0;
    state->points.PushFront(rec.release());
    ++count;
  }
  f.reset();

  if (state->deduct_fees) DeductFees(state, MonthsDue(state));

  Say("Die Datenbank enth\x84lt %d Datens\x84tze.\n", count);
  if (state->log) {
    char text[64];
    std::snprintf(text, sizeof text, "Die Datenbank enth\x84lt %d Datens\x84tze.", count);
    state->log->Write(text, 5);
  }
  return LoadResult::kOk;
}

bool PreparePointFile(kvx::AtomicFile* out, const std::string& path, uint32_t header_value,
                      const TPointList& points, std::string* error) {
  if (!out->Open(path, error)) return false;
  out->Write(kDbHeader, sizeof kDbHeader);
  out->Write(&header_value, sizeof header_value);
  for (const _TPointstruct& p : points) out->Write(&p, sizeof p);
  return out->Prepare(error);
}

bool PrepareSetupFile(kvx::AtomicFile* out, const std::string& path, const _TGlobsetup& setup,
                      std::string* error) {
  _TGlobsetup copy = setup;
  // "1.2" and its NUL; the bytes behind them stay as they were.
  std::memcpy(copy.version, KVX_VERSION_TAG, sizeof KVX_VERSION_TAG);
  if (!out->Open(path, error)) return false;
  out->Write(&copy, sizeof copy);
  return out->Prepare(error);
}

bool WritePointFile(const std::string& path, uint32_t header_value, const TPointList& points,
                    std::string* error) {
  kvx::AtomicFile out;
  return PreparePointFile(&out, path, header_value, points, error) && out.Commit(error);
}

bool WriteSetupFile(const std::string& path, const _TGlobsetup& setup, std::string* error) {
  kvx::AtomicFile out;
  return PrepareSetupFile(&out, path, setup, error) && out.Commit(error);
}

bool SaveChanges(TBatchState* state, const std::string& setup_path, bool points, bool setup) {
  kvx::AtomicFile point_file, setup_file;
  std::vector<kvx::AtomicFile*> files;
  std::string error;
  bool ok = true;
  if (points) {
    std::string path = kvx::FieldString(state->db_path);
    Say("\nSchreibe %s\n", path.c_str());
    if (state->log) {
      std::string text = "Schreibe " + path;
      state->log->Write(text.c_str(), 4);
    }
    ok = PreparePointFile(&point_file, path, state->db_header_value, state->points, &error);
    files.push_back(&point_file);
  }
  if (ok && setup) {
    ok = PrepareSetupFile(&setup_file, setup_path, *state, &error);
    files.push_back(&setup_file);
  }
  if (ok && !files.empty()) ok = CommitWithJournal(state, files, &error);
  if (!ok) {
    // Neither file was replaced (or the next start completes both): the
    // installation stays as this run found it.
    Say("\nKonnte die Daten nicht speichern!\n%s\n", error.c_str());
    Log(state, "Konnte die Daten nicht speichern!", 1);
    Log(state, error.c_str(), 1);
    return false;
  }
  if (setup) {
    Say("Ge\x84nderte Setupdatei wurde gespeichert.\n");
    std::memcpy(state->version, KVX_VERSION_TAG, sizeof KVX_VERSION_TAG);
  }
  return true;
}

bool SavePoints(TBatchState* state) { return SaveChanges(state, std::string(), true, false); }

void ReleaseState(TBatchState* state) {
  state->points.Clear();
  if (state->log) {
    state->log->Close();
    delete state->log;
    state->log = nullptr;
  }
}

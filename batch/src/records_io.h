// Loading and saving setup.dat, setup.net and the point database.
#ifndef KVX_BATCH_RECORDS_IO_H_
#define KVX_BATCH_RECORDS_IO_H_

#include <string>

#include "batch_state.h"

// The outcome of a loader. kFatal ends the process with exit code 1 (the
// message has been printed); kRejected is the documented "false" result.
enum class LoadResult { kOk, kRejected, kFatal };

LoadResult LoadSetup(TBatchState* state, const std::string& path);
LoadResult LoadNets(TBatchState* state);
LoadResult LoadPoints(TBatchState* state);
// False (reported) when the file could not be written.
bool SavePoints(TBatchState* state);
// Saves the point database (when `points`) and setup.dat (when `setup`) as
// one: both are replaced or neither. False (reported on the console and in
// the log) when they could not be saved.
bool SaveChanges(TBatchState* state, const std::string& setup_path, bool points, bool setup);
// Frees the point records, closes and frees the log.
void ReleaseState(TBatchState* state);

// The bytes of a point database as Korvex writes it (header, the 4-byte
// value, the records front to back); used by SavePoints and the tools.
bool WritePointFile(const std::string& path, uint32_t header_value, const TPointList& points,
                    std::string* error);
// The setup record as written to setup.dat ("1.2" stored into `version`).
bool WriteSetupFile(const std::string& path, const _TGlobsetup& setup, std::string* error);

#endif  // KVX_BATCH_RECORDS_IO_H_

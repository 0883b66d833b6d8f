// The daily jobs that have not been written yet. Each one moves into its own
// file when it is built, and its empty body here goes away.
#include "jobs.h"

void ScanNetmails(TBatchState*) {}

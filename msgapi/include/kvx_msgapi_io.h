// The message base's file layer as tests and benchmarks see it.
//
// Every call of the library that changes a message base on disk (pwrite,
// ftruncate, rename, link, unlink, fsync, syncfs) goes through one seam.
// Tests arm a fault there to prove that the area survives a failure or a
// crash at any single step; benchmarks can leave out the syncs to measure
// what they cost. Normal programs never call these.
#ifndef KVX_MSGAPI_IO_H_
#define KVX_MSGAPI_IO_H_

namespace kvx::msgapi {

enum class FaultMode {
  kNone,   // every call goes through
  kFail,   // the armed call fails with EIO; later calls go through
  kCrash,  // the armed call and every later one fail without touching a
           // file, as if the process had died just before it
};

// Counts calls from now on; the `nth` call (1-based) gets the fault.
// kNone (or nth 0) disarms.
void ArmFault(FaultMode mode, long nth);

// The changing calls since the last ArmFault.
long ChangeCalls();

// Whether the syncs at unlock and close are made (default true).
void SetSyncEnabled(bool on);

// The syncs made since the last ArmFault (they count as changing calls, too).
long SyncCalls();

}  // namespace kvx::msgapi

#endif  // KVX_MSGAPI_IO_H_

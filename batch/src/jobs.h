// The daily jobs of the batch program and the request robot. Each job opens
// and closes the netmail area by itself; a failing job never stops the next.
#ifndef KVX_BATCH_JOBS_H_
#define KVX_BATCH_JOBS_H_

#include <cstdint>

#include "batch_state.h"
#include "kvx_money.h"

void SendReminders(TBatchState* state);     // dunning and passive switching
void SendBirthdayMsgs(TBatchState* state);  // birthday greetings
void SendMonthInfo(TBatchState* state);     // monthly information letters
void SendSysopInfo(TBatchState* state);     // the sysop's monthly mail and its copy
void ScanNetmails(TBatchState* state);      // the request robot

// The dunning threshold: the debt exceeds `fees` monthly fees, that is
// balance < -(fee x fees), exact in cents.
bool DebtExceeds(kvx::Money balance, kvx::Money fee, uint32_t fees);

#endif  // KVX_BATCH_JOBS_H_

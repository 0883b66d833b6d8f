// Entry points of the message-base library.
#include "msgapi.h"

extern "C" {
uint16_t msgapierr = MERR_NONE;
}

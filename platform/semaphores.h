// SPDX-License-Identifier: MIT
// Event semaphores. Posts are not counted: a semaphore is either posted or
// reset, and with DCE_AUTORESET the wait that a post releases resets it.
#pragma once

#include "platform/os2def.h"

constexpr ULONG DC_SEM_SHARED = 0x0001;
constexpr ULONG DCE_AUTORESET = 0x1000;
constexpr ULONG SEM_INDEFINITE_WAIT = 0xFFFFFFFF;

APIRET DosCreateEventSem(const char* name, HEV* semaphore, ULONG attributes, ULONG initiallyPosted);
// Returns NO_ERROR once the semaphore is posted, or ERROR_INTERRUPT when a
// signal exception was handled during the wait.
APIRET DosWaitEventSem(HEV semaphore, ULONG timeoutMs);
APIRET DosPostEventSem(HEV semaphore);
APIRET DosCloseEventSem(HEV semaphore);

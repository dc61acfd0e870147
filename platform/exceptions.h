// SPDX-License-Identifier: MIT
// Exception handlers on the main thread, and the signal exceptions that
// carry Ctrl+C, Ctrl+Break and the kill-process request to them.
#pragma once

#include "platform/os2def.h"

constexpr ULONG XCPT_SIGNAL = 0xC0010003;

// Signal numbers, found in ExceptionInfo[0] of a signal exception.
constexpr ULONG XCPT_SIGNAL_INTR = 1;      // Ctrl+C
constexpr ULONG XCPT_SIGNAL_KILLPROC = 3;  // kill request from another process
constexpr ULONG XCPT_SIGNAL_BREAK = 4;     // Ctrl+Break

// Handler results.
constexpr ULONG XCPT_CONTINUE_SEARCH = 0;
constexpr ULONG XCPT_CONTINUE_EXECUTION = 0xFFFFFFFF;

struct EXCEPTIONREPORTRECORD {
  ULONG ExceptionNum;
  ULONG fHandlerFlags;
  EXCEPTIONREPORTRECORD* NestedExceptionReportRecord;
  void* ExceptionAddress;
  ULONG cParameters;
  ULONG ExceptionInfo[4];
};

struct CONTEXTRECORD;  // machine state at the exception; never looked into
struct EXCEPTIONREGISTRATIONRECORD;

using ExceptionHandlerRoutine = ULONG (*)(EXCEPTIONREPORTRECORD*, EXCEPTIONREGISTRATIONRECORD*,
                                          CONTEXTRECORD*, void*);

struct EXCEPTIONREGISTRATIONRECORD {
  EXCEPTIONREGISTRATIONRECORD* prev_structure;  // filled in by the system
  ExceptionHandlerRoutine ExceptionHandler;
};

APIRET DosSetExceptionHandler(EXCEPTIONREGISTRATIONRECORD* record);
APIRET DosUnsetExceptionHandler(EXCEPTIONREGISTRATIONRECORD* record);
APIRET DosAcknowledgeSignalException(ULONG signalNumber);

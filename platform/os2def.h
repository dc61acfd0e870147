// SPDX-License-Identifier: MIT
// Base types, result codes and constants shared by every platform operation.
// Every operation returns NO_ERROR or one of the error numbers below.
#pragma once

#include <cstdint>

using ULONG = std::uint32_t;
using LONG = std::int32_t;
using APIRET = ULONG;
using HEV = ULONG;  // event semaphore handle

constexpr APIRET NO_ERROR = 0;
constexpr APIRET ERROR_FILE_NOT_FOUND = 2;
constexpr APIRET ERROR_PATH_NOT_FOUND = 3;
constexpr APIRET ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr APIRET ERROR_ACCESS_DENIED = 5;
constexpr APIRET ERROR_INVALID_HANDLE = 6;
constexpr APIRET ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr APIRET ERROR_INVALID_DATA = 13;
constexpr APIRET ERROR_INVALID_DRIVE = 15;
constexpr APIRET ERROR_NOT_READY = 21;
constexpr APIRET ERROR_WRITE_FAULT = 29;
constexpr APIRET ERROR_GEN_FAILURE = 31;
constexpr APIRET ERROR_NOT_SUPPORTED = 50;
constexpr APIRET ERROR_INVALID_PARAMETER = 87;
constexpr APIRET ERROR_INTERRUPT = 95;
constexpr APIRET ERROR_DRIVE_LOCKED = 108;
constexpr APIRET ERROR_ALREADY_EXISTS = 183;
constexpr APIRET ERROR_NO_MORE_ITEMS = 259;
constexpr APIRET ERROR_TIMEOUT = 640;

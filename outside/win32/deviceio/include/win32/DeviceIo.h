// User-mode device I/O on driver links: the CreateFile, DeviceIoControl and
// CloseHandle that programs call to reach a driver. "\\.\NAME" is looked up
// in the kernel layer's link table ("\??\NAME"); each call builds a real IRP
// and hands it to the driver's dispatch routine on the caller's thread,
// waiting when the driver answers STATUS_PENDING. Calls from several threads
// run in parallel; there is no global lock around the driver.
#pragma once

#include <cstdint>

namespace win32 {
namespace deviceio {

using HANDLE = void*;
using DWORD = uint32_t;
using BOOL = int;

const HANDLE INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));

constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD GENERIC_WRITE = 0x40000000u;
constexpr DWORD FILE_SHARE_READ = 0x1;
constexpr DWORD FILE_SHARE_WRITE = 0x2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;

constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_INVALID_FUNCTION = 1;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_GEN_FAILURE = 31;
constexpr DWORD ERROR_NOT_SUPPORTED = 50;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_OPERATION_ABORTED = 995;
constexpr DWORD ERROR_NOACCESS = 998;
constexpr DWORD ERROR_DEVICE_NOT_CONNECTED = 1167;
constexpr DWORD ERROR_NO_SYSTEM_RESOURCES = 1450;

// Opens a driver link such as "\\.\VEXA_KORDO2-0". Access, share mode,
// disposition and flags are accepted and not checked (the driver decides).
// Returns INVALID_HANDLE_VALUE with GetLastError() set on failure.
HANDLE CreateFileA(const char* fileName, DWORD desiredAccess, DWORD shareMode, void* securityAttributes,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile);
// Sends one device-control request. The method (the code's low two bits)
// decides how the buffers reach the driver, as on Windows. Returns nonzero on
// success; *bytesReturned gets the request's byte count. overlapped must be null.
BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, void* inBuffer, DWORD inBufferSize, void* outBuffer,
                     DWORD outBufferSize, DWORD* bytesReturned, void* overlapped);
BOOL CloseHandle(HANDLE handle);
// The calling thread's last error, and the status behind it (for tests).
DWORD GetLastError();
int32_t GetLastNtStatus();

}  // namespace deviceio
}  // namespace win32

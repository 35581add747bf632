#pragma once
// Win32 event objects (stand-in). A HANDLE names one event in a process-wide
// table; an unknown or closed handle is refused with ERROR_INVALID_HANDLE.

#include <cstdint>
#include <functional>

using HANDLE = void*;
using DWORD = std::uint32_t;
using BOOL = int;

inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;

inline constexpr DWORD WAIT_OBJECT_0 = 0;
inline constexpr DWORD WAIT_TIMEOUT = 258;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
inline constexpr DWORD INFINITE = 0xFFFFFFFFu;
inline constexpr DWORD ERROR_INVALID_HANDLE = 6;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;

// Null (GetLastError set) when no event can be made. Names and attributes are
// not supported: both must be null.
HANDLE CreateEventW(const void* attributes, BOOL manual_reset, BOOL initial_state, const wchar_t* name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
// WAIT_OBJECT_0 when set (an auto-reset event is reset by the wait),
// WAIT_TIMEOUT after `milliseconds`, WAIT_FAILED for a bad handle.
DWORD WaitForSingleObject(HANDLE event, DWORD milliseconds);
BOOL CloseHandle(HANDLE event);
// The calling thread's last error of the calls above.
DWORD GetLastError();

namespace winevent {

// Runs `observer` after every successful SetEvent of the handle, on the setting
// thread; an empty function removes it. False for a bad handle.
bool ObserveSet(HANDLE event, std::function<void()> observer);
// Events not yet closed, for leak checks.
std::uint64_t OpenEvents();

}  // namespace winevent

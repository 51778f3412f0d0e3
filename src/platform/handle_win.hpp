#pragma once
// Owners of Windows handles: kernel objects (process, thread, job, event,
// mutex, pipe, file), registry keys, sockets and service manager handles.

#include <windows.h>
#include <winsock2.h>
// WIN32_LEAN_AND_MEAN leaves winsvc.h out of windows.h.
#include <winsvc.h>

#include "base/unique_handle.hpp"

namespace corvane::platform {

struct WinHandleTraits {
  static HANDLE Invalid() noexcept { return nullptr; }
  // Some calls fail with a null handle, others with INVALID_HANDLE_VALUE.
  static bool Valid(HANDLE h) noexcept { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void Close(HANDLE h) noexcept { CloseHandle(h); }
};

// A kernel object handle. Destruction closes the handle; the object itself
// lives on while other handles to it exist (a process keeps running).
using WinHandle = UniqueHandle<WinHandleTraits>;

struct RegKeyTraits {
  static HKEY Invalid() noexcept { return nullptr; }
  static void Close(HKEY key) noexcept { RegCloseKey(key); }
};

// An open registry key. Destruction closes the key.
using RegKey = UniqueHandle<RegKeyTraits>;

struct SocketTraits {
  static SOCKET Invalid() noexcept { return INVALID_SOCKET; }
  static void Close(SOCKET s) noexcept { closesocket(s); }
};

// A Winsock socket. Destruction closes the socket.
using Socket = UniqueHandle<SocketTraits>;

struct ServiceHandleTraits {
  static SC_HANDLE Invalid() noexcept { return nullptr; }
  static void Close(SC_HANDLE h) noexcept { CloseServiceHandle(h); }
};

// A handle of the service control manager or of one of its services.
// Destruction closes the handle; the service itself is not touched.
using ServiceHandle = UniqueHandle<ServiceHandleTraits>;

}  // namespace corvane::platform

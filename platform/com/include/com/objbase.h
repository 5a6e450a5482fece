// COM's library calls: initialisation per thread, and class objects and
// instances of in-process servers.
//
// CoGetClassObject finds the server under the class id's key in the
// machine registry, HKEY_CLASSES_ROOT\CLSID\{...}\InprocServer32 (default
// value: the library's path), loads it once per process (LoadLibrary,
// com/module.h) and asks its DllGetClassObject. CoFreeUnusedLibraries
// frees every library so loaded whose DllCanUnloadNow answers S_OK; the
// last CoUninitialize of the process does the same.
#pragma once

#include "com/guid.h"
#include "com/hresult.h"
#include "com/unknown.h"

constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
constexpr DWORD CLSCTX_REMOTE_SERVER = 0x10;
constexpr DWORD CLSCTX_INPROC = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER;
constexpr DWORD CLSCTX_ALL = CLSCTX_INPROC | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;
constexpr DWORD COINIT_MULTITHREADED = 0x0;
constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;

// S_OK the first time on a thread, S_FALSE again (each needs its
// CoUninitialize); RPC_E_CHANGED_MODE for another concurrency model.
HRESULT CoInitialize(LPVOID pvReserved);
HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit);
void CoUninitialize();

// CO_E_NOTINITIALIZED on a thread without CoInitialize; REGDB_E_CLASSNOTREG
// without an InprocServer32 key (or without CLSCTX_INPROC_SERVER);
// CO_E_DLLNOTFOUND when the library cannot be loaded; CO_E_ERRORINDLL
// without a DllGetClassObject; else the server's answer.
HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID pvReserved, REFIID riid, LPVOID* ppv);
HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv);
void CoFreeUnusedLibraries();

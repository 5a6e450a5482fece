// Win32 and COM as user-mode programs include them: types and error codes,
// handles and waits, synchronisation, disk files, threads, processes, sessions and
// tokens, the registry, device I/O and pipes, SetupAPI and device
// notifications, services, messages and hotkeys, global atoms, the
// keyboard layout, the notification area, time and multimedia
// timers, code pages and message texts, folders, shutdown, OS version;
// COM's GUIDs, HRESULTs, IUnknown, class factories, modules and their
// string tables. The text conversions between the programs' wchar_t
// strings and UTF-16 come with it (on Windows the two are one type).
// Programs include this header, never a header of win32/ or com/ by itself;
// as on Windows, a program links the libraries whose calls it makes.
#pragma once

#include "base/text.h"
#include "base/types.h"
#include "base/winerror.h"
#include "com/guid.h"
#include "com/hresult.h"
#include "com/module.h"
#include "com/objbase.h"
#include "com/strings.h"
#include "com/unknown.h"
#include "win32/atom.h"
#include "win32/device.h"
#include "win32/devinst.h"
#include "win32/devnotify.h"
#include "win32/error.h"
#include "win32/exception.h"
#include "win32/file.h"
#include "win32/folders.h"
#include "win32/handle.h"
#include "win32/hotkey.h"
#include "win32/keyboard.h"
#include "win32/message.h"
#include "win32/mmtimer.h"
#include "win32/nls.h"
#include "win32/pipe.h"
#include "win32/process.h"
#include "win32/psapi.h"
#include "win32/registry.h"
#include "win32/rtlerror.h"
#include "win32/security.h"
#include "win32/service.h"
#include "win32/setupapi.h"
#include "win32/shellapi.h"
#include "win32/shutdown.h"
#include "win32/synch.h"
#include "win32/thread.h"
#include "win32/time.h"
#include "win32/version.h"
#include "win32/wait.h"
#include "win32/wts.h"

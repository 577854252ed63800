// The plug-in's lock: the platform mutex template over the critical section, re-entrant for
// the thread that holds it. Taken through the platform's ScopedLock.
#pragma once
#include "Gondal/Win32CriticalSection.h"
#include "platform/Mutex_T.h"
#include "platform/ScopedLock.h"

namespace KordoPlugin {

using CriticalSection_T = Mutex_T<Gondal::Win32CriticalSection>;

}  // namespace KordoPlugin

// The platform thread under Thread_T: threads of the program derive from Gondal::Thread_T.
#pragma once
#include "Gondal/Thread_T.h"

namespace Gondal {
using Win32Thread = Thread_T;
}

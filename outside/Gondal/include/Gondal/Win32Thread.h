// The platform thread under Thread_T: objects of the program own a Gondal::Thread_T.
#pragma once
#include "Gondal/Thread_T.h"

namespace Gondal {
using Win32Thread = Thread_T;
}

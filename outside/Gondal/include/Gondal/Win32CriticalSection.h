#pragma once
#include "Gondal/Win32Mutex.h"

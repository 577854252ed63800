// Everything a driver written against our kernel layer includes.
#pragma once

#include "wdm/Io.h"
#include "wdm/Pnp.h"
#include "wdm/Pool.h"
#include "wdm/Power.h"
#include "wdm/Sync.h"
#include "wdm/Types.h"
#include "wdm/Usb.h"

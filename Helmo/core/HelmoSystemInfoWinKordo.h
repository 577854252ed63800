// The platform defaults while a programmer client application is registered: the
// Windows defaults with another device type and device name. Read-only once built.
#pragma once
#include "core/HelmoSystemInfoWin.h"

class HelmoSystemInfoWinKordo : public HelmoSystemInfoWin {
public:
    std::string getDeviceType() const override { return "kordo_programmer"; }
    std::string getDeviceName() const override { return "Kordo programmer"; }
};

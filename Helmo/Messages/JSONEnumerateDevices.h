// The device list: per device its name, type, status, description and slots, and
// "result".
// Built on the caller's thread and then an ordinary document to serialize; keeps no state.
#pragma once

#include "Ruvel/JSONDocument.h"
#include "Drovane/Responses.h"

class JSONEnumerateDevices : public Ruvel::JSONDocument {
public:
    explicit JSONEnumerateDevices(const Drovane::Responses::EnumerateDevices& response);

private:
    void convert(const Drovane::Responses::EnumerateDevices& response);
};

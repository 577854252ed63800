// The drive roots for the settings page: "devices" in list order, absent when there is none.
// Built on the caller's thread and then an ordinary document to serialize; keeps no state.
#pragma once
#include <string>
#include <vector>

#include "Ruvel/JSONDocument.h"

class JSONGetDevices : public Ruvel::JSONDocument {
public:
    explicit JSONGetDevices(const std::vector<std::string>& roots);

private:
    void convert(const std::vector<std::string>& roots);
};

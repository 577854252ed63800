// The answer to a chart registration ("register_chart_rsp"): per chart its code and status,
// and "result".
// Built on the caller's thread and then an ordinary document to serialize; keeps no state.
#pragma once

#include "Ruvel/JSONDocument.h"
#include "Drovane/Responses.h"

class JSONRegisterChart : public Ruvel::JSONDocument {
public:
    explicit JSONRegisterChart(const Drovane::Responses::RegisterChart& response);

private:
    void convert(const Drovane::Responses::RegisterChart& response);
};

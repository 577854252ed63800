// The answer to an old-chart deletion ("delete_old_charts_rsp") with its "result".
// Built on the caller's thread and then an ordinary document to serialize; keeps no state.
#pragma once

#include "Ruvel/JSONDocument.h"
#include "Drovane/Responses.h"

class JSONDeleteOldCharts : public Ruvel::JSONDocument {
public:
    explicit JSONDeleteOldCharts(const Drovane::Responses::DeleteOldCharts& response);

private:
    void convert(const Drovane::Responses::DeleteOldCharts& response);
};

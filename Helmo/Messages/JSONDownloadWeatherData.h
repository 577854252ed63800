// The weather answer ("availweather_rsp"): the answer's weather document with "mid" and
// "result" added.
// Built on the caller's thread and then an ordinary document to serialize; keeps no state.
#pragma once

#include "Ruvel/JSONDocument.h"
#include "Drovane/Responses.h"

class JSONDownloadWeatherData : public Ruvel::JSONDocument {
public:
    explicit JSONDownloadWeatherData(const Drovane::Responses::DownloadWeatherData& response);

private:
    void convert(const Drovane::Responses::DownloadWeatherData& response);
};

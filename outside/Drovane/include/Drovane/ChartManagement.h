// What the core library can ask of a card plug-in's listener: remove installed charts and
// the weather cache. Implemented by the plug-in (its listeners' second base).
#pragma once
#include "Drovane/Api.h"
#include <list>

#include "Drovane/ProductIdentifier.h"

namespace Drovane {

class DROVANE_API ChartManagement {
public:
    virtual ~ChartManagement();
    virtual void removeAll() = 0;
    virtual void removeExpiredCharts() = 0;
    virtual void removeCharts(std::list<ProductIdentifier>& identifiers) = 0;
    virtual void removeAllCharts() = 0;
};

}  // namespace Drovane

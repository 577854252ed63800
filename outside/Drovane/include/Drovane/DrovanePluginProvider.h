// Base of the card plug-in's providers. The plug-in's export hands one provider per card
// operation to pluma::Host::add; the core library then calls create once on each to get
// the operation's plug-in object. getVersion and plugType have their defaults here (1 and
// "DrovanePlugin"); a plug-in may override them in its provider classes.
#pragma once
#include "Drovane/Api.h"
#include <string>

#include "pluma/Provider.h"

namespace Kavel {
class PriorityEventManager;
}

namespace Drovane {

class Drovane;
class DrovanePlugin;

class DROVANE_API DrovanePluginProvider : public pluma::Provider {
public:
    static const char* const PLUG_TYPE;       // "DrovanePlugin"
    static const unsigned int INTERFACE_VERSION = 1;

    unsigned int getVersion() const override;
    std::string plugType() const override;

    // Builds the operation's plug-in object. host is the hub; a and b are the managers to
    // use (null: the plug-in makes its own). The caller keeps the object for the process.
    virtual DrovanePlugin* create(Drovane* host, Kavel::PriorityEventManager* a,
                                  Kavel::PriorityEventManager* b) = 0;
};

}  // namespace Drovane

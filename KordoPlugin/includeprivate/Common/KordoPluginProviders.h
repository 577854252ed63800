// The nine providers and plug-in objects, one per card operation, in the order the export
// registers them. A provider's create builds the operation's plug-in object with its two
// priority event managers (the given ones or new ones), its listener posting to manager a,
// and, for checksum, verify, erase and write, names manager a to the core library for the
// operation's Init and Progress tags. Providers are owned by the pluma host; plug-in
// objects, managers and listeners live as long as the process.
#pragma once
#include "Drovane/DrovanePlugin.h"
#include "Drovane/DrovanePluginProvider.h"

namespace Drovane {

#define KORDO_PROVIDER(Op)                                                              \
    class Kordo##Op##PluginProvider : public DrovanePluginProvider {                    \
    public:                                                                             \
        DrovanePlugin* create(Drovane* host, Kavel::PriorityEventManager* a,            \
                              Kavel::PriorityEventManager* b) override;                 \
    };
KORDO_PROVIDER(CancelOperation)
KORDO_PROVIDER(EnumerateDevices)
KORDO_PROVIDER(CardInfo)
KORDO_PROVIDER(ReadFilesFromCard)
KORDO_PROVIDER(CheckAvailableMaps)
KORDO_PROVIDER(ChecksumCard)
KORDO_PROVIDER(VerifyCard)
KORDO_PROVIDER(EraseCard)
KORDO_PROVIDER(WriteCard)
#undef KORDO_PROVIDER

}  // namespace Drovane

// Every response of the core library, generated from MessageTable.def (see there how to
// add one). A response carries the identifier of the request it answers and is delivered
// to the listeners bound to its tag (Drovane::addListener).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "Drovane/DeviceInfo.h"
#include "Drovane/Error.h"
#include "Drovane/FileInformation.h"
#include "Drovane/FileLists.h"
#include "Drovane/MapStatusProductInfo.h"
#include "Drovane/MapsChecked.h"
#include "Drovane/MessageMacros.h"
#include "Drovane/ProductIdentifier.h"
#include "Drovane/Response.h"
#include "Drovane/StoreRecords.h"
#include "Drovane/VoucherInfo.h"
#include "Kavel/EventIdentifier.h"

namespace Drovane {
namespace Responses {

#define DROVANE_BASE_PARAMS_Response
#define DROVANE_BASE_ARGS_Response
#define DROVANE_BASE_PARAMS_KordoResponse , const std::string& operationCode = std::string()
#define DROVANE_BASE_ARGS_KordoResponse , operationCode

#define DROVANE_RESPONSE(Name, Base, Fields, ...)                                           \
    class DROVANE_API Name : public Base {                                                  \
    public:                                                                                 \
        explicit Name(const Kavel::EventIdentifier& id DROVANE_BASE_PARAMS_##Base           \
                          DROVANE_PARAM_FIELDS(Fields),                                     \
                      const Error& error = Error())                                         \
            : Base(Kavel::Event::LastingType{getTag()}, id DROVANE_BASE_ARGS_##Base, error) { \
            DROVANE_INIT_FIELDS(Fields)                                                     \
        }                                                                                   \
        static const std::string& getTag();                                                 \
        Name* clone() const override { return new Name(*this); }                            \
        void writeFields(JournalWriter& out) const override;                                \
        void readFields(const FieldSource& in) override;                                    \
        DROVANE_DECLARE_FIELDS(Fields)                                                      \
    public:                                                                                 \
        __VA_ARGS__                                                                         \
    };
#include "Drovane/MessageTable.def"
#undef DROVANE_RESPONSE

// A new response of the kind named by tag, with identifier id and default fields; null
// when no response has that tag. The caller owns it.
DROVANE_API Response* create(const std::string& tag, const Kavel::EventIdentifier& id);
// True when some response has that tag (asks the same table, builds nothing).
DROVANE_API bool isTag(const std::string& tag);

}  // namespace Responses
}  // namespace Drovane

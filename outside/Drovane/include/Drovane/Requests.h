// Every request of the core library, generated from MessageTable.def (see there how to add
// one). A request is built on the caller's stack, filled with its setters and handed to
// Drovane::submit, which copies it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "Drovane/DrovaneSettings.h"
#include "Drovane/Error.h"
#include "Drovane/FileLists.h"
#include "Drovane/Maps2Check.h"
#include "Drovane/MessageMacros.h"
#include "Drovane/ProductIdentifier.h"
#include "Drovane/Request.h"
#include "Drovane/Signature.h"
#include "Drovane/StringList.h"
#include "Drovane/VoucherInfo.h"
#include "Kavel/EventIdentifier.h"

namespace Drovane {
namespace Requests {

#define DROVANE_REQUEST(Name, Base, Fields, ...)                                            \
    class DROVANE_API Name : public Base {                                                  \
    public:                                                                                 \
        explicit Name(const Kavel::EventIdentifier& id = Kavel::EventIdentifier())          \
            : Base(getTag(), id) {}                                                         \
        static const std::string& getTag();                                                 \
        Name* clone() const override { return new Name(*this); }                            \
        void writeFields(JournalWriter& out) const override;                                \
        DROVANE_DECLARE_FIELDS(Fields)                                                      \
    public:                                                                                 \
        __VA_ARGS__                                                                         \
    };
#include "Drovane/MessageTable.def"
#undef DROVANE_REQUEST

}  // namespace Requests
}  // namespace Drovane

// The networking library's exceptions.
#pragma once
#include "Gondal/Exception.h"

namespace Tessan {

GONDAL_DECLARE_EXCEPTION(Exception, Gondal::Exception)

namespace Exceptions {
GONDAL_DECLARE_EXCEPTION(ForcedAbortException, Tessan::Exception)
}

}  // namespace Tessan

namespace Ruvel {
namespace Exceptions {
// Thrown by the JSON parser on text that is not JSON.
GONDAL_DECLARE_EXCEPTION(RuvelException, Tessan::Exception)
}
}  // namespace Ruvel

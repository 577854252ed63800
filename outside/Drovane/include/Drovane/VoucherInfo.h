// A voucher as the store sees it: private id, public id, plotter id, expiration date,
// programmed cartridge code, a reserved text, programming date; the answer adds a status.
#pragma once
#include <string>

#include "Drovane/Property.h"

namespace Drovane {

class VoucherInfo {
public:
    VoucherInfo() = default;
    VoucherInfo(std::string privId, std::string pubId, std::string plotterId,
                std::string expirationDate, std::string programmedCartridgeCode,
                std::string reserved, std::string programmingDate)
        : privId_(std::move(privId)),
          pubId_(std::move(pubId)),
          plotterId_(std::move(plotterId)),
          expirationDate_(std::move(expirationDate)),
          programmedCartridgeCode_(std::move(programmedCartridgeCode)),
          reserved_(std::move(reserved)),
          programmingDate_(std::move(programmingDate)) {}

    DROVANE_VALUE(std::string, PrivId, privId)
    DROVANE_VALUE(std::string, PubId, pubId)
    DROVANE_VALUE(std::string, PlotterId, plotterId)
    DROVANE_VALUE(std::string, ExpirationDate, expirationDate)
    DROVANE_VALUE(std::string, ProgrammedCartridgeCode, programmedCartridgeCode)
    DROVANE_VALUE(std::string, Reserved, reserved)
    DROVANE_VALUE(std::string, ProgrammingDate, programmingDate)
    DROVANE_VALUE(std::string, Status, status)
};

}  // namespace Drovane

// The answer to a voucher operation ("voucher_ops_rsp"): the voucher's status and public id,
// and "result".
// Built on the caller's thread and then an ordinary document to serialize; keeps no state.
#pragma once

#include "Ruvel/JSONDocument.h"
#include "Drovane/Responses.h"

class JSONVoucherOps : public Ruvel::JSONDocument {
public:
    explicit JSONVoucherOps(const Drovane::Responses::VoucherOps& response);

private:
    void convert(const Drovane::Responses::VoucherOps& response);
};

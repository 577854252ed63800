// The Init answers of write, verify, checksum and erase (see CardInitListener_T).
// Created and registered by Root; run on the core library's delivery thread.
#pragma once
#include "Drovane/Responses.h"
#include "ResponseListeners/CardResponseListeners_T.h"

namespace ResponseListeners {

class ProgramInit : public CardInitListener_T<Drovane::Responses::WriteCardInit> {
public:
    ProgramInit() : CardInitListener_T("ProgramInit", "ProgramInitResponse", true) {}
};

class VerifyCardInit : public CardInitListener_T<Drovane::Responses::VerifyCardInit> {
public:
    VerifyCardInit() : CardInitListener_T("VerifyCardInit", "VerifyCardInitResponse", true) {}
};

class ChecksumCardInit : public CardInitListener_T<Drovane::Responses::ChecksumCardInit> {
public:
    ChecksumCardInit()
        : CardInitListener_T("ChecksumCardInit", "ChecksumCardInitResponse", false) {}
};

// The erase page always shows "erasing", whatever word the answer carries.
class EraseCardInit : public CardInitListener_T<Drovane::Responses::EraseCardInit> {
public:
    EraseCardInit()
        : CardInitListener_T("EraseCardInit", "EraseCardInitResponse", true, "erasing") {}
};

}  // namespace ResponseListeners

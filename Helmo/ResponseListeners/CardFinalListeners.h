// The final answers of write, erase, verify and checksum (see CardFinalListener_T):
// whether each updates the error state, reports the end to the core library, and which
// Init word shows that the progress page is already up.
// Created and registered by Root; run on the core library's delivery thread.
#pragma once
#include "Drovane/Responses.h"
#include "ResponseListeners/CardResponseListeners_T.h"

namespace ResponseListeners {

class Program : public CardFinalListener_T<Drovane::Responses::WriteCard> {
public:
    Program() : CardFinalListener_T("ProgramResponse", true, true, "copying") {}
};

class EraseCard : public CardFinalListener_T<Drovane::Responses::EraseCard> {
public:
    EraseCard() : CardFinalListener_T("EraseCardResponse", true, true, "erasing") {}
};

class VerifyCard : public CardFinalListener_T<Drovane::Responses::VerifyCard> {
public:
    VerifyCard() : CardFinalListener_T("VerifyCardResponse", true, false, "checking") {}
};

class ChecksumCard : public CardFinalListener_T<Drovane::Responses::ChecksumCard> {
public:
    ChecksumCard() : CardFinalListener_T("ChecksumCardResponse", false, false, "checking") {}
};

}  // namespace ResponseListeners

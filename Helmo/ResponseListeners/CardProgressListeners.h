// The Progress answers of write, verify, checksum and erase (see CardProgressListener_T).
// Created and registered by Root; run on the core library's delivery thread.
#pragma once
#include "Drovane/Responses.h"
#include "ResponseListeners/CardResponseListeners_T.h"

namespace ResponseListeners {

class ProgramProgress : public CardProgressListener_T<Drovane::Responses::WriteCardProgress> {
public:
    ProgramProgress() : CardProgressListener_T("ProgramProgressResponse", true) {}
};

class VerifyCardProgress
    : public CardProgressListener_T<Drovane::Responses::VerifyCardProgress> {
public:
    VerifyCardProgress() : CardProgressListener_T("VerifyCardProgressResponse", true) {}
};

class ChecksumCardProgress
    : public CardProgressListener_T<Drovane::Responses::ChecksumCardProgress> {
public:
    ChecksumCardProgress() : CardProgressListener_T("ChecksumCardProgressResponse", false) {}
};

class EraseCardProgress : public CardProgressListener_T<Drovane::Responses::EraseCardProgress> {
public:
    EraseCardProgress() : CardProgressListener_T("EraseCardProgressResponse", true) {}
};

}  // namespace ResponseListeners

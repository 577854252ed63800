// The answers of the card queries: card information, available charts, device list and
// read files (see CardQueryListener_T).
// Created and registered by Root; run on the core library's delivery thread.
#pragma once
#include "Drovane/Responses.h"
#include "Messages/JSONCardInfo.h"
#include "Messages/JSONCheckAvailableMaps.h"
#include "Messages/JSONEnumerateDevices.h"
#include "Messages/JSONReadFilesFromCard.h"
#include "ResponseListeners/CardResponseListeners_T.h"

namespace ResponseListeners {

class CardInfo : public CardQueryListener_T<Drovane::Responses::CardInfo, JSONCardInfo> {
public:
    CardInfo() : CardQueryListener_T("CardInfo", "CardInfoResponse") {}
};

class CheckAvailableMaps
    : public CardQueryListener_T<Drovane::Responses::CheckAvailableMaps, JSONCheckAvailableMaps> {
public:
    CheckAvailableMaps()
        : CardQueryListener_T("CheckAvailableMaps", "CheckAvailableMapsResponse") {}
};

class EnumerateDevices
    : public CardQueryListener_T<Drovane::Responses::EnumerateDevices, JSONEnumerateDevices> {
public:
    EnumerateDevices() : CardQueryListener_T("EnumerateDevices", "EnumerateDevicesResponse") {}
};

class ReadFilesFromCard
    : public CardQueryListener_T<Drovane::Responses::ReadFilesFromCard, JSONReadFilesFromCard> {
public:
    ReadFilesFromCard()
        : CardQueryListener_T("ReadFilesFromCard", "ReadFilesFromCardResponse") {}
};

}  // namespace ResponseListeners

// The card-operation response listeners are templates; they are compiled here once.
#include "ResponseListeners/CardFinalListeners.h"
#include "ResponseListeners/CardInitListeners.h"
#include "ResponseListeners/CardProgressListeners.h"
#include "ResponseListeners/CardQueryListeners.h"

namespace ResponseListeners {

// An explicit instantiation compiles every member of the template, so a response class lacking a
// getter that execute calls fails here. Init answers need getStatus and getTotalBytes.
template class CardInitListener_T<Drovane::Responses::WriteCardInit>;
template class CardInitListener_T<Drovane::Responses::VerifyCardInit>;
template class CardInitListener_T<Drovane::Responses::ChecksumCardInit>;
template class CardInitListener_T<Drovane::Responses::EraseCardInit>;
// Progress answers need getBytes and getCurrentItem instead.
template class CardProgressListener_T<Drovane::Responses::WriteCardProgress>;
template class CardProgressListener_T<Drovane::Responses::VerifyCardProgress>;
template class CardProgressListener_T<Drovane::Responses::ChecksumCardProgress>;
template class CardProgressListener_T<Drovane::Responses::EraseCardProgress>;
// Only the response type is fixed here; init words and flags come from the concrete listeners'
// constructors.
template class CardFinalListener_T<Drovane::Responses::WriteCard>;
template class CardFinalListener_T<Drovane::Responses::EraseCard>;
template class CardFinalListener_T<Drovane::Responses::VerifyCard>;
template class CardFinalListener_T<Drovane::Responses::ChecksumCard>;
// Each query pairs a response with the document built from it. The response must derive from
// Drovane::Response, because execute casts the shared base pointer back down to it.
template class CardQueryListener_T<Drovane::Responses::CardInfo, JSONCardInfo>;
template class CardQueryListener_T<Drovane::Responses::CheckAvailableMaps, JSONCheckAvailableMaps>;
template class CardQueryListener_T<Drovane::Responses::EnumerateDevices, JSONEnumerateDevices>;
template class CardQueryListener_T<Drovane::Responses::ReadFilesFromCard, JSONReadFilesFromCard>;

}  // namespace ResponseListeners

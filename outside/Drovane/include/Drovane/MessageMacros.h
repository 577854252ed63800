// Preprocessor machinery that turns the rows of MessageTable.def into classes. A field
// list is a sequence of tuples "(KIND, Type, Name, name)(...)"; each DROVANE_*_FIELDS
// macro walks it with the two-macro ping-pong (A calls B calls A) and ends on *_END.
#pragma once

#include <utility>

#include "Drovane/Property.h"

namespace Drovane {
// Default value of a field type, also of multi-word ones ("unsigned long").
template <typename T>
T defaultOf() {
    return T();
}
}  // namespace Drovane

#define DROVANE_CAT(a, b) DROVANE_CAT_I(a, b)
#define DROVANE_CAT_I(a, b) a##b
// Pastes _END onto the last token of a list that may hold commas.
#define DROVANE_CAT_END(...) DROVANE_CAT_END_I(__VA_ARGS__)
#define DROVANE_CAT_END_I(...) __VA_ARGS__##_END

// Member, getter and setter of each field.
#define DROVANE_DECL_TEXT(T, N, n) DROVANE_VALUE(T, N, n)
#define DROVANE_DECL_SECRET(T, N, n) DROVANE_VALUE(T, N, n)
#define DROVANE_DECL_VALUE(T, N, n) DROVANE_VALUE(T, N, n)
#define DROVANE_DECL_NUMBER(T, N, n) DROVANE_NUMBER(T, N, n)
#define DROVANE_DECL_POINTER(T, N, n) DROVANE_NUMBER(T, N, n)
#define DROVANE_DECL_FLAG(T, N, n) DROVANE_FLAG(N, n)
#define DROVANE_DECL_A(k, T, N, n) DROVANE_DECL_##k(T, N, n) DROVANE_DECL_B
#define DROVANE_DECL_B(k, T, N, n) DROVANE_DECL_##k(T, N, n) DROVANE_DECL_A
#define DROVANE_DECL_A_END
#define DROVANE_DECL_B_END
#define DROVANE_DECLARE_FIELDS(seq) DROVANE_CAT(DROVANE_DECL_A seq, _END)

// Constructor parameters (each defaulted) and their assignments. Taken by value and moved
// in: a caller that hands over a large field (a card's file list) does not copy it.
#define DROVANE_PARAM_A(k, T, N, n) , T n = ::Drovane::defaultOf<T>() DROVANE_PARAM_B
#define DROVANE_PARAM_B(k, T, N, n) , T n = ::Drovane::defaultOf<T>() DROVANE_PARAM_A
#define DROVANE_PARAM_A_END
#define DROVANE_PARAM_B_END
#define DROVANE_PARAM_FIELDS(seq) DROVANE_CAT_END(DROVANE_PARAM_A seq)

#define DROVANE_INIT_A(k, T, N, n) n##_ = std::move(n); DROVANE_INIT_B
#define DROVANE_INIT_B(k, T, N, n) n##_ = std::move(n); DROVANE_INIT_A
#define DROVANE_INIT_A_END
#define DROVANE_INIT_B_END
#define DROVANE_INIT_FIELDS(seq) DROVANE_CAT(DROVANE_INIT_A seq, _END)

// Journal entries: secrets are masked, pointers only say whether they are set.
#define DROVANE_JOURNAL_TEXT(T, N, n) out.add(#n, n##_);
#define DROVANE_JOURNAL_SECRET(T, N, n) out.mask(#n);
#define DROVANE_JOURNAL_VALUE(T, N, n) out.add(#n, n##_);
#define DROVANE_JOURNAL_NUMBER(T, N, n) out.add(#n, n##_);
#define DROVANE_JOURNAL_POINTER(T, N, n) out.add(#n, n##_ != nullptr);
#define DROVANE_JOURNAL_FLAG(T, N, n) out.add(#n, n##_);
#define DROVANE_JOURNAL_A(k, T, N, n) DROVANE_JOURNAL_##k(T, N, n) DROVANE_JOURNAL_B
#define DROVANE_JOURNAL_B(k, T, N, n) DROVANE_JOURNAL_##k(T, N, n) DROVANE_JOURNAL_A
#define DROVANE_JOURNAL_A_END
#define DROVANE_JOURNAL_B_END
#define DROVANE_JOURNAL_FIELDS(seq) DROVANE_CAT(DROVANE_JOURNAL_A seq, _END)

// Reading fields from JSON: pointers are never read.
#define DROVANE_READ_TEXT(T, N, n) in.read(#n, n##_);
#define DROVANE_READ_SECRET(T, N, n) in.read(#n, n##_);
#define DROVANE_READ_VALUE(T, N, n) in.read(#n, n##_);
#define DROVANE_READ_NUMBER(T, N, n) in.read(#n, n##_);
#define DROVANE_READ_POINTER(T, N, n)
#define DROVANE_READ_FLAG(T, N, n) in.read(#n, n##_);
#define DROVANE_READ_A(k, T, N, n) DROVANE_READ_##k(T, N, n) DROVANE_READ_B
#define DROVANE_READ_B(k, T, N, n) DROVANE_READ_##k(T, N, n) DROVANE_READ_A
#define DROVANE_READ_A_END
#define DROVANE_READ_B_END
#define DROVANE_READ_FIELDS(seq) DROVANE_CAT(DROVANE_READ_A seq, _END)

// Extras pasted into single classes by the table.
#define DROVANE_CARD_DEVICE(device, slot)                         \
    std::string getDeviceName() const override { return device; }     \
    std::string getSlotName() const override { return slot; }

// The file list of a card request, under one name for the handlers of every operation.
#define DROVANE_FILE_LIST(List, member)                           \
    using FileList = List;                                        \
    const FileList& getFileList() const { return member; }
// A card request whose file list also names its device and slot.
#define DROVANE_CARD_FILES(List, member)                          \
    DROVANE_CARD_DEVICE(member.getDevice(), member.getSlot())     \
    DROVANE_FILE_LIST(List, member)

#define DROVANE_SIGNATURE_SETTER                                  \
    void setSignature(const Signature& signature) {               \
        setUsername(signature.getUsername());                     \
        setPassword(signature.getPassword());                     \
        setToken(signature.getToken());                           \
    }

// The product code ("code name") and delivery of the answer's product identifier.
#define DROVANE_PRODUCT_HELPERS                                                                 \
    const std::string& getCodeName() const { return productIdentifier_.getProductCode(); }      \
    const std::string& getDelivery() const { return productIdentifier_.getDelivery(); }         \
    const std::string& getDeliveryType() const { return productIdentifier_.getDelivery(); }

#define DROVANE_PRODUCT_LIST                                                                    \
    using ProductInfo = MapStatusProductInfo;                                                   \
    std::size_t getProductCount() const { return products_.size(); }                            \
    const ProductInfo& getProduct(std::size_t index) const { return products_.at(index); }      \
    void addProduct(const ProductInfo& product) { products_.push_back(product); }

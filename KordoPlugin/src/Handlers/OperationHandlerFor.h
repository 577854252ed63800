// What one card operation adds to its device kind's handler base (Base: the card reader's
// or the programmer's): the request it takes in prepare, the file list it copies from it,
// the final response it ends with, the stop rule and the total size of its list. A handler
// derives OperationHandlerFor<itself, Base, Request, Final> and keeps only its own work.
//
// The handler declares static constexpr const char* CLASS_NAME (its class name, the middle
// of its log tags) and may declare, hiding the defaults here (private, with this template
// a friend):
//   void take(const Request&)                 what else it takes from the request
//   std::tuple<...> finalFields(const Drovane::Error&)
//                                             the final response's fields between the
//                                             operation id and the error (none by default)
// Owned by its device like every handler; the body runs on the handler's thread.
#pragma once
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>

#include "Drovane/Error.h"
#include "Common/KordoPluginFileUtils.h"
#include "Handlers/OperationHandler.h"

namespace KordoPlugin {

// How a cancel meets a running operation.
enum class StopRule {
    CUT_SHORT,      // the body ends at its next stop check
    AFTER_THE_RUN,  // the cancel waits for the final response, then answers
};

namespace detail {

// The file list a request carries (its FileList), or void.
template <class Request, class = void>
struct FileListOf {
    using type = void;
};
template <class Request>
struct FileListOf<Request, std::void_t<typename Request::FileList>> {
    using type = typename Request::FileList;
};

// Holds the handler's copy of the request's list; nothing for a request without one.
template <class Files>
class FileListCopy {
protected:
    Files files_;  // the request's list, copied in prepare; the body may rewrite its paths
};
template <>
class FileListCopy<void> {};

}  // namespace detail

template <class Derived, class Base, class Request, class Final,
          StopRule Stop = StopRule::CUT_SHORT>
class OperationHandlerFor
    : public Base,
      public detail::FileListCopy<typename detail::FileListOf<Request>::type> {
public:
    explicit OperationHandlerFor(Device* device) : Base(device, Derived::CLASS_NAME) {}

    // request: a Request; copies its list and what take() wants.
    void prepare(Kavel::Event& event,
                 Drovane::EventListeners::RequestListener* listener) override {
        auto& request = dynamic_cast<Request&>(event);
        this->takeRequest(request, listener);
        if constexpr (HAS_FILES) this->files_ = request.getFileList();
        derived().take(request);
    }

    // CUT_SHORT: the shared stop flag. AFTER_THE_RUN: waits until a running operation has
    // posted its final response, then posts CancelOperation.
    void stop() override {
        if constexpr (Stop == StopRule::CUT_SHORT) {
            Base::stop();
        } else {
            this->stopAfterTheRun();
        }
    }

protected:
    static constexpr bool HAS_FILES =
        !std::is_void<typename detail::FileListOf<Request>::type>::value;

    void take(const Request&) {}
    std::tuple<> finalFields(const Drovane::Error&) { return {}; }

    bool clearStopOnStart() const override { return Stop == StopRule::CUT_SHORT; }

    void postFinal(const Drovane::Error& error) override {
        std::apply(
            [this, &error](auto&&... fields) {
                this->post(new Final(this->eventId(), this->operationId(),
                                     std::forward<decltype(fields)>(fields)..., error));
            },
            derived().finalFields(error));
    }

    // The sum of sizeOf(file) over the list's files, in list order.
    template <class SizeOf>
    std::uint64_t totalSize(SizeOf sizeOf) const {
        std::uint64_t total = 0;
        for (const auto& file : this->files_.getFiles()) total += sizeOf(file);
        return total;
    }
    // The size of the list's sources on this computer (a write or a verify).
    std::uint64_t totalSourceSize() const {
        return totalSize(
            [](const auto& file) { return fileSizeOf(HOST_ROOT, file.getSourcePath()); });
    }

private:
    Derived& derived() { return static_cast<Derived&>(*this); }
};

}  // namespace KordoPlugin

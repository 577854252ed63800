// The listeners Root binds at start, one row each, in the order they are bound: which
// listener, how it is made, and what it is bound to. Read once by Root::registerListeners
// on the start thread.
#pragma once
#include <string>
#include <vector>

class BaseEventListener;
namespace ProductManagement {
class ResponseBarrier;
}

namespace CommandTable {

// What a row's types are.
enum class Binding {
    Request,   // event types on the application's event manager (commands, client messages)
    Response,  // the core library's response tags
    Context,   // none: its request listener binds it to single requests
};

// Whether the listener is entered in the listener registry under its name.
enum class Registry { Entered, Outside };

// What a row's listener may be built from: the listener of the row before it, and the
// barrier of the first row.
struct Wiring {
    BaseEventListener* previous = nullptr;
    ProductManagement::ResponseBarrier* barrier = nullptr;
};

struct Row {
    BaseEventListener* (*create)(Wiring& wiring);  // a new listener, owned by the caller
    Binding binding;
    std::vector<std::string> types;
    Registry registry = Registry::Entered;
};

std::vector<Row> rows();

}  // namespace CommandTable

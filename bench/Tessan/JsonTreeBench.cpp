// The memory and time of reading outside JSON, shape by shape: for documents of one shape
// (lists of numbers, records, pairs, empty values, deep lists, objects of many keys) of a
// given length, whether parseJson accepts them, what they count per byte of text, and the
// heap the tree takes while built, once built, and while freed, in times the text; beside
// the JSON library's own reader on the same text (its tree and its time). Single-threaded.
// Run: build/bin/JsonTreeBench [bytes] (16 MiB by default, the largest body the servers take).
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "Ruvel/JsonText.h"

namespace {

// The heap taken through operator new (every block with malloc's own word), while counting.
size_t taken = 0;
size_t peak = 0;
bool counting = false;

size_t blockOf(void* p) { return malloc_usable_size(p) + sizeof(size_t); }

}  // namespace

void* operator new(size_t size) {
    void* p = std::malloc(size ? size : 1);
    if (p == nullptr) throw std::bad_alloc();
    if (counting) {
        taken += blockOf(p);
        if (taken > peak) peak = taken;
    }
    return p;
}
namespace {
void release(void* p) noexcept {
    if (p != nullptr && counting) taken -= blockOf(p);
    std::free(p);
}
}  // namespace
void operator delete(void* p) noexcept { release(p); }
void operator delete(void* p, size_t) noexcept { release(p); }

namespace {

// Copies of element in a list (or an object's members, with open '{'), as many as fit.
std::string listOf(const std::string& element, size_t size, char open = '[', char close = ']') {
    std::string text(1, open);
    while (text.size() + element.size() + 2 <= size) text += element + ",";
    text.back() = close;
    return text;
}

// Numbered elements made by make(i), as many as fit.
std::string numbered(const std::function<std::string(size_t)>& make, size_t size, char open = '[',
                     char close = ']') {
    std::string text(1, open);
    for (size_t i = 0;; ++i) {
        const std::string element = make(i);
        if (text.size() + element.size() + 2 > size) break;
        text += element + ",";
    }
    text.back() = close;
    return text;
}

std::string chain(size_t depth) {
    std::string text;
    for (size_t i = 0; i < depth; ++i) text += "{\"a\":";
    return text + "1" + std::string(depth, '}');
}

// What a text counts against its allowance (as parseJson counts it), per byte.
struct Counter {
    size_t counted = 0;
    bool value() { counted += Ruvel::JSON_VALUE_COUNT; return true; }
    bool block() { counted += Ruvel::JSON_VALUE_COUNT + Ruvel::JSON_BLOCK_COUNT; return true; }
    bool null() { return value(); }
    bool boolean(bool) { return value(); }
    bool number_integer(Ruvel::Json::number_integer_t) { return value(); }
    bool number_unsigned(Ruvel::Json::number_unsigned_t) { return value(); }
    bool number_float(Ruvel::Json::number_float_t, const std::string&) { return value(); }
    bool string(std::string&) { return block(); }
    bool binary(Ruvel::Json::binary_t&) { return block(); }
    bool start_object(std::size_t) { return block(); }
    bool start_array(std::size_t) { return block(); }
    bool key(std::string&) { counted += Ruvel::JSON_KEY_COUNT; return true; }
    bool end_object() { return true; }
    bool end_array() { return true; }
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception&) { return false; }
};

double countsPerByte(const std::string& text) {
    Counter counter;
    Ruvel::Json::sax_parse(text, &counter);
    return static_cast<double>(counter.counted) / static_cast<double>(text.size());
}

struct Figures {
    bool accepted = false;
    size_t held = 0, building = 0, freeing = 0;
    double seconds = 0;
};

template <class Parse>
Figures measure(const std::string& text, Parse parse) {
    Figures f;
    taken = peak = 0;
    counting = true;
    const auto start = std::chrono::steady_clock::now();
    {
        Ruvel::Json tree = parse(text);
        f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        f.accepted = !tree.is_discarded();
        f.held = taken;
        f.building = peak;
    }
    f.freeing = peak;
    counting = false;
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    const size_t size = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : size_t(16) << 20;
    struct Shape {
        const char* name;
        std::string text;
        bool libraryToo;  // the library's reader takes minutes for objects of many keys
    };
    const std::string deep = std::string(255, '[') + std::string(255, ']');
    const std::vector<Shape> shapes = {
        {"[0,0,...]", listOf("0", size), true},
        {"[137,80,...] bytes", listOf("137", size), true},
        {"[\"GB500123\",...]", listOf("\"GB500123\"", size), true},
        {"[{\"code\":\"GB500123\"},...]", listOf("{\"code\":\"GB500123\"}", size), true},
        {"[{\"a\":1},...]", listOf("{\"a\":1}", size), true},
        {"[{\"a\":\"\"},...]", listOf("{\"a\":\"\"}", size), true},
        {"[{\"x\":1,\"y\":2},...]", listOf("{\"x\":1,\"y\":2}", size), true},
        {"[[1,2],...]", listOf("[1,2]", size), true},
        {"[{\"a\":{\"a\":...}}] 255 deep", listOf(chain(255), size), true},
        {"{\"GB500123\":\"2026-12-17\",...}",
         numbered([](size_t i) { return "\"GB" + std::to_string(500000 + i) + "\":\"2026-12-17\""; },
                  size, '{', '}'),
         false},
        {"{\"0\":0,\"1\":0,...}",
         numbered([](size_t i) { return "\"" + std::to_string(i) + "\":0"; }, size, '{', '}'), false},
        {"{\"a\":1,\"a\":1,...}", listOf("\"a\":1", size, '{', '}'), true},
        {"[[1],...]", listOf("[1]", size), true},
        {"[{},...]", listOf("{}", size), true},
        {"[\"\",...]", listOf("\"\"", size), true},
        {"[{\"\":{}},...]", listOf("{\"\":{}}", size), true},
        {"[[[[...]]]],... 255 deep", listOf(deep, size), true},
    };
    std::printf("%zu bytes of text; heap in times the text\n", size);
    std::printf("| shape | parseJson | counts per byte | building | built | freeing | library's reader: built | time / library's |\n");
    std::printf("|---|---|---|---|---|---|---|---|\n");
    for (const Shape& shape : shapes) {
        const double length = static_cast<double>(shape.text.size());
        Figures ours = measure(shape.text, [](const std::string& t) {
            return Ruvel::parseJsonOrDiscarded(t);
        });
        // Each reader's time from its second run, on memory the first has touched.
        Figures library;
        if (shape.libraryToo) {
            auto libraryParse = [](const std::string& t) { return Ruvel::Json::parse(t); };
            measure(shape.text, libraryParse);
            library = measure(shape.text, libraryParse);
            ours.seconds = measure(shape.text, [](const std::string& t) {
                               return Ruvel::parseJsonOrDiscarded(t);
                           }).seconds;
        }
        std::printf("| %s | %s | %.2f | %.1fx | %.1fx | %.1fx | ", shape.name,
                    ours.accepted ? "read" : "refused", countsPerByte(shape.text),
                    ours.building / length, ours.held / length,
                    ours.freeing / length);
        if (shape.libraryToo) {
            std::printf("%.1fx | %.2f |\n", library.held / length, ours.seconds / library.seconds);
        } else {
            std::printf("- | - |\n");
        }
    }
}

/*
 * Gives tolerant access to a JSON tree and moves whole documents between memory, text and files. A
 * TaggedValue points at a node inside the tree instead of copying it, so writes through it change
 * the document. When a lookup fails it yields a handle without a node, whose reads give defaults
 * and whose writes do nothing, so lookups can be chained without checks. JSONDocument holds the
 * root: load() goes through parse(), and save() writes what serialize() returns.
 */
#include "Ruvel/JSONDocument.h"

#include "Ruvel/JsonText.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace Ruvel {

// Creates what is missing: a null node turns into an object and an unknown key gets a null member,
// so setting ["a"]["b"] on a null node builds both levels. Use get() to look without changing the
// tree. A node of another type is left alone and gives an empty handle.
TaggedValue TaggedValue::operator[](const std::string& key) {
    if (!value_) return TaggedValue();
    if (value_->is_null()) *value_ = Json::object();
    if (!value_->is_object()) return TaggedValue();
    return TaggedValue(&(*value_)[key]);
}

TaggedValue TaggedValue::get(const std::string& key) const {
    if (!value_ || !value_->is_object()) return TaggedValue();
    auto it = value_->find(key);
    if (it == value_->end()) return TaggedValue();
    return TaggedValue(&*it);
}

// True also for a member whose value is null, which isNull() alone cannot tell from a missing one.
bool TaggedValue::has(const std::string& key) const { return get(key).raw() != nullptr; }

TaggedValue TaggedValue::element(size_t index) const {
    if (!value_ || !value_->is_array() || index >= value_->size()) return TaggedValue();
    return TaggedValue(&(*value_)[index]);
}

size_t TaggedValue::size() const {
    if (!value_ || !(value_->is_array() || value_->is_object())) return 0;
    return value_->size();
}

bool TaggedValue::isNull() const { return !value_ || value_->is_null(); }
bool TaggedValue::isString() const { return value_ && value_->is_string(); }
bool TaggedValue::isObject() const { return value_ && value_->is_object(); }
bool TaggedValue::isArray() const { return value_ && value_->is_array(); }

// Strings come back without quotes, numbers as their JSON text; null, arrays and objects give an
// empty string.
std::string TaggedValue::asString() const {
    if (!value_) return std::string();
    if (value_->is_string()) return value_->get<std::string>();
    if (value_->is_boolean()) return value_->get<bool>() ? "true" : "false";
    if (value_->is_number_integer() || value_->is_number_unsigned() || value_->is_number_float())
        return value_->dump();
    return std::string();
}

// Never reports a failed conversion: a float loses its fraction (2.9 gives 2), a string counts up
// to its first non-digit ("12ab" gives 12, "abc" gives 0).
int64_t TaggedValue::asInt64() const {
    if (!value_) return 0;
    if (value_->is_number_integer()) return value_->get<int64_t>();
    if (value_->is_number_unsigned()) return static_cast<int64_t>(value_->get<uint64_t>());
    if (value_->is_number_float()) return static_cast<int64_t>(value_->get<double>());
    if (value_->is_boolean()) return value_->get<bool>() ? 1 : 0;
    if (value_->is_string()) return std::strtoll(value_->get_ref<const std::string&>().c_str(), nullptr, 10);
    return 0;
}

int TaggedValue::asInt() const { return static_cast<int>(asInt64()); }

bool TaggedValue::asBool() const {
    if (!value_) return false;
    if (value_->is_boolean()) return value_->get<bool>();
    if (value_->is_string()) {
        const auto& s = value_->get_ref<const std::string&>();
        return s == "true" || s == "1";
    }
    // Goes through the integer value, so 0.5 counts as false.
    if (value_->is_number()) return asInt64() != 0;
    return false;
}

TaggedValue& TaggedValue::operator=(const std::string& text) {
    if (value_) *value_ = text;
    return *this;
}

void TaggedValue::setInt(int64_t value) {
    if (value_) *value_ = value;
}

void TaggedValue::setBool(bool value) {
    if (value_) *value_ = value;
}

// The new element is null until it is filled through the returned handle. Growing the array can
// move its elements, so handles taken to them earlier must not be used afterwards.
TaggedValue TaggedValue::append() {
    if (!value_) return TaggedValue();
    if (value_->is_null()) *value_ = Json::array();
    if (!value_->is_array()) return TaggedValue();
    value_->push_back(Json());
    return TaggedValue(&value_->back());
}

void TaggedValue::erase(const std::string& key) {
    if (value_ && value_->is_object()) value_->erase(key);
}

// Starts as an empty object, so an untouched document serializes as {} and not as null.
JSONDocument::JSONDocument() : root_(Json::object()) {}
JSONDocument::~JSONDocument() = default;

void JSONDocument::load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Tessan::Exception("Cannot open file " + path, __FILE__, __func__, __LINE__);
    std::stringstream buffer;
    buffer << in.rdbuf();
    std::string text = buffer.str();
    try {
        // root_ is assigned only once the text has parsed, so a failed load keeps the former
        // content.
        parse(text.size(), text.data());
    } catch (const Exceptions::RuvelException& e) {
        throw Tessan::Exception("Cannot parse file " + path + ": " + e.getMessage(), __FILE__,
                                __func__, __LINE__);
    }
}

// Writes a temporary file next to the target and renames it over the target, so a reader finds
// either the old content or the new, not a half-written file.
void JSONDocument::save(const std::string& path, unsigned mode) const {
    const std::string text = serialize();
    const std::string tmp = path + ".tmp";
    // The umask narrows the mode given here, and a leftover temporary file keeps its old one; the
    // fchmod below sets the exact mode in both cases.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        throw Tessan::Exception("Cannot write file " + path + ": " + std::strerror(errno), __FILE__,
                                __func__, __LINE__);
    ::fchmod(fd, mode);
    size_t done = 0;
    bool ok = true;
    // write() may take only part of the text, so the loop goes on from the first byte not yet
    // written.
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // The data must reach the disk before the rename, or a crash could leave the final name on
    // incomplete content.
    ok = ok && ::fsync(fd) == 0;
    // close() stands first so that the descriptor is released even after an earlier failure.
    ok = (::close(fd) == 0) && ok;
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        // Kept before unlink() can overwrite it.
        int err = errno;
        ::unlink(tmp.c_str());
        throw Tessan::Exception("Cannot write file " + path + ": " + std::strerror(err), __FILE__,
                                __func__, __LINE__);
    }
    // Make the rename itself durable.
    std::string dir = path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/'));
    // A file directly under the root, such as "/a.json", leaves an empty directory part.
    if (dir.empty()) dir = "/";
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A failure here is not reported: the new file is already in place under its name.
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

// Bytes that are not valid UTF-8 are replaced in the output; the library's default handler would
// throw on them.
std::string JSONDocument::serialize() const {
    // Appended in place: a large answer is not copied once more for its last byte.
    std::string text = root_.dump(-1, ' ', false, Json::error_handler_t::replace);
    text += '\n';
    return text;
}

void JSONDocument::parse(size_t length, const char* text) { root_ = parseJson(text, length); }

}  // namespace Ruvel

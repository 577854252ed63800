/*
 * Turns text, from environment variables or lines on a control socket, into simulated programmers
 * plugged into a simulated bus, and keeps track of which one sits on which link number.
 * Descriptions are cut into entries, options and card fields, built into a SimProgrammer, and
 * plugged through the PnP manager; socket commands reach the same plug and unplug calls or change
 * a programmer already present. Parse errors travel as exceptions: a description entry that throws
 * is skipped, a command that throws is answered with an error line. Two maps keyed by link number,
 * one of PnP ids and one of programmers, gain and lose their entries together while the machine
 * runs.
 */
#include "usbsim/KordoUsbSim.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>

#include "usbsim/ScriptedDevice.h"
#include "usbsim/SimControl.h"

namespace usbsim {

namespace {

// Empty pieces are dropped, so a field cannot be left blank to get its default: "nor:4194304::0"
// yields three fields and the 0 is read as the chip id.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string piece;
    std::istringstream in(text);
    while (std::getline(in, piece, separator))
        if (!piece.empty()) parts.push_back(piece);
    return parts;
}

// The whole text must be a number: "12x" stops at the x with used = 2 and throws, as does text
// with no digits, which std::stoul itself refuses.
uint32_t number(const std::string& text, int base = 10) {
    size_t used = 0;
    const unsigned long value = std::stoul(text, &used, base);
    if (used != text.size()) throw std::invalid_argument(text);
    return static_cast<uint32_t>(value);
}

// Builds a card from colon-separated fields, missing trailing ones taking defaults. Sizes and
// block numbers are decimal, chip and extended ids hexadecimal.
std::shared_ptr<SimCartridge> cartridgeOf(const std::string& text) {
    std::vector<std::string> f = split(text, ':');
    if (f.empty()) throw std::invalid_argument(text);
    if (f[0] == "nor") {
        const uint32_t size = f.size() > 1 ? number(f[1]) : 4194304;
        const uint16_t chip = static_cast<uint16_t>(f.size() > 2 ? number(f[2], 16) : 0x89A2);
        const uint16_t ext = static_cast<uint16_t>(f.size() > 3 ? number(f[3], 16) : 0);
        const uint32_t size1 = f.size() > 4 ? number(f[4]) : 0;
        // A second bank takes the first bank's ids unless told otherwise:
        // "nor:4194304:89A2:0:4194304" gives two equal banks, both with chip 89A2.
        const uint16_t chip1 = static_cast<uint16_t>(f.size() > 5 ? number(f[5], 16) : chip);
        const uint16_t ext1 = static_cast<uint16_t>(f.size() > 6 ? number(f[6], 16) : ext);
        // The sum is taken in 64 bits because two large 32-bit sizes could wrap round and pass the
        // limit.
        if (size == 0 || static_cast<uint64_t>(size) + size1 > 0x80000000ull)
            throw std::invalid_argument(text);
        return SimCartridge::nor(size, chip, ext, size1, size1 ? chip1 : 0, size1 ? ext1 : 0);
    }
    if (f[0] == "nand") {
        const uint32_t size = f.size() > 1 ? number(f[1]) : 67108864;
        const uint32_t block = f.size() > 2 ? number(f[2]) : 131072;
        const uint32_t page = f.size() > 3 ? number(f[3]) : 2048;
        std::vector<uint32_t> bad;
        // Bad blocks are joined with "+" because ":", "," and ";" already separate the outer
        // levels: "5+9" marks blocks 5 and 9.
        if (f.size() > 4)
            for (const std::string& b : split(f[4], '+')) bad.push_back(number(b));
        if (block == 0 || page == 0 || size < block) throw std::invalid_argument(text);
        auto card = SimCartridge::nand(size, block, page, bad);
        // The first data block is the first good one after block 0, which holds the table. With
        // blocks 1 and 2 bad it is 3, and the table lists only bad blocks beyond it.
        uint32_t first = 1;
        while (card->isBadBlock(first)) ++first;
        card->writeFactoryTable(first);
        return card;
    }
    throw std::invalid_argument(text);
}

}  // namespace

ProgrammerMachine::ProgrammerMachine(kwdm::PDRIVER_INITIALIZE driverEntry)
    : bus_(std::make_unique<SimBus>()), pnp_(std::make_unique<SimPnpManager>(*bus_)) {
    pnp_->loadDriver(driverEntry);
}

// Devices go first, while manager and bus both exist. The manager must go before the bus, since it
// holds a reference to it and its own destructor still removes devices and unloads the driver.
ProgrammerMachine::~ProgrammerMachine() {
    for (auto& entry : pnpIds_) pnp_->remove(entry.second);
    pnpIds_.clear();
    pnp_.reset();
    bus_.reset();
}

// Takes links 0 to 7 and returns false when the link is out of range, already used, or the device
// cannot be added or started. Nothing is recorded until the start has succeeded.
bool ProgrammerMachine::plug(int instance, std::shared_ptr<SimProgrammer> programmer) {
    if (instance < 0 || instance > 7 || pnpIds_.count(instance)) return false;
    // The driver gives each new device the lowest free link number: fill the free numbers
    // below the one asked for with stand-in devices while it plugs, then take them out.
    std::vector<int> fillers;
    for (int n = 0; n < instance; ++n) {
        if (pnpIds_.count(n)) continue;
        SimPnpManager::Plugged p = pnp_->plug(std::make_shared<ScriptedDevice>());
        if (p.id >= 0) fillers.push_back(p.id);
    }
    SimPnpManager::Plugged p = pnp_->plug(programmer);
    for (int id : fillers) pnp_->remove(id);
    if (p.id < 0) return false;
    // A device that was added but did not start still has a stack and a PDO, which only remove()
    // takes down; one whose AddDevice failed has no id to remove.
    if (p.startStatus != kwdm::STATUS_SUCCESS) {
        pnp_->remove(p.id);
        return false;
    }
    pnpIds_[instance] = p.id;
    programmers_[instance] = std::move(programmer);
    return true;
}

void ProgrammerMachine::unplug(int instance) {
    auto it = pnpIds_.find(instance);
    if (it == pnpIds_.end()) return;
    // Surprise removal tells the driver the device has already gone; the remove request must still
    // follow to tear the stack down and delete the PDO.
    pnp_->surpriseRemove(it->second);
    pnp_->remove(it->second);
    pnpIds_.erase(it);
    programmers_.erase(instance);
}

std::shared_ptr<SimProgrammer> ProgrammerMachine::programmer(int instance) const {
    auto it = programmers_.find(instance);
    return it == programmers_.end() ? nullptr : it->second;
}

// Reads entries such as "0:part=947,tqc=nor:4194304;1" and returns how many were plugged. Each
// entry has its own try block, so a bad one does not stop those after it.
int ProgrammerMachine::plugFromDescription(const std::string& description) {
    int plugged = 0;
    for (const std::string& entry : split(description, ';')) {
        try {
            // Only the first colon ends the link number; later ones belong to card values. An
            // entry without a colon, such as "1", is a programmer with default options and empty
            // slots.
            const size_t colon = entry.find(':');
            const int instance = static_cast<int>(number(entry.substr(0, colon)));
            SimProgrammer::Options options;
            std::shared_ptr<SimCartridge> carts[2];
            std::shared_ptr<SimSdCard> sd;
            if (colon != std::string::npos) {
                for (const std::string& option : split(entry.substr(colon + 1), ',')) {
                    const size_t eq = option.find('=');
                    const std::string key = option.substr(0, eq);
                    const std::string value = eq == std::string::npos ? std::string() : option.substr(eq + 1);
                    if (key == "fw") options.firmwareVersion = static_cast<uint16_t>(number(value));
                    else if (key == "variant") options.variant = static_cast<uint8_t>(number(value));
                    else if (key == "part") options.partNumber = value;
                    else if (key == "mode") options.loaderMode = value == "loader";
                    else if (key == "tqc") carts[0] = cartridgeOf(value);
                    else if (key == "fp") carts[1] = cartridgeOf(value);
                    else if (key == "sd") {
                        sd = std::make_shared<SimSdCard>();
                        sd->root = value;
                    } else throw std::invalid_argument(option);
                }
            }
            auto programmer = std::make_shared<SimProgrammer>(options);
            for (uint16_t s = 0; s < 2; ++s) programmer->insertCartridge(s, carts[s]);
            if (sd) programmer->insertSd(3, sd);
            if (!plug(instance, programmer)) throw std::invalid_argument("instance taken");
            ++plugged;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "KORDO_USB_SIM: entry \"%s\" skipped (%s)\n", entry.c_str(), e.what());
        }
    }
    return plugged;
}

// Unlike programmer(), throws when the link is empty, so commands can use the result without a
// null check.
std::shared_ptr<SimProgrammer> ProgrammerMachine::plugged(const std::string& instance) const {
    auto found = programmers_.find(static_cast<int>(number(instance)));
    if (found == programmers_.end()) throw std::invalid_argument("no programmer on link " + instance);
    return found->second;
}

// Expects at least one word, which runCommand ensures. Each branch calls need() before it indexes
// further words, and failures leave by exception.
std::string ProgrammerMachine::command(const std::vector<std::string>& words, const std::string& rest) {
    const std::string& verb = words[0];
    auto need = [&](size_t count) {
        if (words.size() < count) throw std::invalid_argument("missing arguments");
    };
    if (verb == "plug") {
        need(2);
        if (plugFromDescription(words[1]) != 1) throw std::invalid_argument("not plugged");
    } else if (verb == "unplug") {
        need(2);
        // Called only for its exception: unplug() silently ignores an empty link, but the sender
        // should get an error.
        plugged(words[1]);
        unplug(static_cast<int>(number(words[1])));
    } else if (verb == "insert") {
        need(3);
        auto programmer = plugged(words[1]);
        const size_t eq = words[2].find('=');
        const std::string slot = words[2].substr(0, eq);
        const std::string card = eq == std::string::npos ? std::string() : words[2].substr(eq + 1);
        if (slot == "tqc" || slot == "fp") {
            programmer->insertCartridge(slot == "tqc" ? 0 : 1, card == "none" ? nullptr : cartridgeOf(card));
        } else if (slot == "sd") {
            std::shared_ptr<SimSdCard> sd;
            if (card != "none") {
                sd = std::make_shared<SimSdCard>();
                sd->root = card;
            }
            programmer->insertSd(3, sd);
        } else {
            throw std::invalid_argument("unknown slot " + slot);
        }
    } else if (verb == "answer") {
        need(3);
        static const std::map<std::string, SimProgrammer::Answering> modes = {
            {"normal", SimProgrammer::Answering::Normal},
            {"silent", SimProgrammer::Answering::Silent},
            {"garbage", SimProgrammer::Answering::Garbage},
            {"endless", SimProgrammer::Answering::Endless}};
        auto mode = modes.find(words[2]);
        if (mode == modes.end()) throw std::invalid_argument("unknown answering " + words[2]);
        plugged(words[1])->setAnswering(mode->second);
    } else if (verb == "fail") {
        need(3);
        plugged(words[1])->failNextTransfers(static_cast<int>(number(words[2])));
    } else if (verb == "label") {
        // Two words are enough, because a label command without text passes an empty label, which
        // removes the entry.
        need(2);
        plugged(words[1])->setSdVolumeLabel(3, rest);
    } else if (verb == "refuse-rename") {
        need(3);
        plugged(words[1])->refuseSdRenames(3, words[2] == "-1" ? -1 : static_cast<int>(number(words[2])));
    } else if (verb == "hold") {
        need(3);
        const uint32_t code = number(words[2], 16);
        // Checked before the cast, which would otherwise cut 1A2 down to A2 and hold the wrong
        // request.
        if (code > 0xFF) throw std::invalid_argument("request code " + words[2]);
        plugged(words[1])->setGate(static_cast<uint8_t>(code));
    } else if (verb == "wait-held") {
        need(2);
        // May wait up to 10 s with commandLock_ held by runCommand, so other commands wait as
        // well.
        if (!plugged(words[1])->waitAtGate()) throw std::invalid_argument("no request held");
    } else if (verb == "release") {
        need(2);
        plugged(words[1])->releaseGate();
    } else {
        throw std::invalid_argument("unknown command " + verb);
    }
    return "ok";
}

std::string ProgrammerMachine::runCommand(const std::string& line) {
    // One command at a time: the PnP manager is not thread-safe and the maps have no lock of their
    // own.
    std::lock_guard<std::mutex> guard(commandLock_);
    std::vector<std::string> words = split(line, ' ');
    if (words.empty()) return "error empty command";
    // The label is the rest of the line after "label <n> ", blanks included.
    std::string rest;
    if (words.size() > 2) {
        // The search for the second word starts after the verb so that it cannot match inside it.
        // For "label 0 My  Card" at is 7 and rest starts at 8, keeping both blanks. A third word
        // guarantees there is text past at.
        const size_t at = line.find(words[1], line.find(words[0]) + words[0].size()) + words[1].size();
        rest = line.substr(at + 1);
    }
    try {
        return command(words, rest);
    } catch (const std::exception& e) {
        return std::string("error ") + e.what();
    }
}

ProgrammerMachine* ProgrammerMachine::startFromEnvironment(kwdm::PDRIVER_INITIALIZE driverEntry) {
    static std::once_flag once;
    static ProgrammerMachine* machine = nullptr;
    // Later calls get the first call's result, null included, and their driverEntry is not used;
    // concurrent callers wait until the set-up is done.
    std::call_once(once, [driverEntry] {
        const char* description = std::getenv("KORDO_USB_SIM");
        const char* control = std::getenv("KORDO_USB_SIM_CONTROL");
        if (description == nullptr && control == nullptr) return;
        // Kept until the process ends: the plug-in's devices may hold links until then.
        machine = new ProgrammerMachine(driverEntry);
        // Plugged before the socket opens, so no command can run alongside this call, which does
        // not take commandLock_.
        if (description != nullptr) machine->plugFromDescription(description);
        if (control != nullptr && *control != '\0') {
            if (!SimControl::start(control, [](const std::string& line) { return machine->runCommand(line); }))
                std::fprintf(stderr, "KORDO_USB_SIM_CONTROL: no socket at %s\n", control);
        }
    });
    return machine;
}

}  // namespace usbsim

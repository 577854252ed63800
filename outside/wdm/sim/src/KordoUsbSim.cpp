#include "usbsim/KordoUsbSim.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>

#include "usbsim/ScriptedDevice.h"

namespace usbsim {

namespace {

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string piece;
    std::istringstream in(text);
    while (std::getline(in, piece, separator))
        if (!piece.empty()) parts.push_back(piece);
    return parts;
}

uint32_t number(const std::string& text, int base = 10) {
    size_t used = 0;
    const unsigned long value = std::stoul(text, &used, base);
    if (used != text.size()) throw std::invalid_argument(text);
    return static_cast<uint32_t>(value);
}

std::shared_ptr<SimCartridge> cartridgeOf(const std::string& text) {
    std::vector<std::string> f = split(text, ':');
    if (f.empty()) throw std::invalid_argument(text);
    if (f[0] == "nor") {
        const uint32_t size = f.size() > 1 ? number(f[1]) : 4194304;
        const uint16_t chip = static_cast<uint16_t>(f.size() > 2 ? number(f[2], 16) : 0x89A2);
        const uint16_t ext = static_cast<uint16_t>(f.size() > 3 ? number(f[3], 16) : 0);
        return SimCartridge::nor(size, chip, ext);
    }
    if (f[0] == "nand") {
        const uint32_t size = f.size() > 1 ? number(f[1]) : 67108864;
        const uint32_t block = f.size() > 2 ? number(f[2]) : 131072;
        const uint32_t page = f.size() > 3 ? number(f[3]) : 2048;
        std::vector<uint32_t> bad;
        if (f.size() > 4)
            for (const std::string& b : split(f[4], '+')) bad.push_back(number(b));
        if (block == 0 || page == 0 || size < block) throw std::invalid_argument(text);
        auto card = SimCartridge::nand(size, block, page, bad);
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

ProgrammerMachine::~ProgrammerMachine() {
    for (auto& entry : pnpIds_) pnp_->remove(entry.second);
    pnpIds_.clear();
    pnp_.reset();
    bus_.reset();
}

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
    pnp_->surpriseRemove(it->second);
    pnp_->remove(it->second);
    pnpIds_.erase(it);
    programmers_.erase(instance);
}

std::shared_ptr<SimProgrammer> ProgrammerMachine::programmer(int instance) const {
    auto it = programmers_.find(instance);
    return it == programmers_.end() ? nullptr : it->second;
}

int ProgrammerMachine::plugFromDescription(const std::string& description) {
    int plugged = 0;
    for (const std::string& entry : split(description, ';')) {
        try {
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

ProgrammerMachine* ProgrammerMachine::startFromEnvironment(kwdm::PDRIVER_INITIALIZE driverEntry) {
    static std::once_flag once;
    static ProgrammerMachine* machine = nullptr;
    std::call_once(once, [driverEntry] {
        const char* description = std::getenv("KORDO_USB_SIM");
        if (description == nullptr) return;
        // Kept until the process ends: the plug-in's devices may hold links until then.
        machine = new ProgrammerMachine(driverEntry);
        machine->plugFromDescription(description);
    });
    return machine;
}

}  // namespace usbsim

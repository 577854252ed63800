// The simulated machine of the programmer's side: a SimBus with the programmer's driver
// loaded by a SimPnpManager, and simulated programmers plugged into it so that their
// links "\\.\VEXA_KORDO2-n" open through the device-I/O stand-ins. Owned by a test, or
// built once by startFromEnvironment() in the process that hosts the plug-in. Plugging and
// unplugging are not thread-safe (one caller, as the PnP manager); the links it makes are
// used from any thread.
//
// KORDO_USB_SIM describes the programmers to plug at start-up: entries separated by ";",
// each "<instance>" optionally followed by ":" and comma-separated options:
//   fw=<version>        firmware version, major * 100 + minor (default 164)
//   variant=<6|8>       variant byte (default 8)
//   part=<text>         part number: "947" type 6, "B59" type 8 (default B59)
//   mode=app|loader     application (default) or loader mode
//   tqc=<card>, fp=<card>   a cartridge in slot 0 or 1, <card> one of
//        nor[:<size>[:<chip hex>[:<ext hex>[:<size 1>[:<chip 1 hex>[:<ext 1 hex>]]]]]]
//                                                       (default 4194304, 89A2, 0; bank 1
//                                                        when its size is given)
//        nand[:<size>[:<block>[:<page>[:<bad>+<bad>...]]]] (default 67108864, 131072,
//                                                        2048, no bad block; a factory
//                                                        table is written)
//   sd=<host folder>    an SD card in slot 3 whose files live in that folder
// Example: KORDO_USB_SIM="0:sd=/tmp/card,tqc=nor;3:fw=163,tqc=nand:8388608:131072:2048:3+10"
// Instances are 0 to 7; an entry that cannot be read is skipped with a line on stderr.
//
// KORDO_USB_SIM_CONTROL names a Unix socket on which the process's machine takes commands
// while it runs (for tests; without the variable there is no socket). See runCommand().
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "usbsim/SimBus.h"
#include "usbsim/SimPnpManager.h"
#include "usbsim/SimProgrammer.h"

namespace usbsim {

class ProgrammerMachine {
public:
    // Loads the driver (its DriverEntry) on a new bus.
    explicit ProgrammerMachine(kwdm::PDRIVER_INITIALIZE driverEntry);
    // Removes every device, then unloads the driver.
    ~ProgrammerMachine();
    ProgrammerMachine(const ProgrammerMachine&) = delete;
    ProgrammerMachine& operator=(const ProgrammerMachine&) = delete;

    // Plugs the programmer so that it gets link instance n (0 to 7); false when n is taken
    // or the driver refused it.
    bool plug(int instance, std::shared_ptr<SimProgrammer> programmer);
    // Surprise removal and remove of the device on link n.
    void unplug(int instance);
    std::shared_ptr<SimProgrammer> programmer(int instance) const;

    SimBus& bus() { return *bus_; }
    SimPnpManager& pnp() { return *pnp_; }

    // Reads KORDO_USB_SIM once per process and, when it is set, builds the process's
    // machine (kept until exit) with the programmers it describes. Later calls return the
    // same machine; null when the variable is not set.
    static ProgrammerMachine* startFromEnvironment(kwdm::PDRIVER_INITIALIZE driverEntry);
    // Plugs what one KORDO_USB_SIM text describes; answers the number of programmers.
    int plugFromDescription(const std::string& description);

    // One command of the control channel; answers "ok" or "error <why>". Commands:
    //   plug <entry>                 plug what one KORDO_USB_SIM entry describes
    //   unplug <n>                   surprise removal of the programmer on link n
    //   insert <n> <slot>=<card>     replace a cartridge (tqc=, fp=) or the SD card (sd=)
    //                                of a plugged programmer; "none" empties the slot
    //   answer <n> normal|silent|garbage
    //   fail <n> <count>             the next count transfers fail
    //   label <n> [<text>]           the SD card's volume label (none without text)
    //   refuse-rename <n> <count>    the SD card refuses the next count renames (-1: all)
    //   hold <n> <code hex>          requests with that code wait until "release <n>"
    //   wait-held <n>                answers once a request waits there (error after 10 s)
    //   release <n>
    // Thread-safe: commands run one at a time.
    std::string runCommand(const std::string& line);

private:
    std::string command(const std::vector<std::string>& words, const std::string& rest);
    std::shared_ptr<SimProgrammer> plugged(const std::string& instance) const;

    std::mutex commandLock_;  // one control command at a time
    std::unique_ptr<SimBus> bus_;
    std::unique_ptr<SimPnpManager> pnp_;
    std::map<int, int> pnpIds_;  // instance -> PnP id
    std::map<int, std::shared_ptr<SimProgrammer>> programmers_;
};

}  // namespace usbsim

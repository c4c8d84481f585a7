// SPDX-License-Identifier: MIT
// Checks how a guest's console is read for a kernel crash, on consoles the
// lanes' guests printed: the crash's first line is found, and a clean boot,
// whose lines speak of bugs and panics too, shows none.

#include "machine.hpp"

#include <iostream>
#include <string>

namespace {

// Runs guest::kernelCrash over a table of console texts and compares each result with the line
// expected from it. A row holds a description for the failure message, the text, and the expected
// crash line. main goes through the whole table, reports each mismatch, and turns the outcome into
// the exit status.
struct Console {
    const char *what;
    const char *text;
    const char *crash; // the first line expected, or "" for none
};

// Each text tries a different edge of the search. The clean boot has "panic=-1" and "report a
// bug", which must not match. The Debian 13 Oops is followed by a second Oops and a panic, and
// only the first line may come back. The Debian 12 text ends its lines with "\r\n", while the
// expected line has no "\r". In the last text a login prompt stands before the time stamp, so the
// match cannot depend on the stamp opening the line.
const Console consoles[] = {
    {"a clean boot of the Debian 12 and 13 guests",
     R"([    0.000000] Command line: root=/dev/vda rw console=ttyS0 panic=-1
[    0.857354] PCI: Using host bridge windows from ACPI; if necessary, use "pci=nocrs" and report a bug
[    3.784332] AMD-Vi: AMD IOMMUv2 functionality not available on this system - This is not a bug.
[    8.900084] systemd[1]: Mounting sys-kernel-debug.mount - Kernel Debug File System...
quenmoor-init: started pid=93 session=90 tty=1088
)",
     ""},
    {"an Oops at boot on the Debian 13 guest, two processors on two threads",
     R"([    2.434772] IPI shorthand broadcast: enabled
[    2.445798] sched_clock: Marking stable (2412175385, 30722281)->(2455054554, -12156888)
[    2.447802] Oops: int3: 0000 [#1] PREEMPT SMP NOPTI
[    2.448119] CPU: 0 UID: 0 PID: 0 Comm: swapper/0 Not tainted 6.12.122+deb13-amd64 #1  Debian 6.12.122-1
[    2.448311] RIP: 0010:sched_clock_cpu+0x9/0x1d0
[    2.450415] Oops: int3: 0000 [#2] PREEMPT SMP NOPTI
[    2.450646] Kernel panic - not syncing: Fatal exception in interrupt
)",
     "Oops: int3: 0000 [#1] PREEMPT SMP NOPTI"},
    {"an Oops on a Debian 12 kernel, which names only the trap",
     "[    4.102311] invalid opcode: 0000 [#1] PREEMPT SMP NOPTI\r\n"
     "[    4.102790] CPU: 1 PID: 1 Comm: systemd Not tainted 6.1.0-59-amd64 #1  Debian "
     "6.1.195-1\r\n",
     "invalid opcode: 0000 [#1] PREEMPT SMP NOPTI"},
    {"a clean boot of the riscv64 USB guest, OpenSBI's banner first",
     R"(Platform Reboot Device      : syscon-reboot
Domain0 SysReset            : yes
Boot HART Base ISA          : rv64imafdch
quenmoor-init: started pid=143 session=142 tty=1088
[    3.433583] usb 1-1: new full-speed USB device number 2 using xhci_hcd
[    4.325380] ftdi_sio ttyUSB0: error from flowcontrol urb
)",
     ""},
    {"an illegal instruction in a riscv64 kernel, which names the trap after \"Oops - \"",
     R"([    4.860261] usb 1-2: FTDI USB Serial Device converter now attached to ttyUSB0
[    5.102311] Oops - illegal instruction [#1]
[    5.102790] Modules linked in: ftdi_sio usbserial xhci_pci xhci_hcd usbcore virtio_mmio
[    5.103012] CPU: 0 UID: 0 PID: 143 Comm: quenmoor-demo Not tainted 6.12.122+deb13-riscv64 #1  Debian 6.12.122-1
)",
     "Oops - illegal instruction [#1]"},
    {"a panic asked for through the guest agent, after the login prompt",
     R"(Debian GNU/Linux 13 quenmoor-guest ttyS0

quenmoor-guest login: [   26.527468] sysrq: Trigger a crash
[   26.527780] Kernel panic - not syncing: sysrq triggered crash
[   26.528115] CPU: 0 UID: 0 PID: 410 Comm: sh Not tainted 6.12.122+deb13-amd64 #1  Debian 6.12.122-1
)",
     "Kernel panic - not syncing: sysrq triggered crash"},
};

} // namespace

int main()
{
    // Becomes 1 at the first mismatch and stays so; the loop still goes on, so one run shows all
    // the consoles that are misread.
    int status = 0;
    for (const Console &c : consoles) {
        const std::string found = guest::kernelCrash(c.text);
        // The whole line must be equal, so a missed crash, a false alarm and a time stamp left in
        // front all fail.
        if (found == c.crash)
            continue;
        // An empty string on either side means no crash, and is put in words here so that the
        // message does not show bare quotes.
        std::cout << "FAIL kernel_crash: on " << c.what << ", expected "
                  << (*c.crash ? "the crash \"" + std::string(c.crash) + "\"" : "no crash")
                  << "; found " << (found.empty() ? "none" : "\"" + found + "\"") << "\n";
        status = 1;
    }
    if (status == 0)
        std::cout << "PASS kernel_crash\n";
    return status;
}

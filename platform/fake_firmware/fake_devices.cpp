/*
 * Simulates UEFI graphics, console input and PCI devices by placing protocol structures in the
 * fake firmware's memory and pointing their function slots at the free functions here. Those
 * functions find the C++ object through its This pointer in a registry, or through a single live
 * pointer where the service has none to go by, and let the object answer. Constructors fill and
 * register a structure before installing it, and destructors take the registration back. Expected
 * failures come back as status codes, while calls outside the modelled behaviour throw violation.
 */
#include "platform/fake_firmware/fake_devices.h"

#include <algorithm>
#include <cstring>

namespace fake_firmware {

namespace {

// EFI_PCI_IO_PROTOCOL as the UEFI specification lays it out: PollMem,
// PollIo, Mem.Read, Mem.Write, Io.Read, Io.Write, Pci.Read, Pci.Write,
// CopyMem, Map, Unmap, AllocateBuffer, FreeBuffer, Flush, GetLocation,
// Attributes, GetBarAttributes, SetBarAttributes, then the UINT64 RomSize
// and the RomImage pointer.
constexpr size_t PCI_IO_FUNCTIONS = 18;
// Slot numbers count from zero in the order listed above, with Read and Write of each access group
// as separate slots.
constexpr size_t PCI_IO_PCI_READ = 6;
constexpr size_t PCI_IO_PCI_WRITE = 7;
constexpr size_t PCI_IO_GET_LOCATION = 14;
// The two data members follow the 18 function slots directly, so RomSize is slot 18, at byte
// offset 144.
constexpr size_t PCI_IO_ROM_SIZE = 18;
constexpr size_t PCI_IO_ROM_IMAGE = 19;
constexpr u32 PCI_IO_WIDTH_UINT16 = 1;  // EfiPciIoWidthUint16
// PCI configuration space: vendor and device IDs, the command register,
// and the class code's sub-class and base-class bytes read as one word.
constexpr u32 CONFIG_VENDOR_ID = 0x00;
constexpr u32 CONFIG_DEVICE_ID = 0x02;
constexpr u32 CONFIG_COMMAND = 0x04;
// The sub-class is the low byte and the base class the high byte, so a VGA display controller
// reads as 0x0300.
constexpr u32 CONFIG_CLASS = 0x0a;

// Turns a function into the 64-bit value a protocol slot holds. The parameter types are lost here,
// so each function's signature must match what callers of that slot pass.
template <typename F>
u64 entry(F* function)
{
    return reinterpret_cast<uintptr_t>(function);
}

// Boot-services rules, the call log and scripted answers, as for the
// firmware's own services.
bool scripted_call(const char* name, efi_status* status)
{
    // Returns true when a scripted answer replaces the service, and the caller must then return
    // that status without doing any work. The call is logged either way.
    firmware& fw = firmware::current();
    fw.check_boot_services_usable(name);
    fw.log_call(name);
    return fw.injected(name, status);
}

// Also catches calls through the protocol of a destroyed object, because destructors erase their
// registry entry.
template <typename T>
T& lookup(std::map<u64, T*>& registry, u64 key, const char* what)
{
    auto it = registry.find(key);
    if (it == registry.end()) {
        throw violation(std::string(what) + " called with an unknown This pointer");
    }
    return *it->second;
}

// Gives typed access to the firmware's own table, so assigning a member replaces that service for
// all callers.
efi_boot_services_layout<efi_width64>& boot_services_of(firmware& fw)
{
    return *reinterpret_cast<efi_boot_services_layout<efi_width64>*>(fw.boot_services());
}

// ---- graphics output ----

std::map<u64, graphics_output*> outputs;

// UEFI on x64 uses the Microsoft calling convention, so functions reached through a slot need
// ms_abi for their arguments to arrive in the right registers.
[[gnu::ms_abi]] efi_status gop_query_mode(u64 self, u32 mode, u64* size, u64* info)
{
    if (efi_status s; scripted_call("QueryMode", &s)) return s;
    return lookup(outputs, self, "QueryMode").query(mode, size, info);
}

[[gnu::ms_abi]] efi_status gop_set_mode(u64 self, u32 mode)
{
    if (efi_status s; scripted_call("SetMode", &s)) return s;
    return lookup(outputs, self, "SetMode").set(mode);
}

// Declares no parameters because it throws before it would read any.
[[gnu::ms_abi]] efi_status gop_blt()
{
    throw violation("Blt is not modelled");
}

}  // namespace

graphics_output::graphics_output(firmware& fw, std::vector<mode> modes, u32 current, bool console_out)
    : fw_(fw), modes_(std::move(modes))
{
    for (mode& m : modes_) {
        // A zero stands for a scan line without padding, so a 1024-pixel-wide mode gets 1024
        // pixels per scan line.
        if (m.pixels_per_scan_line == 0) m.pixels_per_scan_line = m.width;
    }
    handle_ = fw.new_handle();
    auto* p = static_cast<efi_graphics_output_layout<efi_width64>*>(fw.firmware_alloc(sizeof(efi_graphics_output_layout<efi_width64>)));
    mode_record_ = static_cast<efi_graphics_output_mode_layout<efi_width64>*>(fw.firmware_alloc(sizeof(*mode_record_)));
    current_info_ = static_cast<efi_graphics_mode_information*>(fw.firmware_alloc(sizeof(*current_info_)));
    p->query_mode = entry(gop_query_mode);
    p->set_mode = entry(gop_set_mode);
    p->blt = entry(gop_blt);
    p->mode = reinterpret_cast<uintptr_t>(mode_record_);
    mode_record_->max_mode = u32(modes_.size());
    mode_record_->info = reinterpret_cast<uintptr_t>(current_info_);
    mode_record_->size_of_info = sizeof(*current_info_);
    mode_record_->frame_buffer_base = 0x80000000;
    protocol_ = reinterpret_cast<uintptr_t>(p);
    // Registration and the first show() come before install(), so the protocol is complete and
    // answers calls by the time it can be found on the handle.
    outputs[protocol_] = this;
    show(current);
    fw.install(handle_, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, protocol_);
    if (console_out) {
        // A tag protocol: only its presence on the handle counts.
        fw.install(handle_, EFI_CONSOLE_OUT_DEVICE_GUID, fw.firmware_alloc_address(8));
    }
}

graphics_output::~graphics_output()
{
    // The firmware must still exist at this point. The console-out tag is uninstalled even for an
    // output created without it.
    outputs.erase(protocol_);
    fw_.uninstall(handle_, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID);
    fw_.uninstall(handle_, EFI_CONSOLE_OUT_DEVICE_GUID);
}

// Reads the record published through the protocol, so it reflects what the code under test sees
// there.
u32 graphics_output::current_mode() const { return mode_record_->mode; }

void graphics_output::set_frame_buffer_base(u64 base) { mode_record_->frame_buffer_base = base; }

// Changes only the advertised count. query() and set() keep checking against the real mode list,
// so a test can advertise more or fewer modes than exist.
void graphics_output::set_max_mode(u32 max_mode) { mode_record_->max_mode = max_mode; }

// A number beyond the list is still published as the current mode, but the mode information and
// frame buffer size keep their previous contents.
void graphics_output::show(u32 number)
{
    mode_record_->mode = number;
    if (number >= modes_.size()) {
        return;
    }
    const mode& m = modes_[number];
    *current_info_ = efi_graphics_mode_information{0, m.width, m.height, m.format, m.red_mask, m.green_mask,
                                                  m.blue_mask, m.reserved_mask, m.pixels_per_scan_line};
    // Uses the scan line length, not the visible width, at 4 bytes per pixel: 1024 by 768 without
    // padding gives 3145728 bytes. The widening comes first so the product cannot overflow 32
    // bits.
    mode_record_->frame_buffer_size = u64(m.pixels_per_scan_line) * m.height * 4;
}

efi_status graphics_output::query(u32 number, u64* size, u64* info)
{
    // Recorded before any check, so rejected queries count too. A scripted QueryMode answer
    // returns earlier and leaves no entry here.
    queried.push_back(number);
    if (size == nullptr || info == nullptr) return EFI_INVALID_PARAMETER;
    // A number out of range takes precedence over a configured query error. In both cases info is
    // overwritten but size is not.
    if (number >= modes_.size() || failing_queries.count(number) != 0) {
        // What a careless firmware leaves behind: nothing the caller may use.
        *info = info_on_failed_query;
        return number >= modes_.size() ? EFI_INVALID_PARAMETER : query_error;
    }
    u64 pool = 0;
    // Each successful query allocates a new pool buffer, which the caller has to free as UEFI
    // requires. If allocation fails, neither output is written.
    if (efi_status s = fw_.allocate_pool(EfiBootServicesData, sizeof(efi_graphics_mode_information), &pool)) return s;
    const mode& m = modes_[number];
    *reinterpret_cast<efi_graphics_mode_information*>(pool) = efi_graphics_mode_information{
        0, m.width, m.height, m.format, m.red_mask, m.green_mask, m.blue_mask, m.reserved_mask,
        m.pixels_per_scan_line};
    *size = sizeof(efi_graphics_mode_information);
    *info = pool;
    return EFI_SUCCESS;
}

efi_status graphics_output::set(u32 number)
{
    // Attempts are recorded even when they fail. A configured error is returned before the range
    // check, and a failed call leaves the displayed mode as it was.
    set_calls.push_back(number);
    if (set_mode_error != EFI_SUCCESS) return set_mode_error;
    if (number >= modes_.size()) return EFI_UNSUPPORTED;
    show(number);
    return EFI_SUCCESS;
}

// ---- console input and events ----

namespace {

// The event services receive no This pointer, so they reach the console through this one, which is
// why only one console may exist at a time.
console_input* live_console = nullptr;

console_input& console()
{
    if (live_console == nullptr) throw violation("console input or event service called with no fake console");
    return *live_console;
}

[[gnu::ms_abi]] efi_status svc_create_event(u32 type, u64, u64 notify, u64, u64* event)
{
    if (efi_status s; scripted_call("CreateEvent", &s)) return s;
    console_input& c = console();
    // The remaining event arguments are ignored. A notification function would never be run, so
    // asking for one throws instead of appearing to work.
    if (type != EVT_TIMER || notify != 0) throw violation("CreateEvent: only plain timers are modelled");
    if (event == nullptr) return EFI_INVALID_PARAMETER;
    if (c.create_event_error != EFI_SUCCESS) return c.create_event_error;
    *event = c.new_event();
    return EFI_SUCCESS;
}

[[gnu::ms_abi]] efi_status svc_set_timer(u64 event, u32 type, u64 trigger)
{
    if (efi_status s; scripted_call("SetTimer", &s)) return s;
    console_input& c = console();
    // Only events from CreateEvent that are still open qualify. The wait-for-key event is not
    // among them and is rejected.
    if (c.events().count(event) == 0 || type != TimerRelative) return EFI_INVALID_PARAMETER;
    // The delay, in UEFI's 100 ns units, is recorded even when set_timer_error makes the call
    // fail.
    c.timer_delays.push_back(trigger);
    return c.set_timer_error;
}

[[gnu::ms_abi]] efi_status svc_wait_for_event(u64 count, const u64* events, u64* index)
{
    if (efi_status s; scripted_call("WaitForEvent", &s)) return s;
    console_input& c = console();
    ++c.waits;
    if (c.wait_error != EFI_SUCCESS) return c.wait_error;
    for (u64 i = 0; i < count; ++i) {
        // No time passes here. Without a key, the first open timer event counts as expired,
        // whether or not SetTimer armed it; with a key, only the wait-for-key event does. For the
        // list timer, key the index is therefore 0 without a key and 1 with one.
        bool signalled = c.key_pressed ? events[i] == c.wait_for_key_event() : c.events().count(events[i]) != 0;
        if (signalled) {
            *index = i;
            return EFI_SUCCESS;
        }
    }
    // Real firmware would block here for good, so the test is stopped with an exception. A list of
    // timers alone also ends here while a key is pressed.
    throw violation("WaitForEvent: no event that could ever be signalled");
}

[[gnu::ms_abi]] efi_status svc_close_event(u64 event)
{
    if (efi_status s; scripted_call("CloseEvent", &s)) return s;
    // Closing an event twice throws, as does closing the wait-for-key event, which CreateEvent did
    // not hand out.
    if (console().events().erase(event) == 0) throw violation("CloseEvent of an event not open");
    return EFI_SUCCESS;
}

// Bypasses scripted_call(), so resets do not show in the call log and cannot be given a scripted
// answer.
[[gnu::ms_abi]] efi_status con_in_reset(u64, u8) { return EFI_SUCCESS; }

[[gnu::ms_abi]] efi_status con_in_read_key(u64, efi_input_key* key)
{
    if (efi_status s; scripted_call("ReadKeyStroke", &s)) return s;
    console_input& c = console();
    ++c.key_reads;
    if (c.read_key_error != EFI_SUCCESS) return c.read_key_error;
    // A pressed key is not consumed: key_pressed stays set and later reads return the same key
    // until the test changes it.
    if (!c.key_pressed) return EFI_NOT_READY;
    *key = c.key;
    return EFI_SUCCESS;
}

}  // namespace

console_input::console_input(firmware& fw) : fw_(fw)
{
    if (live_console != nullptr) throw std::logic_error("only one fake console input at a time");
    live_console = this;
    auto* p = static_cast<efi_simple_text_input_layout<efi_width64>*>(fw.firmware_alloc(sizeof(efi_simple_text_input_layout<efi_width64>)));
    wait_for_key_ = fw.firmware_alloc_address(8);
    p->reset = entry(con_in_reset);
    p->read_key_stroke = entry(con_in_read_key);
    p->wait_for_key = wait_for_key_;
    protocol_ = reinterpret_cast<uintptr_t>(p);
    auto* st = reinterpret_cast<efi_system_table_layout<efi_width64>*>(fw.system_table());
    st->console_in_handle = fw.new_handle();
    st->con_in = protocol_;
    fw.install(st->console_in_handle, make_guid("387477c1-69c7-11d2-8e39-00a0c969723b"), protocol_);
    // Replaces the event services in the firmware's table. They depend on live_console, which was
    // set at the start of the constructor.
    auto& bs = boot_services_of(fw);
    bs.create_event = entry(svc_create_event);
    bs.set_timer = entry(svc_set_timer);
    bs.wait_for_event = entry(svc_wait_for_event);
    bs.close_event = entry(svc_close_event);
}

// The replaced event services stay in the table. With live_console cleared, a later call to them
// throws unless a scripted answer comes first.
console_input::~console_input()
{
    live_console = nullptr;
    reinterpret_cast<efi_system_table_layout<efi_width64>*>(fw_.system_table())->con_in = 0;
}

// The address of a fresh 8-byte allocation serves as the event's handle. Membership in events_ is
// what marks it as open.
u64 console_input::new_event()
{
    u64 event = fw_.firmware_alloc_address(8);
    events_.insert(event);
    return event;
}

// ---- PCI I/O ----

namespace {

std::map<u64, pci_device*> pci_devices;
disconnect_recorder* live_recorder = nullptr;

// The scripted answer and the logging are handled inside config_read(), so an unknown This pointer
// throws before anything is logged. Pci.Write and GetLocation work the same way.
[[gnu::ms_abi]] efi_status pci_config_read(u64 self, u32 width, u32 offset, u64 count, void* buffer)
{
    return lookup(pci_devices, self, "Pci.Read").config_read(width, offset, count, buffer);
}

[[gnu::ms_abi]] efi_status pci_config_write(u64 self, u32 width, u32 offset, u64 count, const void* buffer)
{
    return lookup(pci_devices, self, "Pci.Write").config_write(width, offset, count, buffer);
}

[[gnu::ms_abi]] efi_status pci_get_location(u64 self, u64* segment, u64* bus, u64* device, u64* function)
{
    pci_address where{};
    efi_status status = lookup(pci_devices, self, "GetLocation").location(&where);
    // The caller's four outputs are written only on success, so a failed call leaves them as they
    // were.
    if (status == EFI_SUCCESS) {
        *segment = where.segment;
        *bus = where.bus;
        *device = where.device;
        *function = where.function;
    }
    return status;
}

[[gnu::ms_abi]] efi_status pci_unmodelled()
{
    throw violation("an EFI_PCI_IO_PROTOCOL member the fake does not model was called");
}

// Records only the controller. The driver and child handles are ignored, so a partial disconnect
// looks the same as a full one.
[[gnu::ms_abi]] efi_status svc_record_disconnect(efi_handle controller, efi_handle, efi_handle)
{
    if (efi_status s; scripted_call("DisconnectController", &s)) return s;
    if (live_recorder == nullptr) throw violation("DisconnectController with no recorder");
    live_recorder->disconnected.push_back(controller);
    return EFI_SUCCESS;
}

}  // namespace

pci_device::pci_device(firmware& fw, pci_address where, u16 vendor, u16 device_id, u16 class_word, u16 command,
                       std::vector<u8> rom_bytes)
    : address(where), rom(std::move(rom_bytes)), fw_(fw)
{
    config[CONFIG_VENDOR_ID] = vendor;
    config[CONFIG_DEVICE_ID] = device_id;
    config[CONFIG_COMMAND] = command;
    config[CONFIG_CLASS] = class_word;
    handle_ = fw.new_handle();
    auto* slots = static_cast<u64*>(fw.firmware_alloc((PCI_IO_ROM_IMAGE + 1) * 8));
    // Each function slot first gets the throwing stub, then the three modelled ones are replaced.
    // A call to any other member is thus reported instead of jumping through an empty slot.
    for (size_t i = 0; i < PCI_IO_FUNCTIONS; ++i) slots[i] = entry(pci_unmodelled);
    slots[PCI_IO_PCI_READ] = entry(pci_config_read);
    slots[PCI_IO_PCI_WRITE] = entry(pci_config_write);
    slots[PCI_IO_GET_LOCATION] = entry(pci_get_location);
    protocol_ = reinterpret_cast<uintptr_t>(slots);
    pci_devices[protocol_] = this;
    // Needs protocol_ to be set, and runs before install() so the ROM fields are filled when the
    // protocol becomes visible.
    publish_rom();
    fw.install(handle_, EFI_PCI_IO_PROTOCOL_GUID, protocol_);
}

pci_device::~pci_device()
{
    pci_devices.erase(protocol_);
    fw_.uninstall(handle_, EFI_PCI_IO_PROTOCOL_GUID);
}

efi_status pci_device::config_read(u32 width, u32 offset, u64 count, void* buffer)
{
    if (efi_status s; scripted_call("Pci.Read", &s)) return s;
    if (width != PCI_IO_WIDTH_UINT16 || count != 1) throw violation("Pci.Read: only single 16-bit reads are modelled");
    // A configured error for this offset is returned before the buffer is touched.
    if (auto it = read_errors.find(offset); it != read_errors.end()) return it->second;
    // Registers are keyed by their exact offset and unknown ones read as 0. A read at 0x01 does
    // not see part of the word stored at 0x00.
    auto it = config.find(offset);
    u16 value = it == config.end() ? 0 : it->second;
    std::memcpy(buffer, &value, 2);
    return EFI_SUCCESS;
}

efi_status pci_device::config_write(u32 width, u32 offset, u64 count, const void* buffer)
{
    if (efi_status s; scripted_call("Pci.Write", &s)) return s;
    if (width != PCI_IO_WIDTH_UINT16 || count != 1) throw violation("Pci.Write: only single 16-bit writes are modelled");
    u16 value = 0;
    std::memcpy(&value, buffer, 2);
    // The attempt is recorded before write_error is considered, so a refused write appears in
    // writes while config keeps its old value.
    writes.emplace_back(offset, value);
    if (write_error != EFI_SUCCESS) return write_error;
    config[offset] = value;
    return EFI_SUCCESS;
}

efi_status pci_device::location(pci_address* where)
{
    if (efi_status s; scripted_call("GetLocation", &s)) return s;
    if (location_error != EFI_SUCCESS) return location_error;
    *where = address;
    return EFI_SUCCESS;
}

// Publishes the address of the vector's own storage, so this must run again after rom is resized
// or an override changes. A reported_rom_size of all ones means the real size. Size and image are
// chosen separately, so a test can pair a nonzero size with a null image.
void pci_device::publish_rom()
{
    auto* slots = reinterpret_cast<u64*>(protocol_);
    slots[PCI_IO_ROM_SIZE] = reported_rom_size != ~0ull ? reported_rom_size : rom.size();
    slots[PCI_IO_ROM_IMAGE] = null_rom_image || rom.empty() ? 0 : reinterpret_cast<uintptr_t>(rom.data());
}

// The most recently constructed recorder receives the calls, because there is only one live
// pointer.
disconnect_recorder::disconnect_recorder(firmware& fw)
{
    live_recorder = this;
    boot_services_of(fw).disconnect_controller = entry(svc_record_disconnect);
}

// The table keeps pointing at svc_record_disconnect, which throws once no recorder is live, unless
// a scripted answer comes first.
disconnect_recorder::~disconnect_recorder() { live_recorder = nullptr; }

}  // namespace fake_firmware

// The stand-in's readers of the UEFI hand-over extras: SHA-256 against the
// FIPS 180-4 examples and the sha256sum command, the event-log replay, the
// TPM PCR read through a modelled TIS interface, the bridge walk over a
// modelled configuration space and the screen bars in each channel layout.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "boot/uefi/efi_measurement.h"
#include "platform/kernel/efi_handover_report.h"
#include "platform/kernel/framebuffer.h"
#include "platform/kernel/pci_scan.h"
#include "platform/kernel/sha256.h"
#include "platform/kernel/tpm_tis.h"

using namespace standin;

namespace {

using bytes = std::vector<u8>;

// Two lower-case digits per byte with neither prefix nor separators, the form sha256sum prints, so
// results can be compared as text.
std::string hex(const u8* b, size_t n)
{
    std::string s;
    char pair[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(pair, sizeof(pair), "%02x", b[i]);
        s += pair;
    }
    return s;
}

std::string sha256_hex(const bytes& data)
{
    u8 digest[32];
    sha256_of(data.data(), data.size(), digest);
    return hex(digest, 32);
}

// What the sha256sum command says of the bytes.
std::string sha256sum(const bytes& data)
{
    // mkstemp replaces the X characters in place, so the name must be a writable array. The same
    // array then serves for the command and for unlink.
    char name[] = "/tmp/standin-sha256-XXXXXX";
    int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, data.data(), data.size()), ssize_t(data.size()));
    // The data has to be written and the descriptor closed before the command starts reading the
    // file by name.
    close(fd);
    std::string command = std::string("sha256sum ") + name;
    FILE* pipe = popen(command.c_str(), "r");
    char line[128] = {};
    EXPECT_NE(fgets(line, sizeof(line), pipe), nullptr);
    // pclose waits for the command to end, so the file is removed only after it has been read.
    pclose(pipe);
    unlink(name);
    // The output line starts with the 64 hex digits, followed by the file name, which is cut off
    // here.
    return std::string(line, 64);
}

// Collects what a report_writer prints. The writer keeps a pointer to this object, so the capture
// must outlive it and must not move.
struct text_capture {
    std::string text;
    static void write(void* self, const char* s, size_t n) { static_cast<text_capture*>(self)->text.append(s, n); }
    report_writer writer() { return report_writer(text_sink{write, this}); }
};

TEST(StandinSha256, FipsExamplesAndTheSha256sumCommand)
{
    EXPECT_EQ(sha256_hex({'a', 'b', 'c'}), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // At 56 bytes this message no longer fits one block with its padding, so it takes the path
    // with a second block.
    std::string two_blocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    EXPECT_EQ(sha256_hex(bytes(two_blocks.begin(), two_blocks.end())),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // Lengths around the padding boundaries, and a large input fed in pieces.
    for (size_t n : {55, 56, 63, 64, 65, 119, 120, 1000, 100000}) {
        bytes data(n);
        // The multiplied index alone would repeat every 256 bytes; adding i >> 7 makes later
        // blocks differ from earlier ones, so a block hashed twice or skipped changes the digest.
        for (size_t i = 0; i < n; ++i) data[i] = u8(i * 131 + (i >> 7));
        EXPECT_EQ(sha256_hex(data), sha256sum(data)) << n;
    }
    bytes data(5000, 0x61);
    sha256 pieces;
    // 77 is no multiple of the 64-byte block, so the pieces start and end at changing positions
    // within a block. There are 65 updates, and the last brings the remaining 72 bytes.
    for (size_t at = 0; at < data.size(); at += 77) {
        pieces.update(data.data() + at, std::min<size_t>(77, data.size() - at));
    }
    u8 digest[32];
    pieces.finish(digest);
    EXPECT_EQ(hex(digest, 32), sha256sum(data));
}

// ---- event-log replay ----

bytes le32(u32 v) { return {u8(v), u8(v >> 8), u8(v >> 16), u8(v >> 24)}; }

// A crypto-agile record with digests of the given sizes, each filled with
// its fill byte.
bytes agile_event(u32 pcr, u32 type, const std::vector<std::pair<u16, bytes>>& digests, const bytes& data)
{
    // The layout is PCR, event type, digest count, the digests, data size, data, with numbers in
    // little-endian order. A digest is stored as its algorithm id and bare bytes without a length,
    // so a reader can only step over it with the sizes listed in the spec ID record.
    bytes e = le32(pcr);
    for (u8 b : le32(type)) e.push_back(b);
    for (u8 b : le32(u32(digests.size()))) e.push_back(b);
    for (const auto& [algorithm, digest] : digests) {
        e.push_back(u8(algorithm));
        e.push_back(u8(algorithm >> 8));
        e.insert(e.end(), digest.begin(), digest.end());
    }
    for (u8 b : le32(u32(data.size()))) e.push_back(b);
    e.insert(e.end(), data.begin(), data.end());
    return e;
}

bytes spec_id(const std::vector<std::pair<u16, u16>>& algorithms)
{
    // The body is the 16-byte signature, 8 bytes of platform class and version fields, the number
    // of algorithms, an id and digest size for each, and a final 0 for no vendor data.
    bytes body(SPEC_ID_SIGNATURE, SPEC_ID_SIGNATURE + 16);
    body.insert(body.end(), {0, 0, 0, 0, 0, 2, 0, 2});
    for (u8 b : le32(u32(algorithms.size()))) body.push_back(b);
    for (auto [id, size] : algorithms) body.insert(body.end(), {u8(id), u8(id >> 8), u8(size), u8(size >> 8)});
    body.push_back(0);
    bytes e = le32(0);
    for (u8 b : le32(EV_NO_ACTION)) e.push_back(b);
    // This first record has the older layout with a fixed 20-byte digest and no digest count. Its
    // header is therefore 32 bytes (4 + 4 + 20 + 4), and the signature starts at offset 32.
    e.insert(e.end(), 20, 0);
    for (u8 b : le32(u32(body.size()))) e.push_back(b);
    e.insert(e.end(), body.begin(), body.end());
    return e;
}

bytes concat(std::initializer_list<bytes> parts)
{
    bytes all;
    for (const bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

TEST(StandinEventLog, ReplaysThePcr9EventsOfTheSha256Bank)
{
    const bytes d1(32, 0xd1), d2(32, 0xd2);
    // The PCR 0 event must be counted but must not extend PCR 9. The last event lists its digests
    // in the opposite order, so the SHA-256 one has to be found by its id and not by position.
    bytes log = concat({spec_id({{0x0004, 20}, {0x000b, 32}}),
                        agile_event(0, 8, {{0x0004, bytes(20, 1)}, {0x000b, bytes(32, 2)}}, {'x'}),
                        agile_event(9, 6, {{0x0004, bytes(20, 3)}, {0x000b, d1}}, {'T', 'e', 's', 'q', 'a', 0}),
                        agile_event(9, 0x80000001, {{0x000b, d2}, {0x0004, bytes(20, 4)}}, {})});
    text_capture capture;
    report_writer out = capture.writer();
    verdict result;
    event_log_replay replay = replay_crypto_agile_log(out, log.data(), u32(log.size()), result);
    EXPECT_TRUE(result.passed());
    ASSERT_TRUE(replay.replayed);
    // Two events extend PCR 9 while the log's total is 3: the spec ID record is not counted as an
    // event.
    EXPECT_EQ(replay.pcr9_events, 2u);
    // PCR 9 from zero, extended by each digest: checked with sha256sum.
    bytes first = concat({bytes(32, 0), d1});
    std::string pcr = sha256sum(first);
    bytes pcr_bytes;
    // sha256sum gives text, but the second extension hashes raw bytes, so each pair of digits is
    // turned back into one byte first.
    for (size_t i = 0; i < 64; i += 2) pcr_bytes.push_back(u8(std::stoi(pcr.substr(i, 2), nullptr, 16)));
    // An extension hashes the old value followed by the new digest. The expected value is thus
    // SHA-256 of (SHA-256 of (32 zeros, d1), d2), and swapping the two events would give another
    // result.
    std::string expected = sha256sum(concat({pcr_bytes, d2}));
    EXPECT_EQ(hex(replay.pcr9, 32), expected);
    EXPECT_NE(capture.text.find("efi.event_log.pcr9.0.type=0x6\nefi.event_log.pcr9.0.sha256=" + hex(d1.data(), 32) +
                                "\nefi.event_log.pcr9.0.data=\"Tesqa\\x00\"\n"),
              std::string::npos)
        << capture.text;
    EXPECT_NE(capture.text.find("efi.event_log.events=3\nefi.event_log.pcr9_events=2\nefi.event_log.pcr9_sha256=" +
                                expected + "\n"),
              std::string::npos)
        << capture.text;
}

TEST(StandinEventLog, DamagedLogsFailTheirCheck)
{
    const bytes spec = spec_id({{0x000b, 32}});
    bytes bad_signature = spec;
    // Flips a bit in the fourth character of the signature, just past the 32-byte header, and
    // leaves every length intact.
    bad_signature[32 + 3] ^= 1;
    bytes event = agile_event(9, 6, {{0x000b, bytes(32, 5)}}, bytes(8, 1));
    bytes cut = event;
    // The record still announces 8 bytes of data but only 7 are left, so the last event reaches
    // one byte past the end of the log.
    cut.resize(cut.size() - 1);
    struct Case {
        const char* name;
        bytes log;
        const char* reason;
    };
    // An id that is not in the spec ID record has no known size, so the walk cannot get past it
    // and the layout check fails. Two digests fail where one algorithm is listed, even though both
    // have a known id. The 40-byte log ends halfway through the signature.
    const Case cases[] = {
        {"not a spec ID record", concat({bad_signature, event}), "event-log-spec-id"},
        {"too short for the spec ID record", bytes(spec.begin(), spec.begin() + 40), "event-log-spec-id"},
        {"algorithm not listed", concat({spec, agile_event(9, 6, {{0x000c, bytes(48, 5)}}, {})}), "event-log-layout"},
        {"more digests than algorithms", concat({spec, agile_event(9, 6, {{0x000b, bytes(32, 5)}, {0x000b, bytes(32, 5)}}, {})}),
         "event-log-layout"},
        {"event data beyond the log", concat({spec, cut}), "event-log-layout"},
    };
    for (const Case& c : cases) {
        text_capture capture;
        report_writer out = capture.writer();
        verdict result;
        replay_crypto_agile_log(out, c.log.data(), u32(c.log.size()), result);
        // A null reason means the log passed; it is turned into an empty string so that such a row
        // shows up as a plain mismatch.
        EXPECT_EQ(result.reason == nullptr ? std::string() : std::string(result.reason), c.reason) << c.name;
    }
    // A log without a SHA-256 bank is walked but not replayed.
    bytes sha1_only = concat({spec_id({{0x0004, 20}}), agile_event(9, 6, {{0x0004, bytes(20, 5)}}, {})});
    // The missing bank is no failure: the verdict stays passed, and replayed being false tells the
    // caller that pcr9 holds no result. No PCR 9 value may be printed either.
    text_capture capture;
    report_writer out = capture.writer();
    verdict result;
    event_log_replay replay = replay_crypto_agile_log(out, sha1_only.data(), u32(sha1_only.size()), result);
    EXPECT_TRUE(result.passed());
    EXPECT_FALSE(replay.replayed);
    EXPECT_EQ(capture.text.find("pcr9_sha256"), std::string::npos);
}

// ---- TPM PCR read through the TIS registers ----

// A TPM behind the FIFO interface, modelled from the PC Client TPM profile:
// locality grant, command-ready, bursts of `burst` bytes, tpmGo, a response.
struct modelled_tpm {
    // The first members are settings a test may change before the read; those from active on are
    // the state of the exchange. Requesting the locality sets active, command-ready sets ready and
    // empties command, go runs execute(), and reading the FIFO then drains response.
    u32 did_vid = 0x00011014;
    bool grants_locality = true;
    u32 burst = 8;
    u32 response_code = 0;
    u32 digest_count = 1;
    u8 digest[32];
    bool active = false;
    bool ready = false;
    bool data_available = false;
    bytes command;
    // Keeps the command as it was sent, because the driver may write command-ready again after the
    // response, and that clears command.
    bytes executed;
    bytes response;
    size_t response_at = 0;

    modelled_tpm()
    {
        for (int i = 0; i < 32; ++i) digest[i] = u8(0xa0 + i);
    }

    void execute()
    {
        // Answers whatever bytes were sent without checking them; the test compares executed
        // itself.
        executed = command;
        auto be32 = [](bytes& b, u32 v) { b.insert(b.end(), {u8(v >> 24), u8(v >> 16), u8(v >> 8), u8(v)}); };
        // Starts with the tag for a response without sessions, followed by four bytes kept free
        // for the total size.
        response = {0x80, 0x01, 0, 0, 0, 0};
        be32(response, response_code);
        // An error response ends after its 10-byte header. A driver that looked for digests before
        // checking the code would run past the end.
        if (response_code == 0) {
            be32(response, 7);  // update counter
            be32(response, 1);
            // The selection repeats the request: SHA-256, three bitmap bytes, and PCR 9 as bit 1
            // of the second byte, since 9 = 8 + 1.
            response.insert(response.end(), {0x00, 0x0b, 3, 0, 2, 0});
            be32(response, digest_count);
            for (u32 i = 0; i < digest_count; ++i) {
                response.insert(response.end(), {0, 32});
                response.insert(response.end(), digest, digest + 32);
            }
        }
        // The size is known only once everything is appended, and is then stored big-endian over
        // the free bytes. With one digest it is 10 + 4 + 4 + 6 + 4 + 34 = 62.
        u32 size = u32(response.size());
        response[2] = u8(size >> 24);
        response[3] = u8(size >> 16);
        response[4] = u8(size >> 8);
        response[5] = u8(size);
        response_at = 0;
        data_available = true;
    }

    static u8 read8(void* self, u32 offset)
    {
        auto& t = *static_cast<modelled_tpm*>(self);
        if (offset == TPM_ACCESS) return u8(ACCESS_VALID | (t.active ? ACCESS_ACTIVE_LOCALITY : 0));
        if (offset == TPM_STS) return u8(read32(self, TPM_STS));
        // Each FIFO read takes one byte out of the response, so reading is not repeatable. Past
        // the end, or with no response waiting, the result is 0xff.
        if (offset == TPM_DATA_FIFO && t.data_available && t.response_at < t.response.size()) {
            return t.response[t.response_at++];
        }
        return 0xff;
    }
    static void write8(void* self, u32 offset, u8 value)
    {
        auto& t = *static_cast<modelled_tpm*>(self);
        // The same register serves for taking and for giving back the locality; the value written
        // decides which. A refused request simply leaves active false, as the driver sees when it
        // reads the register again.
        if (offset == TPM_ACCESS && value == ACCESS_REQUEST_USE) t.active = t.grants_locality;
        if (offset == TPM_ACCESS && value == ACCESS_ACTIVE_LOCALITY) t.active = false;
        // Command-ready starts afresh from any state: it drops a half-written command and ends the
        // reading of a response.
        if (offset == TPM_STS && value == STS_COMMAND_READY) {
            t.ready = true;
            t.data_available = false;
            t.command.clear();
        }
        if (offset == TPM_STS && value == STS_GO && t.ready) t.execute();
        // ready stays true after go, so data_available is what stops bytes from being appended to
        // a command that has already run.
        if (offset == TPM_DATA_FIFO && t.ready && !t.data_available) t.command.push_back(value);
    }
    static u32 read32(void* self, u32 offset)
    {
        auto& t = *static_cast<modelled_tpm*>(self);
        if (offset == TPM_DID_VID) return t.did_vid;
        if (offset != TPM_STS) return 0xffffffff;
        // Command-ready is reported only until a response is waiting, so a driver can tell the two
        // phases apart.
        u32 status = STS_VALID | (t.ready && !t.data_available ? STS_COMMAND_READY : 0);
        u32 burst = t.burst;
        if (t.data_available) {
            status |= t.response_at < t.response.size() ? STS_DATA_AVAIL : 0;
            // While a response is read, the burst never exceeds what is left. The 62 bytes with
            // bursts of 8 come as seven full bursts and one of 6; after the last byte the burst is
            // 0 and data-available is off.
            burst = std::min<u32>(burst, u32(t.response.size() - t.response_at));
        }
        // The burst count sits above the low status byte, in the bits from 8 up, which is why
        // read8 can return the status by cutting off the rest.
        return status | burst << 8;
    }
    // The returned functions work on this object, so the model must live for as long as the access
    // is used.
    tis_access access() { return tis_access{read8, write8, read32, this}; }
};

TEST(StandinTpm, ReadsPcr9OfTheSha256Bank)
{
    modelled_tpm tpm;
    u8 digest[32] = {};
    // Starts at a value the TPM does not send, so that the 0 checked below must have been stored
    // by the call.
    u32 code = 99;
    ASSERT_EQ(tpm_pcr_read_sha256(tpm.access(), 9, digest, &code), tpm_read_result::ok);
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(bytes(digest, digest + 32), bytes(tpm.digest, tpm.digest + 32));
    // TPM2_PCR_Read, no sessions, one selection: SHA-256, PCR 9.
    EXPECT_EQ(tpm.executed, (bytes{0x80, 0x01, 0, 0, 0, 20, 0, 0, 0x01, 0x7e, 0, 0, 0, 1, 0x00, 0x0b, 3, 0, 2, 0}));
    EXPECT_FALSE(tpm.active);  // the locality was given back
}

TEST(StandinTpm, FailuresAreNamed)
{
    struct Case {
        const char* name;
        void (*set)(modelled_tpm&);
        tpm_read_result expected;
    };
    // The two-digest response is well formed and carries a success code, but it answers more than
    // was asked and has to be refused. The last row must succeed: with bursts of one byte, the
    // driver has to read the status again for each byte sent or received.
    const Case cases[] = {
        {"nothing at the registers", [](modelled_tpm& t) { t.did_vid = 0xffffffff; }, tpm_read_result::absent},
        {"no device id", [](modelled_tpm& t) { t.did_vid = 0; }, tpm_read_result::absent},
        {"error code", [](modelled_tpm& t) { t.response_code = 0x18b; }, tpm_read_result::error_response},
        {"two digests", [](modelled_tpm& t) { t.digest_count = 2; }, tpm_read_result::bad_response},
        {"one-byte bursts", [](modelled_tpm& t) { t.burst = 1; }, tpm_read_result::ok},
    };
    for (const Case& c : cases) {
        modelled_tpm tpm;
        c.set(tpm);
        u8 digest[32];
        u32 code = 0;
        EXPECT_EQ(tpm_pcr_read_sha256(tpm.access(), 9, digest, &code), c.expected) << c.name;
    }
}

// ---- bridges ----

struct modelled_pci {
    // Keyed by bus, device and function, each with its registers by offset. A missing function
    // reads as all ones, as on real hardware, while a missing register of an existing function
    // reads as 0.
    std::map<std::tuple<u32, u32, u32>, std::map<u32, u32>> functions;
    static u32 read32(void* self, u32 bus, u32 device, u32 function, u32 offset)
    {
        auto& f = static_cast<modelled_pci*>(self)->functions;
        auto it = f.find({bus, device, function});
        if (it == f.end()) return 0xffffffff;
        auto value = it->second.find(offset);
        return value == it->second.end() ? 0 : value->second;
    }
    void add(u32 bus, u32 device, u32 function, u32 class_word, u32 command, u32 secondary = 0, bool multi = false)
    {
        // The class code goes into the upper half of its register, the multifunction mark is bit
        // 23 of the one at 0x0c, and the secondary bus number is the second byte of the one at
        // 0x18.
        functions[{bus, device, function}] = {{0x00, 0x12341b36}, {0x04, command}, {0x08, class_word << 16},
                                              {0x0c, multi ? 0x800000u : 0u}, {0x18, secondary << 8}};
    }
};

TEST(StandinPci, WalksBridgesDownTheirSecondaryBuses)
{
    modelled_pci pci;
    pci.add(0, 0, 0, 0x0600, 0x0006);             // host bridge
    pci.add(0, 1, 0, 0x0604, 0x0107, 1);          // root port, bus master on
    pci.add(0, 2, 0, 0x0200, 0x0007, 0, true);    // multifunction NIC
    pci.add(0, 2, 3, 0x0604, 0x0003, 3, false);   // a bridge as function 3
    pci.add(1, 0, 0, 0x0604, 0x0403, 2);          // nested bridge, bus master off
    pci.add(2, 0, 0, 0x0200, 0x0007);
    pci.add(3, 0, 0, 0x0604, 0x0007, 0);          // names bus 0 again: not walked twice
    pci.add(0, 4, 1, 0x0604, 0x0007, 4);          // function 1 of an absent device 4: never seen
    text_capture capture;
    report_writer out = capture.writer();
    // The four are the functions of class 0x0604 that can be reached; the host bridge is not one
    // of them. Function 3 of device 2 is found only because function 0 carries the multifunction
    // mark.
    EXPECT_EQ(report_pci_bridges(out, pci_config_access{modelled_pci::read32, &pci}), 4u);
    // Bus 0 is finished before the walk goes down, so 00:02.3 comes ahead of 01:00.0. The
    // bus-master state is bit 2 of the command: 0x107 and 0x7 have it, 0x3 and 0x403 do not.
    EXPECT_EQ(capture.text,
              "pci.bridge.00:01.0.command=0x107\npci.bridge.00:01.0.bus_master=on\n"
              "pci.bridge.00:02.3.command=0x3\npci.bridge.00:02.3.bus_master=off\n"
              "pci.bridge.01:00.0.command=0x403\npci.bridge.01:00.0.bus_master=off\n"
              "pci.bridge.03:00.0.command=0x7\npci.bridge.03:00.0.bus_master=on\n"
              "pci.bridges=4\n");
}

// ---- screen ----

TEST(StandinScreen, BarsInEachChannelLayout)
{
    struct Case {
        const char* name;
        u8 depth;
        u8 channels[6];  // red bits, shift, green bits, shift, blue bits, shift
        u32 red, green, blue;
    };
    // The colours follow from scaling 8 bits to the channel's width and shifting. In 565, red 0xff
    // shrinks to 0x1f and moves up by 11 to 0xf800. In the 10-bit row it grows to 0x3fc, the low
    // two bits staying 0, and moves up by 20 to 0x3fc00000.
    const Case cases[] = {
        {"bgr", 32, {8, 16, 8, 8, 8, 0}, 0xff0000, 0x00ff00, 0x0000ff},
        {"rgb", 32, {8, 0, 8, 8, 8, 16}, 0x0000ff, 0x00ff00, 0xff0000},
        {"565", 16, {5, 11, 6, 5, 5, 0}, 0xf800, 0x07e0, 0x001f},
        {"888 packed", 24, {8, 16, 8, 8, 8, 0}, 0xff0000, 0x00ff00, 0x0000ff},
        {"10-bit", 32, {10, 20, 10, 10, 10, 0}, 0x3fc00000, 0x000ff000, 0x000003fc},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        screen_block s{};
        s.fb_width = 100;
        s.fb_height = 130;
        s.fb_depth = c.depth;
        // Twelve spare bytes per line make the line longer than its pixels, so code that took the
        // width for the line length would draw in the wrong place.
        s.fb_line_bytes = u16(100 * c.depth / 8 + 12);
        s.red_bits = c.channels[0];
        s.red_shift = c.channels[1];
        s.green_bits = c.channels[2];
        s.green_shift = c.channels[3];
        s.blue_bits = c.channels[4];
        s.blue_shift = c.channels[5];
        EXPECT_EQ(framebuffer_pixel(s, 0xff, 0, 0), c.red);
        EXPECT_EQ(framebuffer_pixel(s, 0, 0xff, 0), c.green);
        EXPECT_EQ(framebuffer_pixel(s, 0, 0, 0xff), c.blue);
        // The fill value shows later which bytes were left alone.
        bytes fb(size_t(s.fb_line_bytes) * s.fb_height, 0x55);
        ASSERT_TRUE(draw_screen_bars(s, fb.data()));
        const u32 pixel_bytes = c.depth / 8;
        auto pixel_at = [&](u32 x, u32 y) {
            u32 v = 0;
            // Pixels are stored with the low byte first; reading byte by byte also works for the
            // three-byte pixels, which have no matching integer type.
            for (u32 b = 0; b < pixel_bytes; ++b) v |= u32(fb[y * s.fb_line_bytes + x * pixel_bytes + b]) << (8 * b);
            return v;
        };
        // The bars are 32 rows high: red from row 0, green from 32, blue from 64 and white from 96
        // to 127. The checks take the first and last rows of bars, where an error of one row would
        // show.
        EXPECT_EQ(pixel_at(0, 0), c.red);
        EXPECT_EQ(pixel_at(99, 31), c.red);
        EXPECT_EQ(pixel_at(50, 32), c.green);
        EXPECT_EQ(pixel_at(50, 64), c.blue);
        EXPECT_EQ(pixel_at(50, 127), c.red | c.green | c.blue);
        // Nothing beyond the bars or the line's pixels is touched.
        EXPECT_EQ(fb[128 * s.fb_line_bytes], 0x55);
        // The first spare byte of row 0, directly behind its 100th pixel.
        EXPECT_EQ(fb[100 * pixel_bytes], 0x55);
    }
    screen_block s{};
    s.fb_width = 100;
    s.fb_height = 200;
    s.fb_line_bytes = 400;
    bytes fb(400 * 200);
    // Each of these depths must be refused; the line of 400 bytes and the height of 200 are large
    // enough for the 32-bit case.
    for (u8 depth : {0, 8, 15, 64}) {
        s.fb_depth = depth;
        EXPECT_FALSE(draw_screen_bars(s, fb.data())) << int(depth);
    }
    s.fb_depth = 32;
    // At 32 bits, 100 pixels need 400 bytes, so 396 is one pixel short.
    s.fb_line_bytes = 396;
    EXPECT_FALSE(draw_screen_bars(s, fb.data()));
    s.fb_line_bytes = 400;
    // Four bars of 32 rows need 128, so 127 is the largest height that must be refused.
    s.fb_height = 127;
    EXPECT_FALSE(draw_screen_bars(s, fb.data()));
}

}  // namespace

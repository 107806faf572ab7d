// Module dummy, loaded from the built dummy.ko: devices at load and on
// request, address validation, counting transmission, statistics, carrier,
// failure unwinding and unload.
#include <cstring>

#include "platform/module_services/testing.h"

namespace {

using kernel::testing::KernelTest;
using kernel::testing::run_on_cpus;

// Shared helpers for the tests below. Each test loads the module for itself, with the parameters
// it needs, so none relies on devices made by another.
class DummyTest : public KernelTest {
protected:
    // Looks a device up by name and records a failure if it is missing. The check is EXPECT
    // because gtest's ASSERT macros need a function returning void, so after a failure the caller
    // still gets null. Tests that must not go on with null check the result again with ASSERT.
    net_device* device(const std::string& name) {
        net_device* dev = kernel::find_netdev(name);
        EXPECT_NE(dev, nullptr) << name;
        return dev;
    }
    // Sends one frame of the given length, filled with a constant byte, and returns the result of
    // the transmit call. The length is what the byte counters and the stamp records are compared
    // with. The packet is handed over to the transmit path, so nothing is freed here, even when
    // the send is refused.
    int send(net_device* dev, size_t length, bool timestamp = false) {
        std::vector<u8> frame(length, 0x5a);
        return kernel::dev_transmit(dev, kernel::alloc_packet(dev, frame.data(), frame.size(), timestamp));
    }
};

using names = std::vector<std::string>;

TEST_F(DummyTest, NumdummiesSetsTheDevicesMadeAtLoad) {
    struct Case { const char* parameters; int result; names devices; };
    // A negative count loads like zero and makes no device. 4294967296 is 2^32, which cut down to
    // 32 bits would become 0 and load quietly, so the row demands -ERANGE instead. Rows that fail
    // expect no devices at all.
    const Case cases[] = {
        {"", 0, {"dummy0"}},
        {"numdummies=0", 0, {}},
        {"numdummies=-2", 0, {}},
        {"numdummies=3", 0, {"dummy0", "dummy1", "dummy2"}},
        {"numdummies=three", -EINVAL, {}},
        {"numdummies=4294967296", -ERANGE, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.parameters);
        EXPECT_EQ(try_load("dummy", c.parameters), c.result) << log_dump();
        EXPECT_EQ(kernel::netdev_names(), c.devices);
        // Loaded exactly when the result is 0: a rejected parameter must not leave a module in the
        // list.
        EXPECT_EQ(kernel::module_is_loaded("dummy"), c.result == 0);
        // Only a row that loaded has something to unload. The next row needs an empty kernel, both
        // for the load itself and for its exact list of device names.
        if (c.result == 0) {
            EXPECT_EQ(unload("dummy"), 0);
        }
        // Outside the condition, so it holds for refused loads as well as for a load and unload
        // pair.
        EXPECT_EQ(kernel::leak_report(), "");
    }
}

TEST_F(DummyTest, LoadsWithItsLinkKindAliasAndHiddenParameter) {
    // With no devices made at load, the rest of the test sees only the module's information and
    // its link kind.
    ASSERT_NE(load("dummy", "numdummies=0"), nullptr);
    EXPECT_EQ(kernel::module_info("dummy", "alias"), names{"rtnl-link-dummy"});
    EXPECT_EQ(kernel::module_info("dummy", "description"),
              names{"Dummy netdevice driver which discards all packets sent to it"});
    EXPECT_EQ(kernel::module_info("dummy", "parm"), names{"numdummies:Number of dummy pseudo devices"});
    EXPECT_EQ(kernel::module_info("dummy", "parmtype"), names{"numdummies:int"});
    // The parameter is listed in the module information above, yet it gets no file in sysfs, so it
    // can be set at load time only.
    EXPECT_FALSE(kernel::file_exists("/sys/module/dummy/parameters/numdummies"));
    // The kind is registered: a second registration of "dummy" is refused.
    rtnl_link_ops twin = {};
    // Nothing but the kind is filled in, so the clash of names is what the refusal is about.
    twin.kind = "dummy";
    EXPECT_EQ(rtnl_link_register(&twin), -EEXIST);
    // Checked last, so it covers both the load and the refused second registration.
    EXPECT_TRUE(kernel::log_entries().empty()) << "the module logs nothing\n" << log_dump();
}

TEST_F(DummyTest, SetsUpEthernetLikeDevices) {
    // Two devices are needed because some properties below are compared between them.
    ASSERT_NE(load("dummy", "numdummies=2"), nullptr);
    net_device* dev = device("dummy0");
    // Stops here on a missing device, as everything after it reads through the pointer.
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->type, ARPHRD_ETHER);
    EXPECT_EQ(dev->addr_len, ETH_ALEN);
    EXPECT_EQ(dev->mtu, 1500u);
    // Linux's usual Ethernet setup gives limits of 68 and 1500, so zeros show that the module
    // cleared them. A max_mtu of 0 means no upper limit there.
    EXPECT_EQ(dev->min_mtu, 0u);
    EXPECT_EQ(dev->max_mtu, 0u);
    EXPECT_TRUE(dev->flags & IFF_NOARP);
    EXPECT_TRUE(dev->flags & IFF_BROADCAST);
    EXPECT_FALSE(dev->flags & IFF_MULTICAST);
    // Masking and then comparing with the mask demands both bits of 0x88000. A plain truth test
    // would pass with one of them set. Other bits may be set freely.
    EXPECT_EQ(dev->priv_flags & 0x88000, 0x88000u);
    EXPECT_TRUE(dev->lltx);
    EXPECT_EQ(dev->needs_free_netdev, 1);
    EXPECT_EQ(dev->netns_immutable, 1);
    EXPECT_EQ(dev->features & 0xe4fdd0069ull, 0xe4fdd0069ull);
    // A subset test: a feature that is on must also be in hw_features, the set Linux lets the user
    // switch. The next line asks the same of the features for encapsulated traffic.
    EXPECT_EQ(dev->hw_features & dev->features, dev->features);
    EXPECT_EQ(dev->hw_enc_features & dev->features, dev->features);
    EXPECT_EQ(dev->name_assign_type, NET_NAME_ENUM);
    EXPECT_EQ(dev->pcpu_stat_type, NETDEV_PCPU_STAT_LSTATS);
    EXPECT_STREQ(dev->rtnl_link_ops->kind, "dummy");
    // A random unicast, locally administered address.
    EXPECT_EQ(dev->dev_addr[0] & 0x03, 0x02);
    EXPECT_EQ(dev->addr_assign_type, NET_ADDR_RANDOM);
    // Equal addresses would mean that the random address was drawn once and shared, not drawn for
    // each device.
    EXPECT_NE(std::memcmp(dev->dev_addr, device("dummy1")->dev_addr, ETH_ALEN), 0);
    // Every device's transmit queue has the module's one busy-lock class.
    EXPECT_NE(dev->qdisc_tx_busylock, nullptr);
    EXPECT_EQ(dev->qdisc_tx_busylock, device("dummy1")->qdisc_tx_busylock);
    kernel_ethtool_ts_info info;
    EXPECT_EQ(kernel::dev_get_ts_info(dev, &info), 0);
    // Compared for equality, not by mask, so a hardware stamping flag would fail the test.
    EXPECT_EQ(info.so_timestamping,
              SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE);
    // An index of -1 tells user space that the device has no hardware clock.
    EXPECT_EQ(info.phc_index, -1);
}

TEST_F(DummyTest, LinkRequestLoadsTheModuleByAliasAndCreatesDevices) {
    // Makes sure that the request below has to load the module, instead of finding its kind
    // already registered.
    ASSERT_FALSE(kernel::module_is_loaded("dummy"));
    EXPECT_EQ(kernel::create_link("dummy", ""), 0) << log_dump();
    EXPECT_TRUE(kernel::module_is_loaded("dummy"));
    // The load made dummy0 (numdummies defaults to 1); the request dummy1.
    EXPECT_EQ(kernel::netdev_names(), (names{"dummy0", "dummy1"}));
    EXPECT_EQ(kernel::create_link("dummy", "lab"), 0);
    EXPECT_EQ(device("lab")->name_assign_type, NET_NAME_USER);
    EXPECT_EQ(kernel::create_link("dummy", "lab"), -EEXIST);
    // Deleting dummy0 frees its number, and the next unnamed request takes the lowest free one. It
    // therefore becomes dummy0 again, not dummy2, and the list below still has three names.
    EXPECT_EQ(kernel::delete_link("dummy0"), 0);
    EXPECT_EQ(kernel::create_link("dummy", ""), 0);
    EXPECT_EQ(kernel::netdev_names_of_kind("dummy"), (names{"dummy0", "dummy1", "lab"}));
    // No module can supply this kind, so the request ends with an error of its own, not with the
    // -ENOENT of a failed module request.
    EXPECT_EQ(kernel::create_link("nosuchkind", ""), -EOPNOTSUPP);
}

TEST_F(DummyTest, ValidatesTheRequestedAddress) {
    ASSERT_NE(load("dummy", "numdummies=0"), nullptr);
    // The flag tells an absent attribute from one that is present, so the first row sends no
    // address at all.
    struct Case { const char* what; std::vector<u8> address; bool given; int result; };
    // A wrong length gives -EINVAL, while six bytes that cannot be a station address give
    // -EADDRNOTAVAIL. Bit 0 of the first byte marks a group address: it is set in 0x01 and 0xff.
    // Bit 1 marks a locally administered one, but it is not required, so the last row with 0x00
    // passes.
    const Case cases[] = {
        {"no address", {}, false, 0},
        {"5 bytes", {0x02, 0x11, 0x22, 0x33, 0x44}, true, -EINVAL},
        {"7 bytes", {0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, true, -EINVAL},
        {"multicast", {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}, true, -EADDRNOTAVAIL},
        {"broadcast", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, true, -EADDRNOTAVAIL},
        {"zero", {0, 0, 0, 0, 0, 0}, true, -EADDRNOTAVAIL},
        {"good unicast", {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}, true, 0},
        {"good universal unicast", {0x00, 0x16, 0x3e, 0x01, 0x02, 0x03}, true, 0},
    };
    int made = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<kernel::link_attribute> attributes;
        if (c.given) attributes.push_back({IFLA_ADDRESS, c.address});
        // Numbered by successes, so a refused name is asked for again. The first row makes d0, the
        // five bad rows all ask for d1, and the first good address then gets d1. That also shows
        // that a refusal does not keep the name occupied.
        std::string name = "d" + std::to_string(made);
        ASSERT_EQ(kernel::create_link("dummy", name, attributes), c.result);
        if (c.result != 0) {
            EXPECT_EQ(kernel::find_netdev(name), nullptr);
            continue;
        }
        ++made;
        net_device* dev = device(name);
        if (c.given) {
            EXPECT_EQ(std::memcmp(dev->dev_addr, c.address.data(), ETH_ALEN), 0);
            EXPECT_EQ(dev->addr_assign_type, NET_ADDR_SET);
        } else {
            EXPECT_EQ(dev->dev_addr[0] & 0x03, 0x02);
            EXPECT_EQ(dev->addr_assign_type, NET_ADDR_RANDOM);
        }
    }
    // One device for each row with result 0: d0, d1 and d2. The load itself added none.
    EXPECT_EQ(kernel::netdev_names().size(), 3u);
}

TEST_F(DummyTest, CountsAndDiscardsTransmittedPackets) {
    ASSERT_NE(load("dummy"), nullptr);
    net_device* dev = device("dummy0");
    // A device must be up before it can send; the last test shows the refusal otherwise.
    ASSERT_EQ(kernel::dev_open(dev), 0);
    EXPECT_EQ(send(dev, 1000), NETDEV_TX_OK);
    rtnl_link_stats64 stats = kernel::dev_get_stats(dev);
    EXPECT_EQ(stats.tx_packets, 1u);
    EXPECT_EQ(stats.tx_bytes, 1000u);
    EXPECT_EQ(stats.rx_packets, 0u);
    EXPECT_EQ(stats.rx_bytes, 0u);
    // The counters are unsigned, so one comparison of the sum with zero covers all three.
    EXPECT_EQ(stats.tx_dropped + stats.rx_errors + stats.tx_errors, 0u);
    EXPECT_EQ(send(dev, 60), NETDEV_TX_OK);
    stats = kernel::dev_get_stats(dev);
    EXPECT_EQ(stats.tx_packets, 2u);
    // The counters add up over packets: 1000 + 60 = 1060.
    EXPECT_EQ(stats.tx_bytes, 1060u);
    kernel::packet_counts packets = kernel::packet_totals();
    EXPECT_EQ(packets.consumed, 2u) << "freed as consumed, not dropped";
    EXPECT_EQ(packets.dropped, 0u);
    EXPECT_TRUE(kernel::take_tx_timestamps().empty()) << "no stamp unless asked";
}

TEST_F(DummyTest, StampsPacketsThatAskForATransmitTimeStamp) {
    ASSERT_NE(load("dummy"), nullptr);
    net_device* dev = device("dummy0");
    ASSERT_EQ(kernel::dev_open(dev), 0);
    // Moves the clock to a known value before sending. The stamp is expected to be exactly 5000,
    // so time must not run on by itself between here and the send.
    kernel::advance_time(5000);
    EXPECT_EQ(send(dev, 128, true), NETDEV_TX_OK);
    // Sent without a request, so that the single stamp below proves the choice is made for each
    // packet.
    EXPECT_EQ(send(dev, 64, false), NETDEV_TX_OK);
    std::vector<kernel::tx_timestamp> stamps = kernel::take_tx_timestamps();
    ASSERT_EQ(stamps.size(), 1u);
    EXPECT_EQ(stamps[0].device, "dummy0");
    EXPECT_EQ(stamps[0].len, 128u);
    EXPECT_EQ(stamps[0].time_ns, 5000u);
}

TEST_F(DummyTest, ConcurrentTransmittersGiveExactSums) {
    ASSERT_NE(load("dummy"), nullptr);
    net_device* dev = device("dummy0");
    ASSERT_EQ(kernel::dev_open(dev), 0);
    constexpr int threads = 12;
    constexpr int per_thread = 20000;
    // The transmitters share one device, so a counter updated without care for other CPUs would
    // lose additions and show up in the sums.
    run_on_cpus(threads, [&](int index) {
        std::vector<u8> frame(1514, static_cast<u8>(index));
        for (int i = 0; i < per_thread; ++i) {
            // Lengths run from 60 to 60 + 1454 = 1514, the size of the frame buffer, so no packet
            // reads past it. They vary with both thread and step, which makes a lost or doubled
            // update likely to change the byte total.
            size_t length = 60 + static_cast<size_t>((i * 7 + index) % 1455);
            sk_buff* skb = kernel::alloc_packet(dev, frame.data(), length);
            ASSERT_EQ(kernel::dev_transmit(dev, skb), NETDEV_TX_OK);
        }
    });
    // Recomputed on one thread with the same formula as in the transmitters; the two must be
    // changed together.
    u64 expected_bytes = 0;
    for (int index = 0; index < threads; ++index)
        for (int i = 0; i < per_thread; ++i) expected_bytes += 60 + static_cast<u64>((i * 7 + index) % 1455);
    rtnl_link_stats64 stats = kernel::dev_get_stats(dev);
    // 12 threads times 20000 packets make 240000, with no tolerance for lost counts.
    EXPECT_EQ(stats.tx_packets, u64{threads} * per_thread);
    EXPECT_EQ(stats.tx_bytes, expected_bytes);
    EXPECT_EQ(kernel::packet_totals().consumed, u64{threads} * per_thread);
}

TEST_F(DummyTest, CarrierFollowsTheRequests) {
    ASSERT_NE(load("dummy"), nullptr);
    net_device* dev = device("dummy0");
    // The carrier is on from the start, although the device was never opened.
    EXPECT_TRUE(netif_carrier_ok(dev));
    EXPECT_EQ(kernel::dev_change_carrier(dev, false), 0);
    EXPECT_FALSE(netif_carrier_ok(dev));
    EXPECT_EQ(kernel::dev_change_carrier(dev, false), 0);
    EXPECT_FALSE(netif_carrier_ok(dev));
    EXPECT_EQ(kernel::dev_change_carrier(dev, true), 0);
    EXPECT_TRUE(netif_carrier_ok(dev));
    // Three requests but two changes: the repeated switch to off succeeds without being counted.
    EXPECT_EQ(kernel::carrier_changes(dev), 2u);
}

TEST_F(DummyTest, AddressChangesWhileRunningWithTheKernelsChecks) {
    ASSERT_NE(load("dummy"), nullptr);
    net_device* dev = device("dummy0");
    // Opened first on purpose: Linux's common Ethernet check refuses a new address on a running
    // device unless the driver has marked live changes as allowed.
    ASSERT_EQ(kernel::dev_open(dev), 0);
    const u8 good[ETH_ALEN] = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};
    const u8 multicast[ETH_ALEN] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
    EXPECT_EQ(kernel::dev_set_mac_address(dev, good), 0);
    EXPECT_EQ(std::memcmp(dev->dev_addr, good, ETH_ALEN), 0);
    EXPECT_EQ(kernel::dev_set_mac_address(dev, multicast), -EADDRNOTAVAIL);
    // A refused address must leave the earlier one in place.
    EXPECT_EQ(std::memcmp(dev->dev_addr, good, ETH_ALEN), 0);
    // The receive mode of a dummy device does nothing and must not fail.
    EXPECT_EQ(kernel::dev_set_rx_flags(dev, IFF_PROMISC), 0);
}

TEST_F(DummyTest, AFailureAtTheSecondDeviceUndoesEverything) {
    struct Case { const char* point; int error; };
    const Case cases[] = {
        {"alloc_netdev", -ENOMEM},
        {"register_netdevice", -EEXIST},
        {"lstats", -ENOMEM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.point);
        // Failing the second call means that one device is already past this point when the error
        // comes, so the load has real work to undo.
        kernel::fail_nth_call(c.point, 2, c.error);
        // For the rows above this equals the injected error, so the cause must reach the caller
        // unchanged.
        EXPECT_EQ(try_load("dummy", "numdummies=3"), c.error == -EEXIST ? -EEXIST : -ENOMEM);
        EXPECT_FALSE(kernel::module_is_loaded("dummy"));
        EXPECT_TRUE(kernel::netdev_names().empty());
        EXPECT_EQ(kernel::leak_report(), "");
        // Removes the fault before the next row sets its own.
        kernel::clear_faults();
    }
    // Here the link kind itself cannot be registered, and its error must come through as well.
    kernel::fail_nth_call("rtnl_link_register", 1, -EBUSY);
    EXPECT_EQ(try_load("dummy", "numdummies=3"), -EBUSY);
    EXPECT_EQ(kernel::leak_report(), "");
}

TEST_F(DummyTest, EveryAllocationFailureDuringLoadIsUndone) {
    // Fails the first allocation of a load, then the second, and so on, until a load finishes
    // without reaching the failing one. If a load made 20 allocations, rounds 1 to 20 would fail
    // and round 21 would load and end the loop.
    for (int n = 1;; ++n) {
        SCOPED_TRACE(n);
        kernel::clear_faults();
        // The count is compared as a difference, so calls made by earlier rounds do not matter.
        int before = kernel::failure_point_calls("alloc");
        kernel::fail_nth_call("alloc", n);
        int result = try_load("dummy", "numdummies=4");
        bool fault_fired = kernel::failure_point_calls("alloc") - before >= n;
        if (!fault_fired) {
            ASSERT_EQ(result, 0);
            EXPECT_EQ(kernel::netdev_names().size(), 4u);
            break;
        }
        EXPECT_EQ(result, -ENOMEM);
        EXPECT_TRUE(kernel::netdev_names().empty());
        EXPECT_EQ(kernel::leak_report(), "");
        // Bounds the loop, which has no other end if the fault keeps firing.
        ASSERT_LT(n, 100);
    }
}

TEST_F(DummyTest, UnloadRemovesEveryDeviceOfTheKind) {
    ASSERT_NE(load("dummy", "numdummies=2"), nullptr);
    // A device made on request, beside the two made at load; the unload has to find both sorts.
    ASSERT_EQ(kernel::create_link("dummy", "extra"), 0);
    // Left open and with traffic counted, so the unload must also cope with a device that is still
    // running.
    ASSERT_EQ(kernel::dev_open(device("extra")), 0);
    EXPECT_EQ(send(device("extra"), 100), NETDEV_TX_OK);
    EXPECT_EQ(unload("dummy"), 0);
    EXPECT_TRUE(kernel::netdev_names().empty());
    EXPECT_EQ(kernel::leak_report(), "");
    // And it loads again afresh.
    ASSERT_NE(load("dummy"), nullptr);
    EXPECT_EQ(kernel::netdev_names(), names{"dummy0"});
    EXPECT_EQ(kernel::dev_get_stats(device("dummy0")).tx_packets, 0u);
}

TEST_F(DummyTest, TransmitOnADeviceThatIsNotUpIsDropped) {
    ASSERT_NE(load("dummy"), nullptr);
    net_device* dev = device("dummy0");
    // The device was never opened, so the packet is refused and freed as dropped, and the device's
    // own counter does not move.
    EXPECT_EQ(send(dev, 100), -ENETDOWN);
    EXPECT_EQ(kernel::dev_get_stats(dev).tx_packets, 0u);
    EXPECT_EQ(kernel::packet_totals().dropped, 1u);
}

}  // namespace

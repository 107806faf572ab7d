// Transmits minimum-size packets through one dummy device from 1, 2, 4, 8
// and 16 threads and prints packets per second for each thread count:
//   threads=N pps=X
// Each thread is its own processor; dummy counts per processor, so the
// rate should grow with the number of threads.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/module_services/kernel.h"

namespace {

// Loads the module, then measures one device under five thread counts in turn, so each rate can be
// divided by the single-thread rate. In a run, workers wait on a shared start flag, send until a
// stop flag rises, and leave their counts in a shared vector that is summed after the joins.
constexpr double SECONDS_PER_RUN = 0.5;

double measure(net_device* dev, int threads) {
    std::atomic<bool> go{false};
    std::atomic<bool> stop{false};
    // Slots are 8 u64 apart, 64 bytes, so two workers' counts don't share a 64-byte cache line:
    // thread 3 writes index 24.
    std::vector<u64> sent(static_cast<size_t>(threads) * 8, 0);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            u8 frame[ETH_ZLEN] = {};
            u64 count = 0;
            while (!go.load()) std::this_thread::yield();
            while (!stop.load(std::memory_order_relaxed)) {
                // The stop flag is read only between batches, which keeps its cost low and makes
                // each count a multiple of 256.
                for (int i = 0; i < 256; ++i) {
                    // A new buffer is allocated per packet, so the rate includes allocation as
                    // well as transmission.
                    sk_buff* skb = kernel::alloc_packet(dev, frame, sizeof frame);
                    if (kernel::dev_transmit(dev, skb) != NETDEV_TX_OK) std::abort();
                }
                count += 256;
            }
            sent[static_cast<size_t>(t) * 8] = count;
        });
    }
    auto start = std::chrono::steady_clock::now();
    go = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(SECONDS_PER_RUN));
    stop = true;
    // The joins make the plain counters readable here, and the elapsed time below covers the
    // batches finished after stop.
    for (std::thread& worker : workers) worker.join();
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    u64 total = 0;
    for (int t = 0; t < threads; ++t) total += sent[static_cast<size_t>(t) * 8];
    return static_cast<double>(total) / elapsed;
}

}  // namespace

// Other work on the machine takes processors from the threads; say how much.
std::string load_average() {
    std::ifstream file("/proc/loadavg");
    std::string one_minute;
    file >> one_minute;
    return one_minute.empty() ? "unknown" : one_minute;
}

int main(int argc, char** argv) {
    std::printf("processors=%u load_average=%s\n", std::thread::hardware_concurrency(), load_average().c_str());
    std::string path = argc > 1 ? argv[1] : std::string(KERNEL_MODULE_DIR) + "/dummy.ko";
    int error = kernel::load_module(path, "numdummies=1");
    if (error) {
        std::fprintf(stderr, "dummy_bench: cannot load %s: %d\n", path.c_str(), error);
        return 1;
    }
    net_device* dev = kernel::find_netdev("dummy0");
    if (!dev || kernel::dev_open(dev) != 0) return 1;
    double single = 0;
    for (int threads : {1, 2, 4, 8, 16}) {
        double pps = measure(dev, threads);
        // The list must start with 1, or the first scale would divide by zero.
        if (threads == 1) single = pps;
        std::printf("threads=%d pps=%.0f scale=%.2f\n", threads, pps, pps / single);
    }
    rtnl_link_stats64 stats = kernel::dev_get_stats(dev);
    std::printf("total tx_packets=%llu tx_bytes=%llu\n", static_cast<unsigned long long>(stats.tx_packets),
                static_cast<unsigned long long>(stats.tx_bytes));
    kernel::unload_module("dummy");
    return 0;
}

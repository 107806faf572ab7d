// Several ports at once: removal order, and threads working on one port or
// on several.
#include "tests/c2port/c2port_fixture.h"

#include <atomic>
#include <random>
#include <thread>

namespace {

TEST_F(C2PortTest, TwoPortsRemovedInEitherOrderLeaveTheOtherWorking) {
    for (bool first_goes_first : {true, false}) {
        SCOPED_TRACE(first_goes_first ? "first removed first" : "second removed first");
        fake_board& board_a = add_board();
        fake_board& board_b = add_board();
        c2port_instance* a = add_port("port-a", board_a);
        c2port_instance* b = add_port("port-b", board_b);
        ASSERT_FALSE(IS_ERR_OR_NULL(a));
        ASSERT_FALSE(IS_ERR_OR_NULL(b));
        c2port_instance* gone = first_goes_first ? a : b;
        c2port_instance* kept = first_goes_first ? b : a;
        fake_board& kept_board = first_goes_first ? board_b : board_a;
        int gone_id = gone->port_id, kept_id = kept->port_id;
        remove_port(gone);
        EXPECT_FALSE(kernel::file_exists(path(gone_id, "name")));
        EXPECT_EQ(read(kept_id, "name").text, std::string(kept->port_name) + "\n");
        ASSERT_EQ(write(kept_id, "access", "1"), 1);
        EXPECT_EQ(read(kept_id, "dev_id").text, "15\n");
        EXPECT_NE(kept_board.take_trace(), "");
        remove_port(kept);
        EXPECT_TRUE(kernel::list_directory("/sys/class/c2port").empty());
    }
}

TEST_F(C2PortTest, PortsProgrammedFromSeveralThreadsAtOnce) {
    constexpr int PORTS = 3;
    constexpr size_t SIZE = 4096;
    fake_board* boards_used[PORTS];
    for (int i = 0; i < PORTS; i++) {
        boards_used[i] = &add_board(128, 32, false);
        ASSERT_FALSE(IS_ERR_OR_NULL(add_port(("parallel-" + std::to_string(i)).c_str(), *boards_used[i])));
        enable_flash(i);
        ASSERT_EQ(write(i, "flash_erase", "1"), 1);
    }
    // Per port: one thread writes an image, one reads ids, one reads flash.
    std::vector<std::vector<u8>> images(PORTS);
    std::atomic<int> bad_results{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < PORTS; i++) {
        images[i].resize(SIZE);
        std::mt19937 generator{unsigned(i)};
        for (u8& byte : images[i]) byte = u8(generator());
        threads.emplace_back([&, i] {
            for (size_t offset = 0; offset < SIZE; offset += 128)
                if (kernel::bin_file_write(path(i, "flash_data"), images[i].data() + offset, loff_t(offset), 128) !=
                    128)
                    bad_results++;
        });
        threads.emplace_back([&, i] {
            for (int n = 0; n < 40; n++) {
                file_read id = read(i, n % 2 ? "dev_id" : "rev_id");
                if (id.text != (n % 2 ? "15\n" : "2\n")) bad_results++;
            }
        });
        threads.emplace_back([&, i] {
            char buffer[128];
            for (int n = 0; n < 16; n++)
                if (kernel::bin_file_read(path(i, "flash_data"), buffer, loff_t(n * 128), 128) != 128)
                    bad_results++;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(bad_results.load(), 0);
    for (int i = 0; i < PORTS; i++) EXPECT_EQ(boards_used[i]->target().flash(), images[i]) << "port " << i;
}

// The access flag is tested under the port's mutex: an id read racing with
// "access" 0 either is refused or reads the real id, never lines the board
// has taken back.
TEST_F(C2PortTest, IdReadsRacingWithAccessChangesNeverReadStaleLines) {
    fake_board& board = add_board(128, 32, false);
    ASSERT_FALSE(IS_ERR_OR_NULL(add_port("race", board)));
    constexpr int READS = 3000;
    std::atomic<bool> done{false};
    std::atomic<int> bad{0}, refused{0}, good{0};
    std::thread toggler([&] {
        for (int n = 0; !done; n++) write(0, "access", n % 2 ? "0" : "1");
    });
    std::thread reader([&] {
        // Until both outcomes have been seen often, so the toggles really
        // interleave with the reads.
        for (int n = 0; n < READS * 100 && (n < READS || good < 200 || refused < 200); n++) {
            file_read r = read(0, "dev_id");
            if (r.result == -EBUSY)
                refused++;
            else if (r.text == "15\n")
                good++;
            else
                bad++;
        }
        done = true;
    });
    reader.join();
    toggler.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(good.load(), 0) << refused.load() << " refused";
    EXPECT_GT(refused.load(), 0) << good.load() << " good";
}

// The same rule made deterministic: a request that waits for the port's
// mutex while access is turned off is refused once it gets the mutex, and
// the lines the board took back stay untouched.
TEST_F(C2PortTest, RequestWaitingForTheMutexSeesAccessTurnedOff) {
    struct request {
        const char* file;
        const char* written;  // nullptr: the file is read
    };
    const request requests[] = {{"dev_id", nullptr}, {"rev_id", nullptr}, {"reset", "1"}};
    fake_board& board = add_board();
    c2port_instance* port = add_port("waiting", board);
    ASSERT_FALSE(IS_ERR_OR_NULL(port));
    for (const request& r : requests) {
        SCOPED_TRACE(r.file);
        ASSERT_EQ(write(0, "access", "1"), 1);
        board.take_trace();
        mutex_lock(&port->mutex);
        std::atomic<bool> finished{false};
        ssize_t result = 0;
        std::thread user([&] {
            result = r.written ? write(0, r.file, r.written) : read(0, r.file).result;
            finished = true;
        });
        while (std::atomic_ref<u32>(port->mutex.state).load() != 2 && !finished) std::this_thread::yield();
        // What "access" 0 does, done while the request waits for the mutex.
        port->flags &= u8(~C2PORT_ACCESS_ENABLED);
        board.ops()->set_access(port, 0);
        mutex_unlock(&port->mutex);
        user.join();
        EXPECT_EQ(result, -EBUSY);
        EXPECT_EQ(board.take_trace(), "A0");
    }
}

// Removal frees the id only after the device name is gone, so threads that
// register and remove ports at the same time never collide on a name.
TEST_F(C2PortTest, ConcurrentRegistrationAndRemovalNeverCollide) {
    constexpr int THREADS = 4;
    fake_board& board = add_board(128, 32, false);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++) {
        threads.emplace_back([&] {
            for (int n = 0; n < 200; n++) {
                c2port_instance* port = register_port("churn", board.ops());
                if (IS_ERR_OR_NULL(port)) {
                    failures++;
                    continue;
                }
                if (read(port->port_id, "name").text != "churn\n") failures++;
                unregister_port(port);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(kernel::list_directory("/sys/class/c2port").empty());
}

}  // namespace

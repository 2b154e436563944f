/*
 * Checks the building blocks beneath the command engine: a blocking queue, a count-down latch, the
 * marking of internal threads, the set-up of a Command, and timers. Command set-up relies on the
 * others, as it gives a command its timer and its latch and refuses a synchronous call on a marked
 * thread. To show that something did not fire, the timer tests arm a witness timer with a later
 * expiry on the same manager, whose timers fire in order of expiry. Handlers capture local
 * variables by reference, so a test waits for them before it returns.
 */
#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "brio/brio_system.h"
#include "core/blockingqueue.h"
#include "core/command.h"
#include "core/internalthreads.h"
#include "core/simplelatch.h"
#include "core/timermanager.h"
#include "support/wait.h"

namespace Corvane::Ravimore {
namespace {

using namespace std::chrono_literals;

TEST(BlockingQueue, HandsItemsOverInOrderAndWaitsForTheNext) {
    // An item type that can be moved but not copied, so the queue has to hand over ownership on
    // push and on pop.
    BlockingQueue<std::unique_ptr<int>> queue;
    queue.push(std::make_unique<int>(1));
    queue.push(std::make_unique<int>(2));
    EXPECT_EQ(queue.size(), 2U);

    std::unique_ptr<int> item;
    // A result of 0 means that an item was taken; 1 means that the wait ran out.
    ASSERT_EQ(queue.pop(0, item), 0);
    EXPECT_EQ(*item, 1);
    ASSERT_EQ(queue.pop(0, item), 0);
    EXPECT_EQ(*item, 2);

    std::thread producer([&] { queue.push(std::make_unique<int>(3)); });
    // Dividing by 1ms turns the duration into the plain number of milliseconds that pop takes. The
    // push may come before or during the wait, and both must succeed.
    ASSERT_EQ(queue.pop(support::patience / 1ms, item), 0);
    EXPECT_EQ(*item, 3);
    producer.join();
}

TEST(BlockingQueue, PopOnAnEmptyQueueTimesOutAndLeavesTheItemAlone) {
    BlockingQueue<int> queue;
    int item = 7;
    EXPECT_EQ(queue.pop(0, item), 1);
    // A negative wait counts as a time-out, like a wait of zero.
    EXPECT_EQ(queue.pop(-5, item), 1);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(queue.pop(50, item), 1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
    // Three pops have failed by now, so the untouched 7 shows that the item is written on success
    // alone.
    EXPECT_EQ(item, 7);
}

TEST(SimpleLatch, OpensOnceTheCountReachesZero) {
    SimpleLatch latch(2);
    // A wait of zero only asks whether the latch is open. It is closed at 2 and, after one
    // count-down, still closed at 1.
    EXPECT_FALSE(latch.wait_for(0s));
    latch.count_down();
    EXPECT_FALSE(latch.wait_for(0s));

    std::thread opener([&] { latch.count_down(); });
    latch.wait();
    opener.join();

    latch.count_down();  // no effect at zero
    EXPECT_TRUE(latch.wait_for(0s));
    // An open latch stays open, so a further wait returns instead of blocking.
    latch.wait();
}

TEST(SimpleLatch, WaitForGivesUpAfterItsLimit) {
    SimpleLatch latch(1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(latch.wait_for(1s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
}

TEST(InternalThreads, AThreadCountsWhileItsGuardLives) {
    EXPECT_FALSE(is_internal_thread());

    std::thread internal([] {
        {
            // The mark is bound to this guard's scope, so the check after the inner block must
            // find the same thread unmarked again.
            const InternalThread guard;
            EXPECT_TRUE(is_internal_thread());
        }
        EXPECT_FALSE(is_internal_thread());
    });
    internal.join();

    register_internal_thread(brio::sys_thread_id());
    // Registering an id twice does not count it twice: the single unregister below is enough to
    // remove it. Leaving it in place would make later synchronous commands on this thread fail.
    register_internal_thread(brio::sys_thread_id());
    EXPECT_TRUE(is_internal_thread());
    unregister_internal_thread(brio::sys_thread_id());
    EXPECT_FALSE(is_internal_thread());
}

class CommandTest : public ::testing::Test {
protected:
    TimerManager m_timers;
};

TEST_F(CommandTest, InitPreparesEverythingTheEngineNeeds) {
    static int closure = 0;
    const EventHandler handler{[](const Event&, void*) {}, &closure};
    Command command;
    // The topic is passed as a std::string because an argument is read back with any_cast, which
    // needs the exact stored type. A bare literal would be stored as a character pointer, and the
    // cast would throw.
    const Error result =
        command.init(CommandType::SUBSCRIBE, {std::string("ABC|"), 1}, true, m_timers, 30, handler);
    ASSERT_EQ(result, Error::NoError);

    EXPECT_TRUE(command.m_async);
    EXPECT_EQ(command.m_type, CommandType::SUBSCRIBE);
    ASSERT_EQ(command.m_args.size(), 2U);
    EXPECT_EQ(std::any_cast<std::string>(command.m_args[0]), "ABC|");
    EXPECT_EQ(std::any_cast<int>(command.m_args[1]), 1);
    EXPECT_EQ(command.m_timeout_sec, 30);
    EXPECT_EQ(command.m_handler.closure, &closure);
    EXPECT_EQ(command.m_error, Error::NoError);
    // The upper four bits of byte 6 hold the version of a UUID, and 4 marks a random one: a byte
    // of 0x4F gives 0x4F >> 4 = 4.
    EXPECT_EQ(command.m_id.bytes[6] >> 4, 4);
    ASSERT_NE(command.m_timer, nullptr);
    ASSERT_NE(command.m_done, nullptr);
    // The latch starts closed, so a caller that waits on it is held until the command is done.
    EXPECT_FALSE(command.m_done->wait_for(0s));

    Command other;
    ASSERT_EQ(other.init(CommandType::SUBSCRIBE, {}, true, m_timers, 0, {}), Error::NoError);
    EXPECT_NE(other.m_id, command.m_id);
}

TEST_F(CommandTest, OnlyTheAnsweredTypesArePending) {
    struct Case {
        CommandType type;
        bool async;
        bool pending;
    };
    // CONNECT is the one type listed in both modes: it is pending when synchronous and not when
    // asynchronous.
    for (const Case& c : std::vector<Case>{
             {CommandType::CONNECT, false, true},
             {CommandType::CONNECT, true, false},
             {CommandType::LOGIN, true, true},
             {CommandType::SUBSCRIBE, false, true},
             {CommandType::UNSUBSCRIBE, true, true},
             {CommandType::REQUEST_FILE, true, true},
             {CommandType::RECOVER, true, true},
             {CommandType::HEARTBEAT, true, true},
             {CommandType::STOP, true, false},
             {CommandType::AUTHENTICATE, false, false},
             {CommandType::DISCONNECT, false, false},
             {CommandType::CONNECTION_CHANGED, true, false},
             {CommandType::SERVER_MESSAGE, true, false},
             {CommandType::SNAPSHOT_COMPLETE_ACK, true, false},
             {static_cast<CommandType>(-1), true, false},
             {static_cast<CommandType>(30), true, false},
         }) {
        Command command;
        ASSERT_EQ(command.init(c.type, {}, c.async, m_timers, 0, {}), Error::NoError);
        EXPECT_EQ(command.m_pending, c.pending)
            << command_type_name(c.type) << (c.async ? " async" : " sync");
    }
}

TEST_F(CommandTest, ASynchronousCallOnAnInternalThreadIsRefused) {
    std::thread internal([&] {
        const InternalThread guard;

        Command sync;
        const Error refused = sync.init(CommandType::LOGIN, {}, false, m_timers, 0, {});
        EXPECT_EQ(refused,
                  Error(8, "Can not call synchronous QVConsumer methods from callback threads"));
        // LOGIN is normally pending, so this shows that a refused command is not left marked as
        // waiting for an answer.
        EXPECT_FALSE(sync.m_pending);

        Command async;
        EXPECT_EQ(async.init(CommandType::LOGIN, {}, true, m_timers, 0, {}), Error::NoError);
        EXPECT_TRUE(async.m_pending);
    });
    // The guard ends with the thread and takes its id off the list, which the next thread depends
    // on if the system gives it the same id.
    internal.join();

    // The same id may go to a new thread, which is then free to wait.
    std::thread later([&] {
        Command sync;
        EXPECT_EQ(sync.init(CommandType::LOGIN, {}, false, m_timers, 0, {}), Error::NoError);
    });
    later.join();
}

TEST(Timer, FiresOnceOnTheManagersThread) {
    TimerManager timers;
    const auto timer = timers.create_timer();
    std::atomic<int> runs{0};
    std::atomic<bool> on_caller{true};
    const auto caller = std::this_thread::get_id();

    timer->start(10ms, [&] {
        // Written before the count goes up, so whoever sees runs == 1 also sees this result. The
        // flag starts as true, so the test cannot pass unless the handler has set it.
        on_caller = std::this_thread::get_id() == caller;
        ++runs;
    });
    ASSERT_TRUE(support::eventually([&] { return runs == 1; }));
    EXPECT_FALSE(on_caller);

    // The timers of one manager fire in the order of their expiry, so a later one settles it.
    SimpleLatch later(1);
    const auto witness = timers.create_timer();
    witness->start(20ms, [&] { later.count_down(); });
    ASSERT_TRUE(later.wait_for(support::patience));
    EXPECT_EQ(runs, 1);
}

TEST(Timer, ACancelledOrReplacedWaitDoesNotFire) {
    TimerManager timers;
    const auto cancelled = timers.create_timer();
    const auto replaced = timers.create_timer();
    std::atomic<int> wrong{0};
    std::atomic<int> right{0};

    cancelled->start(5ms, [&] { ++wrong; });
    cancelled->cancel();
    replaced->start(5ms, [&] { ++wrong; });
    // Starting a timer that is already waiting replaces its handler and its expiry: the 5 ms wait
    // is dropped and the 10 ms one fires. The witness at 50 ms comes after both.
    replaced->start(10ms, [&] { ++right; });

    SimpleLatch later(1);
    const auto witness = timers.create_timer();
    witness->start(50ms, [&] { later.count_down(); });
    ASSERT_TRUE(later.wait_for(support::patience));
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(right, 1);
}

TEST(Timer, CancelAndWaitReturnsOnlyOnceARunningHandlerHasReturned) {
    TimerManager timers;
    const auto timer = timers.create_timer();
    SimpleLatch entered(1);
    SimpleLatch release(1);
    std::atomic<bool> returned{false};

    timer->start(0ms, [&] {
        entered.count_down();
        release.wait();
        returned = true;
    });
    // Makes sure that the handler is already running; a cancel that came earlier would simply
    // prevent it and test nothing.
    ASSERT_TRUE(entered.wait_for(support::patience));

    std::thread canceller([&] {
        timer->cancel_and_wait();
        EXPECT_TRUE(returned);
    });
    // Gives the canceller time to begin its wait; the outcome does not depend on it.
    std::this_thread::sleep_for(20ms);
    release.count_down();
    canceller.join();
}

TEST(Timer, AHandlerMayRestartAndCancelItsOwnTimer) {
    TimerManager timers;
    const auto timer = timers.create_timer();
    std::atomic<int> runs{0};
    // The function refers to itself by reference, so it has to stay in scope until the last
    // restart. Runs 1 and 2 arm the timer again and run 3 does not, so the count stops at 3.
    std::function<void()> again = [&] {
        if (++runs < 3) timer->start(1ms, again);
    };
    timer->start(1ms, again);
    ASSERT_TRUE(support::eventually([&] { return runs == 3; }));

    SimpleLatch done(1);
    timer->start(1ms, [&] {
        // Waiting here for the running handler would be waiting for itself, and the latch would
        // stay closed.
        timer->cancel_and_wait();  // from its own handler it does not wait
        done.count_down();
    });
    EXPECT_TRUE(done.wait_for(support::patience));
}

TEST(Timer, AThrowingHandlerLeavesTheThreadRunning) {
    TimerManager timers;
    const auto failing = timers.create_timer();
    failing->start(0ms, [] { throw std::runtime_error("handler failed"); });

    SimpleLatch later(1);
    const auto timer = timers.create_timer();
    // It needs the same manager's thread, so it fires only if that thread has survived the
    // exception.
    timer->start(10ms, [&] { later.count_down(); });
    EXPECT_TRUE(later.wait_for(support::patience));
}

// What a handler holds may own the timer itself, as a command holds its own time-out.
struct Owner {
    std::shared_ptr<Timer> timer;
};

TEST(Timer, StoppingReleasesTheWaitingHandlersWithoutRunningThem) {
    std::weak_ptr<Owner> watched;
    std::atomic<bool> ran{false};
    std::shared_ptr<Timer> outliving;
    {
        TimerManager timers;
        auto owner = std::make_shared<Owner>();
        owner->timer = timers.create_timer();
        // Forms a cycle: the handler holds the owner, the owner holds the timer and the timer
        // holds the handler. Dropping the local pointer therefore frees nothing; the manager's
        // destruction has to break the cycle.
        owner->timer->start(1h, [owner, &ran] { ran = true; });
        watched = owner;
        owner.reset();
        EXPECT_FALSE(watched.expired());  // kept alive by its own handler

        outliving = timers.create_timer();
    }
    EXPECT_TRUE(watched.expired());
    EXPECT_FALSE(ran);

    // A timer that outlives its manager never fires, and keeps no handler.
    auto late = std::make_shared<int>(0);
    const std::weak_ptr<int> late_watched = late;
    outliving->start(0ms, [late] {});
    late.reset();
    // With the local reference gone, the handler's copy would be the last one, so an expired
    // pointer shows that the start did not keep it.
    EXPECT_TRUE(late_watched.expired());
}

TEST(Timer, AFiredHandlerIsReleased) {
    TimerManager timers;
    auto owner = std::make_shared<Owner>();
    owner->timer = timers.create_timer();
    SimpleLatch fired(1);
    owner->timer->start(0ms, [owner, &fired] { fired.count_down(); });
    const std::weak_ptr<Owner> watched = owner;
    owner.reset();

    ASSERT_TRUE(fired.wait_for(support::patience));
    // The latch opens inside the handler, before the manager has let go of it, so the release may
    // come slightly later and is polled for.
    EXPECT_TRUE(support::eventually([&] { return watched.expired(); }));
}

// An object that re-arms its timer from the handler and is destroyed at any moment.
class Rearming {
public:
    // The payload vector is already constructed when the body calls arm(), so a handler that fires
    // at once finds it ready.
    explicit Rearming(TimerManager& timers) : m_timer(timers.create_timer()) { arm(); }
    // The handler uses a bare `this`, so it must have ended before the members go. This has to
    // hold even when the running handler is about to arm the timer again.
    ~Rearming() { m_timer->cancel_and_wait(); }
    Rearming(const Rearming&) = delete;
    Rearming& operator=(const Rearming&) = delete;

private:
    void arm() {
        m_timer->start(0ms, [this] {
            // The vector has no lock. Handlers of one manager share a thread and the destructor
            // waits for them, so an overlap would mean that this wait had failed. The vector is
            // emptied at 65 entries to stay small.
            m_payload.push_back(m_payload.size());
            if (m_payload.size() > 64) m_payload.clear();
            arm();
        });
    }

    std::shared_ptr<Timer> m_timer;
    std::vector<std::size_t> m_payload;
};

TEST(Timer, OwnersAndManagersCanBeDestroyedWhileTimersFire) {
    for (int round = 0; round < 20; ++round) {
        auto timers = std::make_shared<TimerManager>();
        std::vector<std::thread> threads;
        threads.reserve(4);
        for (int t = 0; t < 4; ++t) {
            // Each thread holds its own reference to the manager; these are gone after the joins,
            // so the reset below drops the last one.
            threads.emplace_back([timers] {
                for (int i = 0; i < 25; ++i) {
                    const Rearming busy(*timers);
                    std::this_thread::yield();
                }
            });
        }
        // Outlives the manager, so its destructor also tries cancel_and_wait on a timer whose
        // manager has stopped.
        const Rearming survivor(*timers);
        for (auto& thread : threads) thread.join();
        timers.reset();  // stops with the survivor's timer armed
    }
}

}  // namespace
}  // namespace Corvane::Ravimore

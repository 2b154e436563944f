/*
 * Checks that OpenSSL draws its random bytes and keys through the engine, and that it falls back
 * to its own generator where the system's is barred. The first two tests take the system's
 * generator away with a system call filter, which cannot be lifted again, so they do it in a child
 * process and report through its exit status. The last one calls the engine's methods directly in
 * the test process.
 */
#define OPENSSL_SUPPRESS_DEPRECATED

#include "brio/brio_capi_rand_engine.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <vector>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/engine.h>
#include <openssl/rand.h>

#include "brio/brio_system.h"

namespace brio {
namespace {

/// Makes the system's generator fail for the rest of the process.
bool forbid_getrandom() {
    // Loads the number of the system call and compares it. A match falls through to the EPERM
    // result; any other number skips that one step and is allowed.
    sock_filter steps[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog filter{std::size(steps), steps};
    // Without privileges, the kernel accepts a filter only after no_new_privs has been set, so the
    // order matters.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

bool can_draw_a_byte() {
    unsigned char byte = 0;
    return RAND_bytes(&byte, 1) == 1;
}

bool can_generate_a_key() {
    // The temporary owner frees the key as soon as it has been compared with null.
    return std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>(EVP_EC_gen("P-521"),
                                                               EVP_PKEY_free) != nullptr;
}

/// OpenSSL picks its generator once per process, so such a test needs a new one.
class CapiRandEngine : public testing::Test {
protected:
    // In this style the child runs the test binary afresh instead of going on from a fork, so it
    // inherits no OpenSSL state from earlier tests.
    CapiRandEngine() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// OpenSSL's own generator, once seeded, would carry on without the system's.
TEST_F(CapiRandEngine, SystemInitialisationMakesItTheSourceOfBytesAndKeys) {
    const auto follows_the_system = [] {
        // The order carries the proof: both draws must work before the filter is in place, so that
        // their failure afterwards can only come from it.
        return sys_init_once() == 0 && can_draw_a_byte() && can_generate_a_key() &&
               forbid_getrandom() && !can_draw_a_byte() && !can_generate_a_key();
    };
    EXPECT_EXIT(std::_Exit(follows_the_system() ? 0 : 1), testing::ExitedWithCode(0), "");
}

TEST_F(CapiRandEngine, StandsAsideWhereTheSystemsGeneratorIsForbidden) {
    const auto stands_aside = [] {
        // The filter is set after initialisation but before the first use of the generator, so the
        // choice is made at that first use.
        return sys_init_once() == 0 && forbid_getrandom() &&
               RAND_get_rand_method() == RAND_OpenSSL();
    };
    EXPECT_EXIT(std::_Exit(stands_aside() ? 0 : 1), testing::ExitedWithCode(0),
                "Error acquiring crypto context: 1");
}

TEST_F(CapiRandEngine, RegistersOnceAndFillsWholeBuffers) {
    ASSERT_EQ(register_capi_rand_engine(), 0);
    ASSERT_EQ(register_capi_rand_engine(), 0);
    const std::unique_ptr<ENGINE, decltype(&ENGINE_free)> engine(ENGINE_by_id("capi_rand"),
                                                                 ENGINE_free);
    ASSERT_TRUE(engine);
    EXPECT_STREQ(ENGINE_get_name(engine.get()), "CryptoAPI random ENGINE");

    const RAND_METHOD& method = *ENGINE_get_RAND(engine.get());
    EXPECT_EQ(method.status(), 1);
    EXPECT_EQ(method.seed("read-only", 9), 1);
    EXPECT_EQ(method.add("read-only", 9, 1.0), 1);
    EXPECT_EQ(method.bytes(nullptr, 0), 1);

    // The buffer starts as zeros, so a tail of 16 or more bytes left unfilled would be found
    // below. In a million random bytes such a run has a chance of about 1 in 2 to the power of
    // 108.
    std::vector<unsigned char> buffer(1 << 20);
    ASSERT_EQ(method.pseudorand(buffer.data(), static_cast<int>(buffer.size())), 1);
    EXPECT_EQ(std::search_n(buffer.begin(), buffer.end(), 16, 0), buffer.end());
}

}  // namespace
}  // namespace brio

// OpenSSL 3 deprecates engines but still honours them, and a provider cannot replace its generator
// without taking over the host's configuration.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "brio/brio_capi_rand_engine.h"

#include <array>
#include <cerrno>

#include <sys/random.h>

#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include "brio/brio_logger.h"

namespace brio {
namespace {

constexpr std::size_t error_text_size = 256;

int capi_rand_bytes(unsigned char* buffer, int length) {
    while (length > 0) {
        const ssize_t filled = getrandom(buffer, length, 0);
        if (filled < 0 && errno == EINTR) continue;
        if (filled < 0) return 0;
        buffer += filled;
        length -= filled;
    }
    return 1;
}

/// The system's generator needs no handle, but a sandbox may forbid it. OpenSSL keeps to its own
/// generator when this fails.
int capi_rand_init(ENGINE* /*engine*/) {
    unsigned char probe = 0;
    if (capi_rand_bytes(&probe, sizeof probe) == 1) return 1;

    const int error = errno;
    BRIO_ERROR("Error acquiring crypto context: " << error);
    return 0;
}

int capi_rand_finish(ENGINE* /*engine*/) {
    return 1;
}

constexpr RAND_METHOD capi_rand_method{
    .seed = [](const void*, int) { return 1; },
    .bytes = capi_rand_bytes,
    .cleanup = nullptr,
    .add = [](const void*, int, double) { return 1; },
    .pseudorand = capi_rand_bytes,
    .status = [] { return 1; },
};

bool set_parameters(ENGINE* engine) {
    return ENGINE_set_id(engine, "capi_rand") == 1 &&
           ENGINE_set_name(engine, "CryptoAPI random ENGINE") == 1 &&
           ENGINE_set_init_function(engine, capi_rand_init) == 1 &&
           ENGINE_set_finish_function(engine, capi_rand_finish) == 1 &&
           ENGINE_set_RAND(engine, &capi_rand_method) == 1;
}

int report_failure(const char* step) {
    const unsigned long code = ERR_get_error();
    std::array<char, error_text_size> text{};
    ERR_error_string_n(code, text.data(), text.size());
    ERR_clear_error();
    BRIO_ERROR(step << text.data());
    return code != 0 ? static_cast<int>(code) : -1;
}

}  // namespace

int register_capi_rand_engine() {
    static constinit ENGINE* engine = nullptr;
    if (engine != nullptr) return 0;

    engine = ENGINE_new();
    if (engine == nullptr) return -1;

    ERR_clear_error();
    if (!set_parameters(engine))
        return report_failure("Error setting capi_rand engine parameter: ");
    if (ENGINE_add(engine) != 1) return report_failure("Error adding capi_rand engine: ");
    if (ENGINE_register_RAND(engine) != 1) {
        return report_failure("Error registering capi_rand engine: ");
    }
    return 0;
}

}  // namespace brio

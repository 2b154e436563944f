#pragma once

namespace brio {

/// Offers OpenSSL the engine "capi_rand", which draws every random byte from the operating system.
/// OpenSSL picks its generator once, so this takes effect only before its first random number.
///
/// Returns 0, also on every call after the one that made the engine; -1 when no engine can be made;
/// otherwise OpenSSL's error code. Calls must not overlap, which `sys_init_once` sees to.
int register_capi_rand_engine();

}  // namespace brio

#pragma once

#include <cstdint>
#include <cstdlib>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "md/md_datetime.h"
#include "md/md_export.h"
#include "md/md_typemap.h"

namespace MD {

/// An owned copy of a BUFFER value. When its bytes cannot be allocated it says so on standard error
/// and is empty.
class MD_EXPORT BufferHolder {
public:
    BufferHolder() = default;
    BufferHolder(unsigned int size, const void* source);
    BufferHolder(const BufferHolder& other) : BufferHolder(other.size(), other.data()) {}
    BufferHolder(BufferHolder&& other) noexcept
        : m_size(std::exchange(other.m_size, 0)), m_bytes(std::move(other.m_bytes)) {}
    BufferHolder& operator=(BufferHolder other) noexcept;

    unsigned int size() const { return m_size; }
    const char* data() const { return m_bytes.get(); }

private:
    struct Free {
        void operator()(char* bytes) const { std::free(bytes); }
    };

    unsigned int m_size = 0;
    std::unique_ptr<char, Free> m_bytes;
};

/// One value of any field type, or nothing. It owns its value, and copies are independent.
///
/// The kinds and what they hold: CHAR `char`, INT `int`, SHORT `short`, FLOAT `float`, DOUBLE
/// `double`, UINT `unsigned int`, ULONG_INT `std::uint64_t`, INT64 `std::int64_t`, EPOCH_NSEC
/// `MD_EpochNS`, STRING `std::string`, BUFFER `BufferHolder`, DATETIME `MD_DateTime`, and a `Map`.
class MD_EXPORT MD_Variant {
public:
    using Map = std::map<MD_Variant, MD_Variant>;

    /// The two kinds that are not field types.
    static constexpr int empty_kind = -1;
    static constexpr int map_kind = 13;

    MD_Variant() = default;
    explicit MD_Variant(char value) : m_value(std::in_place_type<char>, value) {}
    explicit MD_Variant(int value) : m_value(std::in_place_type<int>, value) {}
    explicit MD_Variant(short value) : m_value(std::in_place_type<short>, value) {}
    explicit MD_Variant(float value) : m_value(std::in_place_type<float>, value) {}
    explicit MD_Variant(double value) : m_value(std::in_place_type<double>, value) {}
    explicit MD_Variant(unsigned int value) : m_value(std::in_place_type<unsigned int>, value) {}
    explicit MD_Variant(std::uint64_t value) : m_value(std::in_place_type<std::uint64_t>, value) {}
    explicit MD_Variant(std::int64_t value) : m_value(std::in_place_type<std::int64_t>, value) {}
    explicit MD_Variant(MD_EpochNS value) : m_value(std::in_place_type<MD_EpochNS>, value) {}
    explicit MD_Variant(std::string value)
        : m_value(std::in_place_type<std::string>, std::move(value)) {}
    explicit MD_Variant(BufferHolder value)
        : m_value(std::in_place_type<BufferHolder>, std::move(value)) {}
    explicit MD_Variant(MD_DateTime value) : m_value(std::in_place_type<MD_DateTime>, value) {}
    explicit MD_Variant(Map value);

    /// A `DATATYPES` code, `empty_kind` or `map_kind`.
    int type() const;

    /// A copy of the value, for `T` as a constructor takes it; `T{}` when another kind is held.
    template <typename T>
    T get() const {
        if constexpr (std::is_same_v<T, Map>) {
            const auto* map = std::get_if<SharedMap>(&m_value);
            return map && *map ? **map : T{};
        } else {
            const auto* value = std::get_if<T>(&m_value);
            return value ? *value : T{};
        }
    }

    /// Orders the keys of a `Map`: by kind, then by value.
    bool operator<(const MD_Variant& other) const;

    friend MD_EXPORT std::ostream& operator<<(std::ostream& out, const MD_Variant& value);

private:
    // A held map never changes, so copies can share it.
    using SharedMap = std::shared_ptr<const Map>;

    std::variant<std::monostate, char, int, short, float, double, unsigned int, std::uint64_t,
                 std::int64_t, MD_EpochNS, std::string, BufferHolder, MD_DateTime, SharedMap>
        m_value;
};

}  // namespace MD

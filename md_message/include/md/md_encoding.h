#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "md/md_export.h"
#include "md/md_message.h"

namespace MD {

namespace detail {
template <typename Self>
struct Layout;
struct Value;
struct Head;
}  // namespace detail

/// The one implementation of `MD_Message`, compiled into the library for each encoding `Self`,
/// which supplies only its byte layout, its texts and where its rules differ.
template <typename Self>
class MD_EXPORT Encoding : public MD_Message {
public:
    using MD_Message::add;
    using MD_Message::get;
    using MD_Message::update;

    unsigned char encoding() const override;
    const char* get_raw(std::uint16_t id, unsigned char& type, unsigned int& size) const override;
    std::unique_ptr<MD_Message> create_empty() const override;
    std::unique_ptr<MD_Message> clone() const override;
    std::unique_ptr<MD_Message> move_out() override;

    bool get(std::uint16_t id, char& value) const override;
    bool get(std::uint16_t id, int& value) const override;
    bool get(std::uint16_t id, std::int64_t& value) const override;
    bool get(std::uint16_t id, float& value) const override;
    bool get(std::uint16_t id, double& value) const override;
    bool get(std::uint16_t id, String& value) const override;
    bool get(std::uint16_t id, Buffer& value) const override;
    bool get(std::uint16_t id, MD_DateTime& value) const override;
    bool get(std::uint16_t id, MD_EpochNS& value) const override;

    bool add(std::uint16_t id, char value) override;
    bool add(std::uint16_t id, int value) override;
    bool add(std::uint16_t id, std::int64_t value) override;
    bool add(std::uint16_t id, float value) override;
    bool add(std::uint16_t id, double value) override;
    bool add(std::uint16_t id, String value) override;
    bool add(std::uint16_t id, Buffer value) override;
    bool add(std::uint16_t id, MD_DateTime value) override;
    bool add(std::uint16_t id, MD_EpochNS value) override;

    bool update(std::uint16_t id, char value) override;
    bool update(std::uint16_t id, int value) override;
    bool update(std::uint16_t id, std::int64_t value) override;
    bool update(std::uint16_t id, float value) override;
    bool update(std::uint16_t id, double value) override;
    bool update(std::uint16_t id, String value) override;
    bool update(std::uint16_t id, Buffer value) override;
    bool update(std::uint16_t id, MD_DateTime value) override;
    bool update(std::uint16_t id, MD_EpochNS value) override;

    bool erase(const std::vector<std::uint16_t>& ids) override;
    bool erase(const std::set<std::uint16_t>& ids) override;
    bool erase(std::uint16_t id) override;

    void clear() override;
    bool empty() const override;
    bool has(std::uint16_t id) const override;
    const unsigned char* data() const override;
    bool setBytes(const unsigned char* bytes, unsigned int length) override;
    unsigned int size() const override;

protected:
    explicit Encoding(const Allocator& allocator);

    void append_field_ids(std::vector<std::uint16_t>& ids) const override;

private:
    using Layout = detail::Layout<Self>;

    /// Makes the message empty, whatever its pooled objects held before.
    void reset();

    template <typename T>
    bool read(std::uint16_t id, T& value) const;
    /// The whole of `read`, past its quick path, for a field that the index lists at `offset`.
    template <typename T>
    [[gnu::noinline]] bool read_listed(std::uint16_t id, MD_FieldMap::Slot slot,
                                       std::uint32_t offset, T& value) const;
    bool write(std::uint16_t id, const detail::Value& value, bool replace);
    bool append(std::uint16_t id, const detail::Value& value);
    /// Whether the value may be added under the id; says why not on standard error.
    bool admit(MD_FieldMap::Slot slot, std::uint16_t id, const detail::Value& value) const;
    bool refuse(const char* text, std::uint16_t id, unsigned char type, std::uint64_t size) const;

    template <typename Ids>
    bool erase_listed(const Ids& ids);

    /// Indexes the fields from `from` on and closes the gaps of those it drops, in one pass: bad
    /// fields (reported) and those at the sorted offsets `dropped` (silently). `copied`, when not
    /// null, holds the same bytes as the buffer, apart from it, and is read in its place where it
    /// can be.
    void retain(std::uint32_t from, const std::uint32_t* dropped, std::size_t dropped_count,
                const unsigned char* copied = nullptr);
    /// The pass of `retain`, without its closing report; true when it stripped a bad field.
    bool index_from(std::uint32_t from, const std::uint32_t* dropped, std::size_t dropped_count,
                    const unsigned char* copied);
    void report_bad_field(const detail::Head& head) const;
};

}  // namespace MD

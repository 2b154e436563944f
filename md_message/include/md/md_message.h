#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "md/md_datetime.h"
#include "md/md_export.h"
#include "md/md_fieldmap.h"
#include "md/md_pool.h"
#include "md/md_typemap.h"
#include "md/md_variant.h"

namespace MD {

/// A record: numbered, typed fields in one buffer, in one of the encodings `IterMap`, `mInt` and
/// `MsgT`. The field dictionary decides which ids exist and what type each has.
///
/// A message belongs to one thread at a time. Any thread may destroy it, even after the consumer
/// and the allocator it came from are gone. Misuse and bad input give false or null, change nothing
/// and are mostly explained on standard error. Only running out of memory throws, and the making of
/// the first message when the dictionary file cannot be read (see `MD_FieldMap::instance`).
///
/// The order of the virtual operations is part of the binary interface.
class MD_EXPORT MD_Message {
public:
    /// A view of text, without its terminating NUL. One that a read returns points into the message
    /// and is valid until the message changes; it may be passed to that same message's next write.
    struct String {
        const char* data;
        std::uint16_t length;
    };

    /// A view of bytes, valid as long as a `String` is.
    struct Buffer {
        const char* data;
        std::uint16_t length;
    };

    /// The pools that a message takes its storage from. An empty pointer selects the default pool.
    struct Allocator {
        std::shared_ptr<ReusableContainer<MsgData>> buffers;
        std::shared_ptr<ReusableContainer<Optimizer>> indexes;
    };

    /// Fields encoded once in one encoding, to be appended to many messages of that encoding with
    /// one copy each. Made by `encode_fields`; owned by whoever keeps it, and good for the
    /// dictionary that it was made under.
    struct EncodedFields {
        unsigned char encoding = 0;
        std::vector<unsigned char> bytes;  ///< The fields as a buffer holds them, in buffer order.
        /// Each field's id and where it starts in `bytes`, in buffer order.
        std::vector<std::pair<std::uint16_t, std::uint32_t>> fields;
    };

    class const_iterator;

    static const Allocator DEFAULT_ALLOCATOR;

    /// Decodes a copy of the bytes, stripping fields that are unknown or cut short. Null when the
    /// first byte names no encoding or the input is shorter than that encoding's header.
    static std::unique_ptr<MD_Message> createFromBytes(const unsigned char* bytes,
                                                       unsigned int length);
    static std::unique_ptr<MD_Message> createFromBytes(const unsigned char* bytes,
                                                       unsigned int length,
                                                       const Allocator& allocator);

    /// An empty message of the encoding with that code (1, 6 or 84); null for any other.
    static std::unique_ptr<MD_Message> createFromPB(unsigned char code);
    static std::unique_ptr<MD_Message> createFromPB(unsigned char code, const Allocator& allocator);

    /// `createFromPB` of the code in "message/preferred.conf", by default 84. With `cached`, the
    /// file counts as it was at the process's first call.
    static std::unique_ptr<MD_Message> createPreferred(bool cached);

    MD_Message(const MD_Message&) = delete;
    MD_Message& operator=(const MD_Message&) = delete;
    virtual ~MD_Message();

    virtual unsigned char encoding() const = 0;

    /// The value's bytes as they are stored, for a field of any type and size, with its type (MsgT:
    /// the stored one; the others: the dictionary's) and its length; null when absent.
    virtual const char* get_raw(std::uint16_t id, unsigned char& type,
                                unsigned int& size) const = 0;

    virtual std::unique_ptr<MD_Message> create_empty() const = 0;
    virtual std::unique_ptr<MD_Message> clone() const = 0;

    /// Hands the contents to a new message without copying them, and leaves this one empty.
    virtual std::unique_ptr<MD_Message> move_out() = 0;

    /// False, with `value` untouched, when the field is absent, has another type, or is stored with
    /// a size that the type cannot have.
    virtual bool get(std::uint16_t id, char& value) const = 0;
    virtual bool get(std::uint16_t id, int& value) const = 0;
    virtual bool get(std::uint16_t id, std::int64_t& value) const = 0;
    virtual bool get(std::uint16_t id, float& value) const = 0;
    virtual bool get(std::uint16_t id, double& value) const = 0;
    virtual bool get(std::uint16_t id, String& value) const = 0;
    virtual bool get(std::uint16_t id, Buffer& value) const = 0;
    virtual bool get(std::uint16_t id, MD_DateTime& value) const = 0;
    virtual bool get(std::uint16_t id, MD_EpochNS& value) const = 0;

    /// Appends a field. False when it is present already, when the dictionary does not give the id
    /// this type, or when the value is too long for the encoding.
    virtual bool add(std::uint16_t id, char value) = 0;
    virtual bool add(std::uint16_t id, int value) = 0;
    virtual bool add(std::uint16_t id, std::int64_t value) = 0;
    virtual bool add(std::uint16_t id, float value) = 0;
    virtual bool add(std::uint16_t id, double value) = 0;
    virtual bool add(std::uint16_t id, String value) = 0;
    virtual bool add(std::uint16_t id, Buffer value) = 0;
    virtual bool add(std::uint16_t id, MD_DateTime value) = 0;
    virtual bool add(std::uint16_t id, MD_EpochNS value) = 0;

    /// As `add`, but replaces a field that is present. One whose size changes moves to the end.
    virtual bool update(std::uint16_t id, char value) = 0;
    virtual bool update(std::uint16_t id, int value) = 0;
    virtual bool update(std::uint16_t id, std::int64_t value) = 0;
    virtual bool update(std::uint16_t id, float value) = 0;
    virtual bool update(std::uint16_t id, double value) = 0;
    virtual bool update(std::uint16_t id, String value) = 0;
    virtual bool update(std::uint16_t id, Buffer value) = 0;
    virtual bool update(std::uint16_t id, MD_DateTime value) = 0;
    virtual bool update(std::uint16_t id, MD_EpochNS value) = 0;

    /// Removes those of the fields that are present. True when all were and the message had fields.
    virtual bool erase(const std::vector<std::uint16_t>& ids) = 0;
    virtual bool erase(const std::set<std::uint16_t>& ids) = 0;
    virtual bool erase(std::uint16_t id) = 0;

    virtual void clear() = 0;
    virtual bool empty() const = 0;
    virtual bool has(std::uint16_t id) const = 0;

    /// The encoded message, header included: `size()` bytes.
    virtual const unsigned char* data() const = 0;

    /// Decodes a copy of the bytes in this message's encoding, whatever their header says. False
    /// when they are shorter than the header.
    virtual bool setBytes(const unsigned char* bytes, unsigned int length) = 0;

    virtual unsigned int size() const = 0;

    /// The text forms of the STRING operations. A null or over-long text is refused.
    bool get(std::uint16_t id, std::string& text) const;
    bool getString(std::uint16_t id, std::string& text) const;
    bool add(std::uint16_t id, const char* text);
    bool add(std::uint16_t id, const std::string& text);
    bool addString(std::uint16_t id, const char* text);
    bool addString(std::uint16_t id, const std::string& text);
    bool addString(std::uint16_t id, const char* data, std::uint16_t length);
    bool update(std::uint16_t id, const char* text);
    bool update(std::uint16_t id, const std::string& text);
    bool updateString(std::uint16_t id, const char* text);
    bool updateString(std::uint16_t id, const std::string& text);
    bool updateString(std::uint16_t id, const char* data, std::uint16_t length);

    /// The typed operation that the dictionary's type selects. False for a type that has none, and
    /// for a variant of another type.
    bool get(std::uint16_t id, MD_Variant& value) const;
    bool add(std::uint16_t id, const MD_Variant& value);
    bool update(std::uint16_t id, const MD_Variant& value);

    /// Reads three INT fields as the price whole + numerator / denominator; a missing one counts as
    /// 0, 0 and 100. False when all three are missing.
    bool getWND(std::uint16_t whole_id, std::uint16_t numerator_id, std::uint16_t denominator_id,
                double& price) const;

    std::size_t fieldCount() const { return m_index->get_field_count(); }

    /// Replaces the contents of `ids` with the field ids, in buffer order.
    void get_field_ids(std::vector<std::uint16_t>& ids) const;

    /// Exchanges the contents. False, with nothing exchanged, when the encodings differ.
    bool swap(MD_Message& other);

    /// Adds or updates every field of `other` that can be read there and written here.
    void copyMsg(const MD_Message& other);

    /// Replaces `encoded` with this message's fields, in its encoding, reusing its storage.
    void encode_fields(EncodedFields& encoded) const;

    /// Appends the fields with one copy and sets their index entries, as appending each by `add`
    /// would. False, with nothing changed, when they are in another encoding, one of them is
    /// present here already, or the message would outgrow its 32-bit size.
    bool append_encoded(const EncodedFields& encoded);

    const_iterator begin() const;
    const_iterator end() const;

    /// Does nothing; the stream operator prints a message.
    void print() const {}

protected:
    /// What is taken from the pools is as its last user left it, for the encoding to reset.
    explicit MD_Message(const Allocator& allocator = DEFAULT_ALLOCATOR);

    virtual void append_field_ids(std::vector<std::uint16_t>& ids) const = 0;

    /// Describes a field on standard error, below the line that says what is wrong with it.
    void printError(std::uint16_t id, unsigned char type, std::uint64_t size) const;

    const MD_FieldMap* m_dictionary;
    ReusableContainerWrapper<MsgData> m_buffer;
    ReusableContainerWrapper<Optimizer> m_index;
};

/// Visits the fields that the message had at `begin()`, in buffer order, as {id, value}. A field
/// that has no variant form, or has been erased since, has the empty value. The id 65535 is
/// reserved: it ends the iteration.
class MD_EXPORT MD_Message::const_iterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = std::pair<std::uint16_t, MD_Variant>;
    using difference_type = std::ptrdiff_t;
    using pointer = const value_type*;
    using reference = const value_type&;

    /// The end of every message.
    const_iterator() = default;

    reference operator*() const { return m_current; }
    pointer operator->() const { return &m_current; }
    const_iterator& operator++();
    const_iterator operator++(int);

    bool operator==(const const_iterator& other) const { return m_current.first == other->first; }
    bool operator!=(const const_iterator& other) const { return !(*this == other); }

private:
    friend class MD_Message;

    static constexpr std::uint16_t end_marker = 0xFFFF;

    explicit const_iterator(const MD_Message& message);
    void read_current();

    const MD_Message* m_message = nullptr;
    std::vector<std::uint16_t> m_ids;
    std::size_t m_position = 0;
    value_type m_current{end_marker, MD_Variant()};
};

/// Prints one line, "NAME = value", for each field.
MD_EXPORT std::ostream& operator<<(std::ostream& out, const MD_Message& message);

/// Selects the printing that shows the fields X_WHOLE, X_NUM and X_DENOM as the one price X.
struct MD_EXPORT PriceOutput {
    const MD_Message* message;
};

MD_EXPORT std::ostream& operator<<(std::ostream& out, const PriceOutput& prices);

}  // namespace MD

// Bounds-checked reading of a FlatBuffers binary. Every offset is checked
// against the buffer before it is followed; the first fault is kept as a
// message naming the table path, the field and the offset, and every later
// read returns a default, so callers check failed() once per step.
#ifndef AW_SEGMENTATION_FLATBUFFER_H
#define AW_SEGMENTATION_FLATBUFFER_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace awseg::fb {

// A table located in the buffer. `path` names it for error messages,
// e.g. "Model.subgraphs[0].operators[7]".
struct Table {
    std::size_t pos = 0;         // start of the table (its vtable offset)
    std::size_t vtable = 0;      // start of its vtable
    std::uint16_t vtableSize = 0;
    std::uint16_t tableSize = 0;
    bool present = false;        // false for an absent optional table
    std::string path;
};

// A vector's elements: `count` items of `elemSize` bytes starting at `pos`.
struct Vector {
    std::size_t pos = 0;
    std::size_t count = 0;
    std::size_t elemSize = 0;
    std::string path;
};

class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) : m_Data(data), m_Size(size) {}

    bool failed() const { return !m_Error.empty(); }
    const std::string& error() const { return m_Error; }
    // Records a fault found by the caller (a semantic one, say), unless an
    // earlier fault is already recorded.
    void fail(const std::string& message);

    const std::uint8_t* data() const { return m_Data; }
    std::size_t size() const { return m_Size; }

    // The root table the buffer starts with.
    Table root(const char* name);

    // Scalars: `def` when the field is absent (or after a fault).
    std::uint8_t u8(const Table& t, int field, const char* name, std::uint8_t def = 0);
    std::int32_t i32(const Table& t, int field, const char* name, std::int32_t def = 0);
    std::uint32_t u32(const Table& t, int field, const char* name, std::uint32_t def = 0);
    std::uint64_t u64(const Table& t, int field, const char* name, std::uint64_t def = 0);

    // Offset fields. An absent field gives an empty vector / absent table.
    Vector vector(const Table& t, int field, const char* name, std::size_t elemSize);
    Table table(const Table& t, int field, const char* name);
    std::string string(const Table& t, int field, const char* name);

    // Elements of vectors.
    Table tableAt(const Vector& v, std::size_t i);
    std::int32_t i32At(const Vector& v, std::size_t i);

private:
    // Position of a present field of `width` bytes, or 0 when absent/faulty.
    std::size_t fieldPos(const Table& t, int field, const char* name, std::size_t width);
    // Follows the uoffset stored at `at`; 0 after a fault.
    std::size_t follow(std::size_t at, const std::string& what);
    Table tableAtPos(std::size_t pos, std::string path);
    Vector vectorAtPos(std::size_t pos, std::size_t elemSize, std::string path);
    bool inside(std::size_t pos, std::size_t len) const { return pos <= m_Size && len <= m_Size - pos; }
    std::uint16_t loadU16(std::size_t pos) const;
    std::uint32_t loadU32(std::size_t pos) const;

    const std::uint8_t* m_Data;
    std::size_t m_Size;
    std::string m_Error;
};

} // namespace awseg::fb

#endif // AW_SEGMENTATION_FLATBUFFER_H

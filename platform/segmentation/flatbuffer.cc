/*
 * Walks a FlatBuffers binary from its root table to nested tables, vectors, strings and scalars,
 * checking positions against the buffer before loading from them. Control starts at root();
 * table(), vector() and tableAt() then find a stored offset, follow() it, and let tableAtPos() or
 * vectorAtPos() validate what it lands on. Table and Vector results hold positions, not data, so
 * they mean something only to a Reader over the same bytes. The error string acts as a latch: once
 * set, later lookups give absent, empty or default results.
 */
#include "flatbuffer.h"

#include <cstdio>
#include <cstring>

namespace awseg::fb {

namespace {

std::string hex(std::size_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%zx", v);
    return buf;
}

} // namespace

// An empty message would leave failed() false, so a fault must come with some text.
void Reader::fail(const std::string& message) {
    if (m_Error.empty())
        m_Error = message;
}

// Does no bounds check: callers prove the range first. The memcpy allows any alignment of pos.
std::uint16_t Reader::loadU16(std::size_t pos) const {
    std::uint16_t v;
    std::memcpy(&v, m_Data + pos, sizeof v);
    return v;
}

std::uint32_t Reader::loadU32(std::size_t pos) const {
    std::uint32_t v;
    std::memcpy(&v, m_Data + pos, sizeof v);
    return v;
}

std::size_t Reader::follow(std::size_t at, const std::string& what) {
    if (failed())
        return 0;
    if (!inside(at, 4)) {
        fail(what + ": offset field at " + hex(at) + " lies outside the file (" +
             std::to_string(m_Size) + " bytes)");
        return 0;
    }
    // Offsets count from the field that holds them: 0x20 stored at 0x10 leads to 0x30. The sum is
    // 64-bit so that it cannot wrap where size_t has 32 bits. Only the target's first byte is
    // checked here; the caller checks its extent.
    const std::uint64_t target = std::uint64_t(at) + loadU32(at);
    if (target >= m_Size) {
        fail(what + ": offset at " + hex(at) + " points to " + hex(std::size_t(target)) +
             ", outside the file (" + std::to_string(m_Size) + " bytes)");
        return 0;
    }
    return std::size_t(target);
}

Table Reader::tableAtPos(std::size_t pos, std::string path) {
    Table t;
    t.path = std::move(path);
    if (failed())
        return t;
    if (!inside(pos, 4)) {
        fail(t.path + ": table at " + hex(pos) + " lies outside the file");
        return t;
    }
    // The distance to the vtable is signed and subtracted, so a vtable may lie before or after its
    // table.
    std::int32_t soffset;
    std::memcpy(&soffset, m_Data + pos, sizeof soffset);
    const std::int64_t vtable = std::int64_t(pos) - soffset;
    if (vtable < 0 || !inside(std::size_t(vtable), 4)) {
        fail(t.path + ": vtable of the table at " + hex(pos) + " lies outside the file");
        return t;
    }
    t.vtable = std::size_t(vtable);
    t.vtableSize = loadU16(t.vtable);
    t.tableSize = loadU16(t.vtable + 2);
    // The two sizes just read take 4 bytes and each field slot 2, hence the minimum and the even
    // size.
    if (t.vtableSize < 4 || (t.vtableSize & 1) || !inside(t.vtable, t.vtableSize)) {
        fail(t.path + ": vtable at " + hex(t.vtable) + " has a bad size " + std::to_string(t.vtableSize));
        return t;
    }
    if (t.tableSize < 4 || !inside(pos, t.tableSize)) {
        fail(t.path + ": table at " + hex(pos) + " of " + std::to_string(t.tableSize) +
             " bytes runs past the end of the file");
        return t;
    }
    // Set only after every check, so a table returned early stays absent and fieldPos() finds no
    // fields in it.
    t.pos = pos;
    t.present = true;
    return t;
}

// elemSize must not be zero, as it divides the space left. With 100 bytes, a vector at 80 and
// 4-byte elements, at most (100 - 80 - 4) / 4 = 4 elements are accepted.
Vector Reader::vectorAtPos(std::size_t pos, std::size_t elemSize, std::string path) {
    Vector v;
    v.path = std::move(path);
    v.elemSize = elemSize;
    if (failed())
        return v;
    if (!inside(pos, 4)) {
        fail(v.path + ": vector at " + hex(pos) + " lies outside the file");
        return v;
    }
    const std::size_t count = loadU32(pos);
    // The count is checked against what the file can hold, so no caller
    // ever sizes an allocation from an unchecked count.
    if (count > (m_Size - pos - 4) / elemSize) {
        fail(v.path + ": vector at " + hex(pos) + " claims " + std::to_string(count) +
             " elements, more than the file holds");
        return v;
    }
    v.pos = pos + 4;
    v.count = count;
    return v;
}

Table Reader::root(const char* name) {
    if (m_Size < 8) {
        fail(std::string(name) + ": file of " + std::to_string(m_Size) + " bytes is too short");
        return Table{};
    }
    return tableAtPos(follow(0, name), name);
}

std::size_t Reader::fieldPos(const Table& t, int field, const char* name, std::size_t width) {
    if (failed() || !t.present)
        return 0;
    // Field 3 has its slot at 4 + 2 * 3 = 10, so a vtable of 10 bytes ends before it and the field
    // is absent.
    const std::size_t slot = 4 + 2 * std::size_t(field);
    if (slot + 2 > t.vtableSize)
        return 0; // field newer than the writer of this file: absent
    const std::uint16_t off = loadU16(t.vtable + slot);
    if (off == 0)
        return 0;
    // The first 4 bytes of a table are its vtable offset, so no field may start there.
    // tableAtPos() has already fitted tableSize into the file, so a field inside the table can be
    // loaded without another check.
    if (off < 4 || std::size_t(off) + width > t.tableSize) {
        fail(t.path + "." + name + ": field offset " + std::to_string(off) + " lies outside its table of " +
             std::to_string(t.tableSize) + " bytes at " + hex(t.pos));
        return 0;
    }
    return t.pos + off;
}

std::uint8_t Reader::u8(const Table& t, int field, const char* name, std::uint8_t def) {
    const std::size_t p = fieldPos(t, field, name, 1);
    return p ? m_Data[p] : def;
}

std::int32_t Reader::i32(const Table& t, int field, const char* name, std::int32_t def) {
    const std::size_t p = fieldPos(t, field, name, 4);
    return p ? std::int32_t(loadU32(p)) : def;
}

std::uint32_t Reader::u32(const Table& t, int field, const char* name, std::uint32_t def) {
    const std::size_t p = fieldPos(t, field, name, 4);
    return p ? loadU32(p) : def;
}

std::uint64_t Reader::u64(const Table& t, int field, const char* name, std::uint64_t def) {
    const std::size_t p = fieldPos(t, field, name, 8);
    if (!p)
        return def;
    std::uint64_t v;
    std::memcpy(&v, m_Data + p, sizeof v);
    return v;
}

Vector Reader::vector(const Table& t, int field, const char* name, std::size_t elemSize) {
    const std::string path = t.path + "." + name;
    const std::size_t p = fieldPos(t, field, name, 4);
    if (!p) {
        // Keeps the path and element size, so that indexing an absent vector still reports which
        // one it was.
        Vector v;
        v.path = path;
        v.elemSize = elemSize;
        return v;
    }
    return vectorAtPos(follow(p, path), elemSize, path);
}

Table Reader::table(const Table& t, int field, const char* name) {
    const std::string path = t.path + "." + name;
    const std::size_t p = fieldPos(t, field, name, 4);
    if (!p) {
        Table absent;
        absent.path = path;
        return absent;
    }
    return tableAtPos(follow(p, path), path);
}

std::string Reader::string(const Table& t, int field, const char* name) {
    const Vector v = vector(t, field, name, 1);
    if (failed() || v.count == 0)
        return std::string();
    return std::string(reinterpret_cast<const char*>(m_Data + v.pos), v.count);
}

// Elements are 4-byte offsets, each relative to its own position, so the vector must have been
// read with elemSize 4.
Table Reader::tableAt(const Vector& v, std::size_t i) {
    std::string path = v.path + "[" + std::to_string(i) + "]";
    if (failed() || i >= v.count) {
        fail(path + ": index outside the vector");
        Table t;
        t.path = std::move(path);
        return t;
    }
    return tableAtPos(follow(v.pos + 4 * i, path), std::move(path));
}

std::int32_t Reader::i32At(const Vector& v, std::size_t i) {
    // A vector read with another element width is refused under the same message.
    if (failed() || i >= v.count || v.elemSize != 4) {
        fail(v.path + "[" + std::to_string(i) + "]: index outside the vector");
        return 0;
    }
    return std::int32_t(loadU32(v.pos + 4 * i));
}

} // namespace awseg::fb

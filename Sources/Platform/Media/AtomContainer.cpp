/*
 * Parses a QuickTime atom container into a tree of leaves. read walks one level of atoms between
 * two offsets and calls itself for each atom with children, one level deeper and bounded by that
 * atom's own size. A single budget, set in atoms, is shared by every level, so maxAtoms caps the
 * whole tree. first and all then search that tree depth first.
 */
#include "AtomContainer.hpp"

#include "Support/ByteReader.hpp"
#include "Support/MacRoman.hpp"

#include <algorithm>

namespace AtomContainer {
namespace {

constexpr std::size_t head = 20;

void read(std::span<const std::uint8_t> bytes, std::size_t from, std::size_t to, int depth, std::size_t& budget,
          std::vector<Leaf>& into) {
    to = std::min(to, bytes.size());
    std::size_t at = from;
    // at <= to is tested before to - at, so the subtraction cannot wrap. The budget is shared by
    // reference, so atoms at every depth count against the same maxAtoms.
    while (depth <= maxDepth && at <= to && to - at >= head && budget > 0) {
        ByteCursor cursor(bytes.subspan(at, head));
        const std::uint32_t size = cursor.u32();
        auto type = cursor.bytes(4);
        const std::uint32_t id = cursor.u32();
        cursor.skip(2);
        const std::uint16_t childCount = cursor.u16();
        // size counts the head, so an atom must be at least 20 bytes and must end within its
        // parent. For example, at 100, to 150 and size 60 ends the level.
        if (!cursor.ok() || size < head || size > to - at) break;
        --budget;
        Leaf leaf{MacRoman::decode(type), id, {}, {}};
        // Children are read only inside this atom's bytes. Past maxDepth the inner loop never
        // runs, so the leaf is kept with neither children nor data.
        if (childCount > 0) read(bytes, at + head, at + size, depth + 1, budget, leaf.children);
        else leaf.data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at + head),
                              bytes.begin() + static_cast<std::ptrdiff_t>(at + size));
        into.push_back(std::move(leaf));
        at += size;
    }
}

void collect(const Leaf& leaf, const std::string& type, std::vector<const Leaf*>& found) {
    for (const Leaf& child : leaf.children) {
        if (child.type == type) found.push_back(&child);
        collect(child, type, found);
    }
}

}  // namespace

const Leaf* Leaf::first(const std::string& wanted) const {
    for (const Leaf& child : children) {
        if (child.type == wanted) return &child;
        if (const Leaf* inside = child.first(wanted)) return inside;
    }
    return nullptr;
}

std::vector<const Leaf*> Leaf::all(const std::string& wanted) const {
    std::vector<const Leaf*> found;
    collect(*this, wanted, found);
    return found;
}

std::vector<Leaf> atoms(std::span<const std::uint8_t> bytes, std::size_t from, std::size_t to, int depth) {
    std::vector<Leaf> found;
    std::size_t budget = maxAtoms;
    read(bytes, from, to, depth, budget, found);
    return found;
}

Leaf root(std::span<const std::uint8_t> bytes, std::size_t from) {
    return Leaf{"", 0, {}, atoms(bytes, from, bytes.size())};
}

}  // namespace AtomContainer

// QuickTime atom containers: the nested, numbered atoms that QuickTime VR keeps its descriptions
// and node samples in. Each atom is 20 bytes of head (size, type, ID, reserved, child count,
// reserved) and then its data, or its children when the child count is above 0.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace AtomContainer {

struct Leaf {
    std::string type;
    std::uint32_t id = 0;
    std::vector<std::uint8_t> data;  // empty for an atom with children
    std::vector<Leaf> children;

    // The first descendant of this type (never the leaf itself), depth first in file order.
    const Leaf* first(const std::string& type) const;
    // Every descendant of this type, a match before the matches inside it.
    std::vector<const Leaf*> all(const std::string& type) const;
    std::size_t count() const { return data.size(); }
};

// The deepest level read: atoms below depth 15 (the 17th level) are left out.
constexpr int maxDepth = 15;
// The most atoms one container gives in all; the rest are left out.
constexpr std::size_t maxAtoms = 65536;

// The atoms of the container between two offsets of the bytes (callers start after the 12-byte
// container header). An atom smaller than its head or running past `end` ends its level.
std::vector<Leaf> atoms(std::span<const std::uint8_t> bytes, std::size_t from, std::size_t to, int depth = 0);

// The root of a container whose atoms start at `from`: an untyped leaf with them as children.
Leaf root(std::span<const std::uint8_t> bytes, std::size_t from);

}  // namespace AtomContainer

// XMP packets (sidecar files, embedded packets) read into their top-level properties, each with
// its namespace URI, its name and a value that is a text, an array of values, or a structure.
#pragma once
#include "Support/Result.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace XMPMetadata {

// The value of a property or of an array item. Structures, qualified values and arrays nested in
// arrays are not read further: they are `other`, so every reader stays one level deep.
struct Value {
    enum class Kind { text, array, other };
    Kind kind = Kind::other;
    std::string text;           // kind text: the character data, unchanged (white space kept)
    std::vector<Value> items;   // kind array: the items in document order, each a text or other
};

// One top-level property of the packet.
struct Tag {
    std::string nameSpace;  // the namespace URI, as declared; prefixes are never looked at
    std::string name;       // the local name
    Value value;
};

// The most array items held for one packet; later items are dropped. It bounds the memory a
// packet of many empty items could take, far above what any reader of these arrays uses.
constexpr std::size_t maxItems = 200000;

// Elements nested deeper than this refuse the packet. XMP nests a dozen levels at most; the parser
// holds state for every open element, so a packet of nothing but nesting would cost memory many
// times its size.
constexpr std::size_t maxDepth = 256;

enum class ErrorKind {
    malformed,     // not well-formed XML
    tooDeep,       // elements nested deeper than maxDepth
    doctype,       // the packet declares a document type: refused, so no entity can be defined
    notXMP,        // well-formed XML without an RDF element
    outOfMemory,
};

struct Error {
    ErrorKind kind;
    std::string detail;  // the parser's message and position, when it gave one
    std::string description() const;
};

// Decides which top-level properties are kept: given a namespace URI and a local name.
using Filter = std::function<bool(std::string_view nameSpace, std::string_view name)>;

// Parses a packet and returns its top-level properties, those of every rdf:Description of every
// rdf:RDF element: the non-RDF attributes of a description as texts, and its property elements.
// They come in the order of their first appearance; a later property of the same namespace and
// name replaces the value of an earlier one. Properties rejected by `keep` (when given) are not
// stored. Document type declarations are refused, so no entity, internal or external, is ever
// expanded. Never throws.
Result<std::vector<Tag>, Error> parse(std::span<const std::uint8_t> bytes, const Filter& keep = {});

}  // namespace XMPMetadata

// The XMP reader: expat in namespace mode, walking rdf:RDF / rdf:Description / property / array /
// item and nothing deeper.
#include "Platform/Metadata/XMPMetadata.hpp"

#include <expat.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <new>
#include <string_view>

namespace XMPMetadata {

std::string Error::description() const {
    switch (kind) {
    case ErrorKind::malformed:
        return "the XMP packet is not well-formed XML: " + detail;
    case ErrorKind::tooDeep:
        return "the XMP packet nests elements more than " + std::to_string(maxDepth) + " deep";
    case ErrorKind::doctype:
        return "the XMP packet declares a document type, which is refused";
    case ErrorKind::notXMP:
        return "the XML holds no RDF element, so it is not an XMP packet";
    case ErrorKind::outOfMemory:
        return "the XMP packet could not be held in memory";
    }
    // Reached only for a value outside the enumerators, which no case covers; it yields an empty
    // text.
    return {};
}

namespace {

// Expat joins a namespace URI and a local name with this character. A control character cannot
// appear in a URI or a name, so the split is never ambiguous.
constexpr char separator = '\x01';
// Namespaces are compared by URI as expat reports them, so an RDF element is recognised whatever
// prefix the packet binds to this URI.
constexpr std::string_view rdfNamespace = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
// The namespace of xml:lang and its kin. Its attributes neither become properties nor mark a value
// as a structure.
constexpr std::string_view xmlNamespace = "http://www.w3.org/XML/1998/namespace";
// Expat takes its input as int-sized pieces.
constexpr std::size_t feedBytes = 1 << 20;

// Both views point into the string expat passed to the current handler, so a Name is valid only
// during that callback. Anything kept is first copied into a std::string.
struct Name {
    std::string_view nameSpace;
    std::string_view local;
};

// Expat reports a namespaced name as URI, separator, local name, and an unqualified one as the
// local name alone. rdf:li therefore splits into the RDF URI and "li", while a bare li gives an
// empty namespace and "li".
Name split(const XML_Char* joined) {
    std::string_view text(joined);
    auto at = text.find(separator);
    if (at == std::string_view::npos) return {{}, text};
    return {text.substr(0, at), text.substr(at + 1)};
}

bool isRDF(const Name& name, std::string_view local) {
    return name.nameSpace == rdfNamespace && name.local == local;
}

// How a property or item element's attributes shape its value.
struct Shape {
    bool structure = false;  // rdf:parseType="Resource", or shorthand fields as attributes
    bool resource = false;   // rdf:resource="..." stands for the value
    // A copy of the attribute value, because expat's attribute strings are gone by the time the
    // element closes.
    std::string resourceText;
};

// Attributes arrive as a null-terminated list of name and value pairs, hence the step of two. Any
// attribute outside the RDF and xml namespaces counts as a shorthand field, including an
// unprefixed one, whose namespace is empty. An rdf:li with stEvt:action="saved" is a structure;
// one with only xml:lang="x-default" is not.
Shape shapeOf(const XML_Char** attributes) {
    Shape shape;
    for (auto attribute = attributes; attribute[0]; attribute += 2) {
        Name name = split(attribute[0]);
        std::string_view value(attribute[1]);
        if (name.nameSpace == rdfNamespace) {
            if (name.local == "parseType" && value == "Resource") shape.structure = true;
            if (name.local == "resource") {
                shape.resource = true;
                shape.resourceText = value;
            }
        } else if (name.nameSpace != xmlNamespace) {
            shape.structure = true;
        }
    }
    return shape;
}

// Follows the path rdf:RDF, rdf:Description, property, array, item by remembering the depth at
// which each level was opened. start and end compare the current depth with those depths to tell
// which level an element or closing tag belongs to. Every other element is skipped but still
// counted in depth.
struct Walker {
    XML_Parser xml = nullptr;
    const Filter* keep = nullptr;
    std::vector<Tag> tags;
    std::map<std::string, std::size_t, std::less<>> tagIndex;  // namespace, separator, name
    // The items held in stored tags right now. It rises as items are pushed and falls when a
    // property's items are discarded or replaced, so maxItems bounds what is held at one time.
    std::size_t heldItems = 0;
    bool sawRDF = false;
    // The first failure seen. parse checks it before expat's own status.
    std::optional<ErrorKind> failure;

    // Depths of the open elements of interest; 0 when none is open. The root has depth 1.
    std::size_t depth = 0;
    std::size_t rdfDepth = 0;
    std::size_t descriptionDepth = 0;
    std::size_t propertyDepth = 0;
    std::size_t arrayDepth = 0;
    std::size_t itemDepth = 0;

    // The property being read.
    Tag property;
    // Decides whether text and items are collected for the current property at all.
    bool keepProperty = false;
    Shape propertyShape;
    // The direct child elements of the property. More than one, or one that is not an RDF array,
    // makes the value other.
    std::size_t propertyChildren = 0;
    bool propertyIsArray = false;

    // The array item being read.
    Value item;
    Shape itemShape;
    bool itemHasChild = false;

    // Keeps the first kind, so a handler that stops again later does not overwrite it. Stopping
    // with XML_FALSE cannot be resumed: XML_Parse returns, and parse reports the kind.
    void stop(ErrorKind kind) {
        if (!failure) failure = kind;
        XML_StopParser(xml, XML_FALSE);
    }

    void start(const XML_Char* element, const XML_Char** attributes) {
        // Counted before any other check, so the element at depth 257 stops the parse whatever it
        // is.
        if (++depth > maxDepth) return stop(ErrorKind::tooDeep);
        Name name = split(element);
        // Until an rdf:RDF opens, elements such as an x:xmpmeta wrapper are only counted; rdf:RDF
        // itself may sit at any depth.
        if (rdfDepth == 0) {
            if (isRDF(name, "RDF")) {
                rdfDepth = depth;
                sawRDF = true;
            }
            return;
        }
        if (descriptionDepth == 0) {
            // Only a Description directly inside RDF is read, and its attributes are stored as
            // properties at once.
            if (depth == rdfDepth + 1 && isRDF(name, "Description")) {
                descriptionDepth = depth;
                addAttributeProperties(attributes);
            }
            return;
        }
        if (depth == descriptionDepth + 1) {
            propertyDepth = depth;
            property = Tag{std::string(name.nameSpace), std::string(name.local), Value{}};
            // An unqualified property element is never kept. An empty filter keeps every qualified
            // one.
            keepProperty = !name.nameSpace.empty() && (!*keep || (*keep)(name.nameSpace, name.local));
            propertyShape = shapeOf(attributes);
            propertyChildren = 0;
            propertyIsArray = false;
            return;
        }
        // Only the first child may open an array. A second child is just counted, and
        // finishProperty later turns the value into other.
        if (propertyDepth != 0 && depth == propertyDepth + 1) {
            ++propertyChildren;
            if (propertyChildren == 1 &&
                (isRDF(name, "Bag") || isRDF(name, "Seq") || isRDF(name, "Alt"))) {
                propertyIsArray = true;
                arrayDepth = depth;
            }
            return;
        }
        // Children of an array other than rdf:li are skipped together with their contents.
        if (arrayDepth != 0 && depth == arrayDepth + 1) {
            if (isRDF(name, "li")) {
                itemDepth = depth;
                item = Value{};
                itemShape = shapeOf(attributes);
                itemHasChild = false;
            }
            return;
        }
        // Any element inside an item, such as a nested rdf:Bag, makes the item other when it
        // closes.
        if (itemDepth != 0 && depth == itemDepth + 1) itemHasChild = true;
    }

    // The checks run from the deepest level up. A level field of 0 never equals depth, which is at
    // least 1 while an element is open.
    void end() {
        if (depth == itemDepth) {
            // Items beyond maxItems are dropped, but the array is still stored with the items
            // already held.
            if (keepProperty && heldItems < maxItems) {
                ++heldItems;
                if (itemShape.structure || itemHasChild) {
                    item.kind = Value::Kind::other;
                    item.text.clear();
                } else {
                    item.kind = Value::Kind::text;
                    if (itemShape.resource) item.text = std::move(itemShape.resourceText);
                }
                property.value.items.push_back(std::move(item));
            }
            itemDepth = 0;
        } else if (depth == arrayDepth) {
            arrayDepth = 0;
        } else if (depth == propertyDepth) {
            finishProperty();
            propertyDepth = 0;
        } else if (depth == descriptionDepth) {
            descriptionDepth = 0;
        } else if (depth == rdfDepth) {
            rdfDepth = 0;
        }
        --depth;
    }

    // Text is taken only directly inside an item, or inside a property that has no child element
    // yet. Expat may split one run of text across several calls, hence the append. White space
    // before an rdf:Bag lands here and is cleared once the property turns out to be an array.
    void characters(const XML_Char* text, int length) {
        if (!keepProperty) return;
        if (itemDepth != 0 && depth == itemDepth)
            item.text.append(text, static_cast<std::size_t>(length));
        else if (propertyDepth != 0 && depth == propertyDepth && propertyChildren == 0)
            property.value.text.append(text, static_cast<std::size_t>(length));
    }

    void finishProperty() {
        if (!keepProperty) return;
        Value& value = property.value;
        // rdf:parseType="Resource", or two child elements, give other. A single rdf:Seq gives
        // array. No child gives text, replaced by the rdf:resource value when that attribute was
        // present.
        if (propertyShape.structure || (propertyChildren > 0 && !(propertyIsArray && propertyChildren == 1))) {
            value.kind = Value::Kind::other;
            value.text.clear();
            // Items pushed for this property stop counting toward maxItems once they are
            // discarded.
            heldItems -= value.items.size();
            value.items.clear();
        } else if (propertyIsArray) {
            value.kind = Value::Kind::array;
            value.text.clear();
        } else {
            value.kind = Value::Kind::text;
            if (propertyShape.resource) value.text = std::move(propertyShape.resourceText);
        }
        store(std::move(property));
    }

    // A repeated namespace and name keeps the position of its first appearance and takes the new
    // value. The old value's items are released from the count.
    void store(Tag&& tag) {
        std::string key = tag.nameSpace + separator + tag.name;
        auto found = tagIndex.find(key);
        if (found == tagIndex.end()) {
            tagIndex.emplace(std::move(key), tags.size());
            tags.push_back(std::move(tag));
            return;
        }
        Tag& earlier = tags[found->second];
        heldItems -= earlier.value.items.size();
        earlier.value = std::move(tag.value);
    }

    // An attribute such as xmp:Rating="5" on rdf:Description becomes a text property. rdf:about,
    // xml:lang and unqualified attributes are not properties.
    void addAttributeProperties(const XML_Char** attributes) {
        for (auto attribute = attributes; attribute[0]; attribute += 2) {
            Name name = split(attribute[0]);
            if (name.nameSpace.empty() || name.nameSpace == rdfNamespace || name.nameSpace == xmlNamespace) continue;
            if (*keep && !(*keep)(name.nameSpace, name.local)) continue;
            store(Tag{std::string(name.nameSpace), std::string(name.local),
                      Value{Value::Kind::text, std::string(attribute[1]), {}}});
        }
    }
};

// The handlers are C callbacks: nothing may throw through them.
void XMLCALL onStart(void* data, const XML_Char* element, const XML_Char** attributes) {
    auto& walker = *static_cast<Walker*>(data);
    // An exception becomes a stop with a kind: a failed allocation is outOfMemory, and anything
    // else is reported as malformed.
    try {
        walker.start(element, attributes);
    } catch (const std::bad_alloc&) {
        walker.stop(ErrorKind::outOfMemory);
    } catch (...) {
        walker.stop(ErrorKind::malformed);
    }
}

void XMLCALL onEnd(void* data, const XML_Char*) {
    auto& walker = *static_cast<Walker*>(data);
    try {
        walker.end();
    } catch (const std::bad_alloc&) {
        walker.stop(ErrorKind::outOfMemory);
    } catch (...) {
        walker.stop(ErrorKind::malformed);
    }
}

void XMLCALL onCharacters(void* data, const XML_Char* text, int length) {
    auto& walker = *static_cast<Walker*>(data);
    try {
        walker.characters(text, length);
    } catch (const std::bad_alloc&) {
        walker.stop(ErrorKind::outOfMemory);
    } catch (...) {
        walker.stop(ErrorKind::malformed);
    }
}

// A document type declaration is where entities are defined; refusing it outright rules out
// entity expansion bombs and external entities alike.
void XMLCALL onDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    // Stopping at the start of any DOCTYPE refuses the packet before any declaration inside it is
    // read.
    static_cast<Walker*>(data)->stop(ErrorKind::doctype);
}

void XMLCALL onEntityDeclaration(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                 const XML_Char*, const XML_Char*, const XML_Char*) {
    // An entity declaration reached by any route is refused with the same kind.
    static_cast<Walker*>(data)->stop(ErrorKind::doctype);
}

int XMLCALL onExternalEntity(XML_Parser, const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) {
    // Returning an error makes expat fail on an external entity reference rather than load it.
    return XML_STATUS_ERROR;
}

struct ParserDeleter {
    void operator()(XML_ParserStruct* parser) const { XML_ParserFree(parser); }
};

}  // namespace

Result<std::vector<Tag>, Error> parse(std::span<const std::uint8_t> bytes, const Filter& keep) {
    // A namespace-aware parser that joins URIs and local names with the separator, which split
    // relies on.
    std::unique_ptr<XML_ParserStruct, ParserDeleter> parser(XML_ParserCreateNS(nullptr, separator));
    // Failure to create the parser is reported as outOfMemory.
    if (!parser) return fail(Error{ErrorKind::outOfMemory, {}});
    Walker walker;
    walker.xml = parser.get();
    walker.keep = &keep;
    XML_SetUserData(parser.get(), &walker);
    XML_SetElementHandler(parser.get(), onStart, onEnd);
    XML_SetCharacterDataHandler(parser.get(), onCharacters);
    XML_SetStartDoctypeDeclHandler(parser.get(), onDoctype);
    XML_SetEntityDeclHandler(parser.get(), onEntityDeclaration);
    XML_SetExternalEntityRefHandler(parser.get(), onExternalEntity);
    // Parameter entities are never parsed, so no external DTD subset is read either.
    XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);

    std::size_t offset = 0;
    // A do-while, so that an empty span is still fed once as the final piece and expat rules on
    // it.
    do {
        // Pieces of at most 1 MiB keep the int cast in range. A 2.5 MiB packet goes in as 1, 1 and
        // 0.5 MiB, and only the last is flagged final.
        std::size_t length = std::min(feedBytes, bytes.size() - offset);
        bool last = offset + length == bytes.size();
        auto status = XML_Parse(parser.get(), reinterpret_cast<const char*>(bytes.data() + offset),
                                static_cast<int>(length), last ? XML_TRUE : XML_FALSE);
        // A stop from a handler makes XML_Parse fail as well, so the walker's kind is checked
        // first and reported instead of expat's abort code.
        if (walker.failure) return fail(Error{*walker.failure, {}});
        if (status != XML_STATUS_OK) {
            std::string detail = XML_ErrorString(XML_GetErrorCode(parser.get()));
            detail += " at line " + std::to_string(XML_GetCurrentLineNumber(parser.get()));
            return fail(Error{ErrorKind::malformed, std::move(detail)});
        }
        offset += length;
    } while (offset < bytes.size());

    // Well-formed XML with no rdf:RDF anywhere is refused, however many elements it holds.
    if (!walker.sawRDF) return fail(Error{ErrorKind::notXMP, {}});
    return std::move(walker.tags);
}

}  // namespace XMPMetadata

#pragma once
// One node of a parsed YAML document. A node is None, a Sequence of children,
// a Map of children under unique text keys (kept in ascending byte-wise key
// order) or a Scalar text. A node owns its children; changing a node's kind
// drops its previous content.

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace Yaml {

class Node {
public:
    enum class Kind { None, Sequence, Map, Scalar };

private:
    using Children = std::vector<std::unique_ptr<Node>>;
    // std::less<> compares std::string byte-wise (as unsigned char) and
    // allows lookups by string_view without a copy.
    using Entries = std::map<std::string, std::unique_ptr<Node>, std::less<>>;

public:
    // Walks a Map as (key, child) in key order, a Sequence as ("", child) in
    // index order, and nothing for a Scalar or None node.
    class ConstIterator {
    public:
        using value_type = std::pair<std::string_view, const Node&>;
        using difference_type = std::ptrdiff_t;

        ConstIterator() = default;
        value_type operator*() const;
        ConstIterator& operator++();
        ConstIterator operator++(int);
        bool operator==(const ConstIterator&) const = default;

    private:
        friend class Node;
        explicit ConstIterator(Children::const_iterator it) : it_(it) {}
        explicit ConstIterator(Entries::const_iterator it) : it_(it) {}

        std::variant<Children::const_iterator, Entries::const_iterator> it_;
    };

    Node() = default;
    Node(Node&&) noexcept = default;
    Node& operator=(Node&&) noexcept = default;
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    ~Node() = default;

    Kind kind() const;
    bool is_none() const { return kind() == Kind::None; }
    bool is_sequence() const { return kind() == Kind::Sequence; }
    bool is_map() const { return kind() == Kind::Map; }
    bool is_scalar() const { return kind() == Kind::Scalar; }

    // The child under the key of a Map; a None node when there is none or this
    // is not a Map. Never adds an entry.
    const Node& child(std::string_view key) const;
    // The index-th child of a Sequence; a None node when out of range or this
    // is not a Sequence.
    const Node& at(std::size_t index) const;
    // Number of children of a Map or Sequence; 0 otherwise.
    std::size_t size() const;
    // A Scalar's text; empty for every other kind.
    const std::string& text() const;

    ConstIterator begin() const;
    ConstIterator end() const;

    // Turns this node into a Map when it is not one and returns the child under
    // the key, adding a None child when there is none. The reference stays
    // valid until this node changes its kind or is dropped.
    Node& child_for_writing(std::string_view key);
    // Turns this node into a Sequence when it is not one and returns a new None
    // child at its end. The reference stays valid as for child_for_writing.
    Node& append();
    // Turns this node into a Scalar holding the text.
    void assign_text(std::string text);
    // Back to None, dropping all content.
    void clear();

private:
    // Alternative index matches Kind.
    std::variant<std::monostate, Children, Entries, std::string> content_;
};

}  // namespace Yaml

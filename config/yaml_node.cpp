/*
 * Implements the tree node on a variant whose active alternative is the node's kind. Read access
 * never fails on the wrong kind: it falls back to a shared None node, an empty text or an empty
 * range. The writing methods switch the alternative when needed, which destroys the former content
 * and its children.
 */
#include "config/yaml_node.hpp"

namespace Yaml {

namespace {

// One shared object that outlives every caller, so child() and at() can return a reference even
// when they find nothing.
const Node& none_node() {
    static const Node none;
    return none;
}

const std::string& empty_text() {
    static const std::string empty;
    return empty;
}

}  // namespace

Node::ConstIterator::value_type Node::ConstIterator::operator*() const {
    if (const auto* entry = std::get_if<Entries::const_iterator>(&it_)) {
        return {(*entry)->first, *(*entry)->second};
    }
    return {std::string_view{}, **std::get<Children::const_iterator>(it_)};
}

Node::ConstIterator& Node::ConstIterator::operator++() {
    std::visit([](auto& it) { ++it; }, it_);
    return *this;
}

Node::ConstIterator Node::ConstIterator::operator++(int) {
    ConstIterator before = *this;
    ++*this;
    return before;
}

Node::Kind Node::kind() const {
    // The order of the variant's alternatives must stay that of the Kind enumerators.
    return static_cast<Kind>(content_.index());
}

const Node& Node::child(std::string_view key) const {
    const auto* entries = std::get_if<Entries>(&content_);
    if (entries == nullptr)
        return none_node();
    auto found = entries->find(key);
    return found == entries->end() ? none_node() : *found->second;
}

const Node& Node::at(std::size_t index) const {
    const auto* children = std::get_if<Children>(&content_);
    if (children == nullptr || index >= children->size())
        return none_node();
    return *(*children)[index];
}

std::size_t Node::size() const {
    if (const auto* children = std::get_if<Children>(&content_))
        return children->size();
    if (const auto* entries = std::get_if<Entries>(&content_))
        return entries->size();
    return 0;
}

const std::string& Node::text() const {
    const auto* text = std::get_if<std::string>(&content_);
    return text == nullptr ? empty_text() : *text;
}

Node::ConstIterator Node::begin() const {
    if (const auto* entries = std::get_if<Entries>(&content_)) {
        return ConstIterator(entries->begin());
    }
    if (const auto* children = std::get_if<Children>(&content_)) {
        return ConstIterator(children->begin());
    }
    // For a scalar or None node, begin() and end() both return a default iterator. These compare
    // equal, so a loop over the node does not run.
    return ConstIterator();
}

Node::ConstIterator Node::end() const {
    if (const auto* entries = std::get_if<Entries>(&content_))
        return ConstIterator(entries->end());
    if (const auto* children = std::get_if<Children>(&content_)) {
        return ConstIterator(children->end());
    }
    return ConstIterator();
}

Node& Node::child_for_writing(std::string_view key) {
    if (!is_map())
        content_.emplace<Entries>();
    auto& entries = std::get<Entries>(content_);
    auto found = entries.find(key);
    if (found == entries.end()) {
        // Children are held by pointer, so a reference to one survives later insertions.
        found = entries.emplace(std::string(key), std::make_unique<Node>()).first;
    }
    return *found->second;
}

Node& Node::append() {
    if (!is_sequence())
        content_.emplace<Children>();
    // Growing the vector moves the pointers and not the nodes, so references returned earlier stay
    // valid.
    return *std::get<Children>(content_).emplace_back(std::make_unique<Node>());
}

void Node::assign_text(std::string text) {
    content_ = std::move(text);
}

void Node::clear() {
    content_ = std::monostate{};
}

}  // namespace Yaml

// Element lookups by local name, so that a writer's choice of namespace prefixes does not matter.
#pragma once

#include <string_view>

#include <pugixml.hpp>

namespace vory::core::sheets::xml {

inline std::string_view local_name(pugi::xml_node node) {
  const std::string_view name = node.name();
  const std::size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

inline pugi::xml_node first_child(pugi::xml_node node, std::string_view local) {
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && local_name(c) == local) return c;
  }
  return {};
}

inline pugi::xml_node next_sibling(pugi::xml_node node, std::string_view local) {
  for (pugi::xml_node c = node.next_sibling(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && local_name(c) == local) return c;
  }
  return {};
}

// The child elements of one local name, in document order.
class Children {
 public:
  Children(pugi::xml_node parent, std::string_view local) : first_(first_child(parent, local)), local_(local) {}
  class iterator {
   public:
    iterator(pugi::xml_node n, std::string_view local) : n_(n), local_(local) {}
    pugi::xml_node operator*() const { return n_; }
    iterator& operator++() {
      n_ = next_sibling(n_, local_);
      return *this;
    }
    bool operator!=(const iterator& o) const { return n_ != o.n_; }

   private:
    pugi::xml_node n_;
    std::string_view local_;
  };
  iterator begin() const { return {first_, local_}; }
  iterator end() const { return {pugi::xml_node(), local_}; }

 private:
  pugi::xml_node first_;
  std::string_view local_;
};

inline Children children(pugi::xml_node parent, std::string_view local) { return {parent, local}; }

// The attribute of that local name (any prefix).
inline pugi::xml_attribute attribute(pugi::xml_node node, std::string_view local) {
  for (pugi::xml_attribute a : node.attributes()) {
    std::string_view name = a.name();
    const std::size_t colon = name.find(':');
    if ((colon == std::string_view::npos ? name : name.substr(colon + 1)) == local) return a;
  }
  return {};
}

}  // namespace vory::core::sheets::xml

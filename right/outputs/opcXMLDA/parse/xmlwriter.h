// A small XML element tree and its writer. The replies of the OPC XML-DA
// server have a fixed layout: every element on its own line indented by two
// blanks plus two per level, attributes in the order they were added, no
// self-closing elements, text and attribute values escaped.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace right::outputs::opcXMLDA::parse {

struct Node {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attrs;
  std::optional<std::string> text;  // character content (no children then)
  std::vector<Node> children;

  explicit Node(std::string n) : name(std::move(n)) {}
  Node& Attr(std::string k, std::string v) {
    attrs.emplace_back(std::move(k), std::move(v));
    return *this;
  }
  Node& Text(std::string t) {
    text = std::move(t);
    return *this;
  }
  Node& Add(Node child) {
    children.push_back(std::move(child));
    return children.back();
  }
};

// Escapes character data and attribute values.
void EscapeInto(std::string& out, const std::string& s);
// The element tree as indented lines (no declaration line).
std::string Encode(const Node& root);
// The declaration line, a line feed and the encoded tree.
std::string Document(const Node& root);

}  // namespace right::outputs::opcXMLDA::parse

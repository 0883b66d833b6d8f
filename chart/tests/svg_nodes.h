// The elements of an SVG document as a real XML parser reads them, for the
// tests of the chart pictures.
#ifndef KVX_CHART_TESTS_SVG_NODES_H_
#define KVX_CHART_TESTS_SVG_NODES_H_

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <map>
#include <string>
#include <vector>

namespace kvx::chart::testing {

struct SvgNode {
  std::string name;
  std::map<std::string, std::string> attrs;
  std::string text;
  // An attribute's value; "" when the element has none.
  std::string Get(const std::string& a) const {
    auto it = attrs.find(a);
    return it == attrs.end() ? "" : it->second;
  }
  double Num(const std::string& a) const { return std::stod(attrs.at(a)); }
};

// Every element of the document in order; fails the test when it is not
// well-formed XML.
inline std::vector<SvgNode> ParseSvgNodes(const std::string& doc) {
  std::vector<SvgNode> out;
  xmlDocPtr x = xmlReadMemory(doc.data(), static_cast<int>(doc.size()), "chart.svg", "UTF-8",
                              XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  EXPECT_NE(x, nullptr) << "not well-formed:\n" << doc.substr(0, 2000);
  if (!x) return out;
  // Depth first, in document order.
  std::vector<xmlNodePtr> todo{xmlDocGetRootElement(x)};
  while (!todo.empty()) {
    xmlNodePtr n = todo.back();
    todo.pop_back();
    if (n->type == XML_ELEMENT_NODE) {
      SvgNode node;
      node.name = reinterpret_cast<const char*>(n->name);
      for (xmlAttrPtr a = n->properties; a; a = a->next) {
        xmlChar* v = xmlNodeGetContent(reinterpret_cast<xmlNodePtr>(a));
        node.attrs[reinterpret_cast<const char*>(a->name)] = reinterpret_cast<const char*>(v);
        xmlFree(v);
      }
      xmlChar* t = xmlNodeGetContent(n);
      node.text = reinterpret_cast<const char*>(t);
      xmlFree(t);
      out.push_back(node);
    }
    std::vector<xmlNodePtr> kids;
    for (xmlNodePtr c = n->children; c; c = c->next) kids.push_back(c);
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) todo.push_back(*it);
  }
  xmlFreeDoc(x);
  return out;
}

}  // namespace kvx::chart::testing

#endif  // KVX_CHART_TESTS_SVG_NODES_H_

#pragma once
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

// The script texts of an HTML document that its CSP must allow by hash: the
// exact text of every inline <script>, and the empty text of a module script
// that loads from src (that element's content is hashed too). Header-only, so
// the build-time generator shares it.
namespace quillory {

namespace script_scan {

inline std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Value of attribute `name` in a start tag's attribute text; `present` tells
// whether it appears at all.
inline std::string attribute(std::string_view attrs, std::string_view name, bool& present) {
  present = false;
  std::size_t i = 0;
  while (i < attrs.size()) {
    while (i < attrs.size() && (std::isspace(static_cast<unsigned char>(attrs[i])) || attrs[i] == '/')) ++i;
    const std::size_t start = i;
    while (i < attrs.size() && !std::isspace(static_cast<unsigned char>(attrs[i])) && attrs[i] != '=' &&
           attrs[i] != '/')
      ++i;
    const std::string attr_name = lower(attrs.substr(start, i - start));
    std::string value;
    while (i < attrs.size() && std::isspace(static_cast<unsigned char>(attrs[i]))) ++i;
    if (i < attrs.size() && attrs[i] == '=') {
      ++i;
      while (i < attrs.size() && std::isspace(static_cast<unsigned char>(attrs[i]))) ++i;
      if (i < attrs.size() && (attrs[i] == '"' || attrs[i] == '\'')) {
        const char q = attrs[i++];
        const std::size_t end = attrs.find(q, i);
        value = std::string(attrs.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
        i = end == std::string_view::npos ? attrs.size() : end + 1;
      } else {
        const std::size_t vstart = i;
        while (i < attrs.size() && !std::isspace(static_cast<unsigned char>(attrs[i]))) ++i;
        value = std::string(attrs.substr(vstart, i - vstart));
      }
    }
    if (attr_name.empty()) {
      if (i == start) ++i;
      continue;
    }
    if (attr_name == name) {
      present = true;
      return value;
    }
  }
  return {};
}

}  // namespace script_scan

inline std::vector<std::string> inline_script_texts(std::string_view html) {
  const std::string low = script_scan::lower(html);
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < low.size()) {
    const std::size_t comment = low.find("<!--", pos);
    const std::size_t tag = low.find("<script", pos);
    if (tag == std::string::npos) break;
    if (comment != std::string::npos && comment < tag) {
      const std::size_t end = low.find("-->", comment + 4);
      if (end == std::string::npos) break;
      pos = end + 3;
      continue;
    }
    const std::size_t after_name = tag + 7;
    if (after_name >= low.size()) break;
    const char next = low[after_name];
    if (!(next == '>' || next == '/' || std::isspace(static_cast<unsigned char>(next)))) {
      pos = after_name;
      continue;
    }
    // End of the start tag, skipping quoted attribute values.
    std::size_t i = after_name;
    char quote = 0;
    for (; i < low.size(); ++i) {
      if (quote) {
        if (low[i] == quote) quote = 0;
      } else if (low[i] == '"' || low[i] == '\'') {
        quote = low[i];
      } else if (low[i] == '>') {
        break;
      }
    }
    if (i >= low.size()) break;
    const std::string_view attrs = html.substr(after_name, i - after_name);
    const std::size_t content_start = i + 1;
    const std::size_t close = low.find("</script", content_start);
    if (close == std::string::npos) break;
    const std::string_view content = html.substr(content_start, close - content_start);

    bool has_src = false;
    bool has_type = false;
    script_scan::attribute(attrs, "src", has_src);
    const std::string type = script_scan::lower(script_scan::attribute(attrs, "type", has_type));
    if (!has_src) {
      out.emplace_back(content);
    } else if (type == "module" && content.empty()) {
      out.emplace_back();
    }
    const std::size_t close_end = low.find('>', close);
    pos = close_end == std::string::npos ? low.size() : close_end + 1;
  }
  return out;
}

}  // namespace quillory

#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace norvane::kube::internal {

// A list page cut into its items and the rest. A page of a hundred Nodes is about a megabyte,
// and a DOM parse of it takes some fifteen bytes per byte; parsed one item at a time, the
// parser needs that much only for the largest item.
struct ListItems {
  std::string rest;                     // the page with an empty "items" array
  std::vector<std::string_view> items;  // each item's text, in order, pointing into the page
};

// Cuts `page` when it is a JSON object with one top-level "items" member holding an array;
// false otherwise (no such member, several, another type, or text that is not
// well nested), for the caller to parse the page whole. Whether the pieces are valid JSON is
// left to their parse.
bool CutListItems(std::string_view page, ListItems& out);

}  // namespace norvane::kube::internal

/*
 * Cuts a JSON list page in a single pass over its characters, without parsing it. The scan tracks
 * nesting depth: the page's members lie at depth 1 and the elements of its items array at depth 2.
 * Strings are skipped whole by SkipString, so that brackets and commas in them don't count. Any
 * shape the scan can't cut gives false, possibly after some items were already stored in the
 * output.
 */
#include "kube/internal/list_items.h"

namespace norvane::kube::internal {
namespace {

constexpr std::string_view kWhitespace = " \t\r\n";

// The index just past the string that starts at page[i] (a '"'), or npos when unterminated.
std::size_t SkipString(std::string_view page, std::size_t i) {
  for (++i; i < page.size(); ++i) {
    // The character after a backslash is stepped over, so an escaped quote doesn't end the string.
    // In "x\\" the second backslash is skipped and the quote after it closes the string.
    if (page[i] == '\\') {
      ++i;
    } else if (page[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

std::string_view Trim(std::string_view text) {
  const std::size_t begin = text.find_first_not_of(kWhitespace);
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(kWhitespace) + 1 - begin);
}

}  // namespace

bool CutListItems(std::string_view page, ListItems& out) {
  out.items.clear();
  const std::size_t open = page.find_first_not_of(kWhitespace);
  if (open == std::string_view::npos || page[open] != '{') return false;
  int depth = 0;
  bool expect_key = false;  // at depth 1: the next string is a member name
  bool next_is_items = false;
  std::size_t items_open = std::string_view::npos;  // the '[' of the items array
  std::size_t items_close = std::string_view::npos;
  std::size_t item_begin = 0;
  for (std::size_t i = open; i < page.size(); ++i) {
    const char c = page[i];
    if (c == '"') {
      const std::size_t end = SkipString(page, i);
      if (end == std::string_view::npos) return false;
      // Clearing expect_key after the name keeps a string value from being taken for a name: in
      // {"kind":"items"} the second string arrives with the flag off.
      if (depth == 1 && expect_key) {
        if (page.substr(i, end - i) == "\"items\"") {
          if (items_open != std::string_view::npos) return false;  // a second "items"
          next_is_items = true;
        }
        expect_key = false;
      }
      // The loop's own ++i then lands on the first character after the string.
      i = end - 1;
    } else if (c == '{' || c == '[') {
      if (depth == 1 && next_is_items) {
        if (c != '[') return false;
        items_open = i;
        item_begin = i + 1;
        next_is_items = false;
      }
      ++depth;
      if (depth == 1) expect_key = true;
    } else if (c == '}' || c == ']') {
      --depth;
      if (depth < 0) return false;
      // Depth is already lowered here, so the first return to depth 1 after the array opened is
      // the array's own end; brackets inside items return to depth 2 or deeper.
      if (depth == 1 && items_open != std::string_view::npos &&
          items_close == std::string_view::npos) {
        if (c != ']') return false;
        items_close = i;
        // The last item has no comma after it and is taken here: in [1,2] the comma stores "1" and
        // the bracket stores "2". Blank text is accepted if no item came before, as in [ ].
        if (std::string_view item = Trim(page.substr(item_begin, i - item_begin)); !item.empty()) {
          out.items.push_back(item);
        } else if (!out.items.empty()) {
          return false;  // a trailing comma
        }
      }
      if (depth == 0) {
        if (!Trim(page.substr(i + 1)).empty()) return false;
        break;
      }
    } else if (c == ',') {
      if (depth == 1) {
        expect_key = true;
        if (next_is_items) return false;  // "items" held a scalar
      } else if (depth == 2 && items_open != std::string_view::npos &&
                 items_close == std::string_view::npos) {
        std::string_view item = Trim(page.substr(item_begin, i - item_begin));
        if (item.empty()) return false;
        out.items.push_back(item);
        item_begin = i + 1;
      }
    } else if (depth == 1 && next_is_items && kWhitespace.find(c) == std::string_view::npos &&
               c != ':') {
      return false;  // "items" holds a scalar
    }
  }
  if (depth != 0 || items_open == std::string_view::npos || items_close == std::string_view::npos) {
    return false;
  }
  // Both brackets are kept and what lies between them dropped: {"items":[1,2],"a":3} becomes
  // {"items":[],"a":3}.
  out.rest.assign(page.substr(0, items_open + 1));
  out.rest.append(page.substr(items_close));
  return true;
}

}  // namespace norvane::kube::internal

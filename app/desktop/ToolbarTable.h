#pragma once
// ToolbarTable: the items of the main window's toolbars and the seven
// toolbars with their default and allowed items. Every item has an
// identifier, a label, a palette label, a tool tip, the name of its image
// and the name of the window operation its action runs. The window builds
// one prototype per item and one toolbar per entry of Toolbars(). Any
// thread; the tables are constant.

#include <string>
#include <vector>

namespace ToolbarTable {

struct Item {
    const char* identifier;
    const char* label;
    const char* paletteLabel;
    const char* toolTip;
    const char* image;
    const char* action;
};

// Identifiers that stand for no item: a space, a flexible space and the
// separator.
constexpr const char* kSpace = "Space";
constexpr const char* kFlexibleSpace = "FlexibleSpace";
constexpr const char* kSeparator = "Separator";

// The item prototypes, in the order they are built; "Mute" only for a
// station that is not the partner of a desk phone.
std::vector<Item> Items(bool indirectPartner);
// The item of that identifier, or null.
const Item* Find(const std::string& identifier);

// The identifiers of the seven toolbars, the web toolbar first.
const std::vector<std::string>& Toolbars();
// A toolbar's default items, in order; an unknown toolbar gets the short
// default row.
std::vector<std::string> DefaultItems(const std::string& toolbar);
// The items every toolbar allows, in order.
const std::vector<std::string>& AllowedItems();

}  // namespace ToolbarTable

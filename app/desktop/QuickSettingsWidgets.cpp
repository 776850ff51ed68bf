/*
 * Draws the quick-settings strip as a row of labelled combo boxes and carries out the view calls
 * that QuickSettings makes on it. What an item stands for travels as the item's data, a tag or a
 * number, so the translated titles play no part in what is stored. A choice by the user goes from
 * the box to the logic object, which asks this widget for the selections and writes them to the
 * directory.
 */
#include "app/desktop/QuickSettingsWidgets.h"

#include "app/call/TranslateString.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>

namespace {

struct FixedItem {
    const char* title;
    int tag;
};

// The fixed pop-ups' items; the tags are the values the directory stores.
const FixedItem kDNDItems[] = {{"Off", 0}, {"On", 1}};
const FixedItem kOutOfOfficeItems[] = {{"In the office", 0}, {"In a meeting", 1}, {"At lunch", 2}, {"On holiday", 3},
                                  {"Off site", 4}};
const FixedItem kFollowMeItems[] = {{"No forwarding", 0}, {"Personal", 1}, {"Dual personal", 2}, {"All", 3},
                               {"Dual all", 4}};

// The array's length is deduced from the argument, so items can be added to a table without
// changing a count.
template <size_t N>
void Fill(QComboBox* popup, const FixedItem (&items)[N]) {
    for (const FixedItem& item : items)
        popup->addItem(TranslateString(item.title), item.tag);
}

}  // namespace

QuickSettingsWidgets::QuickSettingsWidgets(CPhoneApp& app, UserDefaults& prefs, QWidget* parent) : QWidget(parent) {
    setObjectName("quickSettings");
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(4, 2, 4, 2);
    Fill(AddPopup(kDND, "quickDND", "Do not disturb", row), kDNDItems);
    Fill(AddPopup(kOutOfOffice, "quickOutOfOffice", "Out of office", row), kOutOfOfficeItems);
    Fill(AddPopup(kFollowMe, "quickFollowMe", "Forwarding", row), kFollowMeItems);
    AddPopup(kFollowMeTo, "quickFollowMeTo", "to", row);
    AddPopup(kRemotePSTN, "quickRemotePSTN", "Remote PSTN", row);
    row->addStretch(1);
    // The logic object takes this widget as its view, so it is made once the boxes exist. The
    // signal handlers below call it through the pointer and need it from the first choice on.
    logic_ = std::make_unique<QuickSettings>(*this, app, prefs);
    for (int popup = 0; popup < kPopups; ++popup) {
        // The boxes stay disabled until QuickSettingsUpdate has loaded the user's values, so a
        // choice cannot be written over settings not yet read.
        popups_[popup]->setEnabled(false);
        // Only the user's own choice is written, never a change made here.
        connect(popups_[popup], &QComboBox::activated, this, [this, popup] {
            if (popup == kRemotePSTN)
                logic_->OnQuickSettingsChangedRemotePSTN();
            else
                logic_->OnQuickSettingsChanged();
        });
    }
}

QuickSettingsWidgets::~QuickSettingsWidgets() = default;

QComboBox* QuickSettingsWidgets::AddPopup(QuickSettingsView::Popup popup, const char* name, const char* title,
                                          QHBoxLayout* row) {
    auto* label = new QLabel(TranslateString(title), this);
    auto* box = new QComboBox(this);
    box->setObjectName(name);
    label->setBuddy(box);
    row->addWidget(label);
    row->addWidget(box);
    // The title of this box is kept because ShowRemotePSTN has to hide and show both; otherwise
    // the label would remain beside an empty space.
    if (popup == kRemotePSTN) {
        label->setObjectName("quickRemotePSTNTitle");
        quickRemotePSTNTitle = label;
    }
    popups_[popup] = box;
    return box;
}

void QuickSettingsWidgets::ShowStrip(bool shown) { setVisible(shown); }

void QuickSettingsWidgets::SetNumbers(QuickSettingsView::Popup popup, const std::vector<Item>& items, int selected) {
    QComboBox* box = popups_[popup];
    box->clear();
    for (const Item& item : items)
        box->addItem(QString::fromStdString(item.title), QString::fromStdString(item.number));
    // An index past the end becomes no selection: with three items, 2 selects the last and 3 gives
    // -1. Refilling does not send activated, so it causes no write.
    box->setCurrentIndex(selected < static_cast<int>(items.size()) ? selected : -1);
}

bool QuickSettingsWidgets::SelectedNumber(QuickSettingsView::Popup popup, std::string& number) {
    QComboBox* box = popups_[popup];
    if (box->currentIndex() < 0)
        return false;
    number = box->currentData().toString().toStdString();
    return true;
}

void QuickSettingsWidgets::SelectTag(QuickSettingsView::Popup popup, int tag) {
    // For a tag that no item has, findData gives -1 and the box shows nothing. If the directory
    // holds 7 for out of office, SelectedTag then returns false and the next change writes the 7
    // back instead of replacing it.
    popups_[popup]->setCurrentIndex(popups_[popup]->findData(tag));
}

bool QuickSettingsWidgets::SelectedTag(QuickSettingsView::Popup popup, int& tag) {
    QComboBox* box = popups_[popup];
    // The output is left untouched when nothing is selected, so callers must test the result
    // before using the tag.
    if (box->currentIndex() < 0)
        return false;
    tag = box->currentData().toInt();
    return true;
}

void QuickSettingsWidgets::SetEnabled(QuickSettingsView::Popup popup, bool enabled) {
    popups_[popup]->setEnabled(enabled);
}

void QuickSettingsWidgets::ShowRemotePSTN(bool shown) {
    popups_[kRemotePSTN]->setVisible(shown);
    quickRemotePSTNTitle->setVisible(shown);
}

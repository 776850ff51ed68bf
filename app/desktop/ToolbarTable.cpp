/*
 * Holds constant data about toolbar items: one table of item prototypes, and lists of identifiers
 * that say which items a toolbar shows by default or may hold. The lists refer to the table by
 * identifier text alone, so a name in them has to match an entry of All() letter for letter or be
 * one of the spacing constants, which have no entry. DefaultItems joins a shared leading row to a
 * tail chosen by toolbar name. Items and DefaultItems hand out fresh vectors, while Find, Toolbars
 * and AllowedItems refer to tables that live until the program ends.
 */
#include "app/desktop/ToolbarTable.h"

namespace ToolbarTable {

namespace {

// The fields of each entry follow the order of Item. Identifiers are unique and Find depends on
// that, as it stops at the first match; images are not, since Record and Memo both use "record".
// Items returns the entries in this order.
const std::vector<Item>& All() {
    // Built once on the first call, a step C++ guards against concurrent callers, and not changed
    // after that, so the addresses Find returns stay valid.
    static const std::vector<Item> items = {
        {"HangUp", "Hang Up", "Hang Up", "Hang up the selected call", "reject", "OnReject"},
        {"Answer", "Answer", "Answer", "Answer the call", "answer", "CallOnAnswer"},
        {"Transfer", "Transfer", "Transfer", "Transfer the two call together", "forward", "CallOnTransfer"},
        {"Hold", "Hold", "Hold", "Place call on hold", "hold", "CallOnHold"},
        {"AddNote", "Add Note", "Add Note", "Add a note to the call", "add note", "CallOnAddNote"},
        {"Record", "Record", "Record", "Record the call", "record", "CallOnRecord"},
        {"Keypad", "Keypad", "Keypad", "Send Keypad Tones to the call", "dial", "CallOnToneDial"},
        {"Information", "Information", "Information", "Information on the call", "information", "OnInfo"},
        {"Notes", "Notes", "Notes", "Notes on the contact", "add note", "OnNotes"},
        {"Conference", "Conference", "Conference", "Conference the call", "conference", "CallOnConference"},
        {"Switch", "Switch", "Switch", "Switch between the calls", "switch", "CallOnSwitch"},
        {"SendToVoicemail", "Send To Voicemail", "Send To Voicemail", "Send this call directly to voicemail",
         "message", "CallOnVoicemail"},
        {"RingBack", "RingBack", "Ring Back", "Ring back when the user if free", "refresh", "OnRingBack"},
        {"Directory", "Directory", "Directory", "Directory lookup", "contacts", "DialOnContacts"},
        {"LastNumberRedial", "Redial", "Redial", "Last Number Redial", "redial", "DialOnLastNumberRedial"},
        {"Messages", "Messages", "Messages", "Look at my messages", "message", "OnMessages"},
        {"Home", "Home", "Home Page", "Goto the home web page", "home", "OnHome"},
        {"Back", "Back", "Back Page", "Show the previous web page", "back", "OnBack"},
        {"Forward", "Forward", "Forward Page", "Show the next web page", "forward", "OnForward"},
        {"Stop", "Stop", "Stop Loading Page", "Stop loading the web page", "stop", "OnStop"},
        {"Refresh", "Refresh", "Refresh Page", "Refresh (reload) the web page", "refresh", "OnRefresh"},
        {"Mute", "Mute", "Mute", "Mute the call", "mute(off)", "OnMute"},
        {"Memo", "Memo", "Memo", "Leave a Memo in your voicemail box", "record", "MsgsOnRecord"},
        {"Greeting", "Greeting", "Greeting", "Record your Greeting for your voicemail box", "greetrecord",
         "MsgsOnGreeting"},
        {"PermGreeting", "PermGreeting", "PermGreeting", "Record your Permanent Greeting for your voicemail box",
         "greetrecord", "MsgsOnGreetingPermanent"},
        {"Blacklist", "Blacklist", "Blacklist", "Add a Blacklist contact to your directory to stop unwanted calls",
         "blacklist", "OnNuisance"},
        {"DeleteMessage", "Delete Message", "Delete Message", "Delete Message from your voicemail box", "clear2",
         "OnClear"},
        {"NewContact", "Add Contact", "Add Contact", "Add a new contact to your directory", "new contact",
         "OnAddContact"},
        {"ForwardMessage", "Forward Message", "Forward Message", "Forward Message from your voicemail box",
         "forward message", "VmOnForward"},
        {"SaveMessage", "Save Message", "Save Message", "Save Message in your voicemail box", "save message",
         "VmOnSave"},
        {"ReplayMessage", "Replay Message", "Replay Message", "Re Play Message in your voicemail box",
         "play message", "VmOnReplay"},
        {"Choose", "Choose", "Choose", "Choose number to dial", "select", "OnChoose"},
        {"Login", "Login", "Login", "Login", "login", "OnLogin"},
    };
    return items;
}

// The first space parts the call buttons from the rest, the last parts this row from the tail that
// DefaultItems appends.
std::vector<std::string> CommonRow() {
    return {"Answer", "HangUp", "Transfer", "Hold", "RingBack", kSpace,
            "Login",  "Directory", "LastNumberRedial", "Messages", kSpace};
}

}  // namespace

// Compares text and not addresses, because identifiers are plain char pointers. With
// indirectPartner true the result has one entry fewer, Mute; the copies point to string literals
// and stay usable however long the caller keeps them.
std::vector<Item> Items(bool indirectPartner) {
    std::vector<Item> out;
    for (const Item& item : All())
        if (!indirectPartner || std::string(item.identifier) != "Mute")
            out.push_back(item);
    return out;
}

// Searches the whole table, so "Mute" is found even when Items leaves it out. A spacing constant
// such as "Space" gives null, so a caller walking a default row must handle those entries first.
const Item* Find(const std::string& identifier) {
    for (const Item& item : All())
        if (identifier == item.identifier)
            return &item;
    return nullptr;
}

// These names are the keys DefaultItems compares with; a toolbar added here without a branch there
// gets the fallback row.
const std::vector<std::string>& Toolbars() {
    static const std::vector<std::string> toolbars = {"webToolbar",  "directoryToolbar", "messagesToolbar",
                                                      "redialToolbar", "infoToolbar",   "tonesToolbar",
                                                      "voicemailToolbar"};
    return toolbars;
}

// For "webToolbar" the eleven entries of CommonRow are followed by a tail of six, seventeen in
// all. The fallback row is returned directly and is not CommonRow: Login comes last and there is
// no closing space.
std::vector<std::string> DefaultItems(const std::string& toolbar) {
    std::vector<std::string> tail;
    if (toolbar == "webToolbar")
        tail = {"Home", "Back", "Forward", "Stop", "Refresh", kFlexibleSpace};
    else if (toolbar == "directoryToolbar")
        tail = {"Information", "NewContact", "Choose", kFlexibleSpace};
    else if (toolbar == "messagesToolbar")
        tail = {"Memo", "Greeting", "PermGreeting", "Information", "NewContact", "Blacklist", "DeleteMessage",
                "Choose", kFlexibleSpace};
    else if (toolbar == "redialToolbar")
        tail = {"Information", "NewContact", "Blacklist", "DeleteMessage", "Choose", kFlexibleSpace};
    else if (toolbar == "infoToolbar")
        tail = {"Conference", "Switch", "AddNote", "Record", "SendToVoicemail", "NewContact", "Keypad", kSpace,
                "Home", "Back", "Forward", "Stop", "Refresh", kFlexibleSpace};
    else if (toolbar == "tonesToolbar")
        tail = {"Conference", "Switch", "AddNote", "Record", "NewContact", kFlexibleSpace};
    else if (toolbar == "voicemailToolbar")
        tail = {"DeleteMessage", "ForwardMessage", "SaveMessage", "ReplayMessage", kFlexibleSpace};
    else
        return {"Answer", "HangUp", "Transfer", "Hold", "RingBack", kSpace, "Directory", "LastNumberRedial",
                "Messages", "Login"};
    std::vector<std::string> items = CommonRow();
    items.insert(items.end(), tail.begin(), tail.end());
    return items;
}

// One list serves all toolbars, so it takes no toolbar name. It includes Mute whatever Items was
// asked to leave out.
const std::vector<std::string>& AllowedItems() {
    static const std::vector<std::string> allowed = {
        "Answer", "HangUp", "Transfer", "Hold", "RingBack", "Directory", "LastNumberRedial", "Messages",
        "Home", "Back", "Forward", "Stop", "Refresh", "Mute", "AddNote", "SendToVoicemail", "Record", "Keypad",
        "Information", "Notes", "Conference", "Switch", "Memo", "PermGreeting", "NewContact", "Blacklist",
        "DeleteMessage", "ForwardMessage", "SaveMessage", "ReplayMessage", "Choose", "Login", kSeparator, kSpace,
        kFlexibleSpace};
    return allowed;
}

}  // namespace ToolbarTable

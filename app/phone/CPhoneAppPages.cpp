// Which page of the main window is shown, the stack of pages "back" returns
// to, and the web-page templates of calls and messages with a call's
// web-page rule. Interface thread only.

#include "app/call/CallRecord.h"
#include "app/call/Controller.h"
#include "app/call/PALock.h"
#include "app/phone/CPhoneApp.h"
#include "kernel/OSConsole.h"

#include <cctype>
#include <cstring>

namespace {

// The cast is there because the conversion is called on a non-const UString; nothing is written
// through it.
const char* Text(const UString& text) { return static_cast<const char*>(const_cast<UString&>(text)); }

bool OneOf(int page, int a, int b, int c) { return page == a || page == b || page == c; }

}  // namespace

// ---- pages ------------------------------------------------------------------------------

void CPhoneApp::PageSelect(int page, int ifNot, int onlyIf) {
    // The page fields are used here without a lock, so a call from another thread stops the
    // program instead of mixing up two page changes.
    if (!OnInterfaceThread())
        os_fatal("Phone app in wrong thread");
    // Both conditions look at the page shown now, and 0 switches a condition off. PageSelect(p,
    // PgDial, 0) does nothing while PgDial is shown; PageSelect(p, 0, PgDial) does something only
    // then. They come before the first assignment, so a refused call changes nothing.
    if (ifNot != 0 && page_displayed == ifNot)
        return;
    if (onlyIf != 0 && page_displayed != onlyIf)
        return;
    page_displayed = page;
    Trace("PageSelect old=%d new=%d", page_old, page);
    Controller* c = GetController();
    // Selecting the same page again skips the leaving and entering work; the controller gets 0 as
    // its first argument in place of a new page.
    if (page == page_old) {
        if (c != nullptr)
            c->ChangePage(0, page_old);
        Trace("PageSelect done");
        return;
    }
    const int leaving = page_old;
    switch (leaving) {
    case PgDial:
        // Only the dial state on channel 0 is ended here, so audio in another state survives
        // leaving the page.
        if (audioChannel == 0 && audioState == cutDial)
            SetAudioState(cutNone);
        break;
    case PgTones:
    case PgVoicemail:
        // Moving among these three pages keeps the voicemail details and calls. PgTones to
        // PgVoicemail clears nothing, while PgTones to PgIdle clears everything in this block.
        if (!OneOf(page, PgTones, PgVoicemail, PgVoicemailForward)) {
            if (c != nullptr) {
                c->VmDetail(false, "");
                c->VmInfo(false, "");
            }
            VmClearCalls();
        }
        break;
    case PgVoicemailForward:
        VmUpdate();
        VmAssertNotes();
        break;
    case PgOnCall:
        if (c != nullptr)
            c->CallResetState();
        break;
    default:
        break;
    }
    // Changed between the two switches: the leaving work above still finds the old page in
    // page_old, the entering work below the new one.
    page_old = page;
    switch (page) {
    case PgDial:
        if (current_call != nullptr)
            SetAudioState(current_call->cutState);
        if (c != nullptr)
            c->OnOutgoingCall();
        break;
    case PgVoicemail:
    case PgVoicemailCall: {
        // Coming back from the keypad or the forward sheet keeps the detail and info texts;
        // arriving from elsewhere empties them.
        const bool fromKeypad = leaving == PgTones || leaving == PgVoicemailForward;
        if (c == nullptr)
            break;
        if (!fromKeypad)
            c->VmDetail(false, "");
        std::string destination;
        // The destination is copied under PALock, so the comparisons and controller calls below
        // need not hold it.
        if (current_call != nullptr) {
            PALock lock("PageSelect");
            destination = Text(current_call->destination);
        }
        if (destination == "!LeaveMemo") {
            vmMode = 3;
            c->VmSetButtons();
            c->VmInfo(false, "\nRecording Memo now...");
        } else if (destination == "!Greeting" || destination == "!GreetingPermanent") {
            vmMode = 4;
            c->VmSetButtons();
            c->VmInfo(false, "\nGreeting...");
        } else if (!fromKeypad) {
            c->VmInfo(false, "");
        }
        // The mode is read after the branches above, so a memo (3) or greeting (4) does not get
        // the blank page.
        if (vmMode == 0) {
            UString blank("about:blank");
            c->VmSetURL(true, blank);
        }
        break;
    }
    default:
        break;
    }
    if (c != nullptr)
        c->ChangePage(page_old, leaving);
    Trace("PageSelect done");
}

void CPhoneApp::PageNext(int page) {
    if (page == page_displayed)
        return;
    if (page_depth == kPageStack) {
        // Full: the oldest page is given up, the newest kept.
        for (int i = 1; i < kPageStack; ++i)
            page_stack[i - 1] = page_stack[i];
        --page_depth;
    }
    // The shown page is pushed before PageSelect overwrites page_displayed. The depth is below
    // kPageStack here, because a full stack was shortened just above.
    page_stack[page_depth++] = page_displayed;
    PageSelect(page, 0, 0);
}

void CPhoneApp::PagePrevious() {
    // With nothing left to return to, "back" leads to the idle page.
    const int page = page_depth > 0 ? page_stack[--page_depth] : PgIdle;
    PageSelect(page, 0, 0);
}

void CPhoneApp::PageNextToggle(int page) {
    Trace("PageNextToggle id=%d page_displayed=%d page_depth=%d", page, page_displayed, page_depth);
    // A second press on the same page goes back. Otherwise the shown page is replaced without
    // being pushed, unless it is the call or dial page or the stack is empty. With PgIdle on the
    // stack and the directory shown, toggling to favourites and then back gives PgIdle, not the
    // directory.
    if (page == page_displayed)
        PagePrevious();
    else if (page_displayed != PgOnCall && page_displayed != PgDial && page_depth > 0)
        PageSelect(page, 0, 0);
    else
        PageNext(page);
}

// ---- templates ----------------------------------------------------------------------------

namespace {

// A value as it goes into an address: unreserved characters as they are,
// every other byte as %XX.
void AppendEncoded(UString& out, const char* value) {
    static const char hex[] = "0123456789ABCDEF";
    std::string encoded;
    for (const char* p = value; p != nullptr && *p != '\0'; ++p) {
        // Made unsigned first: a negative char is not valid for isalnum and would give a wrong
        // index into hex.
        const auto b = static_cast<unsigned char>(*p);
        if (std::isalnum(b) || b == '-' || b == '.' || b == '_' || b == '~') {
            encoded += static_cast<char>(b);
        } else {
            encoded += '%';
            // The high half comes first: "+" is 0x2B, so 2 and 11 pick "2" and "B" and give "%2B".
            encoded += hex[b >> 4];
            encoded += hex[b & 0x0F];
        }
    }
    out += encoded.c_str();
}

}  // namespace

void CPhoneApp::ParseURL(UString& out, UString& tmpl, bool fromMessage) {
    const std::string source = Text(tmpl);
    std::string plain;
    // Plain characters are gathered and written in one go. This must happen before a value is
    // appended, or the text ahead of it would end up behind it. The result is added to out, which
    // is not cleared first.
    auto flush = [&] {
        if (!plain.empty())
            out += plain.c_str();
        plain.clear();
    };
    // The call's texts may change under the look-ups: read under PALock.
    PALock lock("ParseURL");
    // A call that is no longer live counts as no call, so the codes that need one add nothing.
    CallRecord* call = current_call != nullptr && CallRecord::IsLive(current_call) ? current_call : nullptr;
    for (size_t i = 0; i < source.size(); ++i) {
        if (source[i] != '%') {
            plain += source[i];
            continue;
        }
        // A single "%" at the very end has no code after it and is dropped.
        if (i + 1 >= source.size())
            break;
        // Codes work in either case, so "%n" is "%N"; the increment steps over the code letter.
        const char code = static_cast<char>(std::toupper(static_cast<unsigned char>(source[++i])));
        if (code == '%') {
            plain += '%';
            continue;
        }
        flush();
        switch (code) {
        case 'C':
            if (fromMessage)
                AppendEncoded(out, Text(message_name));
            else if (call != nullptr)
                AppendEncoded(out, Text(call->cn));
            break;
        case 'D':
            if (call != nullptr)
                AppendEncoded(out, Text(call->local_telephoneNumber));
            break;
        case 'E':
            AppendEncoded(out, Text(extension));
            break;
        case 'G':
            // The first five characters are skipped, and the length test makes sure that at least
            // one is left: a text of 8 characters gives its last 3, one of 5 gives nothing.
            if (call != nullptr && std::strlen(Text(call->remoteGUID)) >= 6)
                AppendEncoded(out, Text(call->remoteGUID) + 5);
            break;
        case 'N':
            if (fromMessage)
                AppendEncoded(out, Text(message_number));
            else if (call != nullptr)
                AppendEncoded(out, Text(call->telephoneNumber));
            break;
        case 'P':
            AppendEncoded(out, Text(phone_dn));
            break;
        case 'T':
            if (call != nullptr)
                AppendEncoded(out, Text(call->local_cn));
            break;
        case 'U':
            AppendEncoded(out, Text(user_name));
            break;
        // An unknown code vanishes together with its "%": "a%zb" becomes "ab".
        default:
            break;
        }
    }
    flush();
}

bool CPhoneApp::DisplayURL(int direction, int mode, UString& tmpl) {
    CallRecord* call = current_call;
    if (call == nullptr)
        return false;
    // Held comes first, because current_call may point to a record that has gone and freed can
    // only be read from one still held.
    if (!Held(call) || call->freed.load()) {
        if (Console != nullptr)
            Console->Warning("Invalid Call being used %p", static_cast<void*>(call));
        return false;
    }
    std::string destination;
    {
        PALock lock("DisplayURL");
        destination = Text(call->destination);
    }
    // Destinations starting with "!" show no page, except those that begin with the 15 characters
    // "!LeaveVoicemail": "!Greeting" stops here, an ordinary number goes on.
    if (!destination.empty() && destination[0] == '!' && destination.compare(0, 15, "!LeaveVoicemail") != 0)
        return false;
    // A direction of 0 fits every call, 1 only incoming and 2 only outgoing ones.
    if (direction != 0 && direction != (call->incoming ? 1 : 2))
        return false;
    const int state = call->state;
    auto show = [&](const char* when) {
        UString url;
        ParseURL(url, tmpl, false);
        PostBrowserInfo(url);
        Trace("DisplayURL autosetting %s to %s", when, Text(url));
        // With no history, or from the favourites, the call page is put in first, so that "back"
        // from the call information leads to the call.
        if (page_depth == 0 || page_displayed == PgFavourites)
            PageNext(PgOnCall);
        PageNext(PgCallInfo);
        return true;
    };
    switch (mode) {
    // This mode posts the address but returns false, since no page was changed; true is kept for
    // the modes that show one.
    case 0: {
        if (tmpl.IsEmpty())
            return false;
        UString url;
        ParseURL(url, tmpl, false);
        PostBrowserInfo(url);
        return false;
    }
    case 1:
        if (state != CallRecord::Presented && state != CallRecord::Alerting)
            return false;
        return show("onRing");
    case 2:
        if (state != CallRecord::Connected)
            return false;
        return show("onConnected");
    case 3:
        if (state != CallRecord::Connected)
            return false;
        PageNext(PgFavourites);
        return true;
    case 4:
    case 5:
        if (state != CallRecord::Connected)
            return false;
        PageNext(PgDirectory);
        return true;
    default:
        return false;
    }
}

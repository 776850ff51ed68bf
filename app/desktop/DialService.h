#pragma once
// DialService: the dial service the window offers other programs, which
// dials a text they hand over (the selection of another application): a
// non-empty text is dialled unchanged, leading and inner spaces included
// (PhoneDial with an empty name and no remote extension). An empty text
// dials nothing and gives the localised "Error: couldn't dial text."; a
// text that ScriptText refuses dials nothing and gives the reason. Both are
// logged.
//
// Threads: interface thread only (the phone application's operations). No
// state.

#include <string>

class PhoneAppServices;

class DialService {
public:
    // The number of the failure, for the caller to tell them apart.
    enum Result { kDialled, kNoText, kRefused };

    // Dials text; with any other result, error holds what to tell the
    // sender.
    static Result Dial(const std::string& text, PhoneAppServices& app, std::string* error);
};

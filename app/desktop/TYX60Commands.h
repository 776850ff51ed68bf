#pragma once
// TYX60Commands: the three commands other programs send the phone over the
// session bus, each with one optional text argument:
// - "MakeCall": dials the argument unchanged (PhoneDial with an empty
//   name and remote extension);
// - "AddNote": files the argument as a note of the current call, an entry
//   "originator=<user>" below the call's own entry in the PBX directory,
//   of class "Note" with the local date and time ("%H:%M %d/%m/%Y", as the call page writes it) and
//   the text as its comment;
// - "EndCall": ends the calls in progress (PhoneIdle).
// A command without its argument, "AddNote" without a current call, and
// any other command name do nothing after the log line. An argument that
// ScriptText refuses (a carriage return, a line feed or a zero byte, or too
// long) is refused with the command and logged. A note the directory does
// not take is lost, with a log line.
//
// Threads: performed on the interface thread, which owns the phone
// application's operations; the note is written there, synchronously, on a
// directory session of its own. Holds only the command's texts.

#include <optional>
#include <string>

class PhoneAppServices;

class TYX60Commands {
public:
    TYX60Commands(std::string name, std::optional<std::string> argument)
        : name_(std::move(name)), argument_(std::move(argument)) {}

    // Runs the command; false when its argument was refused (why says so).
    bool PerformDefaultImplementation(PhoneAppServices& app, std::string* why = nullptr);

    // The entry a note of a call is filed under for the user: the call's
    // directory name ("GUID=" and the call's GUID, the call record's guid)
    // after "originator=<user>,", the user's name escaped; empty when the
    // call's name is not of that form.
    static std::string NoteTarget(const char* userName, const char* callEntry);
    // Now, in the notes' form.
    static std::string NoteDateTime();

private:
    void AddNote(PhoneAppServices& app, const std::string& comment);

    std::string name_;
    std::optional<std::string> argument_;
};

/*
 * Lets a test drive the station through text lines over a TCP socket, with one answer line
 * starting with OK or ERROR for each command. Serve takes one connection at a time,
 * ServeConnection cuts the received bytes into lines, and Execute checks the words and carries
 * them out. The sound counters and quit are answered on the control's own thread; clock and call
 * commands go through HeadlessSignalling::Run to the call-control thread, where the call list is
 * read and changed under PALock. Setting quit_ ends both serving loops.
 */
#include "tests/app/station/StationControl.h"

#include "app/call/CallRecord.h"
#include "app/call/PALock.h"
#include "app/call/PhoneAppServices.h"
#include "kernel/OSClock.h"
#include "media/SourceDevice.h"
#include "tests/app/station/HeadlessSignalling.h"
#include "tests/app/station/StationPhoneApp.h"
#include "tests/app/station/StationSpeaker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <sstream>
#include <utility>

namespace {

// Ten minutes for a single advance, which also keeps the value well inside the 32 bits it is cast
// to.
constexpr uint32_t kMostAdvanceMs = 600000;

// The printed address serves as the call's name in answers; a client sends it back to address that
// call, and Execute turns it into a pointer again.
std::string Name(const void* record) {
    char text[32];
    std::snprintf(text, sizeof text, "%p", record);
    return text;
}

// The first call of the list in that state, or null; PALock held.
CallRecord* CallIn(CallRecord::State state) {
    OSListIterator it(&theApp->call_list);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* record = static_cast<CallRecord*>(o);
        // A record already marked freed can still be in the list, so it is passed over.
        if (record->state == state && !record->freed.load())
            return record;
    }
    return nullptr;
}

bool WriteAll(int fd, const std::string& text) {
    size_t sent = 0;
    while (sent < text.size()) {
        // One send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a client
        // that has gone into an error result instead of a SIGPIPE that would end the process.
        ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

StationControl::StationControl(unsigned long address, unsigned short port, StationSpeaker* speaker,
                               SourceDevice* microphone)
    : speaker_(speaker), microphone_(microphone) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return;
    int on = 1;
    // Allows the port to be bound again soon after an earlier run, while old connections still
    // linger in the system.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    // The address comes in host byte order and is converted here, like the port.
    at.sin_addr.s_addr = htonl(static_cast<uint32_t>(address));
    if (bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return;
    }
    // Only a socket that is already listening is kept, and the thread starts after it is stored
    // because Serve reads it.
    listener_ = fd;
    thread_ = std::thread([this] { Serve(); });
}

StationControl::~StationControl() {
    // Shutting the socket down makes a blocked accept fail, which ends Serve. The descriptor is
    // closed only after the join, so its number cannot be reused while the thread still works with
    // it.
    if (listener_ >= 0)
        shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable())
        thread_.join();
    if (listener_ >= 0)
        close(listener_);
}

// Returns once Serve has ended, through quit or a failed accept. The destructor then finds no
// thread to join.
void StationControl::WaitForQuit() {
    if (thread_.joinable())
        thread_.join();
}

void StationControl::Serve() {
    while (!quit_.load()) {
        int fd = accept(listener_, nullptr, nullptr);
        if (fd < 0) {
            // A signal or a client that gave up before being accepted is no reason to stop; other
            // errors, including the one caused by the destructor's shutdown, end the loop.
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return;
        }
        ServeConnection(fd);
        close(fd);
    }
}

void StationControl::ServeConnection(int fd) {
    // Kept across receives, since a command may arrive in pieces and one receive may hold several
    // commands.
    std::string line;
    bool dropping = false;  // the rest of an over-long line
    char buffer[256];
    while (!quit_.load()) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        // The check of quit_ also drops commands that follow quit in the same buffer.
        for (ssize_t i = 0; i < n && !quit_.load(); ++i) {
            char c = buffer[i];
            if (c != '\n') {
                if (dropping)
                    continue;
                // A line of exactly kMaxLine bytes is still accepted; the next byte triggers the
                // error. The answer goes out at once, and the rest is skipped up to the newline,
                // which then gives no second answer.
                if (line.size() == kMaxLine) {
                    dropping = true;
                    line.clear();
                    if (!WriteAll(fd, "ERROR line longer than " + std::to_string(kMaxLine) + " bytes\n"))
                        return;
                    continue;
                }
                line += c;
                continue;
            }
            if (dropping) {
                dropping = false;
                continue;
            }
            // Accepts lines ending in CR LF as well. The CR has already counted towards the length
            // limit.
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            std::string answer = Execute(line);
            line.clear();
            if (!WriteAll(fd, answer + "\n"))
                return;
        }
    }
}

std::string StationControl::Execute(const std::string& line) {
    std::istringstream words(line);
    std::string command, argument, extra, more;
    // The fourth word is read only to detect that there are too many.
    words >> command >> argument >> extra >> more;
    if (command.empty())
        return "ERROR empty command";
    if (!more.empty())
        return "ERROR too many arguments";
    // The digits command is in both groups: it needs an argument and may name a call after it. In
    // "digits 12 0x7f10" the argument is 12 and the call is 0x7f10, while in "hold 0x7f10" the
    // argument itself is the call.
    const bool wantsArgument = command == "dial" || command == "digits" || command == "advance";
    const bool namesCall = command == "answer" || command == "hold" || command == "retrieve" ||
                           command == "release" || command == "reject" || command == "digits" ||
                           command == "holdstate" || command == "current" || command == "record" ||
                           command == "blank" || command == "delete" || command == "blanking";
    if (wantsArgument && argument.empty())
        return "ERROR " + command + " needs an argument";
    // A call command may name its call; otherwise it is the current one.
    const std::string named = !namesCall ? "" : command == "digits" ? extra : argument;
    if (!extra.empty() && command != "digits")
        return "ERROR too many arguments";
    if (!wantsArgument && !namesCall && !argument.empty())
        return "ERROR " + command + " takes no argument";
    CallRecord* target = nullptr;
    if (!named.empty()) {
        char* end = nullptr;
        errno = 0;
        unsigned long long value = std::strtoull(named.c_str(), &end, 16);
        // The whole word must be a non-zero hexadecimal number with the 0x prefix. A bare "0x"
        // fails because parsing stops at the x, "0x12g" because it stops at the g, and a number
        // too large because errno is set.
        if (named.rfind("0x", 0) != 0 || *end != 0 || errno != 0 || value == 0)
            return "ERROR " + named + " names no call";
        // Only compared with the live records, never followed before.
        target = reinterpret_cast<CallRecord*>(static_cast<uintptr_t>(value));
    }
    if (command == "quit") {
        // The answer is still sent: the loops look at quit_ again only after this line has been
        // written back.
        quit_.store(true);
        return "OK bye";
    }
    // A station without a speaker or microphone answers 0 here, not an error.
    if (command == "heard")
        return "OK " + std::to_string(speaker_ != nullptr ? speaker_->Heard() : 0);
    if (command == "spoken")
        return "OK " + std::to_string(microphone_ != nullptr ? microphone_->BytesDelivered() / 2 : 0);
    if (command == "advance") {
        char* end = nullptr;
        errno = 0;
        unsigned long ms = std::strtoul(argument.c_str(), &end, 10);
        // The whole word must be a decimal number; 600000 passes and 600001 does not. An input of
        // "-1" wraps round to a huge value and is refused by the limit.
        if (argument.empty() || *end != 0 || errno != 0 || ms > kMostAdvanceMs)
            return "ERROR advance takes milliseconds up to " + std::to_string(kMostAdvanceMs);
        // On the call-control thread: whatever it is doing (arming a timer)
        // is done before the clock moves.
        bool ran = HeadlessSignalling::Run([ms] { OSClockSeam::Advance(static_cast<uint32_t>(ms)); });
        return ran ? "OK" : "ERROR the call-control thread is not running";
    }

    std::string answer;
    // Capturing locals by reference works because Run returns only after the work is done, or
    // returns false without having queued it.
    bool ran = HeadlessSignalling::Run([&] {
        if (command == "dial")
            answer = Dial(argument);
        else if (command == "transfer")
            answer = Transfer();
        else
            answer = OnCall(command, named, target, argument);
    });
    return ran ? answer : "ERROR the call-control thread is not running";
}

std::string StationControl::Dial(const std::string& number) {
    auto* record = new CallRecord(false, false, nullptr, false);
    record->offerG722 = offerG722;
    {
        // The record is listed and made current before the Dial message is posted, so the call can
        // already be found when the message is handled.
        PALock lock("StationControl::Dial");
        theApp->GlobalCallAdd(record);
        theApp->current_call = record;
    }
    UString name, digits(number.c_str()), destination;
    if (record->PostCallMessage(CallMsg::Dial, &name, &digits, &destination, nullptr, 0))
        return "OK " + Name(record);
    {
        // Undoes the steps above when no message could be posted. The record leaves the list and
        // the current slot before it is freed, so neither keeps a pointer to it.
        PALock lock("StationControl::Dial");
        theApp->GlobalCallRemove(record);
        theApp->current_call = nullptr;
    }
    record->Free();
    return "ERROR no call message free";
}

// Runs on the call-control thread. The target is a number typed by the client, so each branch
// checks it with IsLive under PALock before using it; a null target means that the command named
// no call.
std::string StationControl::OnCall(const std::string& command, const std::string& named, CallRecord* target,
                                   const std::string& argument) {
    // These two only read the record, so they are answered under the lock without posting a
    // message.
    if (command == "holdstate" || command == "blanking") {
        PALock lock("StationControl::OnCall");
        if (target != nullptr && !CallRecord::IsLive(target))
            return "ERROR " + named + " names no call";
        CallRecord* record = target != nullptr ? target : theApp->current_call;
        if (record == nullptr)
            return "ERROR no current call";
        return "OK " + std::to_string(command == "holdstate" ? record->holdState : record->blanking ? 1 : 0);
    }
    if (command == "current") {
        {
            // The lock covers just the check and is released before PostSetCurrent is called.
            PALock lock("StationControl::OnCall");
            if (target != nullptr && !CallRecord::IsLive(target))
                return "ERROR " + named + " names no call";
        }
        // As the window selects a call; selecting none holds the current one.
        theApp->PostSetCurrent(target, true, false);
        return "OK " + (target != nullptr ? Name(target) : std::string("none"));
    }
    static const std::pair<const char*, CallMsg::MsgId> kMessages[] = {
        {"answer", CallMsg::Answer},     {"hold", CallMsg::Hold},           {"retrieve", CallMsg::Retrieve},
        {"digits", CallMsg::DialDigits}, {"release", CallMsg::Disconnect}, {"reject", CallMsg::Reject},
        {"record", CallMsg::Record},     {"blank", CallMsg::Blank},         {"delete", CallMsg::Delete},
    };
    const auto* entry = std::find_if(std::begin(kMessages), std::end(kMessages),
                                     [&](const auto& m) { return command == m.first; });
    // Unknown commands without an argument get this far. With one, as in "foo 1", Execute has
    // already refused them as taking no argument.
    if (entry == std::end(kMessages))
        return "ERROR unknown command " + command;
    CallRecord* record;
    {
        PALock lock("StationControl::OnCall");
        if (target != nullptr && !CallRecord::IsLive(target))
            return "ERROR " + named + " names no call";
        record = target != nullptr ? target : theApp->current_call;
        // Without a name, answer takes the first ringing call in the list, not the current one. A
        // named call must itself be ringing. Either way it becomes the current call before the
        // message is posted.
        if (entry->second == CallMsg::Answer) {
            if (target == nullptr)
                record = CallIn(CallRecord::Presented);
            if (record == nullptr || record->state != CallRecord::Presented)
                return "ERROR no call rings";
            theApp->current_call = record;
        }
        if (record == nullptr)
            return "ERROR no current call";
    }
    UString digits(argument.c_str());
    // A recording is made for the user, under the user's name and number.
    UString name = theApp->user_name, number = theApp->extension;
    // Record sends the user's name and number as its two strings; the other commands send the
    // argument word and no second string.
    const bool records = entry->second == CallMsg::Record;
    return CallRecord::PostCallMessage(record, entry->second, records ? &name : &digits, records ? &number : nullptr,
                                       nullptr, nullptr, 0)
               ? "OK " + Name(record)
               : "ERROR the call takes no message";
}

std::string StationControl::Transfer() {
    CallRecord* calls[2] = {nullptr, nullptr};
    {
        PALock lock("StationControl::Transfer");
        // With exactly two calls in the list, both reads below give a record. Their list order is
        // also the order in which they are passed on and named in the answer.
        if (theApp->GlobalGetNumCalls() != 2)
            return "ERROR no two calls to join";
        OSListIterator it(&theApp->call_list);
        calls[0] = static_cast<CallRecord*>(it.Next());
        calls[1] = static_cast<CallRecord*>(it.Next());
    }
    auto* app = dynamic_cast<StationPhoneApp*>(theApp);
    // Joining calls is an operation of StationPhoneApp, so an application of another kind gets the
    // same error as a transfer that fails. The lock has been released by this point.
    if (app == nullptr || !app->Transfer(calls[0], calls[1]))
        return "ERROR the two calls cannot be joined";
    return "OK " + Name(calls[0]) + " " + Name(calls[1]);
}

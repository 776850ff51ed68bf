#pragma once
// The control socket of the headless test station: a TCP listener on the
// station's own address that takes one command per line from a test and
// answers each with one line, "OK ..." or "ERROR <why>". Commands:
//
//   dial <number>      a new outgoing call to number, made the current call;
//                      the answer names it ("OK 0x...")
//   answer [call]      answers the call that rings (state 9), made current
//   hold [call], retrieve [call]
//   digits <digits> [call]
//   release [call], reject [call]
//                      on the call named, else on the current call
//   holdstate [call]   the hold state of the call named, else of the current
//                      call ("OK 2": held)
//   blanking [call]    whether the call is blanked ("OK 1")
//   record [call], blank [call], delete [call]
//                      records the call for the user, blanks or unblanks it,
//                      ends and deletes its record
//   current [call]     makes the call named the current call, as the window
//                      selects it; without a call the current one is held
//                      ("OK none")
//   transfer           joins the two calls of the list, as the window does
//   heard              the samples of far-end audio the speaker has had
//   spoken             the samples the microphone has handed on
//   advance <ms>       moves the station's clock on (at most 600000 ms), once
//                      the call-control thread is between two steps
//   quit               ends the station
//
// A line is at most kMaxLine bytes; a longer one is answered with an error
// and dropped whole. The commands on calls run on the call-control thread.
// One thread of its own serves one connection at a time.

#include <atomic>
#include <functional>
#include <string>
#include <thread>

class SourceDevice;
class StationSpeaker;

class StationControl {
public:
    static constexpr size_t kMaxLine = 200;

    // Listens on address:port (host order); Listening() says whether it could.
    StationControl(unsigned long address, unsigned short port, StationSpeaker* speaker, SourceDevice* microphone);
    ~StationControl();
    StationControl(const StationControl&) = delete;
    StationControl& operator=(const StationControl&) = delete;

    bool Listening() const { return listener_ >= 0; }
    // Returns once a quit command has been answered.
    void WaitForQuit();
    // The answer to one command line (without its line feed).
    std::string Execute(const std::string& line);

    bool offerG722 = true;

private:
    void Serve();
    // On the call-control thread.
    std::string Dial(const std::string& number);
    std::string Transfer();
    std::string OnCall(const std::string& command, const std::string& named, class CallRecord* target,
                       const std::string& argument);
    void ServeConnection(int fd);

    int listener_ = -1;
    StationSpeaker* speaker_;
    SourceDevice* microphone_;
    std::atomic<bool> quit_{false};
    std::thread thread_;
};

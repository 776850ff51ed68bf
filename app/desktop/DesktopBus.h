#pragma once
// DesktopBus: the phone's service on the desktop session's message bus,
// through which other programs drive it: the name "org.tyxora.Phone", on
// the object "/org/tyxora/Phone", interface "org.tyxora.Phone", with
// - MakeCall(s number), AddNote(s text), EndCall(): the script commands
//   (TYX60Commands); an empty text stands for the missing argument;
// - DialText(s text): the dial service (DialService);
// - OpenURL(s url): a "tel:" or "h323:" link (URLHandlerCommand), which is
//   how a second start of the program hands the running one its link.
// A refused text, or a service that cannot act yet, gets an error reply;
// every command is otherwise answered with an empty reply when it has run.
//
// Register claims the name without queueing for it: the program that
// holds it is the one that runs. A start with a link first calls Forward:
// when a program holds the name it takes the link, and this start ends.
//
// Threads: made and used on the Qt main thread, the interface thread; the
// bus delivers its calls there, from the event loop, so nothing arrives
// before the window has set up the controller and entered the loop. Does
// not own the phone application or the controller.

#include <QDBusContext>
#include <QObject>
#include <QString>

#include <functional>
#include <string>

class Controller;
class PhoneAppServices;

class DesktopBus : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.tyxora.Phone")
public:
    static constexpr const char* kService = "org.tyxora.Phone";
    static constexpr const char* kPath = "/org/tyxora/Phone";
    static constexpr const char* kInterface = "org.tyxora.Phone";
    // How long a second start waits for the running program, which may be
    // still starting, to take its link.
    static constexpr int kForwardTimeoutMs = 60000;

    enum Claim { kOwner, kHeld, kNoBus };

    // controller gives the window's controller once there is one.
    DesktopBus(PhoneAppServices& app, std::function<Controller*()> controller, QObject* parent = nullptr);
    ~DesktopBus() override;

    // What became of a link handed to the program that holds the name.
    enum Handover { kTaken, kNotRunning, kNotTaken };

    // Puts the object on the session bus and claims the name.
    Claim Register();
    // Hands url to the program that holds the name, on a connection of its
    // own (closed again), so that it works before the window framework is
    // up; kNotRunning when nobody holds the name, kNotTaken with the
    // reason when the holder refused it or did not answer.
    static Handover Forward(const std::string& url, std::string* why);

    // The link given to this program's own start, opened as if sent.
    void Open(const std::string& url);

public slots:
    Q_SCRIPTABLE void MakeCall(const QString& number);
    Q_SCRIPTABLE void AddNote(const QString& text);
    Q_SCRIPTABLE void EndCall();
    Q_SCRIPTABLE void DialText(const QString& text);
    Q_SCRIPTABLE void OpenURL(const QString& url);

private:
    void Command(const char* name, const QString* argument);
    // Answers the sender with an error, when there is a sender.
    void Fail(const QString& name, const std::string& why);

    PhoneAppServices& app_;
    std::function<Controller*()> controller_;
    bool registered_ = false;
};

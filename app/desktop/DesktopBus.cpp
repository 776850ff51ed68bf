/*
 * Offers the phone on the session bus and lets another process hand a link to the instance that
 * holds the name. Register exports the object and claims the name; Forward is the other side,
 * calling OpenURL on whoever owns it. Incoming calls pass to the command classes or the dial
 * service, and a refusal goes back to the caller as a D-Bus error through Fail.
 */
#include "app/desktop/DesktopBus.h"

#include "app/desktop/DialService.h"
#include "app/desktop/TYX60Commands.h"
#include "app/desktop/URLHandlerCommand.h"
#include "kernel/OSConsole.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMessage>

#include <cstdio>
#include <optional>
#include <utility>

namespace {

constexpr const char* kErrorNotReady = "org.tyxora.Phone.Error.NotReady";
constexpr const char* kErrorNoText = "org.tyxora.Phone.Error.NoText";

std::string S(const QString& text) { return text.toStdString(); }

// The bus is claimed before the phone application has made its console:
// these lines go straight to standard output.
void StartLine(const std::string& text) {
    std::printf("DesktopBus - %s\n", text.c_str());
    std::fflush(stdout);
}

}  // namespace

DesktopBus::DesktopBus(PhoneAppServices& app, std::function<Controller*()> controller, QObject* parent)
    : QObject(parent), app_(app), controller_(std::move(controller)) {}

DesktopBus::~DesktopBus() {
    // Without the name there is nothing to give back: a failed Register has already removed its
    // object.
    if (!registered_)
        return;
    QDBusConnection bus = QDBusConnection::sessionBus();
    // The name goes before the object, the reverse of Register, so that the name never points at a
    // missing object.
    bus.unregisterService(kService);
    bus.unregisterObject(kPath);
}

DesktopBus::Claim DesktopBus::Register() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        StartLine("no session bus: " + S(bus.lastError().message()));
        return kNoBus;
    }
    // The object first: a call that comes as soon as the name is ours
    // finds it there.
    if (!bus.registerObject(kPath, this, QDBusConnection::ExportScriptableSlots)) {
        StartLine(std::string("the object ") + kPath + " cannot be registered");
        return kNoBus;
    }
    // The claim neither waits in a queue nor lets a later process take the name over, so the
    // answer is final: owner now, or not at all.
    const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply = bus.interface()->registerService(
        kService, QDBusConnectionInterface::DontQueueService, QDBusConnectionInterface::DontAllowReplacement);
    if (!reply.isValid() || reply.value() != QDBusConnectionInterface::ServiceRegistered) {
        // The object is withdrawn on both failure paths, so a process that does not own the name
        // exports nothing.
        bus.unregisterObject(kPath);
        if (!reply.isValid()) {
            StartLine(std::string("the name ") + kService + " cannot be claimed: " + S(reply.error().message()));
            return kNoBus;
        }
        // A valid reply without ownership means that another connection holds the name; the caller
        // can then use Forward.
        return kHeld;
    }
    registered_ = true;
    StartLine(std::string("serving ") + kService);
    return kOwner;
}

// Returns kTaken only when the other side answered without an error. kNotRunning covers a missing
// bus as well as a name without an owner; any other error, a timeout included, stays kNotTaken and
// fills why if given.
DesktopBus::Handover DesktopBus::Forward(const std::string& url, std::string* why) {
    static const QString kConnection = "tyxora-handover";
    Handover result = kNotTaken;
    {
        // A named connection of its own, apart from the shared session bus one, can be closed here
        // without touching that one. The inner block ends the local handle before
        // disconnectFromBus drops the name.
        QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, kConnection);
        if (!bus.isConnected()) {
            result = kNotRunning;
        } else {
            QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, "OpenURL");
            call << QString::fromStdString(url);
            // Blocks the calling thread without running an event loop, for at most
            // kForwardTimeoutMs.
            const QDBusMessage reply = bus.call(call, QDBus::Block, kForwardTimeoutMs);
            if (reply.type() == QDBusMessage::ReplyMessage) {
                result = kTaken;
            } else if (reply.errorName() == QDBusError::errorString(QDBusError::ServiceUnknown)) {
                result = kNotRunning;
            } else if (why != nullptr) {
                *why = S(reply.errorMessage().isEmpty() ? reply.errorName() : reply.errorMessage());
            }
        }
    }
    QDBusConnection::disconnectFromBus(kConnection);
    return result;
}

void DesktopBus::Open(const std::string& url) { OpenURL(QString::fromStdString(url)); }

void DesktopBus::Fail(const QString& name, const std::string& why) {
    // Open calls OpenURL directly, with no bus message to answer; the error reply is then skipped
    // and the reason is dropped.
    if (calledFromDBus())
        sendErrorReply(name, QString::fromStdString(why));
}

void DesktopBus::Command(const char* name, const QString* argument) {
    std::optional<std::string> text;
    // A null pointer (a command without a parameter, such as EndCall) and an empty string both
    // leave text unset, so the command sees no argument in either case.
    if (argument != nullptr && !argument->isEmpty())
        text = S(*argument);
    std::string why;
    if (!TYX60Commands(name, text).PerformDefaultImplementation(app_, &why))
        Fail(QDBusError::errorString(QDBusError::InvalidArgs), why);
}

void DesktopBus::MakeCall(const QString& number) { Command("MakeCall", &number); }
void DesktopBus::AddNote(const QString& text) { Command("AddNote", &text); }
void DesktopBus::EndCall() { Command("EndCall", nullptr); }

void DesktopBus::DialText(const QString& text) {
    std::string why;
    // Missing text gets an error name of its own, so a caller can tell it from text that was
    // refused.
    switch (DialService::Dial(S(text), app_, &why)) {
    case DialService::kDialled:
        break;
    case DialService::kNoText:
        Fail(kErrorNoText, why);
        break;
    case DialService::kRefused:
        Fail(QDBusError::errorString(QDBusError::InvalidArgs), why);
        break;
    }
}

void DesktopBus::OpenURL(const QString& url) {
    // The controller is asked for on every call, because the name may be claimed before the window
    // exists. An empty function is tested first, since calling one would throw.
    Controller* controller = controller_ ? controller_() : nullptr;
    if (controller == nullptr) {
        os_print("DesktopBus - a link came before the window was set up");
        Fail(kErrorNotReady, "The phone is not ready yet.");
        return;
    }
    std::string why;
    if (!URLHandlerCommand(S(url)).PerformDefaultImplementation(*controller, &why))
        Fail(QDBusError::errorString(QDBusError::InvalidArgs), why);
}

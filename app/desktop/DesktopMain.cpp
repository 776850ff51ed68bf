#include "app/desktop/DesktopMain.h"

#include "app/desktop/DesktopBus.h"
#include "app/desktop/LauncherArgs.h"
#include "app/desktop/mController.h"
#include "app/desktop/mac60Controller.h"
#include "app/phone/CPhoneApp.h"

#include <QApplication>
#include <QTimer>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// A start with a link while the program runs: the running program takes
// the link, and this start ends, without a window. It has no console of the
// phone application: its lines go to standard output. False when no
// program runs and this one is to start.
bool HandedOver(const std::string& url, int* status) {
    std::string why;
    switch (DesktopBus::Forward(url, &why)) {
    case DesktopBus::kNotRunning:
        return false;
    case DesktopBus::kTaken:
        std::printf("DesktopMain - the link went to the running program\n");
        *status = 0;
        break;
    case DesktopBus::kNotTaken:
        std::printf("DesktopMain - the running program did not take the link: %s\n", why.c_str());
        *status = 1;
        break;
    }
    std::fflush(stdout);
    return true;
}

}  // namespace

int DesktopMain(int argc, char** argv) {
    // The web views share their graphics contexts with the window.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QCoreApplication::setOrganizationName("tyxora");
    QCoreApplication::setApplicationName("Tyxora");
    QCoreApplication::setApplicationVersion(TYXORA_VERSION);
    // The launcher's option and link are not the phone's.
    static LauncherArgs launcher(argc, argv);
    // Qt takes its own options out of the list it is given; the phone
    // application reads the command line as it was.
    static int qtArgc = launcher.Argc();
    static std::vector<char*> qtArgv(launcher.Argv(), launcher.Argv() + launcher.Argc() + 1);
    if (!launcher.URL().empty()) {
        // Asked before the window framework (and its display) is up: a
        // start that only hands its link over needs neither.
        int status = 0;
        QCoreApplication handover(qtArgc, qtArgv.data());
        if (HandedOver(launcher.URL(), &status))
            return status;
    }
    QApplication application(qtArgc, qtArgv.data());

    mac60Controller* window = nullptr;
    DesktopBus bus(CPhoneApp::Program(), [&window]() -> Controller* {
        return window != nullptr ? window->cpp_controller.get() : nullptr;
    });
    if (bus.Register() == DesktopBus::kHeld) {
        // Taken since the link was offered.
        int status = 0;
        if (!launcher.URL().empty() && HandedOver(launcher.URL(), &status))
            return status;
        std::printf("DesktopMain - %s is held by another start of the program; scripts and links reach that one\n",
                    DesktopBus::kService);
    }

    mac60Controller shown(CPhoneApp::Program(), launcher.Argc(), launcher.Argv());
    window = &shown;
    shown.resize(1000, 700);
    shown.AwakeFromNib();
    shown.show();
    // The link this start was given is opened once the event loop runs,
    // as the links and commands that other programs send are.
    if (!launcher.URL().empty()) {
        const std::string url = launcher.URL();
        QTimer::singleShot(0, &bus, [&bus, url] { bus.Open(url); });
    }
    const int status = application.exec();
    window = nullptr;
    return status;
}

#include "app/desktop/DesktopMain.h"

#include "app/desktop/mac60Controller.h"
#include "app/phone/CPhoneApp.h"

#include <QApplication>

#include <vector>

int DesktopMain(int argc, char** argv) {
    // The web views share their graphics contexts with the window.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QCoreApplication::setOrganizationName("tyxora");
    QCoreApplication::setApplicationName("Tyxora");
    QCoreApplication::setApplicationVersion(TYXORA_VERSION);
    // Qt takes its own options out of the list it is given; the phone
    // application reads the command line as it was.
    static int qtArgc = argc;
    static std::vector<char*> qtArgv(argv, argv + argc + 1);
    QApplication application(qtArgc, qtArgv.data());
    mac60Controller window(CPhoneApp::Program(), argc, argv);
    window.resize(1000, 700);
    window.AwakeFromNib();
    window.show();
    return application.exec();
}

// The program's one phone application. It is built by this file's static
// initialiser, before main runs, and theApp points at it from then on; the
// program pulls the file in by calling CPhoneApp::Program. Tests make
// phone applications of their own instead.

#include "app/phone/CPhoneApp.h"

namespace {

CPhoneApp program_app;
const bool program_app_installed = (theApp = &program_app, true);

}  // namespace

CPhoneApp& CPhoneApp::Program() {
    (void)program_app_installed;
    return program_app;
}

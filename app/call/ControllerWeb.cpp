// Web requests to the PBX maker's web server, on the host that answered
// last or else on each PBX module in turn.

#include "app/call/Controller.h"
#include "app/call/PhoneAppServices.h"
#include "common/CurlSession.h"
#include "ldap/LDAPRow.h"
#include "ldap/LDAPTable.h"

#include <cctype>
#include <cstdarg>
#include <cstring>
#include <string>

namespace {

constexpr int kTransferSec = 60;
constexpr const char* kNotFound = "404 Not Found";

// A host the URL may name: a name or dotted address, and optionally ":" and
// a port. Anything else could add credentials, a path or another host.
bool IsWebHost(const char* host) {
    const char* p = host;
    while (std::isalnum(static_cast<unsigned char>(*p)) || *p == '.' || *p == '-')
        ++p;
    if (p == host)
        return false;
    if (*p == ':') {
        const char* port = ++p;
        while (std::isdigit(static_cast<unsigned char>(*p)))
            ++p;
        if (p == port || p - port > 5)
            return false;
    }
    return *p == 0;
}

}  // namespace

int Controller::WebRequest(CurlSession& session, CurlBuffer& out, const char* host, const char* format,
                           va_list args) {
    if (!IsWebHost(host)) {
        os_print("LumenoCurl - web server host '%s' refused: not a host name or address", host);
        return -1;
    }
    // The host is checked and the rest is the caller's format: every value
    // the arguments bring is escaped by the session.
    const std::string url = std::string("http://") + host + "/LumenoCC/" + format + "&timeout=59";
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const bool formatted = session.VSetURL(url.c_str(), args);
#pragma GCC diagnostic pop
    if (!formatted) {
        os_print("LumenoCurl - the request '%s' cannot be formatted", format);
        return -1;
    }
    session.SetOutput(&out);
    const int result = session.Perform(kTransferSec);
    if (result != 0) {
        os_print("LumenoCurl Error for url='%s' error='%s'", session.URL(), session.ErrorText());
        return -1;
    }
    if (out.data != nullptr && std::strstr(out.data, kNotFound) != nullptr) {
        os_print("LumenoCurl 404 Not Found Error for url='%s'", session.URL());
        return -2;
    }
    return 0;
}

int Controller::LumenoCurl(CurlSession& session, CurlBuffer& out, const char* format, ...) {
    if (theApp == nullptr || format == nullptr)
        return -1;
    va_list args;
    va_start(args, format);
    int result = -1;
    if (!theApp->lumeno_host.IsEmpty()) {
        va_list copy;
        va_copy(copy, args);
        const UString host(theApp->lumeno_host);
        result = WebRequest(session, out, host, format, copy);
        va_end(copy);
        if (result == -2)
            theApp->lumeno_host = "";
    }
    bool notFound = false;
    const int rows = theApp->lumeno_modules != nullptr ? theApp->lumeno_modules->GetRowCount() : 0;
    for (int i = 0; result != 0 && i < rows; ++i) {
        const UString host(static_cast<char*>((*theApp->lumeno_modules)[i]["ipAddress"]));
        va_list copy;
        va_copy(copy, args);
        result = WebRequest(session, out, host, format, copy);
        va_end(copy);
        if (result == 0)
            theApp->lumeno_host = host;
        notFound = notFound || result == -2;
    }
    va_end(args);
    if (result == 0)
        return 0;
    return notFound ? -2 : -1;
}

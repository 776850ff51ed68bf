/*
 * One scheme test, Allowed, decides both what LoadAddress hands to the engine and which
 * navigations the page accepts afterwards. The view installs a SafeWebPage at construction, so the
 * settings and overrides of that page apply to what it shows.
 */
#include "app/desktop/SafeWebView.h"

#include "kernel/OSConsole.h"

#include <QWebEngineSettings>

SafeWebPage::SafeWebPage(QObject* parent) : QWebEnginePage(parent) {
    QWebEngineSettings* s = settings();
    s->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
    s->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    s->setAttribute(QWebEngineSettings::PluginsEnabled, false);
    s->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    s->setAttribute(QWebEngineSettings::AllowRunningInsecureContent, false);
}

// The scheme decides, whatever the host: about:blank passes, while a file: or data: address and an
// invalid URL do not.
bool SafeWebPage::Allowed(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == "http" || scheme == "https" || scheme == "about");
}

bool SafeWebPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool) {
    if (Allowed(url))
        return true;
    // The address itself may carry the user's details; the scheme says why.
    os_print("SafeWebPage - refused to load an address of scheme \"%s\"", url.scheme().toUtf8().constData());
    return false;
}

// With no page returned, Qt WebEngine drops the request for a new window.
QWebEnginePage* SafeWebPage::createWindow(WebWindowType) { return nullptr; }

SafeWebView::SafeWebView(QWidget* parent) : QWebEngineView(parent) { setPage(new SafeWebPage(this)); }

void SafeWebView::LoadAddress(const std::string& address) {
    const QUrl url(QString::fromStdString(address), QUrl::TolerantMode);
    if (address.empty() || !SafeWebPage::Allowed(url)) {
        os_print("SafeWebView - an address of no web scheme is not loaded");
        return;
    }
    load(url);
}

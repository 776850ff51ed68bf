#pragma once
// SafeWebView: the embedded browser of the window's pages (the idle page,
// the call information, the voicemail message). It shows the PBX's web
// pages and nothing else: it loads only http, https and about: addresses,
// follows no link to any other scheme, opens no windows of its own, and has
// local file access and plugins off.
//
// Interface thread; owned by the page that shows it.

#include <QWebEnginePage>
#include <QWebEngineView>

class SafeWebPage : public QWebEnginePage {
    Q_OBJECT
public:
    explicit SafeWebPage(QObject* parent = nullptr);
    // Whether the window's pages may load the address.
    static bool Allowed(const QUrl& url);

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
    QWebEnginePage* createWindow(WebWindowType type) override;
};

class SafeWebView : public QWebEngineView {
    Q_OBJECT
public:
    explicit SafeWebView(QWidget* parent = nullptr);
    // Loads an address made by AppleParseURL; an empty or refused one loads
    // nothing and is logged.
    void LoadAddress(const std::string& address);
};

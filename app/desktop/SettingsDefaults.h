#pragma once
// SettingsDefaults: the user defaults of the desktop program in QSettings
// (an INI file in the program's folder of the user's configuration), with
// the window's registered values behind them. The three secrets never go
// there: setting one is refused and logged (SecretStore keeps them).
// Observers learn of every change of a key, as the window watches
// "mobility".
//
// Interface thread; owned by the window controller.

#include "app/desktop/UserDefaults.h"

#include <QObject>
#include <QSettings>

class SettingsDefaults : public QObject, public UserDefaults {
    Q_OBJECT
public:
    explicit SettingsDefaults(QObject* parent = nullptr);

    std::string String(const std::string& key) override;
    void Set(const std::string& key, const std::string& value) override;
    // Writes what was set to the file now.
    void Sync();
    QSettings& Settings() { return settings_; }

signals:
    void Changed(const QString& key, const QString& value);

private:
    QSettings settings_;
};

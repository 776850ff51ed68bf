/*
 * Layers the stored settings over the registered values: String falls back to the registered
 * value, and Set writes and announces only real changes. Secret keys bypass the settings in both
 * directions.
 */
#include "app/desktop/SettingsDefaults.h"

#include "app/desktop/SecretStore.h"
#include "kernel/OSConsole.h"

SettingsDefaults::SettingsDefaults(QObject* parent)
    : QObject(parent), settings_(QSettings::IniFormat, QSettings::UserScope, "tyxora", "tyxora") {}

std::string SettingsDefaults::String(const std::string& key) {
    const QString name = QString::fromStdString(key);
    if (!SecretStore::IsSecret(key) && settings_.contains(name))
        return settings_.value(name).toString().toStdString();
    const char* registered = RegisteredValue(key);
    return registered != nullptr ? registered : "";
}

void SettingsDefaults::Set(const std::string& key, const std::string& value) {
    if (SecretStore::IsSecret(key)) {
        os_print("SettingsDefaults::Set - %s is kept in the Secret Service only", key.c_str());
        return;
    }
    const QString name = QString::fromStdString(key);
    const QString text = QString::fromStdString(value);
    // A key not yet stored is written and announced even when the value equals its registered one.
    // Changed follows the write, so an observer that reads the key back gets the new value.
    if (settings_.contains(name) && settings_.value(name).toString() == text)
        return;
    settings_.setValue(name, text);
    emit Changed(name, text);
}

void SettingsDefaults::Sync() { settings_.sync(); }

#pragma once
// UserDefaults: the user's settings of the desktop program as the window and
// its controller read them, by key, with the values the window registers: a
// key the user has not set reads as its registered value, a key without one
// as 0 or the empty text. The secrets (the hot-desk code, the partner login
// code, the manager account's password) are not among them: SecretStore
// keeps those.
//
// The window's implementation keeps them in QSettings (SettingsDefaults);
// tests give their own. Used on the interface thread.

#include <string>
#include <vector>

class UserDefaults {
public:
    struct Registered {
        const char* key;
        const char* value;
    };

    virtual ~UserDefaults() = default;

    // The value as the user set it, else the registered one, else "".
    virtual std::string String(const std::string& key) = 0;
    virtual void Set(const std::string& key, const std::string& value) = 0;

    // The decimal value of String(key); 0 when empty or not a number.
    int Integer(const std::string& key);
    bool Flag(const std::string& key) { return Integer(key) != 0; }

    // The keys the window registers with their values, in the window's
    // order. The floating-text colour is the name of the colour, "#00ff00".
    static const std::vector<Registered>& RegisteredValues();
    // The registered value of key, or null when it has none.
    static const char* RegisteredValue(const std::string& key);
};

#pragma once
// User defaults held in a map, with the window's registered values behind
// them, for tests of what the controller and the window make of them.

#include "app/desktop/UserDefaults.h"

#include <map>
#include <string>

class MapDefaults : public UserDefaults {
public:
    std::string String(const std::string& key) override {
        auto found = values.find(key);
        if (found != values.end())
            return found->second;
        const char* registered = RegisteredValue(key);
        return registered != nullptr ? registered : "";
    }
    void Set(const std::string& key, const std::string& value) override { values[key] = value; }

    std::map<std::string, std::string> values;
};

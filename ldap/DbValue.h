#pragma once
// DbValue: a value of a directory database record. It holds no text of its
// own, so its text is empty. No state; any thread.

class DbValue {
public:
    // The value's text: always the same static empty text, which the caller
    // must not write to. Neither the buffer nor the flag is used.
    const char* GetText(char* buffer, bool);
};

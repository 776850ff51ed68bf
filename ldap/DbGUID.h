#pragma once
// DbGUID: a GUID value of a directory database record. It holds no text of
// its own, so its text is empty. No state; any thread.

class DbGUID {
public:
    // Writes an empty text (one NUL byte) into buffer and returns buffer; a
    // null buffer is left alone and returned.
    char* GetText(char* buffer);
};

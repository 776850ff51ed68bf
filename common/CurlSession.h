#pragma once
// CurlSession: one libcurl easy handle for the simple HTTP requests the
// controller makes to the PBX maker's web server: a printf-style URL, user
// credentials, URL-encoded POST fields or a multipart form, and the answer
// written into a fixed CurlBuffer or to a C stream.
//
// The format of SetURL and SetFields carries the structure of the URL or of
// the fields; the text of every conversion in it is a value and goes in
// percent-encoded, so that no value can add a path, a parameter or a field.
// Redirections are followed to http and https only, and the credentials go
// only to the host they were given for.
//
// A session and its buffer belong to one thread; sessions on different
// threads are independent (each has its own error text). The session owns its
// handle and the form being built; the caller owns the buffer or stream the
// answer goes to, which must outlive the next Perform.

#include "common/UString.h"
#include "kernel/OSConsole.h"

#include <curl/curl.h>

#include <cstdio>

// A fixed area for an answer. The content is always terminated, so it holds
// at most capacity - 1 bytes; what does not fit is dropped and noted.
class CurlBuffer {
public:
    explicit CurlBuffer(unsigned long size);
    ~CurlBuffer();
    CurlBuffer(const CurlBuffer&) = delete;
    CurlBuffer& operator=(const CurlBuffer&) = delete;

    // Empties the buffer for a new answer.
    void Reset();
    // Copies what fits of len bytes behind the data and terminates it.
    void Append(const char* bytes, size_t len);

    char* data;
    unsigned long capacity;
    unsigned long length = 0;
    // Set when part of the last answer did not fit and was dropped.
    bool truncated = false;
};

class CurlSession {
public:
    CurlSession();
    ~CurlSession();
    CurlSession(const CurlSession&) = delete;
    CurlSession& operator=(const CurlSession&) = delete;

    // "user:password" in one text; sent only to the host of the URL.
    void SetUserPassword(const char* userPassword);
    // Formats the URL, every conversion percent-encoded, and sets it. False
    // when the format cannot be produced; the session then has no URL and
    // Perform fails.
    bool SetURL(const char* fmt, ...) OS_PRINTF(2, 3);
    // As SetURL, with the arguments in args.
    bool VSetURL(const char* fmt, va_list args) OS_PRINTF(2, 0);
    // Formats the POST fields the same way and makes the request a POST with
    // them. False (no fields) when the format cannot be produced.
    bool SetFields(const char* fmt, ...) OS_PRINTF(2, 3);
    // The answer goes to buf only; the stream output is cleared.
    void SetOutput(CurlBuffer* buf);
    // The answer is written to file only; the buffer output is cleared.
    void SetOutput(FILE* file);
    // Adds a form part named name holding a copy of value. False when
    // libcurl refuses it.
    bool FormAddValue(const char* name, const char* value);
    // Adds a form part named name whose content is the file at path.
    bool FormAddFile(const char* name, const char* path);
    // Runs the request, at most timeoutSec seconds in all; libcurl's result
    // code, CURLE_OK for success. An error status from the server is not a
    // failure: its page is the answer. The form and the POST fields are used
    // once: afterwards the session is back to a plain GET.
    int Perform(int timeoutSec);
    // The URL last set, its values escaped; empty when it could not be made.
    const char* URL() const { return url; }
    // The text of the last failure of this session, empty after a success.
    const char* ErrorText() const { return error_str; }

private:
    bool Format(UString& out, const char* fmt, va_list args) OS_PRINTF(3, 0);
    // A new part of the form (made on the first), named; null when libcurl refuses.
    curl_mimepart* AddPart(const char* name);
    static size_t WriteToBuffer(char* bytes, size_t size, size_t count, void* buffer);
    static size_t Discard(char* bytes, size_t size, size_t count, void* session);

    CURL* handle;
    UString url;
    UString fields;
    FILE* outFile = nullptr;
    CurlBuffer* outBuffer = nullptr;
    curl_mime* form = nullptr;
    char error_str[CURL_ERROR_SIZE];
};

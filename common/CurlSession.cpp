#include "common/CurlSession.h"

#include <cstring>
#include <mutex>
#include <string>

namespace {

// Marks put around each conversion while formatting, so that the text a
// value produced can be told from the format's own text.
constexpr char kOpen = '\x01';
constexpr char kClose = '\x02';

// Redirections may lead to these only: never to a file, a mail server or a
// protocol whose URL could make the program act on the local machine.
constexpr const char* kRedirectProtocols = "http,https";

// Copies fmt into marked with every conversion wrapped in the marks, and
// counts the conversions. False for a format this cannot vouch for: %n,
// positional arguments, a conversion cut off, or the marks themselves.
bool MarkConversions(const char* fmt, std::string& marked, int& count) {
    count = 0;
    for (const char* p = fmt; *p != 0;) {
        if (*p == kOpen || *p == kClose)
            return false;
        if (*p != '%') {
            marked += *p++;
            continue;
        }
        if (p[1] == '%') {
            marked += "%%";
            p += 2;
            continue;
        }
        const char* start = p++;
        p += std::strspn(p, "-+ #0'");
        p += *p == '*' ? 1 : std::strspn(p, "0123456789");
        if (*p == '.') {
            ++p;
            p += *p == '*' ? 1 : std::strspn(p, "0123456789");
        }
        p += std::strspn(p, "hljztLq");
        if (*p == 0 || std::strchr("diouxXeEfFgGaAcsp", *p) == nullptr)
            return false;
        ++p;
        marked += kOpen;
        marked.append(start, static_cast<size_t>(p - start));
        marked += kClose;
        ++count;
    }
    return true;
}

// The format was checked at the caller's call (the printf attribute) and only
// gained the marks, which take no argument.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
int FormatMarked(UString& out, const std::string& marked, va_list args) {
    return out.vFormat(marked.c_str(), args);
}
#pragma GCC diagnostic pop

std::once_flag global_init;

}  // namespace

// ---- CurlBuffer -------------------------------------------------------------------

CurlBuffer::CurlBuffer(unsigned long size) : data(new char[size]()), capacity(size) {}

CurlBuffer::~CurlBuffer() { delete[] data; }

void CurlBuffer::Reset() {
    length = 0;
    truncated = false;
    if (capacity > 0)
        data[0] = 0;
}

void CurlBuffer::Append(const char* bytes, size_t len) {
    if (capacity == 0) {
        truncated = truncated || len > 0;
        return;
    }
    const unsigned long room = capacity - 1 - length;
    const unsigned long taken = len < room ? static_cast<unsigned long>(len) : room;
    std::memcpy(data + length, bytes, taken);
    length += taken;
    data[length] = 0;
    if (taken < len)
        truncated = true;
}

// ---- CurlSession ------------------------------------------------------------------

CurlSession::CurlSession() {
    // libcurl's global set-up is not safe to race with a first easy handle.
    std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    error_str[0] = 0;
    handle = curl_easy_init();
    if (handle == nullptr)
        return;
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_str);
    // The program has threads: no signals for time-outs.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    // An error status delivers its page like any other answer.
    curl_easy_setopt(handle, CURLOPT_FAILONERROR, 0L);
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, kRedirectProtocols);
    // Credentials stay with the host they were given for, across redirections too.
    curl_easy_setopt(handle, CURLOPT_UNRESTRICTED_AUTH, 0L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
}

CurlSession::~CurlSession() {
    if (handle != nullptr)
        curl_easy_cleanup(handle);
    curl_mime_free(form);
}

void CurlSession::SetUserPassword(const char* userPassword) {
    if (handle != nullptr)
        curl_easy_setopt(handle, CURLOPT_USERPWD, userPassword);
}

bool CurlSession::Format(UString& out, const char* fmt, va_list args) {
    out = "";
    std::string marked;
    int conversions = 0;
    UString raw;
    if (handle == nullptr || fmt == nullptr || !MarkConversions(fmt, marked, conversions) ||
        FormatMarked(raw, marked, args) < 0)
        return false;
    const char* text = raw;
    int opened = 0;
    for (const char* p = text; *p != 0;) {
        if (*p == kClose)
            return false;
        if (*p != kOpen) {
            out += *p++;
            continue;
        }
        // A value holding a mark would end its own escaping early: the count
        // of marks then no longer matches the conversions, and it is refused.
        const char* value = ++p;
        while (*p != 0 && *p != kOpen && *p != kClose)
            ++p;
        if (*p != kClose)
            return false;
        char* escaped = curl_easy_escape(handle, value, static_cast<int>(p - value));
        if (escaped == nullptr)
            return false;
        out += escaped;
        curl_free(escaped);
        ++opened;
        ++p;
    }
    return opened == conversions;
}

bool CurlSession::SetURL(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    const bool formatted = VSetURL(fmt, args);
    va_end(args);
    return formatted;
}

bool CurlSession::VSetURL(const char* fmt, va_list args) {
    const bool formatted = Format(url, fmt, args);
    if (!formatted)
        url = "";
    if (handle != nullptr)
        curl_easy_setopt(handle, CURLOPT_URL, static_cast<char*>(url));
    return formatted;
}

bool CurlSession::SetFields(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    const bool formatted = Format(fields, fmt, args);
    va_end(args);
    if (!formatted) {
        fields = "";
        return false;
    }
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(fields.GetLength()));
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, static_cast<char*>(fields));
    return true;
}

void CurlSession::SetOutput(CurlBuffer* buf) {
    outBuffer = buf;
    outFile = nullptr;
}

void CurlSession::SetOutput(FILE* file) {
    outFile = file;
    outBuffer = nullptr;
}

curl_mimepart* CurlSession::AddPart(const char* name) {
    if (handle == nullptr)
        return nullptr;
    if (form == nullptr)
        form = curl_mime_init(handle);
    curl_mimepart* part = form != nullptr ? curl_mime_addpart(form) : nullptr;
    return part != nullptr && curl_mime_name(part, name) == CURLE_OK ? part : nullptr;
}

bool CurlSession::FormAddValue(const char* name, const char* value) {
    curl_mimepart* part = AddPart(name);
    return part != nullptr && curl_mime_data(part, value != nullptr ? value : "", CURL_ZERO_TERMINATED) == CURLE_OK;
}

bool CurlSession::FormAddFile(const char* name, const char* path) {
    curl_mimepart* part = AddPart(name);
    return part != nullptr && curl_mime_filedata(part, path) == CURLE_OK;
}

size_t CurlSession::WriteToBuffer(char* bytes, size_t size, size_t count, void* buffer) {
    // Always all taken: an answer too long for the buffer is cut, not failed.
    static_cast<CurlBuffer*>(buffer)->Append(bytes, size * count);
    return size * count;
}

size_t CurlSession::Discard(char*, size_t size, size_t count, void*) { return size * count; }

int CurlSession::Perform(int timeoutSec) {
    if (handle == nullptr)
        return CURLE_FAILED_INIT;
    error_str[0] = 0;
    if (form != nullptr)
        curl_easy_setopt(handle, CURLOPT_MIMEPOST, form);
    if (outBuffer != nullptr) {
        outBuffer->Reset();
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, WriteToBuffer);
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, outBuffer);
    } else if (outFile != nullptr) {
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, nullptr);
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, outFile);
    } else {
        // libcurl's own default would write the answer into the log.
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, Discard);
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, nullptr);
    }
    curl_easy_setopt(handle, CURLOPT_TIMEOUT, static_cast<long>(timeoutSec > 0 ? timeoutSec : 0));
    const CURLcode result = curl_easy_perform(handle);
    if (result != CURLE_OK && error_str[0] == 0) {
        std::strncpy(error_str, curl_easy_strerror(result), sizeof error_str - 1);
        error_str[sizeof error_str - 1] = 0;
    }
    // The form and the fields served this request only.
    curl_easy_setopt(handle, CURLOPT_MIMEPOST, nullptr);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    curl_mime_free(form);
    form = nullptr;
    fields = "";
    return result;
}

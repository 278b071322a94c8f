/*
 * Sends HTTP GET and POST requests through one libcurl handle per session. Both methods end in
 * perform, which builds the URL and headers, sets every option afresh, runs the transfer and
 * returns the body with either a status or an error text. Two callbacks take part while it runs:
 * on_body collects the answer up to a size limit, and on_progress aborts on an interrupt. The
 * handle is reused between calls, so a session must not be used by two threads at once.
 */
#include "tesk/tesk_session.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <mutex>

#include "tesk/tesk_settings.hpp"
#include "toolkit/errors.hpp"

namespace qzbp {

std::optional<std::string> tesk_ca_file() {
    const char* v = std::getenv(TESK_CAFILE_ENV);
    // An empty variable counts as unset.
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

namespace {

void global_init() {
    // libcurl's global setup must run before any handle is made; call_once lets concurrent first
    // sessions wait for it.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
    std::string* body;
    bool too_large = false;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const size_t len = size * n;
    if (sink->body->size() + len > TESK_MAX_BODY) {
        // libcurl reports a refused write as a general write error, so this flag tells perform
        // that size was the reason.
        sink->too_large = true;
        return 0;  // ends the transfer
    }
    sink->body->append(data, len);
    return len;
}

int on_progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return interrupt_requested() ? 1 : 0; }

struct Slist {
    curl_slist* list = nullptr;
    ~Slist() { curl_slist_free_all(list); }
    void add(const std::string& line) {
        // On failure curl_slist_append returns null and leaves the old list intact, so the result
        // is checked before list is replaced; the destructor then still frees the earlier lines.
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (!next) throw Error("out of memory for an HTTP header");
        list = next;
    }
};

}  // namespace

struct TeskSession::Handle {
    CURL* curl = nullptr;
    Handle() {
        global_init();
        curl = curl_easy_init();
        if (!curl) throw Error("cannot create an HTTP client");
    }
    ~Handle() { curl_easy_cleanup(curl); }
};

TeskSession::TeskSession(std::map<std::string, std::string> proxies, std::optional<std::string> ca_file)
    : h_(std::make_unique<Handle>()), proxies_(std::move(proxies)), ca_file_(std::move(ca_file)) {
    // A file given by the caller wins over the environment.
    if (!ca_file_) ca_file_ = tesk_ca_file();
}

// Defined here because destroying h_ needs the complete Handle type.
TeskSession::~TeskSession() = default;

void TeskSession::set_headers(std::vector<std::pair<std::string, std::string>> headers) {
    headers_ = std::move(headers);
}

std::string TeskSession::escape(const std::string& text) {
    char* e = curl_easy_escape(nullptr, text.c_str(), static_cast<int>(text.size()));
    if (!e) throw Error("out of memory for a URL");
    std::string out(e);
    curl_free(e);
    return out;
}

// Appends the parameters percent-encoded, with "&" if the URL already has a query: "/list" with
// a="1 2" and b="x" becomes "/list?a=1%202&b=x".
std::string TeskSession::url_with(const std::string& url, const HttpParams& params) {
    if (params.empty()) return url;
    std::string out = url;
    out += url.find('?') == std::string::npos ? '?' : '&';
    bool first = true;
    for (const auto& [name, value] : params) {
        if (!first) out += '&';
        first = false;
        out += escape(name) + "=" + escape(value);
    }
    return out;
}

HttpResponse TeskSession::get(const std::string& url, const HttpParams& params, long timeout_ms) {
    return perform("GET", url, params, nullptr, timeout_ms);
}

HttpResponse TeskSession::post(const std::string& url, const HttpParams& params, const std::string& json_body,
                               long timeout_ms) {
    return perform("POST", url, params, &json_body, timeout_ms);
}

HttpResponse TeskSession::perform(const char* method, const std::string& url, const HttpParams& params,
                                  const std::string* body, long timeout_ms) {
    check_interrupt();
    HttpResponse r;
    r.url = url_with(url, params);
    CURL* c = h_->curl;
    // Clears the options of the previous call, including pointers to its headers and body, but
    // keeps open connections for reuse.
    curl_easy_reset(c);

    Slist headers;
    for (const auto& [name, value] : headers_) headers.add(name + ": " + value);
    if (body) headers.add("Content-Type: application/json");
    headers.add("Expect:");  // no 100-continue round trip for bodies

    Sink sink{&r.body};
    curl_easy_setopt(c, CURLOPT_URL, r.url.c_str());
    // libcurl does not copy this list, so headers must live until the transfer is over.
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect is not followed; its 3xx status is returned to the caller.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, TESK_CONNECT_TIMEOUT_MS);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms > 0 ? timeout_ms : TESK_CALL_TIMEOUT_MS);
    // This stops answers whose size is announced up front; on_body covers those that only turn out
    // too large while arriving.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(TESK_MAX_BODY));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    // Without this libcurl does not call on_progress.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (ca_file_) curl_easy_setopt(c, CURLOPT_CAINFO, ca_file_->c_str());
    // a proxy only when one is given: never one from the environment
    const bool https = url.rfind("https:", 0) == 0;
    const auto proxy = proxies_.find(https ? "https" : "http");
    // An empty string switches proxies off explicitly, whereas leaving the option unset would let
    // libcurl read the environment variables.
    curl_easy_setopt(c, CURLOPT_PROXY, proxy != proxies_.end() ? proxy->second.c_str() : "");
    if (std::string_view(method) == "POST") {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->c_str());
        // The body is not copied and must outlive the transfer. The explicit size also keeps
        // libcurl from measuring it up to the first zero byte.
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    } else {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }

    const CURLcode rc = curl_easy_perform(c);
    // Comes before the result is judged, so an interrupt that aborted the transfer is not first
    // reported as an HTTP error.
    check_interrupt();
    if (rc != CURLE_OK) {
        r.status = 0;
        if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED)
            r.error = "answer larger than " + std::to_string(TESK_MAX_BODY) + " bytes";
        else r.error = curl_easy_strerror(rc);
        // A partial body is discarded, so callers see status 0 and an error text. An HTTP status
        // such as 404 is no transfer error and is returned below with its body.
        r.body.clear();
        return r;
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    return r;
}

}  // namespace qzbp

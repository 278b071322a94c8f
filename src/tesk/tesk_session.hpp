#pragma once
// TeskSession: the HTTP(S) client of the cloud platform (libcurl). It keeps
// default headers that every request sends and, when given, the proxies for
// "http" and "https" URLs. HTTPS answers are verified against the system's CA
// store, or the CA file of the settings; verification is never switched off.
//
// Every call has a time limit and reads at most TESK_MAX_BODY bytes of
// answer; Ctrl-C ends a call at once.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qzbp {

struct HttpResponse {
    long status = 0;    // HTTP status; 0 when no answer came (see error)
    std::string url;    // the URL requested, query included
    std::string body;   // the answer's body
    std::string error;  // why no answer came (time-out, refused, TLS, too large)
    bool ok() const { return status == 200; }
};

using HttpParams = std::vector<std::pair<std::string, std::string>>;

class TeskSession {
public:
    // `proxies`: "http" and/or "https" to a proxy URL. `ca_file`: a PEM file of
    // CA certificates to check HTTPS answers against (absent: the settings'
    // CA file, else the system's store).
    explicit TeskSession(std::map<std::string, std::string> proxies = {},
                         std::optional<std::string> ca_file = std::nullopt);
    ~TeskSession();
    TeskSession(const TeskSession&) = delete;
    TeskSession& operator=(const TeskSession&) = delete;

    // Replaces the default headers (name, value).
    void set_headers(std::vector<std::pair<std::string, std::string>> headers);
    const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }

    // One request. `params` are appended as the URL's query (encoded); a
    // `json_body` is sent with "Content-Type: application/json". Failures to
    // reach the platform come back with status 0 and `error` set.
    HttpResponse get(const std::string& url, const HttpParams& params = {}, long timeout_ms = 0);
    HttpResponse post(const std::string& url, const HttpParams& params, const std::string& json_body,
                      long timeout_ms = 0);

    // The URL with `params` as its encoded query.
    static std::string url_with(const std::string& url, const HttpParams& params);
    // `text` percent-encoded for one path segment or query value.
    static std::string escape(const std::string& text);

private:
    HttpResponse perform(const char* method, const std::string& url, const HttpParams& params, const std::string* body,
                         long timeout_ms);

    struct Handle;
    std::unique_ptr<Handle> h_;
    std::map<std::string, std::string> proxies_;
    std::optional<std::string> ca_file_;
    std::vector<std::pair<std::string, std::string>> headers_;
};

}  // namespace qzbp
